// Fuzz target: the tar walk over one archive in memory (our own reader).
#include <cstddef>
#include <cstdint>

#include "fuzz/archive_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sarvo::fuzz::WalkArchive(sarvo::compressextractor::CompressTar(), data, size, "/fuzz/input",
                           "application/x-tar");
  return 0;
}
