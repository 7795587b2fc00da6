// The run-wide values of the scan driver: the flags, the processor and worker counts, the
// configuration, the loaded policies and their detector set, the scan-control signal mode and
// bus object, the run's progress bar and the outstanding OCR results. Travel writes them on
// the main thread before the first file task starts; afterwards they are only read.
#ifndef SARVO_DISCOVERY_STATE_H_
#define SARVO_DISCOVERY_STATE_H_

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "content-detect-engine/sensitivedetect/sensitivedetect.h"
#include "policy-scheduling-engine/servicescheduling/policydefinition/policydefinition.h"
#include "utils/progressbar/progressbar.h"
#include "utils/sysbus/sysbus.h"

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

 private:
  std::mutex mu_;
  std::condition_variable zero_;
  int64_t count_ = 0;  // GUARDED_BY(mu_)
};

// The number of logical processors that the process may run on (its affinity set), at
// least 1.
int64_t ProcessorCount();

// The `verbose` and `distinct` flags, carried into every file's detection context.
inline bool verboseMode = false;
inline bool distinctMode = false;
// Logical processors available to the process, taken at program start.
inline const int64_t cpuCoreCount = ProcessorCount();
// Files per batch, concurrent file tasks per batch and the step of a task's offset; equal
// to cpuCoreCount until Travel sets it, always at least 1.
inline int64_t workerCount = cpuCoreCount;
// The configuration that the service start read.
inline policydefinition::SystemConfig systemConfig;
// The policies of the run and the detector set built from them.
inline std::vector<policydefinition::Policy> loadedPolicies;
inline sensitivedetect::PolicyEngine detectorSet;
// Signal mode of the scan-control calls: the keyword variants when keywordSignalMode is on,
// else the data-identifier variants when dataIdSignalMode is on, else no call at all.
inline bool keywordSignalMode = false;
inline bool dataIdSignalMode = false;
// The scan-control service object on the run's bus connection (unbound until Travel binds
// it; calls on an unbound object fail).
inline sysbus::BusObject transControlObject;
// The run's progress bar, made by the scan with the task's file count as its total; none
// when that count is 0. The file tasks advance it; Travel completes it at the end.
inline std::optional<progressbar::ProgressBar> scanProgressBar;
// The OCR results still outstanding; the wind-down waits until it is zero.
inline WaitGroup ocrResultWaitGroup;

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

// The scan-control calls over transControlObject, each waiting for its reply and giving the
// reply's integer, or the failure (an absent service, an error reply, a broken or closed
// connection). They log nothing: the callers' messages differ by road.
// One file begins: (dirlist s, path s, index from 1 x) on the scanning-file method of the
// signal mode. REQUIRES: a signal mode is on.
Result<int64_t> SendScanningFile(const std::string& dirlist, const std::string& path,
                                 int64_t index);
// The task is complete: (dirlist s, "" s, 0 i) on the scanning-file method of the signal
// mode. REQUIRES: a signal mode is on.
Result<int64_t> SendTaskCompleted(const std::string& dirlist);
// A file matched, keyword mode: (dirlist s, path s, keyword counts a{si}).
Result<int64_t> SendKeywordDetected(const std::string& dirlist, const std::string& path,
                                    const sysbus::CountTable& counts);
// A file matched, data-identifier mode: (dirlist s, group counts a{si}).
Result<int64_t> SendDataIdDetected(const std::string& dirlist, const sysbus::CountTable& counts);

}  // namespace sarvo::discovery

#endif  // SARVO_DISCOVERY_STATE_H_
