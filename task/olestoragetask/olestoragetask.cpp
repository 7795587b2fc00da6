// The worker's Word 97-2003 task, over the office reader that the engine uses in process.
#include "task/olestoragetask/olestoragetask.h"

#include "office-parse/doc-parse/docparse.h"
#include "task/taskio/taskio.h"

namespace sarvo::olestoragetask {

int ProcessFile(const std::string& path) {
  return taskio::RunOfficeFile(path, docparse::ProcessFile, docparse::ProcessBuffer);
}

int ProcessBuffer(const char* bytes, int64_t count) {
  return taskio::RunBuffer(bytes, count, docparse::ProcessBuffer);
}

}  // namespace sarvo::olestoragetask
