// Fuzz target: the zip walk over one archive in memory.
//
// Each of the two walks of an input reads at most kInputContentBudget bytes of member content,
// over every nesting level. A zip of zips holds far more text than bytes (the tests' text bomb,
// 52 KB, holds 256 MiB), and at the engine's budget one such input takes seconds and holds
// hundreds of MiB of gathered text; at this budget it still opens the zips three levels deep and
// streams the text of an innermost member, in well under a second, and the fuzzer goes on.
#include <cstddef>
#include <cstdint>

#include "fuzz/archive_fuzz.h"

namespace {

constexpr uint64_t kInputContentBudget = 1u << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sarvo::compressextractor::detail::SetContentBudget(kInputContentBudget);
  sarvo::fuzz::WalkArchive(sarvo::compressextractor::CompressZip(), data, size, "/fuzz/input.zip",
                           "application/zip");
  return 0;
}
