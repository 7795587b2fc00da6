// UTF-8 decoding in which every byte that does not begin a valid sequence stands for one
// replacement character U+FFFD, shared by the regular-expression layer and the context of
// a match so both count characters the same way.
#ifndef SARVO_CONTENT_DETECT_ENGINE_SENSITIVEDETECT_REGEXP_UTF8_H_
#define SARVO_CONTENT_DETECT_ENGINE_SENSITIVEDETECT_REGEXP_UTF8_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sarvo::regexp {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// One decoded character: its code point and how many bytes of the text it spans.
struct DecodedRune {
  char32_t rune;
  size_t width;
};

// Decodes the character that begins at text[pos]. A byte that does not begin a complete,
// shortest-form encoding of a scalar value (U+0000..U+10FFFF without surrogates) decodes
// as U+FFFD of width 1. REQUIRES: pos < text.size().
inline DecodedRune DecodeRune(std::string_view text, size_t pos) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + pos;
  const size_t n = text.size() - pos;
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return {b0, 1};
  constexpr DecodedRune kBad{kReplacementChar, 1};
  auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < n && p[i] >= lo && p[i] <= hi;
  };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!cont(1)) return kBad;
    return {static_cast<char32_t>(((b0 & 0x1F) << 6) | (p[1] & 0x3F)), 2};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2)) return kBad;
    return {static_cast<char32_t>(((b0 & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F)), 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2) || !cont(3)) return kBad;
    return {static_cast<char32_t>(((b0 & 0x07) << 18) | ((p[1] & 0x3F) << 12) |
                                  ((p[2] & 0x3F) << 6) | (p[3] & 0x3F)),
            4};
  }
  return kBad;
}

// Appends the UTF-8 encoding of a scalar value to out.
inline void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

// True when every byte of text belongs to a valid sequence.
bool IsValidUtf8(std::string_view text);

// A copy of a text in which every invalid byte is replaced by U+FFFD (three bytes), with
// the means to map offsets of the copy back to offsets of the original. Valid text is
// not copied: text() then is the original itself.
class SanitizedText {
 public:
  // REQUIRES: original outlives this object.
  explicit SanitizedText(std::string_view original);

  SanitizedText(const SanitizedText&) = delete;
  SanitizedText& operator=(const SanitizedText&) = delete;

  // The text to search: the original when it was valid, else the sanitised copy.
  std::string_view text() const { return text_; }
  // The text as given.
  std::string_view original() const { return original_; }
  bool copied() const { return !replaced_.empty(); }

  // Maps an offset of text() that lies on a character boundary to the offset of the same
  // place in the original. An offset inside a replacement character maps to the start of
  // the invalid byte it stands for.
  size_t ToOriginal(size_t offset) const;

 private:
  std::string_view original_;
  std::string copy_;
  std::string_view text_;
  // Offsets in the copy at which each inserted replacement character begins, ascending.
  std::vector<size_t> replaced_;
};

}  // namespace sarvo::regexp

#endif  // SARVO_CONTENT_DETECT_ENGINE_SENSITIVEDETECT_REGEXP_UTF8_H_
