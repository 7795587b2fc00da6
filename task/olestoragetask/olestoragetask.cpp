// The worker's Word 97-2003 task, over the office reader that the engine uses in process.
#include "task/olestoragetask/olestoragetask.h"

#include "office-parse/doc-parse/docparse.h"
#include "task/taskio/taskio.h"

namespace sarvo::olestoragetask {

void ProcessFile(const std::string& path) {
  taskio::RunOfficeFile(path, docparse::ProcessFile, docparse::ProcessBuffer);
}

void ProcessBuffer(const char* bytes, int64_t count) {
  taskio::RunBuffer(bytes, count, docparse::ProcessBuffer);
}

}  // namespace sarvo::olestoragetask
