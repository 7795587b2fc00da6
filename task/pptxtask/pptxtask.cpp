// The PPTX task over the shared package reader that the engine uses in process: slides in
// slide-number order (slide2 before slide10), each slide's character data as it stands.
#include "task/pptxtask/pptxtask.h"

#include <string_view>

#include "content-extract-engine/contenttotext/docreaders/docreaders.h"
#include "task/taskio/taskio.h"

namespace sarvo::pptxtask {
namespace {

// `separator` follows each slide: none in file mode, a line end in buffer mode.
void Run(std::string_view package, std::string_view separator) {
  taskio::RunReaderProbe();
  auto slides = docreaders::PptxSlidesFromBuffer(package);
  if (!slides) return;
  std::string text;
  for (const docreaders::Slide& slide : *slides) {
    // A tokenizing error keeps what came before it.
    text += docreaders::CharacterData(slide.content).text;
    text += separator;
  }
  taskio::PrintText(text);
}

}  // namespace

void ProcessFile(const std::string& path) {
  auto bytes = taskio::ReadTaskFile(path);
  if (bytes) Run(*bytes, "");
}

void ProcessBuffer(const char* bytes, int64_t count) {
  if (count < 1) return;
  Run(std::string_view(bytes, static_cast<size_t>(count)), "\n");
}

}  // namespace sarvo::pptxtask
