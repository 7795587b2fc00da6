// The worker's Word 97-2003 task, over the office reader that the engine uses in process.
#include "task/olestoragetask/olestoragetask.h"

#include <string_view>

#include "office-parse/doc-parse/docparse.h"
#include "task/taskio/taskio.h"

namespace sarvo::olestoragetask {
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
    if (bytes) Print(docparse::ProcessBuffer(*bytes));
    return;
  }
  Print(docparse::ProcessFile(path));
}

void ProcessBuffer(const char* bytes, int64_t count) {
  if (count < 1) return;
  taskio::RunReaderProbe();
  Print(docparse::ProcessBuffer(std::string_view(bytes, static_cast<size_t>(count))));
}

}  // namespace sarvo::olestoragetask
