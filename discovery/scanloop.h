// The scan of one task from start to end: a new task made from the candidate files or the
// unfinished task resumed, then the loop that obeys the task's flags and the scan-mode gate,
// fetches windows of files and scans each batch on the worker pool.
#ifndef SARVO_DISCOVERY_SCANLOOP_H_
#define SARVO_DISCOVERY_SCANLOOP_H_

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "discovery/gates.h"
#include "discovery/state.h"
#include "policy-scheduling-engine/servicescheduling/policydefinition/policydefinition.h"
#include "utils/progressbar/progressbar.h"
#include "utils/utilfunc/result.h"

namespace sarvo::discovery {

// The retry limit for files left in progress by an earlier run: recorded in a new task row
// and passed to every window fetch.
inline constexpr int64_t maxRetries = 2;

// Lists the candidate files into the run, stores them as a new task and scans it with the
// run's values; the run gets the task's progress bar. Returns the failure of the listing, the
// insert or the loop (each logged). REQUIRES: called on the main thread.
Status normalScan(ScanRun& run, const std::vector<std::string>& roots,
                  const std::vector<std::string>& exclusions, int64_t task_type, int64_t scan_mode,
                  double batch_size, const std::string& begin_time, const std::string& end_time,
                  const std::string& policy_json, const std::string& policy_ids);

// Finds the unfinished task made with the same arguments and scans on from its offset with the
// run's values; the run gets the task's counts and progress bar. Finding none is logged and is
// not an error. REQUIRES: called on the main thread.
Status resumeScan(ScanRun& run, const std::vector<std::string>& roots,
                  const std::vector<std::string>& exclusions, int64_t task_type, int64_t scan_mode,
                  double batch_size, const std::string& begin_time, const std::string& end_time,
                  const std::string& policy_json, const std::string& policy_ids);

// Runs one file task per file at once, waits for all of them, then records the window
// (every listed file done, the offset moved by the run's workerCount, the task completed once
// the window reaches its last file). An empty list is recorded the same way.
Status scanBatch(const ScanRun& run, const std::string& dirlist, int64_t task_id,
                 const std::vector<policydefinition::ScanTaskFileObject>& files,
                 int64_t file_id_from, int64_t file_id_to, int64_t offset);

// The line of an interrupted scan (followed by the signal's name), on standard output and in
// the log at warning level.
inline constexpr char kScanInterrupted[] = "扫描已中断，可用 -resumescan 继续扫描:";

// Says, on standard output and in the log, that the scan was interrupted by `sig`.
void SayScanInterrupted(int sig);

// Ends the engine after an interrupt (utilfunc::ScanInterrupted), once the files it was scanning
// are given back: says so (SayScanInterrupted) and ends the process with status 128 + the
// signal's number, file tasks that may still run included.
[[noreturn]] void EndInterrupted();

namespace detail {

// A pool of at most `limit` threads that run queued jobs. Threads are started as jobs
// arrive and no thread is idle, so a small batch starts no more threads than it has files.
// Each job's exceptions are caught and logged with the fault line. A job that needs a thread
// that the system does not give is not run: Submit fails with the reason.
class WorkerPool {
 public:
  explicit WorkerPool(size_t limit) : limit_(limit < 1 ? 1 : limit) {}
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // `path` is the file that the job scans (for the fault probe of test builds).
  Status Submit(std::function<void()> job, std::string_view path = {});
  size_t ThreadCount();

 private:
  void Work();

  const size_t limit_;
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;  // GUARDED_BY(mu_)
  std::vector<std::thread> threads_;        // GUARDED_BY(mu_)
  size_t idle_ = 0;                         // GUARDED_BY(mu_)
  bool stop_ = false;                       // GUARDED_BY(mu_)
};

// The task loop over task `task_id` with the gates read from `env`, each batch on one worker
// pool of the run's workerCount threads that lives as long as the loop; `resumed` picks the
// resumption's messages.
Status TaskLoop(const ScanRun& run, int64_t task_id, const std::string& dirlist, int64_t scan_mode,
                const std::string& begin_time, const std::string& end_time, bool resumed,
                const GateEnv& env);

// scanBatch on the given pool.
Status ScanBatchOn(WorkerPool& pool, const ScanRun& run, const std::string& dirlist,
                   int64_t task_id, const std::vector<policydefinition::ScanTaskFileObject>& files,
                   int64_t file_id_from, int64_t file_id_to, int64_t offset);

// The texts joined by "|".
std::string JoinBar(const std::vector<std::string>& parts);

}  // namespace detail
}  // namespace sarvo::discovery

#endif  // SARVO_DISCOVERY_SCANLOOP_H_
