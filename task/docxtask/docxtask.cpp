// The word-processing task over the shared reader that the engine uses in process.
#include "task/docxtask/docxtask.h"

#include <string_view>

#include "content-extract-engine/contenttotext/docreaders/docreaders.h"
#include "task/taskio/taskio.h"

namespace sarvo::docxtask {
namespace {

void Run(std::string_view content) {
  taskio::RunReaderProbe();
  auto text = docreaders::WordProcessingText(content);
  if (text) taskio::PrintText(*text);
}

}  // namespace

void ProcessFile(const std::string& path) {
  auto bytes = taskio::ReadTaskFile(path);
  if (bytes) Run(*bytes);
}

void ProcessBuffer(const char* bytes, int64_t count) {
  if (count < 1) return;
  Run(std::string_view(bytes, static_cast<size_t>(count)));
}

}  // namespace sarvo::docxtask
