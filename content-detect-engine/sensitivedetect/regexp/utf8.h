// Invalid-UTF-8 handling of the regular-expression layer: validity test and the sanitised
// copy in which each invalid byte stands for U+FFFD, with offsets mapped back.
#ifndef SARVO_CONTENT_DETECT_ENGINE_SENSITIVEDETECT_REGEXP_UTF8_H_
#define SARVO_CONTENT_DETECT_ENGINE_SENSITIVEDETECT_REGEXP_UTF8_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "utils/utilfunc/utf8.h"

namespace sarvo::regexp {

using utilfunc::AppendRune;
using utilfunc::DecodedRune;
using utilfunc::DecodeRune;
using utilfunc::kReplacementChar;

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
