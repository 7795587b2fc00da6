// Validation and sanitising of UTF-8 text.
#include "content-detect-engine/sensitivedetect/regexp/utf8.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#endif

namespace sarvo::regexp {

namespace detail {

bool IsValidUtf8Scalar(std::string_view text) {
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    // Skip ASCII eight bytes at a time.
    if (i + 8 <= n) {
      uint64_t word;
      std::memcpy(&word, text.data() + i, sizeof word);
      if ((word & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    // The common three-byte form (most CJK text) without the general decoder.
    if (i + 2 < n && ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF)) {
      const auto c1 = static_cast<unsigned char>(text[i + 1]);
      const auto c2 = static_cast<unsigned char>(text[i + 2]);
      if ((c1 & 0xC0) == 0x80 && (c2 & 0xC0) == 0x80) {
        i += 3;
        continue;
      }
      return false;
    }
    const DecodedRune r = DecodeRune(text, i);
    if (r.rune == kReplacementChar && r.width == 1) return false;
    i += r.width;
  }
  return true;
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))

namespace {

// The lookup validation of Keiser and Lemire ("Validating UTF-8 in less than one
// instruction per byte"): three table lookups on the high and low nibbles of each byte and
// its predecessor flag every malformed two-byte pattern; a saturating test finds the third
// and fourth bytes that must be continuations.
constexpr uint8_t kTooShort = 1 << 0;
constexpr uint8_t kTooLong = 1 << 1;
constexpr uint8_t kOverlong3 = 1 << 2;
constexpr uint8_t kTooLarge = 1 << 3;
constexpr uint8_t kSurrogate = 1 << 4;
constexpr uint8_t kOverlong2 = 1 << 5;
constexpr uint8_t kTooLarge1000 = 1 << 6;
constexpr uint8_t kOverlong4 = 1 << 6;
constexpr uint8_t kTwoConts = 1 << 7;
constexpr uint8_t kCarry = kTooShort | kTooLong | kTwoConts;

#define SARVO_AVX2 __attribute__((target("avx2")))

SARVO_AVX2 inline __m256i Table(const uint8_t (&t)[16]) {
  return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t)));
}

// The block shifted back by n bytes, the bytes before it taken from prev.
template <int N>
SARVO_AVX2 inline __m256i Prev(__m256i input, __m256i prev) {
  return _mm256_alignr_epi8(input, _mm256_permute2x128_si256(prev, input, 0x21), 16 - N);
}

SARVO_AVX2 inline __m256i HighNibbles(__m256i v) {
  return _mm256_and_si256(_mm256_srli_epi16(v, 4), _mm256_set1_epi8(0x0F));
}

struct Avx2State {
  __m256i error;
  __m256i prev_input;
  __m256i prev_incomplete;
};

SARVO_AVX2 inline void CheckBlock(Avx2State& s, __m256i input) {
  static constexpr uint8_t kByte1High[16] = {kTooLong,
                                             kTooLong,
                                             kTooLong,
                                             kTooLong,
                                             kTooLong,
                                             kTooLong,
                                             kTooLong,
                                             kTooLong,
                                             kTwoConts,
                                             kTwoConts,
                                             kTwoConts,
                                             kTwoConts,
                                             kTooShort | kOverlong2,
                                             kTooShort,
                                             kTooShort | kOverlong3 | kSurrogate,
                                             kTooShort | kTooLarge | kTooLarge1000 | kOverlong4};
  static constexpr uint8_t kByte1Low[16] = {kCarry | kOverlong3 | kOverlong2 | kOverlong4,
                                            kCarry | kOverlong2,
                                            kCarry,
                                            kCarry,
                                            kCarry | kTooLarge,
                                            kCarry | kTooLarge | kTooLarge1000,
                                            kCarry | kTooLarge | kTooLarge1000,
                                            kCarry | kTooLarge | kTooLarge1000,
                                            kCarry | kTooLarge | kTooLarge1000,
                                            kCarry | kTooLarge | kTooLarge1000,
                                            kCarry | kTooLarge | kTooLarge1000,
                                            kCarry | kTooLarge | kTooLarge1000,
                                            kCarry | kTooLarge | kTooLarge1000,
                                            kCarry | kTooLarge | kTooLarge1000 | kSurrogate,
                                            kCarry | kTooLarge | kTooLarge1000,
                                            kCarry | kTooLarge | kTooLarge1000};
  static constexpr uint8_t kByte2High[16] = {
      kTooShort,
      kTooShort,
      kTooShort,
      kTooShort,
      kTooShort,
      kTooShort,
      kTooShort,
      kTooShort,
      kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge1000 | kOverlong4,
      kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge,
      kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge,
      kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge,
      kTooShort,
      kTooShort,
      kTooShort,
      kTooShort};

  if (_mm256_movemask_epi8(input) == 0) {
    // ASCII only: fine unless the block before ended inside a character.
    s.error = _mm256_or_si256(s.error, s.prev_incomplete);
    s.prev_input = input;
    return;
  }
  const __m256i prev1 = Prev<1>(input, s.prev_input);
  const __m256i special = _mm256_and_si256(
      _mm256_and_si256(
          _mm256_shuffle_epi8(Table(kByte1High), HighNibbles(prev1)),
          _mm256_shuffle_epi8(Table(kByte1Low), _mm256_and_si256(prev1, _mm256_set1_epi8(0x0F)))),
      _mm256_shuffle_epi8(Table(kByte2High), HighNibbles(input)));
  const __m256i prev2 = Prev<2>(input, s.prev_input);
  const __m256i prev3 = Prev<3>(input, s.prev_input);
  // Only a byte two after 111_____ or three after 1111____ reaches 0x80 here.
  const __m256i must23 =
      _mm256_or_si256(_mm256_subs_epu8(prev2, _mm256_set1_epi8(static_cast<char>(0xE0 - 0x80))),
                      _mm256_subs_epu8(prev3, _mm256_set1_epi8(static_cast<char>(0xF0 - 0x80))));
  const __m256i must23_80 = _mm256_and_si256(must23, _mm256_set1_epi8(static_cast<char>(0x80)));
  s.error = _mm256_or_si256(s.error, _mm256_xor_si256(must23_80, special));
  // A lead byte among the last three that still needs continuations in the next block.
  const __m256i max_value =
      _mm256_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                       -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, static_cast<char>(0xF0 - 1),
                       static_cast<char>(0xE0 - 1), static_cast<char>(0xC0 - 1));
  s.prev_incomplete = _mm256_subs_epu8(input, max_value);
  s.prev_input = input;
}

SARVO_AVX2 bool IsValidUtf8Avx2(std::string_view text) {
  Avx2State s{_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256()};
  const char* p = text.data();
  size_t n = text.size();
  while (n >= 32) {
    CheckBlock(s, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
    p += 32;
    n -= 32;
    // Give up early on text that is plainly not UTF-8.
    if ((n & 4095) < 32 && !_mm256_testz_si256(s.error, s.error)) return false;
  }
  if (n > 0) {
    alignas(32) char tail[32] = {};
    std::memcpy(tail, p, n);
    CheckBlock(s, _mm256_load_si256(reinterpret_cast<const __m256i*>(tail)));
  }
  s.error = _mm256_or_si256(s.error, s.prev_incomplete);
  return _mm256_testz_si256(s.error, s.error) != 0;
}

#undef SARVO_AVX2

}  // namespace

bool IsValidUtf8Vector(std::string_view text) {
  static const bool have_avx2 = __builtin_cpu_supports("avx2");
  return have_avx2 ? IsValidUtf8Avx2(text) : IsValidUtf8Scalar(text);
}

#else

bool IsValidUtf8Vector(std::string_view text) { return IsValidUtf8Scalar(text); }

#endif

}  // namespace detail

bool IsValidUtf8(std::string_view text) {
  // Short texts (values, contexts, patterns) are not worth the vector set-up.
  if (text.size() < 64) return detail::IsValidUtf8Scalar(text);
  return detail::IsValidUtf8Vector(text);
}

SanitizedText::SanitizedText(std::string_view original) : original_(original), text_(original) {
  if (IsValidUtf8(original)) return;
  copy_.reserve(original.size() + original.size() / 8 + 16);
  size_t i = 0;
  while (i < original.size()) {
    const DecodedRune r = DecodeRune(original, i);
    if (r.rune == kReplacementChar && r.width == 1) {
      replaced_.push_back(copy_.size());
      AppendRune(copy_, kReplacementChar);
    } else {
      copy_.append(original.data() + i, r.width);
    }
    i += r.width;
  }
  text_ = copy_;
}

size_t SanitizedText::ToOriginal(size_t offset) const {
  if (replaced_.empty()) return offset;
  // The last replacement that begins at or before offset.
  auto it = std::upper_bound(replaced_.begin(), replaced_.end(), offset);
  if (it == replaced_.begin()) return offset;
  --it;
  const size_t before = static_cast<size_t>(it - replaced_.begin());  // wholly before *it
  if (offset >= *it + 3) return offset - 2 * (before + 1);
  return *it - 2 * before;
}

ScanText::ScanText(std::string_view original) : original_(original) {}

const SanitizedText& ScanText::sanitized() const {
  if (!sanitized_.has_value()) sanitized_.emplace(original_);
  return *sanitized_;
}

bool ScanText::ValidAround(size_t from, size_t to) const {
  if (sanitized_.has_value()) return !sanitized_->copied();
  to = std::min(to, original_.size());
  if (from >= to) return true;
  if (blocks_.empty()) {
    blocks_.assign((original_.size() + kValidityBlock - 1) / kValidityBlock, Block::kUnknown);
  }
  for (size_t b = from / kValidityBlock; b <= (to - 1) / kValidityBlock; ++b) {
    if (blocks_[b] == Block::kUnknown) blocks_[b] = BlockValid(b) ? Block::kValid : Block::kInvalid;
    if (blocks_[b] == Block::kInvalid) return false;
  }
  return true;
}

bool ScanText::BlockValid(size_t block) const {
  const auto continuation = [&](size_t i) {
    return (static_cast<unsigned char>(original_[i]) & 0xC0) == 0x80;
  };
  // Widen the stretch to whole characters: back to the lead byte of the character that the
  // stretch begins inside, on to the end of the one that its last lead byte begins. A byte
  // that is no continuation always begins a character of the whole text's decoding, and
  // from there a valid stretch decodes alike on its own and within the whole text.
  const size_t n = original_.size();
  size_t lo = block * kValidityBlock;
  size_t hi = std::min(n, lo + kValidityBlock);
  for (int k = 0; k < 3 && lo > 0 && continuation(lo); ++k) --lo;
  for (size_t q = hi; q > lo && q + 3 >= hi;) {
    --q;
    if (continuation(q)) continue;
    const auto b = static_cast<unsigned char>(original_[q]);
    const size_t width = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    hi = std::max(hi, std::min(n, q + width));
    break;
  }
  return IsValidUtf8(original_.substr(lo, hi - lo));
}

}  // namespace sarvo::regexp
