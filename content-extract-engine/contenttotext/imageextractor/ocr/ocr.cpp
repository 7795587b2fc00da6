// The OCR service: pool, image queues, OCR socket server and result channel.
#include "content-extract-engine/contenttotext/imageextractor/ocr/ocr.h"

#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "utils/childproc/childproc.h"
#include "utils/childproc/worker.h"
#include "utils/ctrlledprint/ctrlledprint.h"
#include "utils/unixsock/loggedserver.h"
#include "utils/unixsock/unixsock.h"
#include "utils/utilfunc/duration.h"
#include "utils/utilfunc/installroot.h"
#include "utils/utilfunc/limits.h"
#include "utils/utilfunc/threadfault.h"

namespace sarvo::ocr {

// These are declared outside the anonymous namespace and ahead of it, so Init can start the server
// and the server hooks can name the connection handler.
Status createOcrBufferTransformServer();
void handleConnection(int fd);

namespace {

using ctrlledprint::EchoError;
using ctrlledprint::EchoInfo;
using ctrlledprint::EchoWarning;
using ctrlledprint::Join;

// A fixed number of threads that run submitted jobs in order of submission.
class WorkerPool {
 public:
  // The threads capture the raw pool pointer, which stays at one address when the unique_ptr is
  // returned. If creating a thread throws, Release joins the threads already started before the
  // pool is destroyed.
  static Result<std::unique_ptr<WorkerPool>> Make(int size) {
    std::unique_ptr<WorkerPool> pool(new WorkerPool(size));
    try {
      for (int i = 0; i < size; ++i)
        pool->threads_.emplace_back(
            [p = pool.get()] { utilfunc::RunThreadBody("OCR", [p] { p->Work(); }); });
    } catch (const std::system_error& e) {
      pool->Release();
      return Fail(e.what());
    }
    return pool;
  }
  ~WorkerPool() { Release(); }

  // This runs under mu_, so a job cannot be added after Release has cleared the queue. Once the
  // pool is released every submission fails, and the caller must undo whatever it prepared for the
  // job.
  Status Submit(std::function<void()> job) {
    std::lock_guard<std::mutex> lock(mu_);
    if (released_) return Fail("pool released");
    jobs_.push_back(std::move(job));
    cv_.notify_one();
    return Ok();
  }
  // Workers busy with a job.
  int Running() const { return running_.load(); }
  int Cap() const { return size_; }
  // Refuses further jobs, drops the waiting ones and waits for the running ones.
  void Release() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      released_ = true;
      jobs_.clear();
      cv_.notify_all();
    }
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
    // Clearing threads_ means a later Release, such as the destructor's after Destroy, only sets
    // the flag again and joins nothing.
    threads_.clear();
  }

 private:
  explicit WorkerPool(int size) : size_(size) {}
  void Work() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [&] { return released_ || !jobs_.empty(); });
        // After release a worker leaves at once and runs no queued job. A worker already inside a
        // job finishes it first, and Release's join waits for that.
        if (released_) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
        // running_ rises under the lock in the same step as the pop, so Running counts a job as
        // soon as it leaves the queue. It falls after the job, outside the lock.
        ++running_;
      }
      job();
      --running_;
    }
  }

  const int size_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;  // guarded by mu_
  bool released_ = false;                   // guarded by mu_
  std::atomic<int> running_{0};
  std::vector<std::thread> threads_;
};

// What Init made. Init and Destroy run on the main thread; handlers read the queues, which
// are made once and never freed so that a handler may outlive Destroy.
std::mutex g_mu;
// g_pool is non-null only between a successful Init and Destroy. SubmitImage refuses work while it
// is null.
std::unique_ptr<WorkerPool> g_pool;  // guarded by g_mu
bool g_multiprocess = false;         // guarded by g_mu
// Set while Destroy releases the pool: a finished job then drops its result rather than wait
// for room in a channel that nobody may read any more.
std::atomic<bool> g_abandon_results{false};
// Once made, a queue is never freed or replaced. MakeQueue reuses whatever a slot holds, so an
// Init after Destroy gets the same queues.
std::atomic<OcrQueue*> g_file_queue{nullptr};
std::atomic<OcrQueue*> g_buffer_queue{nullptr};

// The server is allocated once and never deleted, so Destroy's Stop and a later Init's Listen act
// on the same object.
unixsock::SocketServer& Server() {
  static auto* server = new unixsock::SocketServer();  // lives until the process ends
  return *server;
}

// Init calls this while holding g_mu, so the load followed by the store runs for one caller at a
// time.
OcrQueue* MakeQueue(std::atomic<OcrQueue*>& slot) {
  OcrQueue* queue = slot.load();
  if (queue == nullptr) {
    queue = new OcrQueue();
    slot.store(queue);
  }
  return queue;
}

void LogQueue(const char* label, const std::atomic<OcrQueue*>& slot) {
  if (OcrQueue* queue = slot.load()) {
    const OcrQueue::Figures fig = queue->figures();
    EchoWarning(Join(label, fig.capacity, "已经入队的任务数:", fig.length));
  }
}

// Runs one OCR worker for the queued image and returns its text, stripped of newlines at
// both ends. The image leaves the queue before the worker is reaped.
Result<std::string> RunOcrWorker(OcrQueue& queue, OcrQueue::Ticket ticket) {
  // The worker gets the socket path and "--buffer" and fetches its image over the socket that
  // handleConnection serves.
  const std::string program = utilfunc::WorkerProgram();
  std::unique_ptr<childproc::Child> child;
  // Whatever happens below, the image does not stay queued for a worker that is gone.
  OcrQueue::DropOnExit drop(&queue, ticket);
  childproc::ChildOutcome outcome;
  try {
    // PairWorker runs the spawn callback and ties the child's pid to the ticket. That tie is how
    // TakeFor later hands this image to that pid only.
    Result<pid_t> pid = queue.PairWorker(ticket, [&]() -> Result<pid_t> {
      auto started = childproc::Child::Spawn(
          program, {"--socket", OcrSocketPath(), "--task", "ocrtask", "--buffer"});
      if (!started) return tl::unexpected(started.error());
      child = std::move(*started);
      return child->pid();
    });
    if (!pid) return Fail("worker not started: " + pid.error().message);
    // Collect waits up to the worker time limit and keeps at most kWorkerOutputLimit bytes of
    // output. The image is dropped right after that, before Reap.
    child->Collect(childproc::WorkerTimeLimit(), limits::kWorkerOutputLimit);
    queue.Drop(ticket);
    outcome = child->Reap();
  } catch (const std::exception& e) {
    EchoError(Join("执行sarvo-tasktransfer命令处理OCR(buffer)任务出错:", e.what()));
    return Fail(e.what());
  }
  // A timeout gets its own error text. Any other failure carries the end text of the outcome.
  if (!outcome.Succeeded()) {
    EchoError(Join("执行sarvo-tasktransfer命令处理OCR(buffer)任务出错:",
                   childproc::FailureText(outcome)));
    if (outcome.timed_out) return Fail("worker timed out");
    return Fail(childproc::EndText(outcome));
  }
  // Only CR and LF are stripped from the ends, so "\r\ntext\n" becomes "text". Inner newlines and
  // surrounding spaces are kept.
  std::string_view text = outcome.out;
  while (!text.empty() && (text.front() == '\n' || text.front() == '\r')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  return std::string(text);
}

}  // namespace

// This is half the usable processors, rounded up and never below one: 1 gives 1, 7 gives 4, 8
// gives 4.
int ServiceSizeFor(unsigned cpus) { return std::max(1, static_cast<int>((cpus + 1) / 2)); }

unsigned ProcessorCount() {
  // The processors that this process may run on, which a container or taskset narrows.
  cpu_set_t set;
  CPU_ZERO(&set);
  // If the affinity cannot be read, one processor is assumed, which gives a service size of 1.
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int n = CPU_COUNT(&set);
  return n < 1 ? 1u : static_cast<unsigned>(n);
}

// The size is computed once per process, on the first call. Later affinity changes resize neither
// the pool nor the result channel.
int ServiceSize() {
  static const int size = ServiceSizeFor(ProcessorCount());
  return size;
}

Channel<OcrTaskResult>& OcrTaskResultChan() {
  // The channel is sized by ServiceSize, the same number as the pool's threads, and is never
  // deleted.
  static auto* chan = new Channel<OcrTaskResult>(static_cast<size_t>(ServiceSize()));
  return *chan;
}

std::string OcrSocketPath() { return utilfunc::SockDir() + "/ocr-ipc.sock"; }

// Before the buffer queue exists, which means multiprocess mode was never initialized, this
// returns default Figures.
OcrQueue::Figures BufferQueueFigures() {
  OcrQueue* queue = g_buffer_queue.load();
  return queue == nullptr ? OcrQueue::Figures{} : queue->figures();
}

Status createOcrBufferTransformServer() {
  unixsock::SocketServer& server = Server();
  // A server that is already listening is left alone. Destroy stops it, so a later Init listens
  // again.
  if (server.listening()) return Ok();
  const std::string path = OcrSocketPath();
  // A failure to prepare the directory or to listen is logged and reported as Ok, so Init still
  // completes. Only a failure to start the accept thread is returned, and the server is stopped
  // first.
  if (Status ready = unixsock::PrepareSocketDirectory(utilfunc::SockDir()); !ready) {
    EchoError(Join("\t创建OCR(buffer)任务传输服务端监听器出错:", ready.error()));
    return Ok();
  }
  // Leftover socket files are removed before listening. If removal fails, that is only a warning,
  // and Listen decides the outcome.
  if (Status removed = unixsock::RemoveStaleSocket(path); !removed) {
    EchoWarning(Join("\t删除旧的套接字文件出错:", removed.error()));
  }
  if (Status listened = server.Listen(path); !listened) {
    EchoError(Join("\t创建OCR(buffer)任务传输服务端监听器出错:", listened.error()));
    return Ok();
  }
  EchoWarning(Join("\t创建OCR(buffer)任务传输服务端监听器成功!", "Listening on:", path));
  try {
    server.StartAccepting(unixsock::LoggedServerHooks(handleConnection));
  } catch (const std::system_error& e) {
    const std::string line = Join("\t创建OCR(buffer)任务传输服务端线程出错:", e.what());
    EchoError(line);
    server.Stop();
    return Fail(line);
  }
  return Ok();
}

void handleConnection(int fd) {
  Result<unixsock::PeerCred> peer = unixsock::PeerCredentials(fd);
  // A peer whose credentials cannot be read, or that runs under another effective user, is refused
  // before any queue lookup.
  if (!peer || peer->uid != ::geteuid()) {
    EchoError(peer ? Join("拒绝其他用户进程的连接:", "pid", peer->pid, "uid", peer->uid)
                   : Join("拒绝无法识别的连接:", peer.error()));
    return;
  }
  OcrQueue* queue = g_buffer_queue.load();
  // Without a buffer queue, the handler returns with nothing sent.
  if (queue == nullptr) return;
  // Both timeouts equal the worker time limit, so a stuck peer holds this handler no longer than a
  // worker may run.
  unixsock::SetTimeouts(fd, childproc::WorkerTimeLimit(), childproc::WorkerTimeLimit());
  const OcrQueue::Figures fig = queue->figures();
  EchoInfo(Join("<--- OCR(buffer)任务队列容量:", fig.capacity, "已经入队的任务数:", fig.length));
  // Only the worker started for an image is served, and only its own image.
  Result<OcrBufferTask> task = queue->TakeFor(peer->pid);
  // TakeFor fails when no queued image is paired with the peer's pid, and the handler then returns
  // without sending anything.
  if (!task) {
    EchoError(Join("OCR(buffer)任务出队失败:", task.error()));
    return;
  }
  EchoInfo("OCR(buffer)任务出队成功!");
  utilfunc::Stopwatch clock;
  if (Status sent = unixsock::SendAll(fd, task->ImageData); !sent) {
    EchoInfo(Join("OCR(buffer)任务传输出错:", sent.error()));
    return;
  }
  EchoInfo(Join("OCR(buffer)任务传输完成!", "大小:", task->ImageData.size(),
                "耗时:", clock.ElapsedText()));
}

// If on is false, Init does nothing. If a pool already exists, only the multiprocess flag is
// updated. The queues and the socket server are made only in the mode read from
// USE_MULTIPROCESS_MODE. An error is returned only when the pool or the accept thread could not
// start.
Status Init(bool on) {
  if (!on) return Ok();
  EchoWarning("初始化OCR引擎...");
  const bool multiprocess = childproc::ParseMultiprocessMode(std::getenv("USE_MULTIPROCESS_MODE"));
  Status result = Ok();
  {
    std::lock_guard<std::mutex> lock(g_mu);
    g_multiprocess = multiprocess;
    if (g_pool == nullptr) {
      // The abandon flag left by an earlier Destroy is cleared before any new job can exist.
      g_abandon_results = false;
      Result<std::unique_ptr<WorkerPool>> pool = WorkerPool::Make(ServiceSize());
      if (!pool) {
        EchoError(Join("\t创建OCR并发池失败:", pool.error()));
        result = tl::unexpected(pool.error());
      } else {
        g_pool = std::move(*pool);
        EchoWarning("\t创建OCR并发池成功!");
        if (multiprocess) {
          EchoWarning(Join("\t创建OCR(file)任务队列成功!",
                           "OCR任务队列初始容量:", MakeQueue(g_file_queue)->figures().capacity));
          EchoWarning(Join("\t创建OCR(buffer)任务队列成功!",
                           "OCR任务队列初始容量:", MakeQueue(g_buffer_queue)->figures().capacity));
          if (Status served = createOcrBufferTransformServer(); !served) result = served;
        }
      }
    }
  }
  EchoWarning("完成OCR引擎初始化!");
  return result;
}

// The pool is moved out under g_mu and released outside it, so a SubmitImage waiting on g_mu finds
// g_pool null and fails. Setting the abandon flag and waking senders before Release lets jobs
// blocked on a full channel give up their result, so the joins can finish.
void Destroy() {
  std::unique_ptr<WorkerPool> pool;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    if (g_multiprocess) {
      LogQueue("OCR(file)任务队列容量:", g_file_queue);
      LogQueue("OCR(buffer)任务队列容量:", g_buffer_queue);
    }
    if (g_pool != nullptr) {
      EchoWarning(Join("OCR并发池正在运行的任务数:", g_pool->Running()));
      EchoWarning(Join("OCR并发池的总任务数:", g_pool->Cap()));
    }
    pool = std::move(g_pool);
    g_multiprocess = false;
  }
  if (pool != nullptr) {
    g_abandon_results = true;
    OcrTaskResultChan().WakeSenders();
    pool->Release();
  }
  Server().Stop();
}

// The image is copied into the queued task. g_mu is held over both the push and the submit, so
// Destroy cannot take the pool in between. If the pool refuses the job, the ticket is dropped so
// the image does not stay queued.
Status SubmitImage(std::string path, std::string_view image, std::string image_type,
                   std::any context) {
  std::lock_guard<std::mutex> lock(g_mu);
  OcrQueue* queue = g_buffer_queue.load();
  if (g_pool == nullptr || !g_multiprocess || queue == nullptr) {
    return Fail("OCR service not running in multiprocess mode");
  }
  const auto size = static_cast<int64_t>(image.size());
  OcrQueue::Figures fig;
  Result<OcrQueue::Ticket> ticket =
      queue->Push(OcrBufferTask{std::string(image), size, image_type}, &fig);
  if (!ticket) return tl::unexpected(ticket.error());
  const OcrQueue::Ticket t = *ticket;
  Status submitted =
      g_pool->Submit([queue, t, size, path = std::move(path), type = std::move(image_type),
                      ctx = std::move(context)]() mutable {
        utilfunc::Stopwatch clock;
        OcrTaskResult result;
        result.Context = std::move(ctx);
        result.ImagePath = std::move(path);
        result.ImageSize = size;
        result.ImageType = std::move(type);
        Result<std::string> text = RunOcrWorker(*queue, t);
        if (text) {
          result.Text = std::move(*text);
        } else {
          result.Error = text.error();
        }
        result.Elapsed = clock.ElapsedText();
        const std::string image_path = result.ImagePath;
        // Send receives the abandon flag, and a result it does not deliver is dropped with a
        // warning. The path is copied first because result is moved into Send.
        if (!OcrTaskResultChan().Send(std::move(result), g_abandon_results)) {
          EchoWarning(Join("OCR任务结果未被接收，已丢弃:", image_path));
        }
      });
  if (!submitted) queue->Drop(t);
  return submitted;
}

}  // namespace sarvo::ocr
