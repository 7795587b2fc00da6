// Fuzz target: the zip walk over one archive in memory.
#include <cstddef>
#include <cstdint>

#include "fuzz/archive_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sarvo::fuzz::WalkArchive(sarvo::compressextractor::CompressZip(), data, size, "/fuzz/input.zip",
                           "application/zip");
  return 0;
}
