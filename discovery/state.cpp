// The wait group, the processor count and the scan-control calls of a scan run.
#include "discovery/state.h"

#include <sched.h>

namespace sarvo::discovery {

// n may be negative to count down; the count is clamped at zero, and every waiter is woken
// whenever it ends at zero, even if it already was.
void WaitGroup::Add(int64_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  count_ += n;
  if (count_ <= 0) {
    count_ = 0;
    zero_.notify_all();
  }
}

void WaitGroup::Wait() {
  std::unique_lock<std::mutex> lock(mu_);
  // The predicate keeps a spurious wakeup from returning before the count is zero.
  zero_.wait(lock, [&] { return count_ == 0; });
}

bool WaitGroup::WaitFor(std::chrono::nanoseconds limit) {
  std::unique_lock<std::mutex> lock(mu_);
  // Returns true if the count reached zero within the limit, false when the limit passed first.
  return zero_.wait_for(lock, limit, [&] { return count_ == 0; });
}

// Counts only the processors this process may run on; if the mask cannot be read, or is empty, the
// result is 1.
int64_t ProcessorCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int n = CPU_COUNT(&set);
  return n < 1 ? 1 : n;
}

namespace {
// keywordSignalMode picks the keyword method; otherwise the data-id method is used.
const char* ScanningFileMethod(const ScanRun& run) {
  return run.keywordSignalMode ? kKeywordScanningFile : kDataIdScanningFile;
}
}  // namespace

Result<int64_t> SendScanningFile(const ScanRun& run, const std::string& dirlist,
                                 const std::string& path, int64_t index) {
  return run.transControlObject.CallForInteger(ScanningFileMethod(run), {dirlist, path, index});
}

Result<int64_t> SendTaskCompleted(const ScanRun& run, const std::string& dirlist) {
  // Completion uses the per-file method with an empty path and an int32 zero in place of the int64
  // index.
  return run.transControlObject.CallForInteger(ScanningFileMethod(run),
                                               {dirlist, std::string(), int32_t{0}});
}

Result<int64_t> SendKeywordDetected(const ScanRun& run, const std::string& dirlist,
                                    const std::string& path, const sysbus::CountTable& counts) {
  return run.transControlObject.CallForInteger(kKeywordDetected, {dirlist, path, counts});
}

Result<int64_t> SendDataIdDetected(const ScanRun& run, const std::string& dirlist,
                                   const sysbus::CountTable& counts) {
  return run.transControlObject.CallForInteger(kDataIdDetected, {dirlist, counts});
}

}  // namespace sarvo::discovery
