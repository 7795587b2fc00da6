// Fuzz target: the character data of one XML part (the slide text reader) on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "content-extract-engine/contenttotext/docreaders/docreaders.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view xml(reinterpret_cast<const char*>(data), size);
  (void)sarvo::docreaders::CharacterData(xml);
  return 0;
}
