// Validators of organisation codes, vehicle and driving licence numbers, licence plates,
// device identifiers and dates.
#include <algorithm>
#include <iterator>

#include "content-detect-engine/sensitivedetect/basicdetector/dataidentifier/di_validator.h"
#include "content-detect-engine/sensitivedetect/basicdetector/dataidentifier/di_validator_detail.h"

namespace sarvo::dataidentifier {

using detail::DigitValue;
using detail::IsAsciiAlnum;
using detail::IsAsciiDigit;
using detail::IsAsciiLower;
using detail::IsAsciiUpper;
using detail::Number;

namespace {

// ---- Unified social credit code ----

constexpr std::string_view kCreditAlphabet = "0123456789ABCDEFGHJKLMNPQRTUWXY";
// The check character is a remainder modulo 31 used directly as an index, so the alphabet needs
// exactly 31 entries; I, O, S, V and Z are absent from it.
static_assert(kCreditAlphabet.size() == 31);
// Each weight is 3 to the power of its position, modulo 31: 3^4 = 81 gives 19 and 3^5 = 243 gives
// 26.
constexpr int kCreditWeights[17] = {1, 3, 9, 27, 19, 26, 16, 17, 20, 29, 25, 13, 8, 24, 10, 30, 28};

// Accepts only these first-two-byte pairs: 1 or 5 followed by 1, 2, 3 or 9; 9 followed by 1, 2 or
// 3; Y followed by 1.
bool CreditAuthorityAndType(char a, char b) {
  switch (a) {
    case '1':
    case '5':
      return b == '1' || b == '2' || b == '3' || b == '9';
    case '9':
      return b == '1' || b == '2' || b == '3';
    case 'Y':
      return b == '1';
    default:
      return false;
  }
}

// ---- Vehicle identification number ----

constexpr int kVinLetterValues[26] = {1, 2, 3, 4, 5, 6, 7, 8, 0, 1, 2, 3, 4,
                                      5, 0, 7, 8, 9, 2, 3, 4, 5, 6, 7, 8, 9};
// Index 8 weighs 0, so the check character at that position never adds to the sum it is compared
// with.
constexpr int kVinWeights[17] = {8, 7, 6, 5, 4, 3, 2, 10, 0, 9, 8, 7, 6, 5, 4, 3, 2};

int VinValue(char c) {
  if (IsAsciiDigit(c)) return c - '0';
  if (IsAsciiUpper(c)) return kVinLetterValues[c - 'A'];
  if (IsAsciiLower(c)) return kVinLetterValues[c - 'a'];
  return 0;
}

// ---- Licence plates ----

struct PlateProvince {
  std::string_view abbreviation;  // three bytes of UTF-8
  // Letters allowed in the byte right after the abbreviation, uppercase only; Validate folds a
  // lowercase letter before the lookup.
  std::string_view letters;
};

constexpr PlateProvince kPlateProvinces[] = {
    {"京", "ABCDEFGHJKLMNOPQVY"},
    {"津", "ABCE"},
    {"沪", "ABCDR"},
    {"渝", "ABCFGH"},
    {"宁", "ABCDE"},
    {"新", "ABCDEFGHJKLMNPQR"},
    {"藏", "ABCDEFGHJ"},
    {"桂", "ABCDEFGHJKLMNPR"},
    {"蒙", "ABCDEFGHJKLM"},
    {"冀", "ABCDEFGHJRST"},
    {"豫", "ABCDEFGHJKLMNPQRSU"},
    {"云", "ABCDEFGHJKLMNPQRS"},
    {"辽", "ABCDEFGHJKLMNPV"},
    {"黑", "ABCDEFGHJKLMNPR"},
    {"鄂", "ABCDEFGHJKLMNPQRS"},
    {"湘", "ABCDEFGHJKLMNPU"},
    {"皖", "ABCDEFGHJKLMNPQRS"},
    {"鲁", "ABCDEFGHJKLMNPQRSUV"},
    {"苏", "ABCDEFGHJKLMN"},
    {"浙", "ABCDEFGHJKL"},
    {"赣", "ABCDEFGHJKLM"},
    {"甘", "ABCDEFGHJKLMNP"},
    {"晋", "ABCDEFGHJKLM"},
    {"陕", "ABCDEFGHJKUV"},
    {"吉", "ABCDEFGHJ"},
    {"闽", "ABCDEFGHJK"},
    {"贵", "ABCDEFGHJ"},
    {"粤", "ABCDEFGHJKLMNPQRSTUVWXYZ"},
    {"川", "ABCDEFHJKLQRSTUVWXYZ"},
    {"青", "ABCDEFGH"},
    {"琼", "ABCDE"},
};
static_assert(std::size(kPlateProvinces) == 31);

constexpr std::string_view kEmbassy = "使";
constexpr std::string_view kConsulate = "领";

bool DiplomaticNumber(int64_t n) { return (n >= 101 && n <= 259) || (n >= 300 && n <= 318); }

// Both prefixes are three UTF-8 bytes, so the digits after them start at byte 3.
bool IsDiplomaticPrefix(std::string_view v) {
  return v.starts_with(kEmbassy) || v.starts_with(kConsulate);
}

// ---- Dates ----

bool DayFitsMonth(int64_t month, int64_t day, bool long_months_to_december) {
  // With long_months_to_december true, every month from 1 to 12 is bounded and any other month
  // fails; with it false, months 10, 11, 12 and out-of-range months accept any day. February
  // allows 29 days in every year, as no year is given.
  switch (month) {
    case 1:
    case 3:
    case 5:
    case 7:
    case 8:  // NOLINT
      return day <= 31;
    case 10:
    case 12:  // NOLINT
      return long_months_to_december ? day <= 31 : true;
    case 4:
    case 6:
    case 9:  // NOLINT
      return day <= 30;
    case 11:
      return long_months_to_december ? day <= 30 : true;
    case 2:
      return day <= 29;
    default:
      return !long_months_to_december;
  }
}

// ---- IMSI ----

bool ImsiNetworkCode(int64_t mnc) {
  return (mnc >= 0 && mnc <= 20) || mnc == 29 || mnc == 88 || mnc == 89 || mnc == 92 || mnc == 93 ||
         mnc == 97 || mnc == 99;
}

}  // namespace

// ---- Organisation codes ----

bool ValidatorUnifiedSocialCreditIdentifier::Validate(std::string_view v) const {
  if (v.size() != 18 || !CreditAuthorityAndType(v[0], v[1])) return false;
  // substr(2, 16) runs to the end, positions 2 to 17; the division test reads only its first four
  // bytes, positions 2 to 5.
  if (!hasAdministrativeDivisionCode(v.substr(2, 16))) return false;
  // Positions 8 to 16 must themselves form a valid organisation code with its own check character;
  // a temporary validator is enough because validators keep no state.
  if (!ValidatorOrganizationCodeCertificate().Validate(v.substr(8, 9))) return false;
  int sum = 0;
  for (size_t i = 0; i < 17; ++i) {
    // A byte's value is its index in the alphabet, so lowercase letters and the absent letters
    // reject the value.
    size_t value = kCreditAlphabet.find(v[i]);
    if (value == std::string_view::npos) return false;
    sum += static_cast<int>(value) * kCreditWeights[i];
  }
  // The outer % 31 turns a zero remainder into index 0 instead of the out-of-range 31. Example:
  // sum 100 gives 100 % 31 = 7, then 31 - 7 = 24, and index 24 is 'Q'.
  return v[17] == kCreditAlphabet[(31 - sum % 31) % 31];
}

bool ValidatorBusinessLicense::Validate(std::string_view v) const {
  if (v.size() != 15) return false;
  // Values starting with 10 skip the division-code test; all others need a known code in their
  // first four bytes.
  if (!(v[0] == '1' && v[1] == '0') && !hasAdministrativeDivisionCode(v)) return false;
  // Runs the ISO 7064 MOD 11,10 chain: starting from 10, each digit gives s = (p + d) % 10 with 0
  // replaced by 10, then p = 2s % 11. The last digit is valid when (p + d) % 10 equals 1.
  // Non-digits are not refused and count by their digit value.
  int p = 10;
  for (size_t i = 0; i < 14; ++i) {
    int s = (p + DigitValue(v[i])) % 10;
    // Replacing 0 by 10 keeps 2s % 11 from becoming 0, which would make the chain forget every
    // digit before it.
    if (s == 0) s = 10;
    p = (2 * s) % 11;
  }
  return (p + DigitValue(v[14])) % 10 == 1;
}

bool ValidatorOrganizationCodeCertificate::Validate(std::string_view v) const {
  if (v.size() != 9) return false;
  // PDY followed by a five-byte number from 1 to 99999 is accepted without a check character, and
  // byte 8 is then never read; any other PDY value falls through to the weighted check.
  if (v.starts_with("PDY")) {
    int64_t n = Number(v.substr(3, 5));
    if (n >= 1 && n <= 99999) return true;
  }
  constexpr int kWeights[8] = {3, 7, 9, 10, 5, 8, 4, 2};
  int sum = 0;
  for (size_t i = 0; i < 8; ++i) {
    char c = v[i];
    int value;
    if (IsAsciiDigit(c)) {
      value = c - '0';
    } else if (IsAsciiUpper(c)) {
      // Letters count A = 10 to Z = 35; lowercase and other bytes reject the value.
      value = c - 'A' + 10;
    } else {
      return false;
    }
    sum += value * kWeights[i];
  }
  int r = sum % 11;
  // The check is 11 - r written as a digit, with r = 0 giving '0' and r = 1 giving 'X'. Example:
  // sum 25 gives r = 3 and check '8'.
  char check = r == 0 ? '0' : r == 1 ? 'X' : static_cast<char>('0' + 11 - r);
  return v[8] == check;
}

bool ValidatorTaxRegistrationCertificate::Validate(std::string_view v) const {
  if (v.size() < 15 || v.size() > 20 || !hasAdministrativeDivisionCode(v)) return false;
  // The tests run in order and the first success ends them: an organisation code at positions 6 to
  // 14, then the first 18 bytes as an 18-character identity number when there are at least 18,
  // then the first 15 bytes as a 15-character one.
  return ValidatorOrganizationCodeCertificate().Validate(v.substr(6, 9)) ||
         (v.size() > 17 && ValidatorIdCard18().Validate(v.substr(0, 18))) ||
         ValidatorIdCard15().Validate(v.substr(0, 15));
}

Masked ValidatorTaxRegistrationCertificate::DataMasking(std::string_view value) const {
  return detail::MaskIdentityBySize(value);
}

// ---- Vehicles ----

bool ValidatorVehicleIdentificationNumber::Validate(std::string_view v) const {
  if (v.size() != 17) return false;
  int sum = 0;
  for (size_t i = 0; i < 17; ++i) sum += VinValue(v[i]) * kVinWeights[i];
  int r = sum % 11;
  // A remainder of 10 requires an uppercase 'X' at index 8; any other remainder requires that
  // digit there.
  if (r == 10) return v[8] == 'X';
  return DigitValue(v[8]) == r;
}

bool ValidatorDriversLicenceNumber::Validate(std::string_view v) const {
  // The 18-character identity test runs first; the 15-character one is reached only when it fails.
  return ValidatorIdCard18().Validate(v) || ValidatorIdCard15().Validate(v);
}

Masked ValidatorDriversLicenceNumber::DataMasking(std::string_view value) const {
  return detail::MaskIdentity18Else15(value);
}

bool hasDiplomaticLicensePlateNumber(std::string_view v) {
  if (v.size() != 9) return false;
  // With an ASCII letter or digit first, the first three bytes are read as one number. A letter
  // counts 17 or more, so the number exceeds 318 and fails. Bytes 3 to 8 are not examined.
  if (IsAsciiAlnum(v[0])) {
    return IsAsciiDigit(v[1]) && IsAsciiDigit(v[2]) && DiplomaticNumber(Number(v.substr(0, 3)));
  }
  if (IsDiplomaticPrefix(v)) {
    // After the three-byte prefix, bytes 3 to 5 must be digits forming 101 to 259 or 300 to 318;
    // bytes 6 to 8 are not examined.
    return IsAsciiDigit(v[3]) && IsAsciiDigit(v[4]) && IsAsciiDigit(v[5]) &&
           DiplomaticNumber(Number(v.substr(3, 3)));
  }
  return false;
}

bool ValidatorLicensePlateNumber::Validate(std::string_view v) const {
  if (v.size() < 7 || v.size() > 12) return false;
  // An ASCII first byte can only start a diplomatic plate without a prefix, and that test also
  // needs exactly 9 bytes.
  if (IsAsciiAlnum(v[0])) return hasDiplomaticLicensePlateNumber(v);
  for (const PlateProvince& province : kPlateProvinces) {
    // The first province whose three-byte abbreviation starts the value decides alone, and only
    // byte 3 is checked after it; the minimum size of 7 keeps that index in range.
    if (v.starts_with(province.abbreviation)) {
      char letter = v[3];
      if (IsAsciiLower(letter)) letter = static_cast<char>(letter - 'a' + 'A');
      return province.letters.find(letter) != std::string_view::npos;
    }
  }
  // 使 and 领 are not in the province list, so this is reached only by values the loop did not
  // match.
  if (IsDiplomaticPrefix(v)) return hasDiplomaticLicensePlateNumber(v);
  return false;
}

// ---- Devices ----

bool ValidatorIMEI::Validate(std::string_view v) const {
  if (v.size() != 15) return false;
  int64_t body = Number(v.substr(0, 2));
  // Number reads "01" as 1, so only 01, 35 and 86 pass; the Luhn test then runs over all 15 bytes,
  // check digit included.
  if (body != 1 && body != 35 && body != 86) return false;
  return LuhnCheck(v);
}

bool ValidatorIMSI::Validate(std::string_view v) const {
  if (v.size() != 15) return false;
  int64_t mcc = Number(v.substr(0, 3));
  // The first three bytes must be one of the listed country codes and the next two an accepted
  // network code; the remaining ten bytes are not examined.
  if (mcc != 460 && mcc != 461 && mcc != 454 && mcc != 455 && mcc != 466) return false;
  return ImsiNetworkCode(Number(v.substr(3, 2)));
}

// ---- Dates ----

bool ValidatorDate::Validate(std::string_view v) const {
  const size_t n = v.size();
  if (n < 6 || n > 8) return false;
  // The first four bytes are a year of at least 1900, with no upper limit.
  if (Number(v.substr(0, 4)) < 1900) return false;
  if (n == 8) {
    int64_t month = Number(v.substr(4, 2));
    int64_t day = Number(v.substr(6, 2));
    return month >= 1 && month <= 12 && day >= 1 && DayFitsMonth(month, day, true);
  }
  if (n == 7) {
    int64_t month2 = Number(v.substr(4, 2));
    // Seven bytes are first read as YYYYMM plus a one-byte day, else as YYYY, a one-byte month and
    // a two-byte day. Example: 2023931 fails the first reading (month 93) and the second too, as
    // September has 30 days.
    if (month2 >= 1 && month2 <= 12 && DigitValue(v[6]) >= 1) return true;
    int64_t month = DigitValue(v[4]);
    int64_t day = Number(v.substr(5, 2));
    return month >= 1 && day >= 1 && DayFitsMonth(month, day, false);
  }
  // Six bytes are YYYY, a one-byte month and a one-byte day, each of them at least 1.
  return DigitValue(v[4]) >= 1 && DigitValue(v[5]) >= 1;
}

bool ValidatorDateTime::Validate(std::string_view v) const {
  if (v.size() < 9 || v.size() > 16) return false;
  ValidatorDate date;
  // A date-time is accepted when its first 8, 7 or 6 bytes form a date in one of those layouts;
  // the bytes after that date are not examined.
  return date.Validate(v.substr(0, 8)) || date.Validate(v.substr(0, 7)) ||
         date.Validate(v.substr(0, 6));
}

}  // namespace sarvo::dataidentifier
