// The XLSX task over the shared workbook reader that the engine uses in process.
#include "task/xlsxtask/xlsxtask.h"

#include "content-extract-engine/contenttotext/docreaders/docreaders.h"
#include "task/taskio/taskio.h"

namespace sarvo::xlsxtask {

int ProcessFile(const std::string& path) {
  return taskio::RunReadFile(path, docreaders::XlsxTextFromBuffer);
}

int ProcessBuffer(const char* bytes, int64_t count) {
  return taskio::RunBuffer(bytes, count, docreaders::XlsxTextFromBuffer);
}

}  // namespace sarvo::xlsxtask
