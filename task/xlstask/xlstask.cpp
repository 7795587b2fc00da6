// The worker's Excel 97-2003 task, over the office reader that the engine uses in process.
#include "task/xlstask/xlstask.h"

#include "office-parse/xls-parse/xlsparse.h"
#include "task/taskio/taskio.h"

namespace sarvo::xlstask {

int ProcessFile(const std::string& path) {
  return taskio::RunOfficeFile(path, xlsparse::ProcessFile, xlsparse::ProcessBuffer);
}

int ProcessBuffer(const char* bytes, int64_t count) {
  return taskio::RunBuffer(bytes, count, xlsparse::ProcessBuffer);
}

}  // namespace sarvo::xlstask
