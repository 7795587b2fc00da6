// Fuzz target: the rar walk over one archive in memory.
#include <cstddef>
#include <cstdint>

#include "fuzz/archive_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sarvo::fuzz::WalkArchive(sarvo::compressextractor::CompressRar(), data, size, "/fuzz/input.rar",
                           "application/x-rar-compressed");
  return 0;
}
