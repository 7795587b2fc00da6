// Fuzz target: the context around matches, with arbitrary match offsets (negative, reversed,
// past the end) over arbitrary text. The first bytes of the input give the offsets.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "content-detect-engine/sensitivedetect/detectresult.h"

namespace {
// Offset pairs taken from the front of an input.
constexpr size_t kMaxPairs = 4;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace sd = sarvo::sensitivedetect;
  std::vector<std::pair<int64_t, int64_t>> signed_pairs;
  std::vector<std::pair<uint64_t, uint64_t>> unsigned_pairs;
  size_t used = 0;
  const size_t want = size > 0 ? (data[0] % (kMaxPairs + 1)) : 0;
  used = size > 0 ? 1 : 0;
  for (size_t i = 0; i < want && size - used >= 4; ++i) {
    // Small signed offsets mostly land in or near the text; the sign bit reaches far outside.
    int16_t a = 0;
    int16_t b = 0;
    std::memcpy(&a, data + used, 2);
    std::memcpy(&b, data + used + 2, 2);
    used += 4;
    signed_pairs.emplace_back(a, b);
    unsigned_pairs.emplace_back(static_cast<uint64_t>(static_cast<int64_t>(a)),
                                static_cast<uint64_t>(static_cast<int64_t>(b)));
  }
  const std::string_view text(reinterpret_cast<const char*>(data) + used, size - used);
  const auto contexts = sd::GetSurroundingCharsV2(text, signed_pairs);
  if (contexts.size() != signed_pairs.size()) __builtin_trap();
  const auto hs = sd::GetSurroundingCharsV2HS(text, unsigned_pairs);
  if (hs.size() != unsigned_pairs.size()) __builtin_trap();
  for (size_t s = 0; s <= text.size() && s < 8; ++s) {
    (void)sd::SurroundingChars(text, s, text.size());
  }
  return 0;
}
