// Validators of securities numbers, bank routing and SWIFT codes and bank card numbers.
#include <algorithm>
#include <string>

#include "content-detect-engine/sensitivedetect/basicdetector/dataidentifier/di_masking.h"
#include "content-detect-engine/sensitivedetect/basicdetector/dataidentifier/di_validator.h"
#include "content-detect-engine/sensitivedetect/basicdetector/dataidentifier/di_validator_detail.h"

namespace sarvo::dataidentifier {

using detail::DigitValue;
using detail::IsAsciiDigit;
using detail::IsAsciiUpper;

namespace detail {

#include "content-detect-engine/sensitivedetect/basicdetector/dataidentifier/di_issuer_prefixes.inc"

// This is a linear scan of the included table in which the first entry with this id wins. An
// unknown id gives an empty span, so ValidateIssuerCard rejects every value for it.
std::span<const PrefixGroup> IssuerGroups(int id) {
  for (const IssuerPrefixes& issuer : kIssuerPrefixes) {
    if (issuer.id == id) return issuer.groups;
  }
  return {};
}

}  // namespace detail

namespace {

// A letter's value in the securities codes: A = 10 to Z = 35.
int LetterValue(char c) { return c - 'A' + 10; }

// ---- Card numbers ----

bool StartsWith(std::string_view v, std::string_view prefix) { return v.starts_with(prefix); }

// Reads v[0] without a size check, so callers test the length first.
bool IsUnionPayStart(std::string_view v) {
  return v[0] == '9' || StartsWith(v, "60") || StartsWith(v, "62");
}

// The brand rule of ValidatorBankCardNumber. "Character <= d" and ">= d" compare codes.
bool FitsBrand(std::string_view v) {
  // Each length has its own accepted starts, and the checks compare single bytes, so together they
  // describe ranges of prefixes. Example for 16 bytes: 2221 and 2291 pass the 22 test while 2220
  // fails; for 14 bytes, 30 with a third byte up to '5' covers 300 to 305.
  const size_t n = v.size();
  auto in = [](char c, char lo, char hi) { return c >= lo && c <= hi; };
  switch (n) {
    case 13:
      return IsUnionPayStart(v) || v[0] == '4';
    case 14:
      return IsUnionPayStart(v) || StartsWith(v, "36") || StartsWith(v, "38") ||
             StartsWith(v, "39") || (StartsWith(v, "30") && v[2] <= '5') || StartsWith(v, "3095");
    case 15:
      return IsUnionPayStart(v) || StartsWith(v, "34") || StartsWith(v, "37") ||
             StartsWith(v, "2131") || StartsWith(v, "1800");
    case 16:
      return IsUnionPayStart(v) || v[0] == '4' || (v[0] == '5' && in(v[1], '1', '5')) ||
             (StartsWith(v, "22") && v[2] >= '2' && v[3] >= '1') ||
             (v[0] == '2' && in(v[1], '3', '6')) || (StartsWith(v, "27") && v[2] <= '2') ||
             (StartsWith(v, "35") && in(v[2], '2', '8')) ||
             ((StartsWith(v, "64") || StartsWith(v, "65")) && v[2] >= '4');
    case 17:
    case 18:
      return IsUnionPayStart(v);
    case 19:
      return IsUnionPayStart(v) || v[0] == '4';
    default:  // 12 characters: no brand
      return false;
  }
}

// ValidatorBankCardNumber and its UnionPay variant reject values that also pass as an 18- or
// 15-character identity number, so such a value is not reported as a card by them.
bool IsIdentityCardNumber(std::string_view v) {
  return ValidatorIdCard18().Validate(v) || ValidatorIdCard15().Validate(v);
}

// From 12 to 19 bytes inclusive.
bool CardLength(std::string_view v) { return v.size() >= 12 && v.size() <= 19; }

// Prefix groups wider than the value are skipped. Otherwise the value's first width bytes are
// looked up by binary search, which needs each group sorted. One hit is enough, and the Luhn test
// runs only after it. Unlike the generic card check, no identity-number exclusion applies.
bool ValidateIssuerCard(std::string_view v, int id) {
  if (!CardLength(v)) return false;
  bool listed = false;
  for (const detail::PrefixGroup& group : detail::IssuerGroups(id)) {
    if (group.width > v.size()) continue;
    if (std::binary_search(group.prefixes.begin(), group.prefixes.end(),
                           v.substr(0, group.width))) {
      listed = true;
      break;
    }
  }
  return listed && LuhnCheck(v);
}

// ---- SWIFT codes ----

constexpr std::string_view kSwiftBanks[32] = {
    "ICBK", "ABOC", "BKCH", "PCBC", "COMM", "PSBC", "CIBK", "EVER", "HXBK", "MSBC", "GDBK",
    "SZDB", "CMBC", "FJIB", "SPDB", "HFBA", "ZJCB", "CHBH", "SZDB", "BJCN", "BOJS", "IXAB",
    "    ", "    ", "BKSH", "HFCB", "JLBK", "YCCB", "BKNB", "ZZBK", "HCCB", "    "};

// Bytes 4 and 5 of a SWIFT code must be one of these regions.
constexpr std::string_view kSwiftRegions[] = {"CN", "HK", "MO", "TW"};

// Only the four-byte bank code and the two-byte region are checked; the bytes after them are not
// examined. Both SWIFT validators share this test.
bool SwiftCheck(std::string_view v) {
  if (v.size() != 8 && v.size() != 11) return false;
  std::string_view bank = v.substr(0, 4);
  std::string_view region = v.substr(4, 2);
  return std::find(std::begin(kSwiftBanks), std::end(kSwiftBanks), bank) != std::end(kSwiftBanks) &&
         std::find(std::begin(kSwiftRegions), std::end(kSwiftRegions), region) !=
             std::end(kSwiftRegions);
}

}  // namespace

// ---- Securities ----

bool ValidatorSecuritiesWorldwideISIN::Validate(std::string_view v) const {
  // The value starts with two uppercase letters and ends with a digit; the loop below refuses any
  // byte that is neither a digit nor an uppercase letter.
  if (v.size() != 12 || !IsAsciiUpper(v[0]) || !IsAsciiUpper(v[1]) || !IsAsciiDigit(v[11])) {
    return false;
  }
  // Each of the 12 bytes expands to at most two digits, so 24 bytes always suffice.
  char expanded[24];
  size_t len = 0;
  for (char c : v) {
    if (IsAsciiDigit(c)) {
      expanded[len++] = c;
    } else if (IsAsciiUpper(c)) {
      // A letter becomes its two-digit value, so 'U' is 30 and adds the digits 3 and 0.
      int value = LetterValue(c);
      expanded[len++] = static_cast<char>('0' + value / 10);
      expanded[len++] = static_cast<char>('0' + value % 10);
    } else {
      return false;
    }
  }
  // Luhn runs over the expanded digits, with the check digit as the last of them.
  return LuhnCheck(std::string_view(expanded, len));
}

bool ValidatorSecuritiesNorthAmericaCUSIP::Validate(std::string_view v) const {
  if (v.size() != 9) return false;
  int sum = 0;
  for (size_t i = 0; i < 8; ++i) {
    char c = v[i];
    int value;
    if (IsAsciiDigit(c)) {
      value = c - '0';
    } else if (i >= 4 && IsAsciiUpper(c)) {
      value = LetterValue(c);
    } else {
      return false;
    }
    // Odd indexes (the 2nd, 4th, 6th and 8th bytes) are doubled, and the digits of each value are
    // summed. Example: 'Z' at index 5 is 35, doubled to 70, and adds 7.
    if (i % 2 == 1) value *= 2;
    sum += value / 10 + value % 10;
  }
  if (!IsAsciiDigit(v[8])) return false;
  // The check digit brings the sum to a multiple of 10; the outer % 10 maps a sum already ending
  // in 0 to check 0.
  return v[8] - '0' == (10 - sum % 10) % 10;
}

bool ValidatorSecuritiesUkSEDOL::Validate(std::string_view v) const {
  if (v.size() != 7) return false;
  // Letters are allowed at any of the six positions, each counted A = 10 to Z = 35 before
  // weighting.
  constexpr int kWeights[6] = {1, 3, 1, 7, 3, 9};
  int sum = 0;
  for (size_t i = 0; i < 6; ++i) {
    char c = v[i];
    int value;
    if (IsAsciiDigit(c)) {
      value = c - '0';
    } else if (IsAsciiUpper(c)) {
      value = LetterValue(c);
    } else {
      return false;
    }
    sum += value * kWeights[i];
  }
  return IsAsciiDigit(v[6]) && v[6] - '0' == (10 - sum % 10) % 10;
}

// ---- Financial codes ----

bool ValidatorFinancialAbaCode::Validate(std::string_view v) const {
  if (v.size() != 9) return false;
  int p = 10 * DigitValue(v[0]) + DigitValue(v[1]);
  // The first two bytes must fall in 00 to 15, 21 to 32 or 61 to 72, or equal 80.
  if ((p >= 16 && p <= 20) || (p >= 33 && p <= 60) || (p >= 73 && p != 80)) return false;
  constexpr int kWeights[9] = {3, 7, 1, 3, 7, 1, 3, 7, 1};
  int sum = 0;
  for (size_t i = 0; i < 9; ++i) sum += DigitValue(v[i]) * kWeights[i];
  // With weights 3, 7, 1 repeated, the weighted sum of all nine digits, check digit included, must
  // end in 0.
  return sum % 10 == 0;
}

bool ValidatorFinancialWorldwideSwiftCode::Validate(std::string_view v) const {
  return SwiftCheck(v);
}

bool ValidatorFinancialChinaSwiftCode::Validate(std::string_view v) const { return SwiftCheck(v); }

// ---- Bank cards ----

Masked detail::CardMaskedValidator::DataMasking(std::string_view value) const {
  // Card masking never reports an error.
  return {detail::MaskCardNumber(value), {}};
}

bool ValidatorBankCardNumber::Validate(std::string_view v) const {
  // The && order matters, because FitsBrand indexes up to byte 3 and the length test has to
  // guarantee that first.
  return CardLength(v) && FitsBrand(v) && LuhnCheck(v) && !IsIdentityCardNumber(v);
}

bool ValidatorBankCardNumberUnionPay::Validate(std::string_view v) const {
  return CardLength(v) && IsUnionPayStart(v) && LuhnCheck(v) && !IsIdentityCardNumber(v);
}

bool ValidatorBankCardNumberShenFa::Validate(std::string_view v) const {
  // This issuer has no prefix list and takes the generic card rule, including the identity
  // exclusion.
  return ValidatorBankCardNumber().Validate(v);
}

// The id selects the issuer's prefix list and equals the number given beside the class in the
// header.
#define SARVO_DI_ISSUER(Name, id) \
  bool Name::Validate(std::string_view v) const { return ValidateIssuerCard(v, id); }

// Ids 51, 52 and 67 are not listed here because their Validate is defined above with its own rule.
SARVO_DI_ISSUER(ValidatorBankCardNumberGongShang, 53)
SARVO_DI_ISSUER(ValidatorBankCardNumberNongYe, 54)
SARVO_DI_ISSUER(ValidatorBankCardNumberZhongGuo, 55)
SARVO_DI_ISSUER(ValidatorBankCardNumberJianShe, 56)
SARVO_DI_ISSUER(ValidatorBankCardNumberJiaoTong, 57)
SARVO_DI_ISSUER(ValidatorBankCardNumberYouChu, 58)
SARVO_DI_ISSUER(ValidatorBankCardNumberZhaoShang, 59)
SARVO_DI_ISSUER(ValidatorBankCardNumberGuangDa, 60)
SARVO_DI_ISSUER(ValidatorBankCardNumberXingYe, 61)
SARVO_DI_ISSUER(ValidatorBankCardNumberMinSheng, 62)
SARVO_DI_ISSUER(ValidatorBankCardNumberZhongXin, 63)
SARVO_DI_ISSUER(ValidatorBankCardNumberPingAn, 64)
SARVO_DI_ISSUER(ValidatorBankCardNumberGuangFa, 65)
SARVO_DI_ISSUER(ValidatorBankCardNumberPuFa, 66)
SARVO_DI_ISSUER(ValidatorBankCardNumberHuaXia, 68)
SARVO_DI_ISSUER(ValidatorBankCardNumberHengFeng, 69)
SARVO_DI_ISSUER(ValidatorBankCardNumberZheShang, 70)
SARVO_DI_ISSUER(ValidatorBankCardNumberBoHai, 71)
SARVO_DI_ISSUER(ValidatorBankCardNumberBeiJing, 72)
SARVO_DI_ISSUER(ValidatorBankCardNumberJiangSu, 73)
SARVO_DI_ISSUER(ValidatorBankCardNumberXiAn, 74)
SARVO_DI_ISSUER(ValidatorBankCardNumberDaTong, 75)
SARVO_DI_ISSUER(ValidatorBankCardNumberHaiNan, 76)
SARVO_DI_ISSUER(ValidatorBankCardNumberHeBei, 77)
SARVO_DI_ISSUER(ValidatorBankCardNumberJiLin, 78)
SARVO_DI_ISSUER(ValidatorBankCardNumberNingXia, 79)
SARVO_DI_ISSUER(ValidatorBankCardNumberNingBo, 80)
SARVO_DI_ISSUER(ValidatorBankCardNumberZhengZhou, 81)
SARVO_DI_ISSUER(ValidatorBankCardNumberHaErBin, 82)
SARVO_DI_ISSUER(ValidatorBankCardNumberWuLuMuQi, 83)
SARVO_DI_ISSUER(ValidatorBankCardNumberHuiShang, 84)
SARVO_DI_ISSUER(ValidatorBankCardNumberJiangXiNongXinShe, 85)

#undef SARVO_DI_ISSUER

}  // namespace sarvo::dataidentifier
