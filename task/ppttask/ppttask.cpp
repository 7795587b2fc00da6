// The worker's PowerPoint 97-2003 task, over the office reader that the engine uses in process.
#include "task/ppttask/ppttask.h"

#include <string_view>

#include "office-parse/ppt-parse/pptparse.h"
#include "task/taskio/taskio.h"

namespace sarvo::ppttask {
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
    if (!bytes) {
      // The reader's own line for a file that cannot be read.
      taskio::PrintText("Error opening ppt file: " + bytes.error().message);
      return;
    }
    Print(pptparse::ProcessBuffer(*bytes));
    return;
  }
  Print(pptparse::ProcessFile(path));
}

void ProcessBuffer(const char* bytes, int64_t count) {
  if (count < 1) return;
  taskio::RunReaderProbe();
  Print(pptparse::ProcessBuffer(std::string_view(bytes, static_cast<size_t>(count))));
}

}  // namespace sarvo::ppttask
