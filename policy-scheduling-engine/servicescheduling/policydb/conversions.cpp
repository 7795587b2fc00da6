// Strict text-to-number conversions: locale independent, no trimming, whole text only.
#include "policy-scheduling-engine/servicescheduling/policydb/conversions.h"

#include <fmt/format.h>
#include <locale.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "utils/utilfunc/strings.h"
#include "utils/utilfunc/utilfunc.h"

namespace sarvo::policydb::detail {
namespace {

using utilfunc::IsDigit;

tl::unexpected<Error> SyntaxError(std::string_view text) {
  return Fail(fmt::format("parsing \"{}\": invalid syntax", text));
}

tl::unexpected<Error> RangeError(std::string_view text) {
  return Fail(fmt::format("parsing \"{}\": value out of range", text));
}

bool IsDecDigit(char c) { return IsDigit(c); }
bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Length of the run of characters from `pos` on that satisfy `pred`.
template <typename Pred>
size_t RunLength(std::string_view s, size_t pos, Pred pred) {
  size_t n = 0;
  while (pos + n < s.size() && pred(s[pos + n])) ++n;
  return n;
}

// True when `body` (the text after an optional sign) is a decimal or hexadecimal number.
bool IsNumberSyntax(std::string_view body) {
  size_t pos = 0;
  // The text must be longer than "0x" to count as hexadecimal, so "0x" alone reads as the digit
  // "0" followed by a stray "x" and is rejected.
  bool hex = body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X');
  bool (*digit)(char) = hex ? IsHexDigit : IsDecDigit;
  if (hex) pos = 2;
  size_t int_digits = RunLength(body, pos, digit);
  pos += int_digits;
  size_t frac_digits = 0;
  if (pos < body.size() && body[pos] == '.') {
    ++pos;
    frac_digits = RunLength(body, pos, digit);
    pos += frac_digits;
  }
  // At least one digit is needed on one side of the point: "5." and ".5" pass, but "." and "" do
  // not.
  if (int_digits + frac_digits == 0) return false;
  const char exp_mark = hex ? 'p' : 'e';
  // OR-ing 0x20 lowercases an ASCII letter, so "E" and "P" match as exponent marks too.
  if (pos < body.size() && (body[pos] | 0x20) == exp_mark) {
    ++pos;
    if (pos < body.size() && (body[pos] == '+' || body[pos] == '-')) ++pos;
    // Exponent digits are decimal even after a hexadecimal mantissa, as in "0x1.8p10".
    size_t exp_digits = RunLength(body, pos, IsDecDigit);
    if (exp_digits == 0) return false;
    pos += exp_digits;
  } else if (hex) {
    return false;  // a hexadecimal number needs its binary exponent
  }
  return pos == body.size();
}

locale_t CLocale() {
  // The C locale is created once, so the decimal point is "." whatever locale the process uses.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return c_locale;
}

}  // namespace

Result<int64_t> ParseInt64(std::string_view text) {
  size_t pos = 0;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    pos = 1;
  }
  // Empty text and a lone sign have no digits.
  if (pos == text.size()) return SyntaxError(text);
  // Accumulate as a negative number so that INT64_MIN fits.
  int64_t value = 0;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  bool overflow = false;
  for (; pos < text.size(); ++pos) {
    const char c = text[pos];
    if (!IsDigit(c)) return SyntaxError(text);
    const int digit = c - '0';
    // This holds when value*10 - digit would fall below INT64_MIN. With value -922337203685477580,
    // digit 8 still fits, but digit 9 gives a limit of -922337203685477579, which sets overflow.
    if (value < (kMin + digit) / 10) overflow = true;
    // After overflow the scan still runs, so a later non-digit reports a syntax error, not a range
    // error.
    if (!overflow) value = value * 10 - digit;
  }
  if (overflow) return RangeError(text);
  if (!negative) {
    // "9223372036854775808" builds to INT64_MIN, whose negation does not fit.
    if (value == kMin) return RangeError(text);
    value = -value;
  }
  return value;
}

Result<double> ParseFloat64(std::string_view text) {
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  const std::string word = utilfunc::ToLowerAscii(body);
  if (word == "inf" || word == "infinity") {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  // A sign before "nan" is accepted and dropped.
  if (word == "nan") return std::numeric_limits<double>::quiet_NaN();
  if (!IsNumberSyntax(body)) return SyntaxError(text);
  // strtod_l needs a NUL-terminated string.
  const std::string copy(text);
  errno = 0;
  char* end = nullptr;
  const double value = strtod_l(copy.c_str(), &end, CLocale());
  if (end != copy.c_str() + copy.size()) return SyntaxError(text);
  // Only overflow to infinity fails; an underflow that sets ERANGE still returns its small or zero
  // value.
  if (errno == ERANGE && std::isinf(value)) return RangeError(text);
  return value;
}

}  // namespace sarvo::policydb::detail
