// The scan-mode gates as tables over an injected clock and injected resource readings.
#include "discovery/gates.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

namespace sarvo::discovery {
namespace {

using std::chrono::milliseconds;

// The instant of a local wall-clock time in the zone TZ names.
GateClock::time_point At(int hour, int minute, int second, int ms = 0) {
  std::tm tm{};
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 5;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  // The calendar day is fixed, so only the clock time varies between cases. A tm_isdst of -1 lets
  // mktime decide from the zone in TZ whether daylight time applies. Milliseconds are added after
  // the conversion because time_t holds whole seconds.
  return GateClock::from_time_t(std::mktime(&tm)) + milliseconds(ms);
}

// Each test of this fixture runs once per TZ value, so the same gate tables are checked in zones
// with different offsets and daylight rules.
class GatesTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    // The current TZ is saved before it is replaced, and TearDown restores it or unsets it, so
    // later tests see the environment they started with.
    const char* old = std::getenv("TZ");
    had_tz_ = old != nullptr;
    if (had_tz_) saved_tz_ = old;
    ::setenv("TZ", GetParam(), 1);
    ::tzset();
  }
  void TearDown() override {
    if (had_tz_) {
      ::setenv("TZ", saved_tz_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  bool had_tz_ = false;
  std::string saved_tz_;
};

TEST_P(GatesTest, OffWorkHoursAreTheNightWithBothEndsExcluded) {
  struct Case {
    int h, m, s, ms;
    bool open;
  };
  // The gate is open only strictly between 20:30 and 08:30 across midnight. For example,
  // 20:30:00.000 is closed, 20:30:00.001 is open, 08:29:59.999 is open and 08:30:00.000 is closed.
  const std::vector<Case> cases = {
      {23, 0, 0, 0, true},    {2, 0, 0, 0, true},   {0, 0, 0, 0, true},       {12, 0, 0, 0, false},
      {20, 30, 0, 0, false},  {20, 30, 0, 1, true}, {20, 29, 59, 999, false}, {8, 30, 0, 0, false},
      {8, 29, 59, 999, true}, {8, 30, 0, 1, false}, {23, 59, 59, 999, true},  {17, 0, 0, 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isOffWorkTime(At(c.h, c.m, c.s, c.ms)), c.open)
        << c.h << ":" << c.m << ":" << c.s << "." << c.ms;
  }
}

TEST_P(GatesTest, ScheduledWindowIsOpenStrictlyInside) {
  struct Case {
    const char* begin;
    const char* end;
    int h, m, s;
    bool open;
  };
  // Both ends are exclusive. A begin after its end (22:00 to 06:00) never opens, and equal ends
  // never open. One-digit hours and fractional seconds are accepted in the window strings.
  const std::vector<Case> cases = {
      {"09:00:00", "18:00:00", 12, 0, 0, true},    {"09:00:00", "18:00:00", 9, 0, 0, false},
      {"09:00:00", "18:00:00", 18, 0, 0, false},   {"09:00:00", "18:00:00", 9, 0, 1, true},
      {"9:00:00", "18:00:00", 8, 59, 59, false},   {"9:00:00", "18:00:00", 17, 59, 59, true},
      {"22:00:00", "06:00:00", 23, 0, 0, false},   {"22:00:00", "06:00:00", 3, 0, 0, false},
      {"10:00:00", "10:00:00", 10, 0, 0, false},   {"00:00:00", "23:59:59.5", 23, 59, 59, true},
      {"08:00:00.25", "09:00:00", 8, 0, 0, false},
  };
  for (const Case& c : cases) {
    auto open = isWorkTime(At(c.h, c.m, c.s), c.begin, c.end);
    // The ASSERT stops at the first window string that fails to parse, so the dereference below
    // never reads an error value.
    ASSERT_TRUE(open) << c.begin << " " << open.error().message;
    EXPECT_EQ(*open, c.open) << c.begin << "-" << c.end << " at " << c.h << ":" << c.m;
  }
}

INSTANTIATE_TEST_SUITE_P(Zones, GatesTest, ::testing::Values("UTC", "Asia/Shanghai", "EST5EDT"));

TEST(ClockTimeTest, WhatParsesAndWhatDoesNot) {
  using std::chrono::hours;
  using std::chrono::minutes;
  using std::chrono::seconds;
  // Accepted forms have a one- or two-digit hour, two-digit minutes and seconds, and an optional
  // fractional part.
  EXPECT_EQ(*detail::ParseClockTime("0:00:00"), seconds(0));
  EXPECT_EQ(*detail::ParseClockTime("23:59:59"), hours(23) + minutes(59) + seconds(59));
  EXPECT_EQ(*detail::ParseClockTime("7:05:09.5"),
            hours(7) + minutes(5) + seconds(9) + milliseconds(500));
  // Rejected are out-of-range fields, a one-digit minute, missing seconds, a three-digit hour,
  // surrounding spaces, a trailing dot or letter, other separators and letters.
  for (const char* bad :
       {"", "24:00:00", "12:60:00", "12:00:60", "12:0:00", "12:00", "123:00:00", "12:00:00 ",
        " 12:00:00", "12:00:00.", "12-00-00", "12:00:00Z", "ab:cd:ef"}) {
    EXPECT_FALSE(detail::ParseClockTime(bad)) << "\"" << bad << "\"";
  }
}

TEST(ClockTimeTest, UnparsableWindowEndsAreErrorsWithTheirCause) {
  ::testing::internal::CaptureStderr();
  auto no_begin = isWorkTime(GateClock::now(), "", "18:00:00");
  auto bad_end = isWorkTime(GateClock::now(), "09:00:00", "6pm");
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(no_begin);
  EXPECT_EQ(no_begin.error().message, "解析开始时间失败: parsing time \"\": hour missing");
  ASSERT_FALSE(bad_end);
  EXPECT_EQ(bad_end.error().message,
            "解析结束时间失败: parsing time \"6pm\": \":\" expected after the hour");
  EXPECT_EQ(log.find("时间字符串解析错误:") != std::string::npos, true) << log;
}

TEST(IdleGateTest, BothReadingsAtOrBelowTheirThresholds) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double mem, cpu, mem_threshold, cpu_threshold;
    bool open;
  };
  // A reading equal to its threshold counts as idle. A NaN in any reading or threshold closes the
  // gate, because every comparison with NaN is false.
  const std::vector<Case> cases = {
      {0.5, 0.2, 0.6, 0.3, true},   {0.6, 0.3, 0.6, 0.3, true},  {0.61, 0.2, 0.6, 0.3, false},
      {0.5, 0.31, 0.6, 0.3, false}, {0.0, 0.0, 0.0, 0.0, true},  {nan, 0.1, 0.6, 0.3, false},
      {0.1, nan, 0.6, 0.3, false},  {0.1, 0.1, nan, 0.3, false}, {0.1, 0.1, 0.6, nan, false},
      {0.1, 0.0, 0.6, 0.0, true},  // a failed processor reading counts as 0
  };
  for (const Case& c : cases) {
    policydefinition::SystemConfig config;
    config.MemoryIdleThreshold = c.mem_threshold;
    config.CpuIdleThreshold = c.cpu_threshold;
    EXPECT_EQ(detail::IsIdle(c.mem, c.cpu, config), c.open) << c.mem << " " << c.cpu;
  }
}

TEST(ScanModeGateTest, EachModeReadsItsOwnGate) {
  std::vector<std::string> reads;
  // The clock is fixed at 23:00, and each reader records its call, so the test sees which modes
  // take a resource reading and in what order.
  detail::GateEnv env{[] { return At(23, 0, 0); },
                      [&] {
                        reads.push_back("mem");
                        return 0.5;
                      },
                      [&] {
                        reads.push_back("cpu");
                        return 0.9;
                      },
                      {}};
  env.config.MemoryIdleThreshold = 0.6;
  env.config.CpuIdleThreshold = 0.95;
  // Modes 1 and 7 open without calling either reader and without parsing their empty window
  // strings.
  EXPECT_TRUE(*detail::ScanModeGateOpen(1, "", "", env));
  EXPECT_TRUE(*detail::ScanModeGateOpen(7, "", "", env));
  EXPECT_TRUE(reads.empty()) << "modes without a gate take no reading";
  EXPECT_TRUE(*detail::ScanModeGateOpen(kScanModeOffWork, "", "", env));
  EXPECT_FALSE(*detail::ScanModeGateOpen(kScanModeWindow, "09:00:00", "18:00:00", env));
  // An empty begin makes the window mode return an error rather than a closed gate, so the result
  // is not dereferenced.
  EXPECT_FALSE(detail::ScanModeGateOpen(kScanModeWindow, "", "18:00:00", env));
  // Memory 0.5 is at most 0.6 and processor 0.9 is at most 0.95, so the gate opens. Lowering the
  // processor threshold to 0.5 then closes it.
  EXPECT_TRUE(*detail::ScanModeGateOpen(kScanModeIdle, "", "", env));
  EXPECT_EQ(reads, (std::vector<std::string>{"mem", "cpu"})) << "memory is read first";
  env.config.CpuIdleThreshold = 0.5;
  EXPECT_FALSE(*detail::ScanModeGateOpen(kScanModeIdle, "", "", env));
  // Moving the clock to noon swaps the outcomes of the off-work mode and the 09:00 to 18:00
  // window.
  env.now = [] { return At(12, 0, 0); };
  EXPECT_FALSE(*detail::ScanModeGateOpen(kScanModeOffWork, "", "", env));
  EXPECT_TRUE(*detail::ScanModeGateOpen(kScanModeWindow, "09:00:00", "18:00:00", env));
}

// These readings come from the live system, so only their 0 to 1 range can be checked.
TEST(ResourceReadingTest, ReadingsAreFractions) {
  const double mem = getMemUsedPercent();
  const double cpu = getCpuUsedPercent();
  EXPECT_GE(mem, 0.0);
  EXPECT_LE(mem, 1.0);
  EXPECT_GE(cpu, 0.0);
  EXPECT_LE(cpu, 1.0);
}

}  // namespace
}  // namespace sarvo::discovery
