// Validators of identity documents and personal data, the division-code check, the Luhn
// test and the process-wide validator factory.
#include "content-detect-engine/sensitivedetect/basicdetector/dataidentifier/di_validator.h"

#include <array>

#include "content-detect-engine/sensitivedetect/basicdetector/dataidentifier/di_masking.h"
#include "content-detect-engine/sensitivedetect/basicdetector/dataidentifier/di_validator_detail.h"

namespace sarvo::dataidentifier {

using detail::ApplyMask;
using detail::DigitValue;
using detail::IsAsciiDigit;
using detail::IsAsciiUpper;
using detail::MaskKind;
using detail::Number;

namespace {

// ---- Administrative division codes (province and prefecture levels) ----

struct ProvinceRow {
  int province;
  // Each entry is either a two-digit code or a range lo-hi, and both ends of a range are included.
  std::string_view prefectures;  // two-digit codes and inclusive ranges, comma-separated
};

// The compile-time parser below expands these rows into a 100 by 100 table of flags.
constexpr ProvinceRow kDivisionRows[] = {
    {11, "01-02"},
    {12, "01-02"},
    {13, "01-11,21-30,90"},
    {14, "01-11,21-27,90"},
    {15, "01-09,21-29"},
    {21, "01-14,21-22,90"},
    {22, "01-08,21-26,90"},
    {23, "01-12,21-27,90"},
    {31, "01-02"},
    {32, "01-13,21-27,90"},
    {33, "01-11,21-28,90"},
    {34, "01-18,21-29,90"},
    {35, "01-09,21-28,90"},
    {36, "01-11,21-26,90"},
    {37, "01-17,21-29,90"},
    {41, "01-17,21-30,90"},
    {42, "01-13,21-29,90"},
    {43, "01-13,21-31,90"},
    {44, "01-29,51-53,90"},
    {45, "01-14,21-28"},
    {46, "00-03,90"},
    {50, "01-03"},
    {51, "01-39,70,90"},
    {52, "01-06,21-27"},
    {53, "01-09,21-35"},
    {54, "01-06,21-27"},
    {61, "01-10,21-27,90"},
    {62, "01-12,21,23-30"},
    {63, "01-02,21-28"},
    {64, "01-05,21-22"},
    {65, "01-05,21-32,40-43,90"},
};

// Reads s[at] and s[at + 1] as ASCII digits and gives 0 to 99. The caller must make sure both are
// digits.
constexpr int TwoDigits(std::string_view s, size_t at) {
  return (s[at] - '0') * 10 + (s[at + 1] - '0');
}

// kDivision[province][prefecture] is true for the codes of the table.
using DivisionTable = std::array<std::array<bool, 100>, 100>;
// Built at compile time. For "01-11,21-30,90" it reads 01, sees '-' and reads 11, and skips the
// comma. It then sets 21 to 30 and finally the single code 90. Any code missing from the rows
// stays false.
constexpr DivisionTable kDivision = [] {
  DivisionTable t{};
  for (const ProvinceRow& row : kDivisionRows) {
    std::string_view list = row.prefectures;
    size_t i = 0;
    while (i < list.size()) {
      int lo = TwoDigits(list, i);
      int hi = lo;
      i += 2;
      if (i < list.size() && list[i] == '-') {
        hi = TwoDigits(list, i + 1);
        i += 3;
      }
      // A range marks every code between lo and hi, so "01-03" sets three flags.
      for (int c = lo; c <= hi; ++c) t[row.province][c] = true;
      if (i < list.size() && list[i] == ',') ++i;
    }
  }
  return t;
}();

constexpr int CountDivisionCodes() {
  int n = 0;
  for (const auto& province : kDivision) {
    for (bool b : province) n += b ? 1 : 0;
  }
  return n;
}
// These asserts tie the row count and the number of expanded codes to the table. Any edit of the
// rows must update them, or compilation fails.
static_assert(std::size(kDivisionRows) == 31);
static_assert(CountDivisionCodes() == 557);

// ---- Identity card numbers ----

constexpr char kLengthError15[] = "身份证号码长度必须为15位";
// The error texts paired with the raw value when a masking gets a value of the wrong length.
constexpr char kLengthError18[] = "身份证号码长度必须为18位";

// A shape check only. A first digit of 0 allows any second digit, and 1 allows 0 to 2, so "00" and
// "09" pass but "13" fails.
bool MonthTest(char a, char b) {
  return a == '0' || (a == '1' && (b == '0' || b == '1' || b == '2'));
}

// A first digit of 0, 1 or 2 allows any second digit, and 3 allows only 0 or 1. The month is never
// consulted, so "31" passes for every month.
bool DayTest(char a, char b) {
  return a == '0' || a == '1' || a == '2' || (a == '3' && (b == '0' || b == '1'));
}

constexpr int kIdCard18Weights[17] = {7, 9, 10, 5, 8, 4, 2, 1, 6, 3, 7, 9, 10, 5, 8, 4, 2};
// Indexed by the weighted sum modulo 11; for example, a remainder of 2 selects 'X'.
constexpr char kIdCard18Check[] = "10X98765432";

Masked MaskIdCard15(std::string_view value) {
  // A wrong length is not masked: the value comes back as it is, together with the error.
  if (value.size() != 15) return {std::string(value), Error{kLengthError15}};
  return {ApplyMask(MaskKind::kIdCard15, value), {}};
}

Masked MaskIdCard18(std::string_view value) {
  if (value.size() != 18) return {std::string(value), Error{kLengthError18}};
  return {ApplyMask(MaskKind::kIdCard18, value), {}};
}

// The masking shared by the social security number and the driving licence number: the
// 18-character masking, else the 15-character one with its text and error.
Masked MaskIdCard18Else15(std::string_view value) {
  // The 18-character masking is tried first. A 15-character value falls through to the 15 masking,
  // and any other length comes back unmasked with the 15-character error.
  Masked m = MaskIdCard18(value);
  if (!m.error) return m;
  return MaskIdCard15(value);
}

// ---- Passports and regional identity cards ----

bool PassportCheck(std::string_view v) {
  // A 9-character value is accepted without a check. Only a 10-character value has its last
  // character checked.
  if (v.size() == 9) return true;
  if (v.size() != 10) return false;
  constexpr int kWeights[3] = {7, 3, 1};
  int sum = 0;
  for (size_t i = 0; i < 9; ++i) {
    char c = v[i];
    int value = 0;
    // Letters of either case count 10 to 35 ('A' and 'a' are both 10), and digits their own value.
    // Any other character counts 0.
    if (IsAsciiUpper(c)) {
      value = c - 'A' + 10;
    } else if (c >= 'a' && c <= 'z') {
      value = c - 'a' + 10;
    } else if (IsAsciiDigit(c)) {
      value = c - '0';
    }
    // The weights 7, 3 and 1 repeat over the first nine characters. For example, 'G' in place 0
    // adds 16 × 7 = 112.
    sum += value * kWeights[i % 3];
  }
  return DigitValue(v[9]) == sum % 10;
}

constexpr char kHkMacaoCheck[] = "0A987654321";

// The Hong Kong and Macao check over characters 2 to 8, given the value of character 1.
bool HkMacaoCheck(std::string_view v, int first) {
  // The first character has weight 8, and characters 1 to 6 have weights 7 down to 2. Character 7
  // must equal the table entry at sum % 11, where 0 gives '0' and 1 gives 'A'.
  int sum = 8 * first;
  for (size_t i = 1; i <= 6; ++i) sum += DigitValue(v[i]) * static_cast<int>(8 - i);
  return v[7] == kHkMacaoCheck[sum % 11];
}

constexpr int kTaiwanLetterCodes[26] = {10, 11, 12, 13, 14, 15, 16, 17, 34, 18, 19, 20, 21,
                                        22, 35, 23, 24, 25, 26, 27, 28, 29, 32, 30, 31, 33};

// Only the upper bound is checked. February allows 29 in every year, and any month outside 1 to 12
// fails.
bool ValidDayOfMonth(int64_t month, int64_t day) {
  switch (month) {
    case 1:
    case 3:
    case 5:
    case 7:
    case 8:
    case 10:
    case 12:  // NOLINT
      return day <= 31;
    case 4:
    case 6:
    case 9:
    case 11:  // NOLINT
      return day <= 30;
    case 2:
      return day <= 29;
    default:
      return false;
  }
}

constexpr std::string_view kMobilePrefixes[] = {
    "130", "131", "132", "133", "134", "135", "136", "137", "138", "139", "140", "141", "144",
    "145", "146", "147", "148", "149", "150", "151", "152", "153", "155", "156", "157", "158",
    "159", "166", "167", "170", "171", "173", "174", "175", "176", "177", "178", "180", "181",
    "182", "183", "184", "185", "186", "187", "188", "189", "191", "198", "199"};
static_assert(std::size(kMobilePrefixes) == 50);

}  // namespace

// ---- Shared checks ----

bool hasAdministrativeDivisionCode(std::string_view value) {
  // Six characters are required but only the first four are read. They give the two indexes into
  // kDivision, for example "110105…" looks up [11][01], which is set by row 11 "01-02".
  if (value.size() < 6) return false;
  for (size_t i = 0; i < 4; ++i) {
    if (!IsAsciiDigit(value[i])) return false;
  }
  return kDivision[TwoDigits(value, 0)][TwoDigits(value, 2)];
}

bool LuhnCheck(std::string_view digits) {
  int64_t total = 0;
  bool doubled = false;
  // Runs from the rightmost digit and doubles every second one, subtracting 9 when the double
  // exceeds 9. "4111111111111111" doubles the 4 and seven 1s (8 + 14) and adds eight plain 1s,
  // giving 30, which passes. An empty string totals 0 and passes.
  for (size_t i = digits.size(); i-- > 0;) {
    int64_t d = DigitValue(digits[i]);
    if (doubled) {
      d *= 2;
      if (d > 9) d -= 9;
    }
    total += d;
    doubled = !doubled;
  }
  return total % 10 == 0;
}

// ---- Identity documents ----

bool ValidatorIdCard15::Validate(std::string_view v) const {
  // Positions 0 to 3 must form a known division code, 8 to 9 must look like a month and 10 to 11
  // like a day.
  if (v.size() != 15 || !hasAdministrativeDivisionCode(v)) return false;
  return MonthTest(v[8], v[9]) && DayTest(v[10], v[11]);
}

Masked ValidatorIdCard15::DataMasking(std::string_view value) const { return MaskIdCard15(value); }

bool ValidatorIdCard18::Validate(std::string_view v) const {
  if (v.size() != 18 || !hasAdministrativeDivisionCode(v)) return false;
  // Characters 6 and 7 must be "17", "18", "19" or "20".
  if (!(v[6] == '1' && (v[7] == '7' || v[7] == '8' || v[7] == '9')) &&
      !(v[6] == '2' && v[7] == '0')) {
    return false;
  }
  if (!MonthTest(v[10], v[11]) || !DayTest(v[12], v[13])) return false;
  int sum = 0;
  for (size_t i = 0; i < 17; ++i) sum += DigitValue(v[i]) * kIdCard18Weights[i];
  // A lower-case 'x' is compared as 'X', so both spellings of that check character pass.
  char last = v[17] == 'x' ? 'X' : v[17];
  return last == kIdCard18Check[sum % 11];
}

Masked ValidatorIdCard18::DataMasking(std::string_view value) const { return MaskIdCard18(value); }

bool ValidatorSocialSecurityNumber::Validate(std::string_view v) const {
  // Accepts either form. Both are built fresh on each call; they keep no state.
  return ValidatorIdCard18().Validate(v) || ValidatorIdCard15().Validate(v);
}

Masked ValidatorSocialSecurityNumber::DataMasking(std::string_view value) const {
  return MaskIdCard18Else15(value);
}

// The four passport kinds share PassportCheck, so they accept exactly the same values.
bool ValidatorPassport::Validate(std::string_view v) const { return PassportCheck(v); }
bool ValidatorPassportHK::Validate(std::string_view v) const { return PassportCheck(v); }
bool ValidatorPassportMacao::Validate(std::string_view v) const { return PassportCheck(v); }
bool ValidatorPassportTaiwan::Validate(std::string_view v) const { return PassportCheck(v); }

bool ValidatorIdCardHK::Validate(std::string_view v) const {
  if (v.size() != 8 || !IsAsciiUpper(v[0])) return false;
  // The letter counts 1 to 26 ('A' is 1) as the value of the first character.
  return HkMacaoCheck(v, v[0] - 'A' + 1);
}

bool ValidatorIdCardMacao::Validate(std::string_view v) const {
  // The first digit counts as its own value.
  if (v.size() != 8 || !IsAsciiDigit(v[0])) return false;
  return HkMacaoCheck(v, v[0] - '0');
}

bool ValidatorIdCardTaiwan::Validate(std::string_view v) const {
  if (v.size() != 10 || !IsAsciiUpper(v[0])) return false;
  // The letter's two-digit code contributes its tens digit with weight 1 and its units digit with
  // weight 9; 'A' (10) adds 1 + 0. Digits 1 to 8 have weights 8 down to 1, and the last digit has
  // weight 1. The total must end in 0.
  int code = kTaiwanLetterCodes[v[0] - 'A'];
  int sum = code / 10 + 9 * (code % 10);
  for (size_t i = 1; i <= 8; ++i) sum += DigitValue(v[i]) * static_cast<int>(9 - i);
  sum += DigitValue(v[9]);
  return sum % 10 == 0;
}

bool ValidatorIdCardSouthKoreaKRRN::Validate(std::string_view v) const {
  if (v.size() != 13) return false;
  // Characters 2 to 3 are read as the month and 4 to 5 as the day.
  int64_t month = Number(v.substr(2, 2));
  int64_t day = Number(v.substr(4, 2));
  if (month < 1 || month > 12 || !ValidDayOfMonth(month, day)) return false;
  constexpr int kWeights[12] = {2, 3, 4, 5, 6, 7, 8, 9, 2, 3, 4, 5};
  int sum = 0;
  for (size_t i = 0; i < 12; ++i) sum += DigitValue(v[i]) * kWeights[i];
  // The check digit is (11 - sum % 11) % 10, so remainder 0 needs 1 and remainder 1 needs 0.
  return DigitValue(v[12]) == (11 - sum % 11) % 10;
}

bool ValidatorIdCardSingaporeNRIC::Validate(std::string_view v) const {
  if (v.size() != 9) return false;
  constexpr int kWeights[7] = {2, 7, 6, 5, 4, 3, 2};
  int sum = 0;
  for (size_t i = 1; i <= 7; ++i) sum += DigitValue(v[i]) * kWeights[i - 1];
  // A first character of T or G adds 4 to the sum. S and T read the first letter table; any other
  // first character reads the second.
  if (v[0] == 'T' || v[0] == 'G') sum += 4;
  constexpr char kSt[] = "JZIHGFEDCBA";
  constexpr char kFg[] = "XWUTRQPNMLK";
  const char* letters = (v[0] == 'S' || v[0] == 'T') ? kSt : kFg;
  return v[8] == letters[sum % 11];
}

bool ValidatorIdCardSwitzerlandAHV::Validate(std::string_view v) const {
  if (v.size() != 13) return false;
  int sum = 0;
  // Weights alternate 1 and 3 over all 13 digits, check digit included, and the total must end in
  // 0.
  for (size_t i = 0; i < 13; ++i) sum += DigitValue(v[i]) * (i % 2 == 0 ? 1 : 3);
  return sum % 10 == 0;
}

bool ValidatorIdCardSpainDNI::Validate(std::string_view v) const {
  if (v.size() != 9 && v.size() != 10) return false;
  // A 10-character value skips its first character. The eight digits after it form the number, and
  // the character after those is the check letter.
  size_t start = v.size() == 9 ? 0 : 1;
  int64_t number = Number(v.substr(start, 8));
  constexpr char kLetters[] = "TRWAGMYFPDXBNJZSQVHLCKE";
  // For example, 12345678 % 23 = 14 selects 'Z'.
  return v[start + 8] == kLetters[number % 23];
}

bool ValidatorMedicalUkNHS::Validate(std::string_view v) const {
  if (v.size() != 10) return false;
  int sum = 0;
  // The weights run from 10 down to 1 over all ten digits, and the last digit is included in the
  // sum. The total must divide by 11.
  for (size_t i = 0; i < 10; ++i) sum += DigitValue(v[i]) * static_cast<int>(10 - i);
  return sum % 11 == 0;
}

bool ValidatorSocialSecurityNumberUsa::Validate(std::string_view v) const {
  // A '0' anywhere rejects the value. The first three digits must be below 773 and not 666, and
  // the sequence "123456789" is refused.
  if (v.size() != 9 || v.find('0') != std::string_view::npos) return false;
  int64_t area = Number(v.substr(0, 3));
  if (area >= 773 || area == 666) return false;
  return v != "123456789";
}

bool ValidatorSocialSecurityNumberCanada::Validate(std::string_view v) const {
  return v.size() == 9 && LuhnCheck(v);
}

bool ValidatorTaxAustralianTFN::Validate(std::string_view v) const {
  // The weights are used only as far as the value's length, so an 8-character value stops at 6.
  // The sum must divide by 11.
  if (v.size() != 8 && v.size() != 9) return false;
  constexpr int kWeights[9] = {1, 4, 3, 7, 5, 8, 6, 9, 10};
  int sum = 0;
  for (size_t i = 0; i < v.size(); ++i) sum += DigitValue(v[i]) * kWeights[i];
  return sum % 11 == 0;
}

// ---- Personal data ----

bool ValidatorMobilePhoneNumber::Validate(std::string_view v) const {
  if (v.size() != 11 && v.size() != 13) return false;
  // When the first two characters are 8 and 6, the three after them are compared; otherwise the
  // first three are. The result is then looked up among the 50 prefixes one by one.
  std::string_view prefix = (v[0] == '8' && v[1] == '6') ? v.substr(2, 3) : v.substr(0, 3);
  for (std::string_view p : kMobilePrefixes) {
    if (prefix == p) return true;
  }
  return false;
}

Masked ValidatorMobilePhoneNumber::DataMasking(std::string_view value) const {
  return {ApplyMask(MaskKind::kMobile, value), {}};
}

// Landline, address and e-mail matches are accepted on the pattern alone; only their masking
// differs.
bool ValidatorLandlinePhoneNumber::Validate(std::string_view) const { return true; }

Masked ValidatorLandlinePhoneNumber::DataMasking(std::string_view value) const {
  return {ApplyMask(MaskKind::kLandline, value), {}};
}

bool ValidatorAddress::Validate(std::string_view) const { return true; }

Masked ValidatorAddress::DataMasking(std::string_view value) const {
  return {ApplyMask(MaskKind::kAddress, value), {}};
}

bool ValidatorEmailAddress::Validate(std::string_view) const { return true; }

Masked ValidatorEmailAddress::DataMasking(std::string_view value) const {
  return {ApplyMask(MaskKind::kEmail, value), {}};
}

// ---- Identity masking shared with the organisation code validators ----

namespace detail {

Masked MaskIdentityBySize(std::string_view value) {
  // Chooses the masking by length alone and never returns an error: 18 or more characters take the
  // 18 rewrite, and shorter ones the 15 rewrite.
  if (value.size() > 17) return {ApplyMask(MaskKind::kIdCard18, value), {}};
  return {ApplyMask(MaskKind::kIdCard15, value), {}};
}

Masked MaskIdentity18Else15(std::string_view value) { return MaskIdCard18Else15(value); }

}  // namespace detail

// ---- The factory ----

namespace {

template <typename T>
void Register(std::map<int64_t, std::unique_ptr<DataIdentifierValidator>>& products, int64_t id) {
  // Assignment replaces the entry, so registering an id twice keeps the later validator.
  products[id] = std::make_unique<T>();
}

}  // namespace

// Ids left out here, such as 20 or 35, have no validator, and Find returns nullptr for them.
void DataIdentifierValidatorFactory::Build() {
  auto& p = products_;
  Register<ValidatorIdCard15>(p, 1);
  Register<ValidatorIdCard18>(p, 2);
  Register<ValidatorSocialSecurityNumber>(p, 3);
  Register<ValidatorPassport>(p, 4);
  Register<ValidatorIdCardHK>(p, 5);
  Register<ValidatorPassportHK>(p, 6);
  Register<ValidatorIdCardMacao>(p, 7);
  Register<ValidatorPassportMacao>(p, 8);
  Register<ValidatorIdCardTaiwan>(p, 9);
  Register<ValidatorPassportTaiwan>(p, 10);
  Register<ValidatorIdCardSouthKoreaKRRN>(p, 11);
  Register<ValidatorIdCardSingaporeNRIC>(p, 12);
  Register<ValidatorIdCardSwitzerlandAHV>(p, 13);
  Register<ValidatorIdCardSpainDNI>(p, 14);
  Register<ValidatorMedicalUkNHS>(p, 15);
  Register<ValidatorMedicalUsaNDC>(p, 16);
  Register<ValidatorSocialSecurityNumberUsa>(p, 17);
  Register<ValidatorSocialSecurityNumberCanada>(p, 18);
  Register<ValidatorTaxAustralianTFN>(p, 19);
  Register<ValidatorGendor>(p, 21);
  Register<ValidatorEthnicGroup>(p, 22);
  Register<ValidatorAcademicQualification>(p, 23);
  Register<ValidatorDegree>(p, 24);
  Register<ValidatorRhBloodType>(p, 25);
  Register<ValidatorABOBloodType>(p, 26);
  Register<ValidatorMaritalStatus>(p, 27);
  Register<ValidatorMobilePhoneNumber>(p, 28);
  Register<ValidatorLandlinePhoneNumber>(p, 29);
  Register<ValidatorAddress>(p, 30);
  Register<ValidatorEmailAddress>(p, 31);
  Register<ValidatorIPv4Address>(p, 32);
  Register<ValidatorIPv6Address>(p, 33);
  Register<ValidatorMacAddress>(p, 34);

  Register<ValidatorSecuritiesWorldwideISIN>(p, 41);
  Register<ValidatorSecuritiesNorthAmericaCUSIP>(p, 42);
  Register<ValidatorSecuritiesUkSEDOL>(p, 43);
  Register<ValidatorFinancialAbaCode>(p, 44);
  Register<ValidatorFinancialWorldwideSwiftCode>(p, 45);
  Register<ValidatorFinancialChinaSwiftCode>(p, 46);
  Register<ValidatorBankCardNumber>(p, 51);
  Register<ValidatorBankCardNumberUnionPay>(p, 52);
  Register<ValidatorBankCardNumberGongShang>(p, 53);
  Register<ValidatorBankCardNumberNongYe>(p, 54);
  Register<ValidatorBankCardNumberZhongGuo>(p, 55);
  Register<ValidatorBankCardNumberJianShe>(p, 56);
  Register<ValidatorBankCardNumberJiaoTong>(p, 57);
  Register<ValidatorBankCardNumberYouChu>(p, 58);
  Register<ValidatorBankCardNumberZhaoShang>(p, 59);
  Register<ValidatorBankCardNumberGuangDa>(p, 60);
  Register<ValidatorBankCardNumberXingYe>(p, 61);
  Register<ValidatorBankCardNumberMinSheng>(p, 62);
  Register<ValidatorBankCardNumberZhongXin>(p, 63);
  Register<ValidatorBankCardNumberPingAn>(p, 64);
  Register<ValidatorBankCardNumberGuangFa>(p, 65);
  Register<ValidatorBankCardNumberPuFa>(p, 66);
  Register<ValidatorBankCardNumberShenFa>(p, 67);
  Register<ValidatorBankCardNumberHuaXia>(p, 68);
  Register<ValidatorBankCardNumberHengFeng>(p, 69);
  Register<ValidatorBankCardNumberZheShang>(p, 70);
  Register<ValidatorBankCardNumberBoHai>(p, 71);
  Register<ValidatorBankCardNumberBeiJing>(p, 72);
  Register<ValidatorBankCardNumberJiangSu>(p, 73);
  Register<ValidatorBankCardNumberXiAn>(p, 74);
  Register<ValidatorBankCardNumberDaTong>(p, 75);
  Register<ValidatorBankCardNumberHaiNan>(p, 76);
  Register<ValidatorBankCardNumberHeBei>(p, 77);
  Register<ValidatorBankCardNumberJiLin>(p, 78);
  Register<ValidatorBankCardNumberNingXia>(p, 79);
  Register<ValidatorBankCardNumberNingBo>(p, 80);
  Register<ValidatorBankCardNumberZhengZhou>(p, 81);
  Register<ValidatorBankCardNumberHaErBin>(p, 82);
  Register<ValidatorBankCardNumberWuLuMuQi>(p, 83);
  Register<ValidatorBankCardNumberHuiShang>(p, 84);
  Register<ValidatorBankCardNumberJiangXiNongXinShe>(p, 85);

  Register<ValidatorUnifiedSocialCreditIdentifier>(p, 201);
  Register<ValidatorBusinessLicense>(p, 202);
  Register<ValidatorOrganizationCodeCertificate>(p, 203);
  Register<ValidatorTaxRegistrationCertificate>(p, 204);
  Register<ValidatorPLAMilitaryOfficerIdNumber1998>(p, 205);
  Register<ValidatorPLAMilitaryOfficerIdNumber2016>(p, 206);
  Register<ValidatorVehicleIdentificationNumber>(p, 211);
  Register<ValidatorDriversLicenceNumber>(p, 212);
  Register<ValidatorLicensePlateNumber>(p, 213);
  Register<ValidatorNewEnergyLicensePlateNumber>(p, 214);
  Register<ValidatorNewMilitaryLicensePlateNumber>(p, 215);
  Register<ValidatorIMEI>(p, 221);
  Register<ValidatorIMSI>(p, 222);
  Register<ValidatorUUIDGUID>(p, 223);
  Register<ValidatorIosIDFA>(p, 224);
  Register<ValidatorAndriodDeviceId>(p, 225);
  Register<ValidatorLongitude>(p, 226);
  Register<ValidatorLatitude>(p, 227);
  Register<ValidatorDateTime>(p, 228);
  Register<ValidatorDate>(p, 229);
  Register<ValidatorTime>(p, 230);
}

// A read-only lookup that never inserts, which lets threads share the built factory.
const DataIdentifierValidator* DataIdentifierValidatorFactory::Find(int64_t id) const {
  auto it = products_.find(id);
  return it == products_.end() ? nullptr : it->second.get();
}

const DataIdentifierValidatorFactory& GetInstance() {
  // A function-local static is initialised exactly once, also under concurrent first calls.
  static const DataIdentifierValidatorFactory* const instance = [] {
    // Build finishes before the pointer is published, so no caller sees a partial map. The factory
    // is never deleted, so pointers from Find stay valid for the whole process.
    auto* factory = new DataIdentifierValidatorFactory();
    factory->Build();
    return factory;
  }();
  return *instance;
}

}  // namespace sarvo::dataidentifier
