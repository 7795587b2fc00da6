// The byte checks that tell text from binary data in an identification window: binary
// control bytes and UTF-8 well-formedness, checked a word or a vector at a time.
#ifndef SARVO_FILE_IDENTIFY_ENGINE_FILEIDENTIFY_TEXTSCAN_H_
#define SARVO_FILE_IDENTIFY_ENGINE_FILEIDENTIFY_TEXTSCAN_H_

#include <cstdint>
#include <string_view>

namespace sarvo::fileidentify::detail {

// Control characters that text holds: backspace, tab, line feed, vertical tab, form feed,
// carriage return and escape.
constexpr bool IsTextControl(uint32_t c) { return (c >= 0x08 && c <= 0x0D) || c == 0x1B; }

// True for a byte that marks binary data: any other C0 control (NUL included), and DEL.
constexpr bool IsBinaryByte(uint8_t b) { return (b < 0x20 && !IsTextControl(b)) || b == 0x7F; }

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
