// Fuzz target: the PowerPoint text reader (compound-file directory, record walk, text atoms)
// on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "office-parse/ppt-parse/pptparse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view ppt(reinterpret_cast<const char*>(data), size);
  (void)sarvo::pptparse::ProcessBuffer(ppt);
  return 0;
}
