// Queues of documents that wait for the worker process started for them.
#ifndef SARVO_CONTENT_EXTRACT_ENGINE_CONTENTTOTEXT_DOCEXTRACTOR_DOCQUEUE_H_
#define SARVO_CONTENT_EXTRACT_ENGINE_CONTENTTOTEXT_DOCEXTRACTOR_DOCQUEUE_H_

#include <cstdint>
#include <string>

#include "utils/childproc/workerqueue.h"

namespace sarvo::docextractor {

// One document that waits for its worker. Only FileContent reaches the worker.
struct DocumentBufferTask {
  std::string FileContent;
  int64_t FileSize = 0;
  std::string FileType;
};

using DocumentQueue = childproc::WorkerQueue<DocumentBufferTask>;

}  // namespace sarvo::docextractor

#endif  // SARVO_CONTENT_EXTRACT_ENGINE_CONTENTTOTEXT_DOCEXTRACTOR_DOCQUEUE_H_
