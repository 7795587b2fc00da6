// Fuzz target: the RTF reader (control words, nested groups, \uN fallbacks, \'hh bytes
// through code pages) on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "content-extract-engine/contenttotext/docreaders/docreaders.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view rtf(reinterpret_cast<const char*>(data), size);
  (void)sarvo::docreaders::RtfText(rtf);
  return 0;
}
