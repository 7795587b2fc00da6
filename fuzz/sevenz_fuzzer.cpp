// Fuzz target: the 7z walk over one archive in memory.
#include <cstddef>
#include <cstdint>

#include "fuzz/archive_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sarvo::fuzz::WalkArchive(sarvo::compressextractor::Compress7z(), data, size, "/fuzz/input.7z",
                           "application/x-7z-compressed");
  return 0;
}
