// The worker's Excel 97-2003 task, over the office reader that the engine uses in process.
#include "task/xlstask/xlstask.h"

#include <string_view>

#include "office-parse/xls-parse/xlsparse.h"
#include "task/taskio/taskio.h"

namespace sarvo::xlstask {
namespace {

// A returned text, empty or not, is printed; a returned error prints nothing.
void Print(const Result<std::string>& text) {
  if (text) taskio::PrintText(*text);
}

}  // namespace

void ProcessFile(const std::string& path) {
  taskio::RunReaderProbe();
  if (taskio::IsHandedDescriptor(path)) {
    auto bytes = taskio::ReadTaskFile(path);
    if (bytes) Print(xlsparse::ProcessBuffer(*bytes));
    return;
  }
  Print(xlsparse::ProcessFile(path));
}

void ProcessBuffer(const char* bytes, int64_t count) {
  if (count < 1) return;
  taskio::RunReaderProbe();
  Print(xlsparse::ProcessBuffer(std::string_view(bytes, static_cast<size_t>(count))));
}

}  // namespace sarvo::xlstask
