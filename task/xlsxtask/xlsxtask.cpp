// The XLSX task over the shared workbook reader that the engine uses in process.
#include "task/xlsxtask/xlsxtask.h"

#include <string_view>

#include "content-extract-engine/contenttotext/docreaders/docreaders.h"
#include "task/taskio/taskio.h"

namespace sarvo::xlsxtask {
namespace {

void Run(std::string_view package) {
  taskio::RunReaderProbe();
  auto text = docreaders::XlsxTextFromBuffer(package);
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

}  // namespace sarvo::xlsxtask
