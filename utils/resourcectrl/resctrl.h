// The resource throttle: holds a file task while the host's memory is nearly used up.
#ifndef SARVO_UTILS_RESOURCECTRL_RESCTRL_H_
#define SARVO_UTILS_RESOURCECTRL_RESCTRL_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

#include "utils/utilfunc/result.h"

namespace sarvo::resourcectrl {

// Returns at once when ENABLE_PERFORMANCE_FIRST holds a true word or memory use is at most
// 75 % (one reading serves the calls of 5 ms). Otherwise, while memory use is above 75 %: logs,
// gives unused memory back, pauses 1 s, returns when processor use is at most 75 %, else logs
// and pauses 1 s more.
// Safe to call from many threads; never fails.
void ControlResourcesUsageRate();

// True when ENABLE_PERFORMANCE_FIRST holds a true word (read at every call).
bool isPerformanceFirstEnabled();

// Whole-system processor use since the previous reading anywhere in the process (the first
// covers the time since the process started), as a fraction of 1; 0 on failure or for a
// zero-length interval.
double getCpuUsedPercent();

// Whole-system memory use, (total - available) / total, as a fraction of 1; 0 on failure.
double getMemUsedPercent();

namespace detail {

// What the throttle reads and does, injectable for tests.
struct ThrottleEnv {
  std::function<double()> mem_used;
  std::function<double()> cpu_used;
  std::function<void()> release_memory;
  std::function<void(std::chrono::milliseconds)> pause;
};

// The throttle's decision loop over the given environment.
void Throttle(const ThrottleEnv& env);

// Memory use from the text of /proc/meminfo.
Result<double> MemUsedFromMeminfo(std::string_view meminfo);

// Busy and total processor time from the text of /proc/stat (its "cpu" line).
struct CpuTimes {
  uint64_t busy = 0;
  uint64_t total = 0;
};
Result<CpuTimes> CpuTimesFromStat(std::string_view stat);

// The busy share between two readings; 0 when no time passed.
double CpuShare(const CpuTimes& before, const CpuTimes& after);

}  // namespace detail
}  // namespace sarvo::resourcectrl

#endif  // SARVO_UTILS_RESOURCECTRL_RESCTRL_H_
