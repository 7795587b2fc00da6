// The worker's task for compound files of no identified kind, over the reader that the engine
// uses in process: the Word, workbook or presentation reader of the stream the file holds.
#include "task/olestoragetask/olestoragetask.h"

#include "office-parse/doc-parse/olestorage.h"
#include "task/taskio/taskio.h"

namespace sarvo::olestoragetask {

int ProcessFile(const std::string& path) {
  return taskio::RunOfficeFile(path, olestorage::ProcessFile, olestorage::ProcessBuffer);
}

int ProcessBuffer(const char* bytes, int64_t count) {
  return taskio::RunBuffer(bytes, count, olestorage::ProcessBuffer);
}

}  // namespace sarvo::olestoragetask
