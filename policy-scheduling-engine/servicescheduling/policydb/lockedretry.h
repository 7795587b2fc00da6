// Outlasting another process's lock on a database: an operation that fails because the
// database is held past the busy timeout (a backup, an administrator's long query) is tried
// again with growing pauses, for a bounded time shared by every caller of that database.
#ifndef SARVO_POLICY_SCHEDULING_ENGINE_SERVICESCHEDULING_POLICYDB_LOCKEDRETRY_H_
#define SARVO_POLICY_SCHEDULING_ENGINE_SERVICESCHEDULING_POLICYDB_LOCKEDRETRY_H_

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "fmt/format.h"
#include "policy-scheduling-engine/servicescheduling/policydb/query.h"
#include "utils/ctrlledprint/ctrlledprint.h"
#include "utils/utilfunc/limits.h"
#include "utils/utilfunc/result.h"
#include "utils/utilfunc/sourcelocation.h"

namespace sarvo::policydb::detail {

// The lines of one database's wait: when it begins and then once a minute (followed by the
// error and the seconds waited), when the lock goes, and when the wait is given up.
struct LockedWaitLines {
  std::string_view waiting;
  std::string_view released;
  std::string_view gave_up;
};

// The wait of all the callers of one database: they meet the same lock, so they wait for the
// same end. Once that end has passed, a caller that meets the lock again fails at once
// instead of waiting a busy timeout of its own; a success ends the wait for every caller.
class LockedWait {
 public:
  using Clock = std::chrono::steady_clock;

  explicit LockedWait(LockedWaitLines lines) : lines_(lines) {}

  const LockedWaitLines& lines() const { return lines_; }
  std::chrono::milliseconds limit() const {
    return std::chrono::milliseconds(limit_ms_.load(std::memory_order_relaxed));
  }
  void set_limit(std::chrono::milliseconds limit) {
    limit_ms_.store(limit.count(), std::memory_order_relaxed);
  }

  // When the lock was first met by some caller since the last success; `now` when nobody
  // waits yet (this caller's wait begins).
  Clock::time_point Begin(Clock::time_point now) {
    std::lock_guard lock(mu_);
    if (!since_) since_ = now;
    return *since_;
  }
  // Whether some caller is waiting for the lock to go.
  bool Waiting() {
    std::lock_guard lock(mu_);
    return since_.has_value();
  }
  // Whether the shared wait has run out: a caller then gives up after one more try.
  bool Exhausted(Clock::time_point now) {
    std::lock_guard lock(mu_);
    return since_ && now >= *since_ + limit();
  }
  void End() {
    std::lock_guard lock(mu_);
    since_.reset();
  }

 private:
  const LockedWaitLines lines_;
  std::atomic<int64_t> limit_ms_{
      std::chrono::duration_cast<std::chrono::milliseconds>(limits::kLockedRetryLimit).count()};
  std::mutex mu_;
  std::optional<Clock::time_point> since_;  // guarded by mu_
};

// Quiets the lock failures of the calling thread while it lives (see quiet_locked_errors).
class QuietLockedErrors {
 public:
  explicit QuietLockedErrors(bool on) : saved_(quiet_locked_errors) { quiet_locked_errors = on; }
  ~QuietLockedErrors() { quiet_locked_errors = saved_; }
  QuietLockedErrors(const QuietLockedErrors&) = delete;
  QuietLockedErrors& operator=(const QuietLockedErrors&) = delete;

 private:
  bool saved_;
};

// The wait that the calling thread's try belongs to, while RetryWhileLocked runs it.
inline thread_local LockedWait* current_locked_wait = nullptr;

// Whether the calling thread's try may wait the busy timeout on another process's lock: not
// once some caller is waiting for that lock already. An operation that holds the connection
// asks this after it has it, and sets its busy timeout to zero for the try when it may not.
inline bool LockedTryMayWait() {
  return current_locked_wait == nullptr || !current_locked_wait->Waiting();
}

// Notes a try's lock failure in its wait before the operation lets the connection go, so that
// the next caller on it already sees the wait under way.
inline void NoteLockedTry(const Error& error) {
  if (current_locked_wait != nullptr && IsLockedError(error)) {
    (void)current_locked_wait->Begin(LockedWait::Clock::now());
  }
}

class CurrentLockedWait {
 public:
  explicit CurrentLockedWait(LockedWait& wait) : saved_(current_locked_wait) {
    current_locked_wait = &wait;
  }
  ~CurrentLockedWait() { current_locked_wait = saved_; }
  CurrentLockedWait(const CurrentLockedWait&) = delete;
  CurrentLockedWait& operator=(const CurrentLockedWait&) = delete;

 private:
  LockedWait* saved_;
};

// Runs `op` (one whole operation: it takes and releases its own locks and undoes its own
// transaction when it fails) and, while it fails because another process holds the database
// past the busy timeout, runs it again after pauses that grow, until the shared wait of
// `wait` has lasted its limit. No lock of the caller is held during a pause. Where the operation
// asks LockedTryMayWait (the incident store's file transactions, which many file tasks run at
// once), only the try that finds the lock first waits the busy timeout and every try while a
// wait is under way is quick, so those callers wait side by side rather than a busy timeout
// each, one after another; the scan-task store's calls, which come one at a time, wait it on
// every try. The wait is logged when it begins and then
// once a minute; the tries before the last keep their own lock failures quiet, the last one
// logs as usual. Any other outcome is returned at once.
template <typename Op>
auto RetryWhileLocked(LockedWait& wait, const Op& op,
                      const SourceLocation& loc = SourceLocation::current()) -> decltype(op()) {
  using Clock = LockedWait::Clock;
  const LockedWaitLines& lines = wait.lines();
  std::chrono::milliseconds pause = limits::kLockedFirstPause;
  std::optional<Clock::time_point> next_log;
  bool waited = false;
  while (true) {
    const auto before = Clock::now();
    const bool last = wait.limit().count() <= 0 || wait.Exhausted(before);
    auto result = [&] {
      QuietLockedErrors quiet(!last);
      const CurrentLockedWait current(wait);
      return op();
    }();
    if (result || !IsLockedError(result.error()) || last) {
      if (result) {
        wait.End();
        if (waited) ctrlledprint::EchoWarning(lines.released, loc);
      } else if (waited || last) {
        ctrlledprint::EchoError(ctrlledprint::Join(lines.gave_up, result.error()), loc);
      }
      return result;
    }
    const auto now = Clock::now();
    const auto since = wait.Begin(now);
    if (!next_log || now >= *next_log) {
      ctrlledprint::EchoWarning(
          ctrlledprint::Join(
              lines.waiting, result.error(),
              fmt::format("(已等待{}秒)",
                          std::chrono::duration_cast<std::chrono::seconds>(now - since).count())),
          loc);
      next_log = now + limits::kLockedLogInterval;
    }
    waited = true;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(since + wait.limit() - now);
    if (left.count() > 0) std::this_thread::sleep_for(std::min(pause, left));
    pause = std::min(pause * 2, std::chrono::duration_cast<std::chrono::milliseconds>(
                                    limits::kLockedLongestPause));
  }
}

}  // namespace sarvo::policydb::detail

#endif  // SARVO_POLICY_SCHEDULING_ENGINE_SERVICESCHEDULING_POLICYDB_LOCKEDRETRY_H_
