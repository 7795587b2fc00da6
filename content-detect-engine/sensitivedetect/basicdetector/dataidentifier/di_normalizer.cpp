// The four normalisers of data-identifier candidates.
#include "content-detect-engine/sensitivedetect/basicdetector/dataidentifier/di_normalizer.h"

#include <unicode/uchar.h>

#include "content-detect-engine/sensitivedetect/regexp/utf8.h"
#include "utils/utilfunc/utilfunc.h"

namespace sarvo::dataidentifier {

// Returns a byte-for-byte copy, which is why this normaliser's Unchanged can answer true without
// looking at the value.
std::string NormalizerKeepAll::Normalize(std::string_view value) const {
  return std::string(value);
}

// ASCII bytes never occur inside a multi-byte sequence, so keeping ASCII characters can
// work byte by byte.
std::string NormalizerKeepOnlyAlnum::Normalize(std::string_view value) const {
  // The bytes of a multi-byte character are never kept, so full-width digits and accented letters
  // vanish: in the test, "Ａ１é9" becomes "9".
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (utilfunc::IsAlnum(c)) out.push_back(c);
  }
  return out;
}

// Stops at the first byte that Normalize would drop. An empty value gives true, matching
// Normalize("") == "".
bool NormalizerKeepOnlyAlnum::Unchanged(std::string_view value) const {
  for (char c : value) {
    if (!utilfunc::IsAlnum(c)) return false;
  }
  return true;
}

bool NormalizerKeepOnlyDigit::Unchanged(std::string_view value) const {
  for (char c : value) {
    if (!utilfunc::IsDigit(c)) return false;
  }
  return true;
}

std::string NormalizerKeepOnlyDigit::Normalize(std::string_view value) const {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (utilfunc::IsDigit(c)) out.push_back(c);
  }
  return out;
}

std::string NormalizerConvertToLower::Normalize(std::string_view value) const {
  std::string out;
  out.reserve(value.size());
  // Each step decodes one character at pos and moves on by its width. An invalid byte becomes
  // U+FFFD, which AppendRune writes as three bytes, so the output can be longer than the reserved
  // size.
  for (size_t pos = 0; pos < value.size();) {
    regexp::DecodedRune r = regexp::DecodeRune(value, pos);
    pos += r.width;
    // ASCII shortcut: 'A' to 'Z' plus 32 gives the lower-case letter, for example 'B' (66) becomes
    // 'b' (98). Every other ASCII byte is copied as it is.
    if (r.rune < 0x80) {
      out.push_back(static_cast<char>(r.rune >= 'A' && r.rune <= 'Z' ? r.rune + 32 : r.rune));
      continue;
    }
    // u_tolower is ICU's one-to-one simple mapping. So 'Σ' always becomes 'σ' with no final form,
    // and 'İ' becomes a single 'i'.
    regexp::AppendRune(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(r.rune))));
  }
  return out;
}

// The four instances are built on the first call and kept for the process. The switch matches
// exact ids, so combined values such as 3 or 12 fall to nullptr.
const DataIdentifierNormalizer* FindNormalizer(int64_t id) {
  static const NormalizerKeepAll keep_all;
  static const NormalizerKeepOnlyAlnum keep_alnum;
  static const NormalizerKeepOnlyDigit keep_digit;
  static const NormalizerConvertToLower to_lower;
  switch (id) {
    case 1:
      return &keep_all;
    case 2:
      return &keep_alnum;
    case 4:
      return &keep_digit;
    case 8:
      return &to_lower;
    default:
      return nullptr;
  }
}

}  // namespace sarvo::dataidentifier
