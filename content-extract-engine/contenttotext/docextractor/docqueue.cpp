// Document queues paired with worker pids.
#include "content-extract-engine/contenttotext/docextractor/docqueue.h"

#include <algorithm>
#include <new>

namespace sarvo::docextractor {

// Push appends under the lock with worker 0, which marks the entry as not yet paired. If the
// allocation fails, the queue is unchanged and the ticket counter does not advance.
Result<DocumentQueue::Ticket> DocumentQueue::Push(DocumentBufferTask task, Figures* after) {
  std::lock_guard<std::mutex> lock(mu_);
  try {
    entries_.push_back(Entry{next_ticket_, 0, std::move(task)});
  } catch (const std::bad_alloc&) {
    return Fail("out of memory");
  }
  // The figures are taken right after the append, so the third document queued reports a length of
  // 3.
  if (after != nullptr) *after = {entries_.capacity(), entries_.size()};
  return next_ticket_++;
}

Result<pid_t> DocumentQueue::PairWorker(Ticket ticket,
                                        const std::function<Result<pid_t>()>& start) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const Entry& e) { return e.ticket == ticket; });
  if (it == entries_.end()) return Fail("document not queued");
  // start runs while the lock is held, so every other call on this queue waits until it returns.
  Result<pid_t> pid = start();
  // A failed start, or a pid of zero or less, drops the entry so the document never waits for a
  // worker that does not exist.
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

Result<DocumentBufferTask> DocumentQueue::TakeFor(pid_t pid) {
  std::lock_guard<std::mutex> lock(mu_);
  if (entries_.empty()) return Fail("empty queue");
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const Entry& e) { return pid > 0 && e.worker == pid; });
  if (it == entries_.end()) return Fail("no document queued for worker pid " + std::to_string(pid));
  // The first entry paired with this pid is taken and removed.
  DocumentBufferTask task = std::move(it->task);
  entries_.erase(it);
  return task;
}

bool DocumentQueue::Drop(Ticket ticket) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const Entry& e) { return e.ticket == ticket; });
  if (it == entries_.end()) return false;
  entries_.erase(it);
  return true;
}

DocumentQueue::Figures DocumentQueue::figures() const {
  std::lock_guard<std::mutex> lock(mu_);
  return {entries_.capacity(), entries_.size()};
}

}  // namespace sarvo::docextractor
