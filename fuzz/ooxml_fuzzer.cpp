// Fuzz target: the office package readers (DOCX, ODT, XLSX, PPTX) over one zip in memory,
// and the word-processing dispatch that picks among them by the first bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "content-extract-engine/contenttotext/docreaders/docreaders.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace dr = sarvo::docreaders;
  const std::string_view package(reinterpret_cast<const char*>(data), size);
  (void)dr::DocxText(package);
  (void)dr::OdtText(package);
  (void)dr::XlsxTextFromBuffer(package);
  (void)dr::PptxSlidesFromBuffer(package);
  (void)dr::WordProcessingText(package);
  return 0;
}
