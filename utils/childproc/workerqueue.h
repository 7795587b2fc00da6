// Queues of tasks (documents, images) that wait for the worker process started for them.
#ifndef SARVO_UTILS_CHILDPROC_WORKERQUEUE_H_
#define SARVO_UTILS_CHILDPROC_WORKERQUEUE_H_

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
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
// A task that its server took stays known until its worker's waiter finishes it, so that
// the waiter learns whether the worker was sent the task whole.
template <typename T>
class WorkerQueue {
 public:
  using Ticket = uint64_t;
  struct Figures {
    size_t capacity = 0;  // room of the storage, 0 for a new queue
    size_t length = 0;    // tasks queued and not yet taken
  };
  // What became of a task by the time its worker ended.
  enum class Delivery {
    kUntaken,  // its worker never asked for it (or the task was never queued)
    kCut,      // taken, but not sent whole: the sending failed or its server gave up
    kWhole,    // sent to its worker whole
  };

  // Appends a task that has no worker yet (it is served to nobody until PairWorker) and
  // returns its ticket and the figures with it counted. Throws std::bad_alloc when memory
  // runs out (nothing is queued then).
  Result<Ticket> Push(T task, Figures* after = nullptr) {
    std::lock_guard<std::mutex> lock(mu_);
    entries_.push_back(Entry{next_ticket_, 0, std::move(task), State::kQueued});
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

  // Takes the task whose worker is pid; it is then being sent until Settle. Fails with
  // "empty queue" when nothing is queued, or when no queued task belongs to that pid.
  Result<T> TakeFor(pid_t pid) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) {
      return pid > 0 && e.worker == pid && e.state == State::kQueued;
    });
    if (it == entries_.end()) {
      if (WaitingCount() == 0) return Fail("empty queue");
      return Fail("no task queued for worker pid " + std::to_string(pid));
    }
    T task = std::move(it->task);
    it->task = T{};
    it->state = State::kSending;
    return task;
  }

  // Records how the sending of pid's taken task ended: whole, or not. Call it before the
  // worker can see the end of its connection.
  void Settle(pid_t pid, bool whole) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) {
        return pid > 0 && e.worker == pid && e.state == State::kSending;
      });
      if (it == entries_.end()) return;
      it->state = whole ? State::kSent : State::kCut;
    }
    settled_.notify_all();
  }

  // Removes the ticket's task, once its worker has ended, and tells what became of it. A task
  // still being sent is waited for, at most `limit` (its server settles it as soon as the
  // sending ends, which a worker that ended makes fail at once); one not settled by then
  // counts as cut.
  Delivery Finish(Ticket ticket, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mu_);
    settled_.wait_for(lock, limit, [&] {
      auto it = Find(ticket);
      return it == entries_.end() || it->state != State::kSending;
    });
    auto it = Find(ticket);
    if (it == entries_.end()) return Delivery::kUntaken;
    const State state = it->state;
    entries_.erase(it);
    switch (state) {
      case State::kQueued:
        return Delivery::kUntaken;
      case State::kSent:
        return Delivery::kWhole;
      default:
        return Delivery::kCut;
    }
  }

  // Removes the ticket's task, whatever became of it; returns whether it was still queued
  // and not taken (its worker ended without asking for it).
  bool Drop(Ticket ticket) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = Find(ticket);
    if (it == entries_.end()) return false;
    const bool untaken = it->state == State::kQueued;
    entries_.erase(it);
    return untaken;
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
    return {entries_.capacity(), WaitingCount()};
  }

 private:
  enum class State { kQueued, kSending, kSent, kCut };
  struct Entry {
    Ticket ticket;
    pid_t worker;  // 0 until paired
    T task;        // moved out once taken
    State state = State::kQueued;
  };
  // REQUIRES: mu_ held.
  size_t WaitingCount() const {
    return static_cast<size_t>(std::count_if(entries_.begin(), entries_.end(), [](const Entry& e) {
      return e.state == State::kQueued;
    }));
  }
  typename std::vector<Entry>::iterator Find(Ticket ticket) {
    return std::find_if(entries_.begin(), entries_.end(),
                        [&](const Entry& e) { return e.ticket == ticket; });
  }

  mutable std::mutex mu_;
  std::condition_variable settled_;
  std::vector<Entry> entries_;  // guarded by mu_
  Ticket next_ticket_ = 1;      // guarded by mu_
};

}  // namespace sarvo::childproc

#endif  // SARVO_UTILS_CHILDPROC_WORKERQUEUE_H_
