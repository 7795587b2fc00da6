// The byte checks that tell text from binary data in an identification window: binary
// control bytes and UTF-8 well-formedness, checked a word or a vector at a time.
#ifndef SARVO_FILE_IDENTIFY_ENGINE_FILEIDENTIFY_TEXTSCAN_H_
#define SARVO_FILE_IDENTIFY_ENGINE_FILEIDENTIFY_TEXTSCAN_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace sarvo::fileidentify::detail {

// Control characters that text holds: backspace, tab, line feed, vertical tab, form feed,
// carriage return and escape.
constexpr bool IsTextControl(uint32_t c) { return (c >= 0x08 && c <= 0x0D) || c == 0x1B; }

// True for a byte that marks binary data: any other C0 control (NUL included), and DEL.
constexpr bool IsBinaryByte(uint8_t b) { return (b < 0x20 && !IsTextControl(b)) || b == 0x7F; }

// The length of the UTF-8 sequence that begins with p[i], a byte above 0x7F, among the n
// bytes at p: 2, 3 or 4 when it is well formed (no overlong form, no surrogate, nothing above
// U+10FFFF) or cut by the end at n with every byte before the end right; 0 when it is not.
// The length may run past n for a cut sequence.
inline size_t Utf8SequenceLength(const uint8_t* p, size_t i, size_t n) {
  const uint8_t b = p[i];
  size_t len;
  uint8_t lo = 0x80;
  uint8_t hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    if (b == 0xE0) lo = 0xA0;  // no overlong forms
    if (b == 0xED) hi = 0x9F;  // no surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  for (size_t k = 1; k < len && i + k < n; ++k) {
    const uint8_t c = p[i + k];
    if (k == 1 ? (c < lo || c > hi) : (c < 0x80 || c > 0xBF)) return 0;
  }
  return len;
}

// True when some byte of s is a binary byte (IsBinaryByte).
bool HasBinaryByte(std::string_view s);

// True when s is UTF-8: every sequence well formed, with no overlong form, no surrogate and
// nothing above U+10FFFF. The last sequence may be cut short by the end of s (a window cut
// inside a character); what it holds so far must be right.
bool IsUtf8(std::string_view s);

// Each implementation of the two checks on its own, so that tests can hold every one that the
// target builds to the same answers. HasBinaryByte and IsUtf8 use the fastest one built.
namespace textscan {

// Portable C++: eight bytes at a time in a 64-bit word, one character at a time where a
// word holds a byte above 0x7F.
bool HasBinaryByteWords(std::string_view s);
bool IsUtf8Words(std::string_view s);

#if defined(__SSE2__)
inline constexpr bool kHaveSse2 = true;
// SSE2, which every x86-64 processor has: sixteen bytes at a time, multi-byte characters
// included.
bool HasBinaryByteSse2(std::string_view s);
bool IsUtf8Sse2(std::string_view s);
#else
inline constexpr bool kHaveSse2 = false;
#endif

}  // namespace textscan
}  // namespace sarvo::fileidentify::detail

#endif  // SARVO_FILE_IDENTIFY_ENGINE_FILEIDENTIFY_TEXTSCAN_H_
