// The worker's PowerPoint 97-2003 task, over the office reader that the engine uses in process.
#include "task/ppttask/ppttask.h"

#include <string_view>

#include "office-parse/ppt-parse/pptparse.h"
#include "task/taskio/taskio.h"

namespace sarvo::ppttask {

namespace {

// The reader's own line for a handed-over file that cannot be read.
constexpr std::string_view kUnreadable = "Error opening ppt file: ";

}  // namespace

void ProcessFile(const std::string& path) {
  taskio::RunOfficeFile(path, pptparse::ProcessFile, pptparse::ProcessBuffer, kUnreadable);
}

void ProcessBuffer(const char* bytes, int64_t count) {
  taskio::RunBuffer(bytes, count, pptparse::ProcessBuffer);
}

}  // namespace sarvo::ppttask
