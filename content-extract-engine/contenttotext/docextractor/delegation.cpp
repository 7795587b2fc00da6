// The engine's side of parsing documents in worker processes.
#include "content-extract-engine/contenttotext/docextractor/delegation.h"

#include <signal.h>

#include <array>
#include <memory>
#include <mutex>
#include <vector>

#include "content-extract-engine/contenttotext/docextractor/docformat.h"
#include "content-extract-engine/contenttotext/docextractor/docserver.h"
#include "content-extract-engine/contenttotext/docreaders/scanfile.h"
#include "content-extract-engine/contenttotext/extractor_interface/readrecord.h"
#include "utils/childproc/childproc.h"
#include "utils/childproc/worker.h"
#include "utils/ctrlledprint/ctrlledprint.h"
#include "utils/log/log.h"
#include "utils/utilfunc/duration.h"
#include "utils/utilfunc/installroot.h"
#include "utils/utilfunc/limits.h"

namespace sarvo::docextractor {

namespace detail {
namespace {

constexpr FormatInfo kFormats[kDelegatedFormatCount] = {
    {DelegatedFormat::kPdf, "pdftask", "PDF", "pdf", "PDF(buffer)"},
    {DelegatedFormat::kOle, "olestoragetask", "OLE", "OLE", "OLE(buffer)"},
    {DelegatedFormat::kDocx, "docxtask", "DOCX", "docx", "DOCX(buffer)"},
    {DelegatedFormat::kXls, "xlstask", "XLS", "xls", "XLS(buffer)"},
    {DelegatedFormat::kXlsx, "xlsxtask", "XLSX", "xlsx", "XLSX(buffer)"},
    {DelegatedFormat::kPpt, "ppttask", "PPT", "ppt", "PPT(buffer)"},
    {DelegatedFormat::kPptx, "pptxtask", "PPTX", "pptx", "PPTX"},
};

// Published once by Init and never freed: connection handlers may still use a queue while
// the process ends.
std::array<std::atomic<DocumentQueue*>, kDelegatedFormatCount> g_queues{};

}  // namespace

const FormatInfo& Info(DelegatedFormat format) { return kFormats[static_cast<int>(format)]; }

const FormatInfo* FindByTask(std::string_view task) {
  for (const FormatInfo& f : kFormats) {
    if (task == f.task) return &f;
  }
  return nullptr;
}

DocumentQueue* Queue(DelegatedFormat format) {
  return g_queues[static_cast<size_t>(format)].load(std::memory_order_acquire);
}

DocumentQueue* CreateQueue(DelegatedFormat format, bool* created) {
  auto& slot = g_queues[static_cast<size_t>(format)];
  DocumentQueue* queue = slot.load(std::memory_order_acquire);
  *created = queue == nullptr;
  if (queue == nullptr) {
    queue = new DocumentQueue();
    slot.store(queue, std::memory_order_release);
  }
  return queue;
}

}  // namespace detail

namespace {

using childproc::Child;
using childproc::ChildOutcome;
using childproc::EndText;
using childproc::WorkerTimeLimit;
using ctrlledprint::EchoError;
using ctrlledprint::EchoInfo;
using ctrlledprint::EchoWarning;
using ctrlledprint::Join;

std::atomic<size_t> g_output_limit{limits::kWorkerOutputLimit};

std::atomic<int64_t> g_read_limit_ms{
    std::chrono::duration_cast<std::chrono::milliseconds>(limits::kSocketReadLimit).count()};

std::string WorkerMessage(const detail::FormatInfo& f, bool buffer_mode, const char* tail) {
  return std::string("执行sarvo-tasktransfer命令处理") + f.upper +
         (buffer_mode ? "(buffer)" : "(file)") + tail;
}

// What a worker wrote on standard error, without the line ends at its end: the file's path
// follows it on the log line.
std::string_view StderrText(std::string_view err) {
  while (!err.empty() && (err.back() == '\n' || err.back() == '\r')) err.remove_suffix(1);
  return err;
}

// Runs the worker with args; for a buffer-mode document the worker is started while the
// queue is locked, so its pid is recorded before it can connect, and the document leaves the
// queue before the worker is reaped, so the pid cannot have been reused by then. A file-mode
// worker gets the open document `document_fd` as its descriptor 3. Output beyond the output
// limit is cut there; the worker is then ended and the text gathered so far is its
// document's text.
Result<std::string> RunWorker(const detail::FormatInfo& f, const std::string& path,
                              const std::vector<std::string>& args, DocumentQueue* queue,
                              DocumentQueue::Ticket ticket, int document_fd = -1) {
  const bool buffer_mode = queue != nullptr;
  const std::string program = utilfunc::WorkerProgram();
  std::unique_ptr<Child> child;
  // Whatever happens below, the document does not stay queued for a worker that is gone.
  DocumentQueue::DropOnExit drop(queue, ticket);
  auto spawn = [&]() -> Result<pid_t> {
    auto started = Child::Spawn(program, args, document_fd);
    if (!started) return tl::unexpected(started.error());
    child = std::move(*started);
    return child->pid();
  };
  const size_t output_limit = WorkerOutputLimit();
  ChildOutcome outcome;
  try {
    Result<pid_t> pid = buffer_mode ? queue->PairWorker(ticket, spawn) : spawn();
    if (!pid) {
      log::Error(Join(program, "cannot be started:", pid.error()));
      EchoError(Join(WorkerMessage(f, buffer_mode, "任务出错:"), ""));
      return Fail("worker not started: " + pid.error().message);
    }
    child->Collect(WorkerTimeLimit(), output_limit);
    if (buffer_mode) queue->Drop(ticket);
    outcome = child->Reap();
  } catch (const std::exception& e) {
    // Memory ran out while the output was gathered; the child is killed and reaped as the
    // handle goes.
    EchoError(Join(WorkerMessage(f, buffer_mode, "任务出错:"), e.what()));
    return Fail(e.what());
  }

  if (outcome.timed_out) {
    EchoError(Join(WorkerMessage(f, buffer_mode, "任务超时，已终止:"),
                   utilfunc::FormatDuration(WorkerTimeLimit()), path));
  } else if (outcome.output_too_large) {
    EchoError(Join(WorkerMessage(f, buffer_mode, "任务输出过大，已截断:"), output_limit, path));
    outcome.out.resize(output_limit);
    extractor_interface::NoteUnreadPart();
    return std::move(outcome.out);
  }
  if (!outcome.Succeeded()) {
    // A reader that fails ends its worker with status 1 and its error (after its diagnostic
    // lines) on standard error.
    EchoError(Join(WorkerMessage(f, buffer_mode, "任务出错:"),
                   StderrText(childproc::FailureText(outcome)), path));
    if (outcome.timed_out) return Fail("worker timed out");
    return Fail(EndText(outcome));
  }
  // The readers' diagnostic lines of a document that was read (a sheet whose records end
  // early, a compound file without a workbook stream) are logged as in process.
  if (const std::string_view said = StderrText(outcome.err); !said.empty()) {
    EchoWarning(Join(WorkerMessage(f, buffer_mode, "任务诊断:"), said, path));
  }
  // The worker's readers stop at the document text limit; the rest of the document is unread.
  if (outcome.out.size() >= limits::kDocumentTextLimit) extractor_interface::NoteUnreadPart();
  ctrlledprint::Println(WorkerMessage(f, buffer_mode, "任务成功，输出:"), outcome.out);
  log::Info(Join(WorkerMessage(f, buffer_mode, "任务成功，文件:"), path));
  return std::move(outcome.out);
}

}  // namespace

const char* TaskName(DelegatedFormat format) { return detail::Info(format).task; }

std::string DocumentSocketPath() { return utilfunc::SockDir() + "/document-ipc.sock"; }

void SetWorkerOutputLimit(size_t limit) { g_output_limit = limit; }

size_t WorkerOutputLimit() { return g_output_limit.load(); }

void SetConnectionReadLimit(std::chrono::milliseconds limit) { g_read_limit_ms = limit.count(); }

std::chrono::milliseconds ConnectionReadLimit() {
  return std::chrono::milliseconds(g_read_limit_ms.load());
}

DocumentQueue::Figures QueueFigures(DelegatedFormat format) {
  DocumentQueue* queue = detail::Queue(format);
  return queue == nullptr ? DocumentQueue::Figures{} : queue->figures();
}

Status Init() {
  multiprocessMode = childproc::ParseMultiprocessMode(std::getenv("USE_MULTIPROCESS_MODE"));
  if (!multiprocessMode) return Ok();
  for (int i = 0; i < kDelegatedFormatCount; ++i) {
    const auto format = static_cast<DelegatedFormat>(i);
    bool created = false;
    DocumentQueue* queue = detail::CreateQueue(format, &created);
    if (created) {
      EchoWarning(
          Join(std::string("\t创建") + detail::Info(format).upper + "(buffer)文档任务队列成功!",
               "任务队列初始容量:", queue->figures().capacity));
    }
  }
  createTaskTransferServer();
  return Ok();
}

void Destroy() {
  if (!multiprocessMode) return;
  for (int i = 0; i < kDelegatedFormatCount; ++i) {
    const auto format = static_cast<DelegatedFormat>(i);
    DocumentQueue* queue = detail::Queue(format);
    if (queue == nullptr) continue;
    const DocumentQueue::Figures fig = queue->figures();
    EchoWarning(Join(std::string(detail::Info(format).upper) + "(buffer)文档任务队列容量:",
                     fig.capacity, "已经入队的任务数:", fig.length));
  }
  StopTaskTransferServer();
}

Result<std::string> ProcessFile(DelegatedFormat format, const std::string& path) {
  const detail::FormatInfo& f = detail::Info(format);
  // The document is opened here as every scanned file is (no link followed, no FIFO or
  // device waited on) and the worker reads that very file through the descriptor.
  auto document = docreaders::OpenScannedFile(path);
  if (!document) {
    EchoError(Join(WorkerMessage(f, false, "任务出错:"), document.error()));
    return Fail(document.error().message);
  }
  return RunWorker(f, path,
                   {"--socket", DocumentSocketPath(), "--task", f.task, "--file", kHandedFilePath},
                   nullptr, 0, document->get());
}

Result<std::string> ProcessBuffer(DelegatedFormat format, const std::string& path,
                                  DocumentQueue::Ticket ticket) {
  const detail::FormatInfo& f = detail::Info(format);
  DocumentQueue* queue = detail::Queue(format);
  if (queue == nullptr) return Fail("no document queue");
  return RunWorker(f, path, {"--socket", DocumentSocketPath(), "--task", f.task, "--buffer"}, queue,
                   ticket);
}

DelegatedText WorkerTextFromFile(DelegatedFormat format, const std::string& path) {
  EchoInfo(std::string("提取文本: 正在解析") + detail::Info(format).lower + "(file)文档...");
  utilfunc::Stopwatch clock;
  Result<std::string> out = ProcessFile(format, path);
  // A failed worker yields no text and no elapsed time, like every failed extraction; the
  // document is unread.
  if (!out) {
    extractor_interface::NoteUnreadPart();
    return {};
  }
  return {std::move(*out), clock.ElapsedText()};
}

DelegatedText WorkerTextFromBuffer(DelegatedFormat format, const std::string& path,
                                   std::string_view buffer, int64_t fileSize,
                                   const std::string& contentType) {
  const detail::FormatInfo& f = detail::Info(format);
  EchoInfo(std::string("提取文本: 正在解析") + f.lower + "(buffer)文档...");
  DocumentQueue* queue = detail::Queue(format);
  DocumentQueue::Figures fig;
  Result<DocumentQueue::Ticket> ticket = Fail("queue not created");
  if (!TaskTransferServerListening()) {
    // A worker would connect to whatever socket sits at the path, perhaps another user's.
    ticket = Fail("the document socket is not being served");
  } else if (queue != nullptr) {
    ticket = queue->Push(DocumentBufferTask{std::string(buffer), fileSize, contentType}, &fig);
  }
  if (!ticket) {
    extractor_interface::NoteUnreadPart();
    EchoError(Join(std::string(f.queue_word) + "文档任务入队失败:", ticket.error()));
    return {};
  }
  EchoInfo(std::string(f.queue_word) + "文档任务入队成功!");
  EchoInfo(Join(std::string("---> ") + f.queue_word + "文档任务队列容量:", fig.capacity,
                "已经入队的任务数:", fig.length));
  utilfunc::Stopwatch clock;
  Result<std::string> out = ProcessBuffer(format, path, *ticket);
  if (!out) {
    extractor_interface::NoteUnreadPart();
    return {};
  }
  return {std::move(*out), clock.ElapsedText()};
}

}  // namespace sarvo::docextractor
