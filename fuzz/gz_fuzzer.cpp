// Fuzz target: the gzip walk over one stream in memory: the tar test, the tar.gz walk and the plain
// road.
#include <cstddef>
#include <cstdint>

#include "fuzz/archive_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sarvo::fuzz::WalkArchive(sarvo::compressextractor::CompressGz(), data, size, "/fuzz/input",
                           "application/gzip");
  return 0;
}
