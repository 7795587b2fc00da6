// The word-processing task over the shared reader that the engine uses in process.
#include "task/docxtask/docxtask.h"

#include "content-extract-engine/contenttotext/docreaders/docreaders.h"
#include "task/taskio/taskio.h"

namespace sarvo::docxtask {

int ProcessFile(const std::string& path) {
  return taskio::RunReadFile(path, docreaders::WordProcessingText);
}

int ProcessBuffer(const char* bytes, int64_t count) {
  return taskio::RunBuffer(bytes, count, docreaders::WordProcessingText);
}

}  // namespace sarvo::docxtask
