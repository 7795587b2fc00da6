// The values of one scan run (the flags, the worker count, the configuration, the loaded
// policies and their detector set, the scan-control signal mode and bus object, the progress
// bar, the outstanding OCR results and the candidate files) and the scan-control calls over
// the run's bus object.
#ifndef SARVO_DISCOVERY_STATE_H_
#define SARVO_DISCOVERY_STATE_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "content-detect-engine/sensitivedetect/sensitivedetect.h"
#include "policy-scheduling-engine/servicescheduling/policydefinition/policydefinition.h"
#include "utils/progressbar/progressbar.h"
#include "utils/sysbus/sysbus.h"
#include "utils/utilfunc/limits.h"

namespace sarvo::discovery {

// A counter of outstanding work that can be waited for until it is zero.
class WaitGroup {
 public:
  // Raises the counter by n (n may be negative; the counter never goes below zero).
  void Add(int64_t n);
  // Lowers the counter by one and wakes the waiters when it reaches zero.
  void Done() { Add(-1); }
  // Returns once the counter is zero.
  void Wait();
  // Returns once the counter is zero (true) or `limit` has passed (false).
  bool WaitFor(std::chrono::nanoseconds limit);

 private:
  std::mutex mu_;
  std::condition_variable zero_;
  int64_t count_ = 0;  // GUARDED_BY(mu_)
};

// The number of logical processors that the process may run on (its affinity set), at
// least 1.
int64_t ProcessorCount();

// Logical processors available to the process, taken at program start: a property of the
// process, the same for every run.
inline const int64_t cpuCoreCount = ProcessorCount();

// The values of one scan run. Travel builds one and fills it on the main thread before the
// first file task starts, and hands it to the scan loops, the candidate walk, the gates, the
// file tasks and the scan-control calls; once file tasks run it is only read (the progress
// bar and the wait group are safe to use from many threads). It must outlive every file task
// of the run.
struct ScanRun {
  // The `verbose` and `distinct` flags, carried into every file's detection context.
  bool verboseMode = false;
  bool distinctMode = false;
  // Files per batch, concurrent file tasks per batch and the step of a task's offset; equal
  // to cpuCoreCount until Travel sets it, always at least 1.
  int64_t workerCount = cpuCoreCount;
  // The configuration that the service start read.
  policydefinition::SystemConfig systemConfig;
  // The policies of the run and the detector set built from them.
  std::vector<policydefinition::Policy> loadedPolicies;
  sensitivedetect::PolicyEngine detectorSet;
  // Signal mode of the scan-control calls: the keyword variants when keywordSignalMode is on,
  // else the data-identifier variants when dataIdSignalMode is on, else no call at all.
  bool keywordSignalMode = false;
  bool dataIdSignalMode = false;
  // The scan-control service object on the run's bus connection (unbound until Travel binds
  // it; calls on an unbound object fail).
  sysbus::BusObject transControlObject;
  // The run's progress bar, made by the scan with the task's file count as its total; none
  // when that count is 0. The file tasks advance it; Travel completes it at the end.
  std::optional<progressbar::ProgressBar> scanProgressBar;
  // The OCR results still outstanding; the wind-down waits until it is zero.
  WaitGroup ocrResultWaitGroup;
  // The candidate files, empty at the start of the run and filled by countingTasks: the paths
  // in walk order, the size of each, their number and the sum of the sizes. A resumed scan
  // takes the count and the total from its task row instead.
  std::vector<std::string> scanFilePaths;
  std::vector<int64_t> scanFileSizes;
  int64_t scanFileCount = 0;
  int64_t scanFileTotalSize = 0;
  // The pause after each file that went through the pipeline; tests and the benchmark shorten
  // it.
  std::chrono::nanoseconds file_pause = limits::kFilePause;
  // Takes that pause; empty means sleep for it. Tests count the pauses instead of timing them.
  std::function<void(std::chrono::nanoseconds)> take_file_pause;
};

// ---- The scan-control service ----

inline constexpr char kTransControlDestination[] = "com.morva.dlp.TransControl";
inline constexpr char kTransControlPath[] = "/com/morva/dlp/TransControl";
inline constexpr char kTransControlInterface[] = "com.morva.dlp.TransControlInterface";
// Full method names (interface, ".", member).
inline constexpr char kKeywordScanningFile[] =
    "com.morva.dlp.TransControlInterface.SensitiveDiscoverySendKeywordScanningFile";
inline constexpr char kDataIdScanningFile[] =
    "com.morva.dlp.TransControlInterface.SensitiveDiscoverySendDataIdScanningFile";
inline constexpr char kKeywordDetected[] =
    "com.morva.dlp.TransControlInterface.SensitiveDiscoverySendKeywordDetected";
inline constexpr char kDataIdDetected[] =
    "com.morva.dlp.TransControlInterface.SensitiveDiscoverySendDataIdDetected";

// The scan-control calls over the run's transControlObject, each waiting for its reply and giving
// the reply's integer, or the failure (an absent service, an error reply, a broken or closed
// connection). They log nothing: the callers' messages differ by road.
// One file begins: (dirlist s, path s, index from 1 x) on the scanning-file method of the
// signal mode. REQUIRES: a signal mode is on.
Result<int64_t> SendScanningFile(const ScanRun& run, const std::string& dirlist,
                                 const std::string& path, int64_t index);
// The task is complete: (dirlist s, "" s, 0 i) on the scanning-file method of the signal
// mode. REQUIRES: a signal mode is on.
Result<int64_t> SendTaskCompleted(const ScanRun& run, const std::string& dirlist);
// A file matched, keyword mode: (dirlist s, path s, keyword counts a{si}).
Result<int64_t> SendKeywordDetected(const ScanRun& run, const std::string& dirlist,
                                    const std::string& path, const sysbus::CountTable& counts);
// A file matched, data-identifier mode: (dirlist s, group counts a{si}).
Result<int64_t> SendDataIdDetected(const ScanRun& run, const std::string& dirlist,
                                   const sysbus::CountTable& counts);

}  // namespace sarvo::discovery

#endif  // SARVO_DISCOVERY_STATE_H_
