// The scan-mode gates over a clock and resource readings.
#include "discovery/gates.h"

#include <fmt/format.h>

#include <ctime>

#include "discovery/state.h"
#include "utils/ctrlledprint/ctrlledprint.h"
#include "utils/resourcectrl/resctrl.h"

namespace sarvo::discovery {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// The off-work bounds are offsets from local midnight: 20:30 and 08:30.
constexpr nanoseconds kOffWorkBegin = hours(20) + minutes(30);
constexpr nanoseconds kOffWorkEnd = hours(8) + minutes(30);

// The offset of now from the start of its local day.
nanoseconds TimeOfDay(GateClock::time_point now) {
  // The time is split into whole seconds, which localtime_r turns into local hour, minute and
  // second, and the sub-second rest is added back. For example, 21:15:07.25 gives 21h + 15m + 7s +
  // 250ms.
  const auto since_epoch = now.time_since_epoch();
  auto whole = std::chrono::floor<seconds>(since_epoch);
  const std::time_t t = static_cast<std::time_t>(whole.count());
  std::tm local{};
  localtime_r(&t, &local);
  return hours(local.tm_hour) + minutes(local.tm_min) + seconds(local.tm_sec) +
         std::chrono::duration_cast<nanoseconds>(since_epoch - whole);
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

namespace detail {

// The hour takes one or two digits; the minute and second take exactly two each. The fraction is
// read digit by digit with a scale that starts at 100 ms, so "8:05:09.5" gives 8h5m9s + 500ms.
// Digits past the ninth add nothing because the scale has reached 0.
Result<nanoseconds> ParseClockTime(std::string_view text) {
  auto fail = [&](std::string_view why) {
    return Fail(fmt::format("parsing time \"{}\": {}", text, why));
  };
  size_t i = 0;
  int hour = 0;
  if (i >= text.size() || !IsDigit(text[i])) return fail("hour missing");
  hour = text[i++] - '0';
  // A third hour digit is not read, so "123:00:00" parses hour 12 and then fails at the missing
  // ':'.
  if (i < text.size() && IsDigit(text[i])) hour = hour * 10 + (text[i++] - '0');
  if (hour > 23) return fail("hour out of range");
  auto two_digits = [&](int& out) {
    if (i + 1 >= text.size() || !IsDigit(text[i]) || !IsDigit(text[i + 1])) return false;
    out = (text[i] - '0') * 10 + (text[i + 1] - '0');
    i += 2;
    return true;
  };
  int minute = 0;
  int second = 0;
  if (i >= text.size() || text[i++] != ':') return fail("\":\" expected after the hour");
  if (!two_digits(minute)) return fail("two-digit minute expected");
  if (minute > 59) return fail("minute out of range");
  if (i >= text.size() || text[i++] != ':') return fail("\":\" expected after the minute");
  if (!two_digits(second)) return fail("two-digit second expected");
  if (second > 59) return fail("second out of range");
  nanoseconds fraction{0};
  // A '.' or ',' with no digit after it is left unread, so the extra-text check rejects it;
  // "08:00:00." fails.
  if (i < text.size() && (text[i] == '.' || text[i] == ',') && i + 1 < text.size() &&
      IsDigit(text[i + 1])) {
    ++i;
    int64_t scale = 100000000;
    while (i < text.size() && IsDigit(text[i])) {
      fraction += nanoseconds((text[i] - '0') * scale);
      scale /= 10;
      ++i;
    }
  }
  if (i != text.size()) return fail(fmt::format("extra text \"{}\"", text.substr(i)));
  return hours(hour) + minutes(minute) + seconds(second) + fraction;
}

bool IsIdle(double mem_used, double cpu_used, const policydefinition::SystemConfig& config) {
  // Comparisons with a value that is not a number are false, which keeps the gate closed.
  return mem_used <= config.MemoryIdleThreshold && cpu_used <= config.CpuIdleThreshold;
}

GateEnv SystemGateEnv(const ScanRun& run) {
  return GateEnv{[] { return GateClock::now(); }, [] { return getMemUsedPercent(); },
                 [] { return getCpuUsedPercent(); }, run.systemConfig};
}

// The off-work and window modes read the clock once. The idle mode reads memory before the
// processor. An unknown mode leaves the gate open.
Result<bool> ScanModeGateOpen(int64_t scan_mode, std::string_view begin, std::string_view end,
                              const GateEnv& env) {
  switch (scan_mode) {
    case kScanModeOffWork:
      return isOffWorkTime(env.now());
    case kScanModeWindow:
      return isWorkTime(env.now(), begin, end);
    case kScanModeIdle: {
      const double mem = env.mem_used();  // memory first, then the processor
      const double cpu = env.cpu_used();
      return IsIdle(mem, cpu, env.config);
    }
    default:
      return true;
  }
}

}  // namespace detail

bool isOffWorkTime(GateClock::time_point now) {
  const nanoseconds tod = TimeOfDay(now);
  // The OR makes the night wrap past midnight. Both comparisons are strict, so exactly
  // 20:30:00.000 and 08:30:00.000 are closed.
  return tod > kOffWorkBegin || tod < kOffWorkEnd;
}

Result<bool> isWorkTime(GateClock::time_point now, std::string_view begin, std::string_view end) {
  auto from = detail::ParseClockTime(begin);
  if (!from) {
    ctrlledprint::EchoInfo(ctrlledprint::Join("时间字符串解析错误:", from.error()));
    return Fail("解析开始时间失败: " + from.error().message);
  }
  auto to = detail::ParseClockTime(end);
  if (!to) {
    ctrlledprint::EchoInfo(ctrlledprint::Join("时间字符串解析错误:", to.error()));
    return Fail("解析结束时间失败: " + to.error().message);
  }
  const nanoseconds tod = TimeOfDay(now);
  // The comparisons are strict and joined by AND, so a begin at or after end yields a window that
  // is never open.
  return tod > *from && tod < *to;
}

double getCpuUsedPercent() { return resourcectrl::getCpuUsedPercent(); }

double getMemUsedPercent() { return resourcectrl::getMemUsedPercent(); }

// This makes the same decision as detail::IsIdle over live readings, with memory read first.
bool isSystemResourceIdle(const ScanRun& run) {
  const double mem = getMemUsedPercent();
  const double cpu = getCpuUsedPercent();
  return detail::IsIdle(mem, cpu, run.systemConfig);
}

}  // namespace sarvo::discovery
