// The PPTX task over the shared package reader that the engine uses in process: slides in
// slide-number order (slide2 before slide10), each slide's text as the engine reads it.
#include "task/pptxtask/pptxtask.h"

#include <string_view>

#include "content-extract-engine/contenttotext/docreaders/docreaders.h"
#include "task/taskio/taskio.h"

namespace sarvo::pptxtask {
namespace {

// Each slide's text (paragraphs, table rows and cells kept apart) and a line end after it.
void Run(std::string_view package) {
  taskio::RunReaderProbe();
  auto slides = docreaders::PptxSlidesFromBuffer(package);
  if (!slides) return;
  docreaders::BoundedText text;
  for (const docreaders::Slide& slide : *slides) {
    if (text.cut()) break;
    // A tokenizing error keeps what came before it.
    text.Append(docreaders::SlideText(slide.content).text);
    text.Append('\n');
  }
  taskio::PrintText(text.str());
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

}  // namespace sarvo::pptxtask
