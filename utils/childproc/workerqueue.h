// Queues of tasks (documents, images) that wait for the worker process started for them.
#ifndef SARVO_UTILS_CHILDPROC_WORKERQUEUE_H_
#define SARVO_UTILS_CHILDPROC_WORKERQUEUE_H_

#include <sys/types.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "utils/utilfunc/result.h"

namespace sarvo::childproc {

// A queue of tasks, each paired with the pid of the worker started for it. Safe for
// concurrent use. A task is served only to its own worker, so tasks of one kind in flight
// together never cross, and a process that is not one of our workers is served nothing.
template <typename T>
class WorkerQueue {
 public:
  using Ticket = uint64_t;
  struct Figures {
    size_t capacity = 0;  // room of the storage, 0 for a new queue
    size_t length = 0;    // tasks queued
  };

  // Appends a task that has no worker yet (it is served to nobody until PairWorker) and
  // returns its ticket and the figures with it counted. Throws std::bad_alloc when memory
  // runs out (nothing is queued then).
  Result<Ticket> Push(T task, Figures* after = nullptr) {
    std::lock_guard<std::mutex> lock(mu_);
    entries_.push_back(Entry{next_ticket_, 0, std::move(task)});
    if (after != nullptr) *after = {entries_.capacity(), entries_.size()};
    return next_ticket_++;
  }

  // Runs start() while the queue is locked and records the pid that it returns as the
  // worker of the ticket's task, so the worker cannot connect before its pid is known.
  // When start() fails, or throws (the exception goes on), the task is removed and the
  // failure returned.
  Result<pid_t> PairWorker(Ticket ticket, const std::function<Result<pid_t>()>& start) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = Find(ticket);
    if (it == entries_.end()) return Fail("task not queued");
    Result<pid_t> pid = Fail("no worker");
    try {
      pid = start();
    } catch (...) {
      entries_.erase(it);
      throw;
    }
    if (!pid) {
      entries_.erase(it);
      return pid;
    }
    if (*pid <= 0) {
      entries_.erase(it);
      return Fail("no worker");
    }
    it->worker = *pid;
    return pid;
  }

  // Takes the task whose worker is pid. Fails with "empty queue" when nothing is queued,
  // or when no queued task belongs to that pid.
  Result<T> TakeFor(pid_t pid) {
    std::lock_guard<std::mutex> lock(mu_);
    if (entries_.empty()) return Fail("empty queue");
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&](const Entry& e) { return pid > 0 && e.worker == pid; });
    if (it == entries_.end()) {
      return Fail("no task queued for worker pid " + std::to_string(pid));
    }
    T task = std::move(it->task);
    entries_.erase(it);
    return task;
  }

  // Removes the ticket's task when it is still queued (its worker ended without taking
  // it); returns whether it was.
  bool Drop(Ticket ticket) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = Find(ticket);
    if (it == entries_.end()) return false;
    entries_.erase(it);
    return true;
  }

  // Drops a ticket's task when it goes out of scope, on every path out of the code that
  // waits for its worker (an exception included), unless the worker took it before.
  class DropOnExit {
   public:
    DropOnExit(WorkerQueue* queue, Ticket ticket) : queue_(queue), ticket_(ticket) {}
    ~DropOnExit() {
      if (queue_ != nullptr) queue_->Drop(ticket_);
    }
    DropOnExit(const DropOnExit&) = delete;
    DropOnExit& operator=(const DropOnExit&) = delete;

   private:
    WorkerQueue* queue_;
    Ticket ticket_;
  };

  Figures figures() const {
    std::lock_guard<std::mutex> lock(mu_);
    return {entries_.capacity(), entries_.size()};
  }

 private:
  struct Entry {
    Ticket ticket;
    pid_t worker;  // 0 until paired
    T task;
  };
  typename std::vector<Entry>::iterator Find(Ticket ticket) {
    return std::find_if(entries_.begin(), entries_.end(),
                        [&](const Entry& e) { return e.ticket == ticket; });
  }

  mutable std::mutex mu_;
  std::vector<Entry> entries_;  // guarded by mu_
  Ticket next_ticket_ = 1;      // guarded by mu_
};

}  // namespace sarvo::childproc

#endif  // SARVO_UTILS_CHILDPROC_WORKERQUEUE_H_
