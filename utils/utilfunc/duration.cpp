// Duration texts in the units of the log lines.
#include "utils/utilfunc/duration.h"

#include <cstdint>

namespace sarvo::utilfunc {
namespace {

// Appends v / 10^prec with its fraction, trailing zeros of the fraction dropped.
void AppendFraction(std::string& out, uint64_t v, int prec) {
  std::string frac;
  bool printed = false;
  for (int i = 0; i < prec; ++i) {
    const int digit = static_cast<int>(v % 10);
    printed = printed || digit != 0;
    if (printed) frac.insert(frac.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  out += std::to_string(v);
  if (!frac.empty()) {
    out += '.';
    out += frac;
  }
}

}  // namespace

std::string FormatDuration(int64_t nanoseconds) {
  if (nanoseconds == 0) return "0s";
  const bool negative = nanoseconds < 0;
  // Negate in unsigned arithmetic so the most negative value stays defined.
  uint64_t u =
      negative ? 0 - static_cast<uint64_t>(nanoseconds) : static_cast<uint64_t>(nanoseconds);
  std::string out;
  if (u < 1000000000ULL) {
    if (u < 1000ULL) {
      out = std::to_string(u) + "ns";
    } else if (u < 1000000ULL) {
      AppendFraction(out, u, 3);
      out += "µs";
    } else {
      AppendFraction(out, u, 6);
      out += "ms";
    }
  } else {
    const uint64_t hours = u / 3600000000000ULL;
    u -= hours * 3600000000000ULL;
    const uint64_t minutes = u / 60000000000ULL;
    u -= minutes * 60000000000ULL;
    if (hours > 0) out += std::to_string(hours) + "h";
    if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
    AppendFraction(out, u, 9);
    out += "s";
  }
  return negative ? "-" + out : out;
}

}  // namespace sarvo::utilfunc
