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

int ProcessFile(const std::string& path) {
  return taskio::RunOfficeFile(path, pptparse::ProcessFile, pptparse::ProcessBuffer, kUnreadable);
}

int ProcessBuffer(const char* bytes, int64_t count) {
  return taskio::RunBuffer(bytes, count, pptparse::ProcessBuffer);
}

}  // namespace sarvo::ppttask
