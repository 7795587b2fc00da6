// The OCR service: a worker pool, the image queues, the OCR socket from which an OCR worker
// process fetches its image, and the channel on which recognition results come back.
// Nothing in the engine submits an image today; the service starts, serves and stops.
#ifndef SARVO_CONTENT_EXTRACT_ENGINE_CONTENTTOTEXT_IMAGEEXTRACTOR_OCR_OCR_H_
#define SARVO_CONTENT_EXTRACT_ENGINE_CONTENTTOTEXT_IMAGEEXTRACTOR_OCR_OCR_H_

#include <any>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "utils/childproc/workerqueue.h"
#include "utils/utilfunc/result.h"

namespace sarvo::ocr {

// The service size for a host with `cpus` logical processors: (cpus + 1) / 2, at least 1.
int ServiceSizeFor(unsigned cpus);
// The logical processors that this process may run on (its affinity set), at least 1.
unsigned ProcessorCount();
// The service size for ProcessorCount(), fixed at the first call.
int ServiceSize();

// An image waiting for its OCR worker. Only ImageData reaches the worker.
struct OcrBufferTask {
  std::string ImageData;
  int64_t ImageSize = 0;
  std::string ImageType;
};
using OcrQueue = childproc::WorkerQueue<OcrBufferTask>;

// The outcome of one image.
struct OcrTaskResult {
  std::any Context;  // the caller's context (the file's DetectContext)
  std::string ImagePath;
  int64_t ImageSize = 0;
  std::string ImageType;
  std::string Elapsed;  // recognition time as a duration text
  std::string Text;     // the recognised text
  std::optional<sarvo::Error> Error;
};

// A bounded first-in-first-out channel with many senders and one receiver.
template <typename T>
class Channel {
 public:
  explicit Channel(size_t room) : room_(room == 0 ? 1 : room) {}

  // Waits for room and appends; false (nothing sent) once the channel is closed.
  bool Send(T value) {
    std::unique_lock<std::mutex> lock(mu_);
    not_full_.wait(lock, [&] { return closed_ || items_.size() < room_; });
    if (closed_) return false;
    items_.push_back(std::move(value));
    not_empty_.notify_one();
    return true;
  }
  // The same, but gives up (false, nothing sent) once `abandon` is set and WakeSenders has
  // been called, so that a sender never outwaits a receiver that has gone.
  bool Send(T value, const std::atomic<bool>& abandon) {
    std::unique_lock<std::mutex> lock(mu_);
    not_full_.wait(lock, [&] { return closed_ || abandon.load() || items_.size() < room_; });
    if (closed_ || items_.size() >= room_) return false;
    items_.push_back(std::move(value));
    not_empty_.notify_one();
    return true;
  }
  // Wakes every waiting sender, to look at its `abandon` flag again.
  void WakeSenders() {
    std::lock_guard<std::mutex> lock(mu_);
    not_full_.notify_all();
  }
  // Waits for a value; nothing once the channel is closed and drained.
  std::optional<T> Receive() {
    std::unique_lock<std::mutex> lock(mu_);
    not_empty_.wait(lock, [&] { return closed_ || !items_.empty(); });
    if (items_.empty()) return std::nullopt;
    T value = std::move(items_.front());
    items_.pop_front();
    not_full_.notify_one();
    return value;
  }
  void Close() {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
  }
  size_t room() const { return room_; }
  size_t size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return items_.size();
  }

 private:
  const size_t room_;
  mutable std::mutex mu_;
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  std::deque<T> items_;  // guarded by mu_
  bool closed_ = false;  // guarded by mu_
};

// The result channel, with room for ServiceSize() results; made at the first call, whether
// or not OCR is on. The scan's result loop receives from it and closes it.
Channel<OcrTaskResult>& OcrTaskResultChan();

// The OCR socket: <install root>/sock/ocr-ipc.sock.
std::string OcrSocketPath();

// With `on` false does nothing. Otherwise makes the worker pool of ServiceSize() workers
// and, in multiprocess mode (USE_MULTIPROCESS_MODE), the file and buffer image queues and
// the OCR socket server (stale socket removed, 0600, listening before Init returns). Parts
// that exist already are not made again. Returns the pool's creation failure.
Status Init(bool on);

// Logs the queues' and the pool's figures, releases the pool (a running recognition ends
// first; a result that finds the result channel full is dropped with a warning rather than
// waited with) and stops the OCR socket server, removing the socket file. Does nothing when
// Init started nothing.
void Destroy();

// Recognises an image in an OCR worker process on the pool: the bytes are queued for the
// worker, which fetches them over the OCR socket, and the outcome is sent on
// OcrTaskResultChan(). Fails when the service is not running in multiprocess mode or the
// pool refuses the job.
Status SubmitImage(std::string path, std::string_view image, std::string image_type,
                   std::any context);

// The buffer queue's figures (zero when it does not exist).
OcrQueue::Figures BufferQueueFigures();

}  // namespace sarvo::ocr

#endif  // SARVO_CONTENT_EXTRACT_ENGINE_CONTENTTOTEXT_IMAGEEXTRACTOR_OCR_OCR_H_
