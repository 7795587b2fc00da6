// Invalid-UTF-8 handling of the regular-expression layer: validity test and the sanitised
// copy in which each invalid byte stands for U+FFFD, with offsets mapped back.
#ifndef SARVO_CONTENT_DETECT_ENGINE_SENSITIVEDETECT_REGEXP_UTF8_H_
#define SARVO_CONTENT_DETECT_ENGINE_SENSITIVEDETECT_REGEXP_UTF8_H_

#include <cstddef>
#include <cstdint>
#include <optional>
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

namespace detail {
// The byte-wise test and the vector test (AVX2 where the processor has it, else the
// byte-wise one) that IsValidUtf8 picks between; both give IsValidUtf8's answer.
bool IsValidUtf8Scalar(std::string_view text);
bool IsValidUtf8Vector(std::string_view text);
}  // namespace detail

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

// One text as every detector of one detection call sees it: the text as given, and its
// sanitised form made on first need and then kept, so the text is validated as UTF-8 at
// most once however many detectors and rules search it. Not thread-safe: one detection
// call owns it. REQUIRES: original outlives this object.
class ScanText {
 public:
  explicit ScanText(std::string_view original);
  ScanText(const ScanText&) = delete;
  ScanText& operator=(const ScanText&) = delete;

  std::string_view original() const { return original_; }
  // The sanitised form (validating the text on the first call).
  const SanitizedText& sanitized() const;
  // Whether the text is valid UTF-8 (validating it on the first call).
  bool valid() const { return !sanitized().copied(); }

  // True when every byte of [from, to) belongs to a valid UTF-8 character of the text, as
  // a decoding of the whole text from its start reads it. Where the whole text has not been
  // validated, only the stretches of kValidityBlock bytes that hold the range are (each once
  // per text), so a few contexts in a long text do not cost a pass over all of it. Never
  // true for a range that holds an invalid byte; may be false for a valid range near one
  // (or anywhere in a text already validated and found to hold one).
  bool ValidAround(size_t from, size_t to) const;

  static constexpr size_t kValidityBlock = 4096;

 private:
  enum class Block : uint8_t { kUnknown, kValid, kInvalid };
  bool BlockValid(size_t block) const;

  std::string_view original_;
  mutable std::optional<SanitizedText> sanitized_;
  mutable std::vector<Block> blocks_;  // by kValidityBlock stretch; made on first need
};

}  // namespace sarvo::regexp

#endif  // SARVO_CONTENT_DETECT_ENGINE_SENSITIVEDETECT_REGEXP_UTF8_H_
