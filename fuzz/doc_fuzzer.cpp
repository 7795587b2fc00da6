// Fuzz target: the Word text reader (compound-file directory, FIB, piece table, pieces) on
// arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "office-parse/doc-parse/docparse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view doc(reinterpret_cast<const char*>(data), size);
  (void)sarvo::docparse::ProcessBuffer(doc);
  return 0;
}
