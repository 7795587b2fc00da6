// The per-format queues of documents that wait for the worker started for them.
#ifndef SARVO_CONTENT_EXTRACT_ENGINE_CONTENTTOTEXT_DOCEXTRACTOR_DOCQUEUE_H_
#define SARVO_CONTENT_EXTRACT_ENGINE_CONTENTTOTEXT_DOCEXTRACTOR_DOCQUEUE_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "utils/utilfunc/result.h"

namespace sarvo::docextractor {

// One document that waits for its worker. Only FileContent reaches the worker.
struct DocumentBufferTask {
  std::string FileContent;
  int64_t FileSize = 0;
  std::string FileType;
};

// A queue of documents, each paired with the pid of the worker started for it. Safe for
// concurrent use. A document is served only to its own worker, so documents of one format
// in flight together never cross.
class DocumentQueue {
 public:
  using Ticket = uint64_t;
  struct Figures {
    size_t capacity = 0;  // room of the storage, 0 for a new queue
    size_t length = 0;    // documents queued
  };

  // Appends a document that has no worker yet (it is served to nobody until PairWorker)
  // and returns its ticket and the figures with it counted. Fails only when memory runs
  // out.
  Result<Ticket> Push(DocumentBufferTask task, Figures* after = nullptr);

  // Runs start() while the queue is locked and records the pid that it returns as the
  // worker of the ticket's document, so the worker cannot connect before its pid is
  // known. When start() fails the document is removed and the failure returned.
  Result<pid_t> PairWorker(Ticket ticket, const std::function<Result<pid_t>()>& start);

  // Takes the document whose worker is pid. Fails with "empty queue" when nothing is
  // queued, or when no queued document belongs to that pid.
  Result<DocumentBufferTask> TakeFor(pid_t pid);

  // Removes the ticket's document when it is still queued (its worker ended without
  // taking it); returns whether it was.
  bool Drop(Ticket ticket);

  Figures figures() const;

 private:
  struct Entry {
    Ticket ticket;
    pid_t worker;  // 0 until paired
    DocumentBufferTask task;
  };
  mutable std::mutex mu_;
  std::vector<Entry> entries_;  // guarded by mu_
  Ticket next_ticket_ = 1;      // guarded by mu_
};

}  // namespace sarvo::docextractor

#endif  // SARVO_CONTENT_EXTRACT_ENGINE_CONTENTTOTEXT_DOCEXTRACTOR_DOCQUEUE_H_
