// The PPTX task over the shared package reader that the engine uses in process: slides in
// slide-number order (slide2 before slide10), each slide's text as the engine reads it.
#include "task/pptxtask/pptxtask.h"

#include <string_view>

#include "content-extract-engine/contenttotext/docreaders/docreaders.h"
#include "task/taskio/taskio.h"

namespace sarvo::pptxtask {
namespace {

// Each slide's text (paragraphs, table rows and cells kept apart) and a line end after it.
Result<std::string> SlidesText(std::string_view package) {
  auto slides = docreaders::PptxSlidesFromBuffer(package);
  if (!slides) return tl::unexpected(slides.error());
  docreaders::BoundedText text;
  for (const docreaders::Slide& slide : *slides) {
    if (text.cut()) break;
    // A tokenizing error keeps what came before it.
    text.Append(docreaders::SlideText(slide.content).text);
    text.Append('\n');
  }
  return text.Take();
}

}  // namespace

int ProcessFile(const std::string& path) { return taskio::RunReadFile(path, SlidesText); }

int ProcessBuffer(const char* bytes, int64_t count) {
  return taskio::RunBuffer(bytes, count, SlidesText);
}

}  // namespace sarvo::pptxtask
