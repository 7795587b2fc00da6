// Tests of the throttle's decision loop with injected readings, and of the readings.
#include "utils/resourcectrl/resctrl.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <string>

#include "utils/ctrlledprint/ctrlledprint.h"

namespace sarvo::resourcectrl {
namespace {

// ctest starts every test with ENABLE_PERFORMANCE_FIRST=1 so that the throttle never pauses
// them; these tests drive the throttle themselves and start from the switch unset, as on a host
// that was given none.
class SwitchUnset : public ::testing::Environment {
 public:
  void SetUp() override { unsetenv("ENABLE_PERFORMANCE_FIRST"); }
};
[[maybe_unused]] ::testing::Environment* const kSwitchUnset =
    ::testing::AddGlobalTestEnvironment(new SwitchUnset);

struct Outcome {
  int releases = 0;
  int pauses = 0;
  std::string console;
};

// Runs the loop over scripted readings (the last value repeats) in debug mode, so that the
// log lines are echoed on the console and can be counted.
Outcome RunThrottle(std::deque<double> mem, std::deque<double> cpu) {
  Outcome out;
  auto next = [](std::deque<double>& q) {
    const double v = q.front();
    if (q.size() > 1) q.pop_front();
    return v;
  };
  detail::ThrottleEnv env{[&] { return next(mem); }, [&] { return next(cpu); },
                          [&] { ++out.releases; },
                          [&](std::chrono::milliseconds d) {
                            EXPECT_EQ(d, std::chrono::milliseconds(1000));
                            ++out.pauses;
                          }};
  ctrlledprint::setDebugMode(true);
  testing::internal::CaptureStdout();
  detail::Throttle(env);
  out.console = testing::internal::GetCapturedStdout();
  ctrlledprint::setDebugMode(false);
  return out;
}

constexpr char kMemLine[] = "Memory usage is above 75%, invoking GC...\n";
constexpr char kCpuLine[] = "CPU usage is above 75%, sleeping...\n";

TEST(ThrottleTest, Decisions) {
  // Memory at exactly 75 %: nothing.
  Outcome o = RunThrottle({0.75}, {0.99});
  EXPECT_EQ(o.releases + o.pauses, 0);
  EXPECT_EQ(o.console, "");

  // Memory high, processors idle: one pass.
  o = RunThrottle({0.80}, {0.50});
  EXPECT_EQ(o.releases, 1);
  EXPECT_EQ(o.pauses, 1);
  EXPECT_EQ(o.console, kMemLine);

  // Both high for two passes, then memory falls.
  o = RunThrottle({0.80, 0.80, 0.70}, {0.90});
  EXPECT_EQ(o.releases, 2);
  EXPECT_EQ(o.pauses, 4);
  EXPECT_EQ(o.console, std::string(kMemLine) + kCpuLine + kMemLine + kCpuLine);

  // Both high, then processors fall to exactly 75 %.
  o = RunThrottle({0.90}, {0.90, 0.75});
  EXPECT_EQ(o.releases, 2);
  EXPECT_EQ(o.pauses, 3);
  EXPECT_EQ(o.console, std::string(kMemLine) + kCpuLine + kMemLine);
}

TEST(ThrottleTest, PerformanceFirstSwitch) {
  EXPECT_FALSE(isPerformanceFirstEnabled());  // cleared for these tests whatever started them
  struct Case {
    const char* value;
    bool want;
  } cases[] = {{" TRUE ", true}, {"1", true}, {"on", true},    {"false", false},
               {"2", false},     {"", false}, {nullptr, false}};
  for (const auto& c : cases) {
    c.value ? setenv("ENABLE_PERFORMANCE_FIRST", c.value, 1) : unsetenv("ENABLE_PERFORMANCE_FIRST");
    EXPECT_EQ(isPerformanceFirstEnabled(), c.want) << (c.value ? c.value : "(unset)");
  }
  setenv("ENABLE_PERFORMANCE_FIRST", "yes", 1);
  ControlResourcesUsageRate();  // returns at once whatever the host's figures
  unsetenv("ENABLE_PERFORMANCE_FIRST");
}

TEST(ReadingsTest, Meminfo) {
  auto used = detail::MemUsedFromMeminfo(
      "MemTotal:       1000 kB\nMemFree:         100 kB\nMemAvailable:    250 kB\n");
  ASSERT_TRUE(used.has_value());
  EXPECT_DOUBLE_EQ(*used, 0.75);
  // Without MemAvailable: free + buffers + cache.
  used = detail::MemUsedFromMeminfo(
      "MemTotal: 1000 kB\nMemFree: 100 kB\nBuffers: 50 kB\nCached: 50 kB\nSwapCached: 9 kB\n");
  ASSERT_TRUE(used.has_value());
  EXPECT_DOUBLE_EQ(*used, 0.8);
  EXPECT_FALSE(detail::MemUsedFromMeminfo("garbage").has_value());
  EXPECT_FALSE(detail::MemUsedFromMeminfo("MemTotal: 0 kB\n").has_value());
}

TEST(ReadingsTest, ProcStat) {
  auto a = detail::CpuTimesFromStat("cpu  100 0 100 700 100 0 0 0 0 0\ncpu0 1 2 3 4\n");
  auto b = detail::CpuTimesFromStat("cpu  200 0 200 800 100 0 0 0 0 0\n");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->total, 1000u);
  EXPECT_EQ(a->busy, 200u);
  EXPECT_DOUBLE_EQ(detail::CpuShare(*a, *b), 200.0 / 300.0);
  EXPECT_DOUBLE_EQ(detail::CpuShare(*a, *a), 0);  // zero-length interval
  EXPECT_FALSE(detail::CpuTimesFromStat("intr 1 2 3\n").has_value());
}

TEST(ReadingsTest, ThisHost) {
  const double mem = getMemUsedPercent();
  EXPECT_GT(mem, 0);
  EXPECT_LT(mem, 1);
  const double cpu = getCpuUsedPercent();
  EXPECT_GE(cpu, 0);
  EXPECT_LE(cpu, 1);
  EXPECT_GE(getCpuUsedPercent(), 0);
}

}  // namespace
}  // namespace sarvo::resourcectrl
