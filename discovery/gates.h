// The scan-mode gates: off-work hours, the scheduled window of the day and the idle system.
#ifndef SARVO_DISCOVERY_GATES_H_
#define SARVO_DISCOVERY_GATES_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

#include "discovery/state.h"
#include "policy-scheduling-engine/servicescheduling/policydefinition/policydefinition.h"
#include "utils/utilfunc/result.h"

namespace sarvo::discovery {

using GateClock = std::chrono::system_clock;

// Scan modes that the task loop knows; any other mode scans without a gate.
inline constexpr int64_t kScanModeOffWork = 2;
inline constexpr int64_t kScanModeWindow = 3;
inline constexpr int64_t kScanModeIdle = 4;

// On inside the night from 20:30:00 to 08:30:00 of the next morning, local time, both ends
// excluded (20:30:00.000 and 08:30:00.000 are off).
bool isOffWorkTime(GateClock::time_point now);

// On when now lies strictly between the clock times begin and end ("h:mm:ss" or "hh:mm:ss",
// hours 0-23, an optional fraction of the second) placed on now's local day. The window never
// wraps past midnight. A time that does not parse is logged with "时间字符串解析错误:" at info
// level and returned as "解析开始时间失败: <why>" or "解析结束时间失败: <why>".
Result<bool> isWorkTime(GateClock::time_point now, std::string_view begin, std::string_view end);

// Whole-system processor use since the previous reading anywhere in the process, and memory
// use, as fractions of 1; 0 after logging when the reading fails. The processor reading is
// shared with the resource throttle.
double getCpuUsedPercent();
double getMemUsedPercent();

// On when memory use (read first) is at most MemoryIdleThreshold and processor use at most
// CpuIdleThreshold of the run's systemConfig. A reading or threshold that is not a number
// keeps it off.
bool isSystemResourceIdle(const ScanRun& run);

namespace detail {

// What the gates read, injectable so that tests choose the hour and the load.
struct GateEnv {
  std::function<GateClock::time_point()> now;
  std::function<double()> mem_used;
  std::function<double()> cpu_used;
  policydefinition::SystemConfig config;
};

// The run's environment: the system clock, the real readings and the run's systemConfig.
GateEnv SystemGateEnv(const ScanRun& run);

// The idle decision over one pair of readings.
bool IsIdle(double mem_used, double cpu_used, const policydefinition::SystemConfig& config);

// Whether the gate of scan_mode is open now; the scheduled window's parse failure is the
// error.
Result<bool> ScanModeGateOpen(int64_t scan_mode, std::string_view begin, std::string_view end,
                              const GateEnv& env);

// Parses a clock time into its offset from midnight, or the reason it does not parse.
Result<std::chrono::nanoseconds> ParseClockTime(std::string_view text);

}  // namespace detail
}  // namespace sarvo::discovery

#endif  // SARVO_DISCOVERY_GATES_H_
