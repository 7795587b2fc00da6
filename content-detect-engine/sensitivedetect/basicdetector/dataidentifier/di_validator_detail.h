// Character helpers and shared maskings of the validators (internal to the package).
#ifndef SARVO_CONTENT_DETECT_ENGINE_SENSITIVEDETECT_BASICDETECTOR_DATAIDENTIFIER_DI_VALIDATOR_DETAIL_H_
#define SARVO_CONTENT_DETECT_ENGINE_SENSITIVEDETECT_BASICDETECTOR_DATAIDENTIFIER_DI_VALIDATOR_DETAIL_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "content-detect-engine/sensitivedetect/basicdetector/dataidentifier/di_validator.h"
#include "utils/utilfunc/utilfunc.h"

namespace sarvo::dataidentifier::detail {

// A character's digit value: its code minus 48, modulo 256 ("0" to "9" give 0 to 9). The
// validators do not refuse other characters unless their kind says so; such characters
// simply count with this value.
constexpr int DigitValue(char c) {
  return static_cast<uint8_t>(static_cast<uint8_t>(c) - static_cast<uint8_t>('0'));
}

// The ASCII character classes of the common utilities.
constexpr bool IsAsciiDigit(char c) { return utilfunc::IsDigit(c); }
constexpr bool IsAsciiUpper(char c) { return utilfunc::IsUpper(c); }
constexpr bool IsAsciiLower(char c) { return utilfunc::IsLower(c); }
constexpr bool IsAsciiAlnum(char c) { return utilfunc::IsAlnum(c); }

// The decimal number formed by the digit values of s, the first character most significant.
// REQUIRES: s.size() <= 12 (no overflow).
constexpr int64_t Number(std::string_view s) {
  int64_t n = 0;
  for (char c : s) n = n * 10 + DigitValue(c);
  return n;
}

// The identity masking chosen by the value's size: the 18-digit rewrite when it has more
// than 17 bytes, else the 15-digit one; never an error.
Masked MaskIdentityBySize(std::string_view value);

// The 18-character identity masking, else (on its length error) the 15-character one with
// its text and error.
Masked MaskIdentity18Else15(std::string_view value);

// One width of a bank-card issuer's prefix list; the prefixes are sorted.
struct PrefixGroup {
  size_t width;
  std::span<const std::string_view> prefixes;
};

struct IssuerPrefixes {
  int id;
  std::span<const PrefixGroup> groups;
};

// The prefix groups of the issuer validator with this id; empty for any other id.
std::span<const PrefixGroup> IssuerGroups(int id);

}  // namespace sarvo::dataidentifier::detail

#endif  // SARVO_CONTENT_DETECT_ENGINE_SENSITIVEDETECT_BASICDETECTOR_DATAIDENTIFIER_DI_VALIDATOR_DETAIL_H_
