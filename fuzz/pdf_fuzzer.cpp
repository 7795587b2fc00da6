// Fuzz target: the PDF reader over a document in memory: open, count the pages and take the
// text of the first few.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "content-extract-engine/contenttotext/docreaders/docreaders.h"

namespace {
// Enough pages to reach the text layer without letting a many-page input dominate a run.
constexpr int kPagesPerInput = 4;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto doc = sarvo::docreaders::PdfDocument::OpenBuffer(bytes);
  if (!doc) return 0;
  const int pages = std::min(doc->PageCount(), kPagesPerInput);
  for (int i = 0; i < pages; ++i) (void)doc->PageText(i);
  (void)doc->PageText(-1);
  (void)doc->PageText(doc->PageCount());
  return 0;
}
