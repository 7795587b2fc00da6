// Fuzz target: content-based file type identification of arbitrary bytes (signature table,
// OLE2 directory walk, zip member names, text encoding sniffing).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "file-identify-engine/fileidentify/fileidentify.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto id = sarvo::fileidentify::IdentifyFromBuffer(bytes);
  // A type is always named for bytes that could be read.
  if (id.mime_type.empty()) __builtin_trap();
  return 0;
}
