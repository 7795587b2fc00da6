// The text checks of identification, a word or a vector at a time. Every window that no magic
// number names passes through them, in every archive member as much as in every file, so they
// must cost a small fraction of reading the bytes.
#include "file-identify-engine/fileidentify/textscan.h"

#include <bit>
#include <cstddef>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace sarvo::fileidentify::detail {
namespace textscan {
namespace {

constexpr uint64_t kOnes = 0x0101010101010101u;
constexpr uint64_t kHigh = 0x8080808080808080u;
constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Fu;

uint64_t LoadWord(const uint8_t* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// The position, 0 to 7 in memory order, of the first byte whose bit is set in bits (only the
// high bit of each byte set, at least one).
size_t FirstMarkedByte(uint64_t bits) {
  if constexpr (std::endian::native == std::endian::little) {
    return static_cast<size_t>(std::countr_zero(bits)) / 8;
  } else {
    return static_cast<size_t>(std::countl_zero(bits)) / 8;
  }
}

// The high bit of each byte whose low seven bits are k or more (1 <= k <= 0x80). The sum
// stays below 0x100 in every byte, so no carry crosses into the next.
constexpr uint64_t LowSevenAtLeast(uint64_t low7, unsigned k) {
  return (low7 + kOnes * (0x80 - k)) & kHigh;
}

// The high bit of each binary byte of w.
constexpr uint64_t BinaryBytesOfWord(uint64_t w) {
  const uint64_t low7 = w & kLow7;
  const uint64_t ascii = ~w & kHigh;
  const uint64_t text_control = (LowSevenAtLeast(low7, 0x08) & ~LowSevenAtLeast(low7, 0x0E)) |
                                (LowSevenAtLeast(low7, 0x1B) & ~LowSevenAtLeast(low7, 0x1C));
  const uint64_t control = ~LowSevenAtLeast(low7, 0x20) & ~text_control;
  return ascii & (control | LowSevenAtLeast(low7, 0x7F));
}

// The index of the first byte at or after i that is above 0x7F, or n.
size_t SkipAsciiWords(const uint8_t* p, size_t i, size_t n) {
  for (; i + 8 <= n; i += 8) {
    const uint64_t high = LoadWord(p + i) & kHigh;
    if (high != 0) return i + FirstMarkedByte(high);
  }
  while (i < n && p[i] < 0x80) ++i;
  return i;
}

// Checks the multi-byte characters from p[i], a byte above 0x7F, up to the next ASCII byte
// or the end. Gives the index of that byte, or n when the text ends well (also inside a cut
// last character), or kBad.
constexpr size_t kBad = ~size_t{0};
size_t CheckMultiByteRun(const uint8_t* p, size_t i, size_t n) {
  while (i < n && p[i] >= 0x80) {
    const size_t len = Utf8SequenceLength(p, i, n);
    if (len == 0) return kBad;
    if (i + len > n) return n;  // cut inside the last character
    i += len;
  }
  return i;
}

}  // namespace

bool HasBinaryByteWords(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    if (BinaryBytesOfWord(LoadWord(p + i)) != 0) return true;
  }
  for (; i < n; ++i) {
    if (IsBinaryByte(p[i])) return true;
  }
  return false;
}

bool IsUtf8Words(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const size_t n = s.size();
  size_t i = SkipAsciiWords(p, 0, n);
  while (i < n) {
    i = CheckMultiByteRun(p, i, n);
    if (i == kBad) return false;
    i = SkipAsciiWords(p, i, n);
  }
  return true;
}

#if defined(__SSE2__)
namespace {

// A mask of the bytes of v that are lo or more, unsigned.
__m128i AtLeast(__m128i v, uint8_t lo) {
  return _mm_cmpeq_epi8(_mm_max_epu8(v, _mm_set1_epi8(static_cast<char>(lo))), v);
}

// A mask of the bytes of v that are hi or less, unsigned.
__m128i AtMost(__m128i v, uint8_t hi) {
  return _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(static_cast<char>(hi))), v);
}

__m128i Equal(__m128i v, uint8_t b) {
  return _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(b)));
}

// A mask of the binary bytes of v.
__m128i BinaryBytes(__m128i v) {
  const __m128i from_backspace = _mm_sub_epi8(v, _mm_set1_epi8(0x08));
  const __m128i text_control = _mm_or_si128(AtMost(from_backspace, 0x0D - 0x08), Equal(v, 0x1B));
  return _mm_or_si128(_mm_andnot_si128(text_control, AtMost(v, 0x1F)), Equal(v, 0x7F));
}

__m128i Load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// The bytes of the sixteen at p that break UTF-8; p[-3] to p[-1] must be readable (zero before
// the start). A byte that follows a lead byte where its sequence needs one must be a
// continuation byte, and no other byte may be; the second byte of a sequence led by E0, ED,
// F0 or F4 has a narrower range; C0, C1 and F5 to FF never occur.
inline __attribute__((always_inline)) __m128i Utf8Errors(const uint8_t* p) {
  const __m128i cur = Load(p);
  const __m128i before1 = Load(p - 1);
  // 0x80 to 0xBF are -128 to -65 as signed bytes.
  const __m128i continuation = _mm_cmplt_epi8(cur, _mm_set1_epi8(static_cast<char>(0xC0)));
  // Nonzero where the byte one before leads a sequence of two or more, the byte two before one
  // of three or more, or the byte three before one of four.
  const __m128i leads =
      _mm_or_si128(_mm_or_si128(_mm_subs_epu8(before1, _mm_set1_epi8(static_cast<char>(0xBF))),
                                _mm_subs_epu8(Load(p - 2), _mm_set1_epi8(static_cast<char>(0xDF)))),
                   _mm_subs_epu8(Load(p - 3), _mm_set1_epi8(static_cast<char>(0xEF))));
  const __m128i not_needed = _mm_cmpeq_epi8(leads, _mm_setzero_si128());
  // Equal masks: a continuation byte where none is needed, or none where one is.
  __m128i errors = _mm_cmpeq_epi8(not_needed, continuation);
  errors = _mm_or_si128(
      errors, _mm_or_si128(Equal(_mm_and_si128(cur, _mm_set1_epi8(static_cast<char>(0xFE))), 0xC0),
                           AtLeast(cur, 0xF5)));
  // E0 and F0 (the same but for bit 0x10) need a second byte of at least A0 and 90: the byte
  // plus that bit must reach A0. So must it after ED and F4 (bit 0x10 clear and set) to be
  // too high.
  const __m128i e0_f0 = Equal(_mm_and_si128(before1, _mm_set1_epi8(static_cast<char>(0xEF))), 0xE0);
  const __m128i ed_f4 = _mm_or_si128(Equal(before1, 0xED), Equal(before1, 0xF4));
  const __m128i raised =
      _mm_adds_epu8(cur, _mm_and_si128(before1, _mm_set1_epi8(static_cast<char>(0x10))));
  const __m128i high = AtLeast(raised, 0xA0);
  const __m128i ranges = _mm_or_si128(_mm_andnot_si128(high, e0_f0), _mm_and_si128(high, ed_f4));
  return _mm_or_si128(errors, ranges);
}

// Whether the first n (at most sixteen) of the bytes copied to a padded block are UTF-8,
// given the three bytes before them (zero before the start).
bool PaddedBlockIsUtf8(const uint8_t* before, const uint8_t* p, size_t n) {
  uint8_t block[3 + 16] = {};
  std::memcpy(block, before, 3);
  std::memcpy(block + 3, p, n);
  const unsigned errors = static_cast<unsigned>(_mm_movemask_epi8(Utf8Errors(block + 3)));
  // A sequence cut by the end errs in the zero padding, which does not count.
  return (errors & ((1u << n) - 1)) == 0;
}

}  // namespace

bool HasBinaryByteSse2(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const size_t n = s.size();
  if (n < 16) return HasBinaryByteWords(s);
  size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    const __m128i any =
        _mm_or_si128(_mm_or_si128(BinaryBytes(Load(p + i)), BinaryBytes(Load(p + i + 16))),
                     _mm_or_si128(BinaryBytes(Load(p + i + 32)), BinaryBytes(Load(p + i + 48))));
    if (_mm_movemask_epi8(any) != 0) return true;
  }
  for (; i + 16 <= n; i += 16) {
    if (_mm_movemask_epi8(BinaryBytes(Load(p + i))) != 0) return true;
  }
  // The last sixteen bytes, some of them seen already: a repeated look finds nothing new.
  return i < n && _mm_movemask_epi8(BinaryBytes(Load(p + n - 16))) != 0;
}

bool IsUtf8Sse2(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const size_t n = s.size();
  static constexpr uint8_t kNothingBefore[3] = {};
  if (n <= 16) return PaddedBlockIsUtf8(kNothingBefore, p, n);
  if (!PaddedBlockIsUtf8(kNothingBefore, p, 16)) return false;
  size_t i = 16;
  for (; i + 16 <= n; i += 16) {
    // ASCII after ASCII needs no look: no sequence is open and none starts.
    if (_mm_movemask_epi8(_mm_or_si128(Load(p + i - 3), Load(p + i))) == 0) continue;
    if (_mm_movemask_epi8(Utf8Errors(p + i)) != 0) return false;
  }
  // A sequence open at the end of the last whole block is cut by the end: fine.
  return i == n || PaddedBlockIsUtf8(p + i - 3, p + i, n - i);
}
#endif

}  // namespace textscan

bool HasBinaryByte(std::string_view s) {
#if defined(__SSE2__)
  return textscan::HasBinaryByteSse2(s);
#else
  return textscan::HasBinaryByteWords(s);
#endif
}

bool IsUtf8(std::string_view s) {
#if defined(__SSE2__)
  return textscan::IsUtf8Sse2(s);
#else
  return textscan::IsUtf8Words(s);
#endif
}

}  // namespace sarvo::fileidentify::detail
