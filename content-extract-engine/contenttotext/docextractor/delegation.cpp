// The engine's side of parsing documents in worker processes.
#include "content-extract-engine/contenttotext/docextractor/delegation.h"

#include <signal.h>

#include <array>
#include <cctype>
#include <cerrno>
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
#include "utils/utilfunc/faultpoint.h"
#include "utils/utilfunc/installroot.h"
#include "utils/utilfunc/interrupt.h"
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

// The failure of a worker that ended without being handed its document: the document server
// could not serve its connection (no thread could be started for it).
constexpr char kDocumentUnserved[] = "document not served to the worker";
// The failure of a worker that was handed part of its document only: the server's thread
// failed after taking it, or the sending failed. The worker cannot tell (the end of its
// connection ends a whole document too) and would read what came as the whole.
constexpr char kDocumentCut[] = "document not sent whole to the worker";
// The lead of the failure of a worker that could not be started.
constexpr char kWorkerNotStarted[] = "worker not started: ";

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

// The message of one line that a worker wrote on standard error: the value of its "msg=" field
// when the line is an entry of the worker's own log ("time=... level=... msg=... func=..."),
// else the line as it is.
std::string WorkerLineMessage(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (!line.starts_with("time=")) return std::string(line);
  const size_t level = line.find(" level=");
  if (level == std::string_view::npos) return std::string(line);
  const size_t at = line.find(" msg=", level);
  if (at == std::string_view::npos) return std::string(line);
  std::string_view value = line.substr(at + 5);
  if (value.empty() || value.front() != '"') return std::string(value.substr(0, value.find(' ')));
  std::string msg;
  for (size_t i = 1; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '"') return msg;
    if (c != '\\' || i + 1 == value.size()) {
      msg += c;
      continue;
    }
    const char e = value[++i];
    switch (e) {
      case 'a':
        msg += '\a';
        break;
      case 'b':
        msg += '\b';
        break;
      case 'f':
        msg += '\f';
        break;
      case 'n':
        msg += '\n';
        break;
      case 'r':
        msg += '\r';
        break;
      case 't':
        msg += '\t';
        break;
      case 'v':
        msg += '\v';
        break;
      case '"':
      case '\\':
        msg += e;
        break;
      default:  // an escape kept as written (\x.., \u....)
        msg += '\\';
        msg += e;
    }
  }
  return std::string(line);  // no closing quote: not an entry after all
}

// The messages of what a worker wrote on standard error, one per line, without empty lines.
std::vector<std::string> WorkerMessages(std::string_view err) {
  std::vector<std::string> out;
  err = StderrText(err);
  while (!err.empty()) {
    const size_t end = err.find('\n');
    const std::string_view line = err.substr(0, end);
    if (!line.empty()) out.push_back(WorkerLineMessage(line));
    if (end == std::string_view::npos) break;
    err.remove_prefix(end + 1);
  }
  return out;
}

// What a worker that failed said on standard error, its lines joined by line ends; how it
// ended when it said nothing.
std::string FailureMessage(const ChildOutcome& outcome) {
  std::string said;
  for (const std::string& m : WorkerMessages(outcome.err)) said += (said.empty() ? "" : "\n") + m;
  return said.empty() ? EndText(outcome) : said;
}

// Whether the worker ended for lack of memory: its own report of it (its exit status, also
// when its reader module could not be loaded for lack of memory), or an end by any signal
// that the engine did not send: the system's out-of-memory killer sends SIGKILL, and a
// library whose allocation fails aborts (SIGABRT) or faults (SIGSEGV) where it cannot go on.
// The engine's own kills, at the time limit or the output limit, are no such end.
bool EndedOutOfMemory(const ChildOutcome& outcome) {
  if (outcome.timed_out || outcome.output_too_large || outcome.interrupted) return false;
  if (outcome.exited) return outcome.exit_status == childproc::kWorkerOutOfMemoryStatus;
  // A terminal's Ctrl-C or a closed terminal reaches the workers of its process group as it
  // reaches the engine: a worker ended so by the interrupt has not run out of memory.
  const int sig = outcome.term_signal;
  if (utilfunc::InterruptSignal() != 0 && (sig == SIGINT || sig == SIGTERM || sig == SIGHUP)) {
    return false;
  }
  return sig != 0;
}

// The status with which the system's loader ends a program that it cannot start (a library
// that cannot be found or mapped).
constexpr int kLoaderFailedStatus = 127;

// Whether the loader could not start the worker for lack of memory: it then ends it with its
// own status and says so on standard error ("error while loading shared libraries: ...:
// failed to map segment from shared object", or "... cannot allocate memory"). The words are
// only read so with the loader's status: under any other status they are a reader's.
bool LoaderOutOfMemory(const ChildOutcome& outcome) {
  if (!outcome.exited || outcome.exit_status != kLoaderFailedStatus) return false;
  return childproc::LoadFailedForLackOfMemory(outcome.err);
}

// Whether a worker could not be started for lack of memory or processes.
bool SpawnOutOfMemory(int error_number) { return error_number == ENOMEM || error_number == EAGAIN; }

// Runs the worker with args; for a buffer-mode document the worker is started while the
// queue is locked, so its pid is recorded before it can connect, and the document leaves the
// queue before the worker is reaped, so the pid cannot have been reused by then. A file-mode
// worker gets the open document `document_fd` as its descriptor 3. Output beyond the output
// limit is cut there; the worker is then ended and the text gathered so far is its
// document's text. A successful worker's closing line end is no part of the text. Notes on
// the thread's read record that memory ran out when the worker could not be started for
// lack of it, ended for lack of it, or ended without being served its whole document; memory that
// runs out here propagates (the worker is then killed and reaped as its handle goes).
Result<std::string> RunWorker(const detail::FormatInfo& f, const std::string& path,
                              const std::vector<std::string>& args, DocumentQueue* queue,
                              DocumentQueue::Ticket ticket, int document_fd = -1) {
  const bool buffer_mode = queue != nullptr;
  const std::string program = utilfunc::WorkerProgram();
  std::unique_ptr<Child> child;
  // Whatever happens below, the document does not stay queued for a worker that is gone.
  DocumentQueue::DropOnExit drop(queue, ticket);
  int spawn_errno = 0;
  auto spawn = [&]() -> Result<pid_t> {
    auto started = Child::Spawn(program, args, document_fd, &spawn_errno);
    if (!started) return tl::unexpected(started.error());
    child = std::move(*started);
    return child->pid();
  };
  const size_t output_limit = WorkerOutputLimit();
  Result<pid_t> pid = buffer_mode ? queue->PairWorker(ticket, spawn) : spawn();
  if (!pid) {
    log::Error(Join(program, "cannot be started:", pid.error()));
    EchoError(Join(WorkerMessage(f, buffer_mode, "任务出错:"), pid.error(), path));
    if (SpawnOutOfMemory(spawn_errno)) {
      extractor_interface::NoteOutOfMemory(kWorkerNotStarted + pid.error().message);
    }
    return Fail(kWorkerNotStarted + pid.error().message);
  }
  child->Collect(WorkerTimeLimit(), output_limit);
  utilfunc::ProbeFault(utilfunc::FaultPoint::kWorkerOutput, path);
  // Whether the worker, now ended, was handed its document whole.
  const DocumentQueue::Delivery delivery = buffer_mode
                                               ? queue->Finish(ticket, limits::kDocumentSettleLimit)
                                               : DocumentQueue::Delivery::kWhole;
  ChildOutcome outcome = child->Reap();

  if (outcome.timed_out) {
    // The kill at the time limit is ours: the one line of this failed read.
    EchoError(Join(WorkerMessage(f, buffer_mode, "任务超时，已终止:"),
                   utilfunc::FormatDuration(WorkerTimeLimit()), path));
    return Fail("worker timed out");
  }
  if (outcome.output_too_large) {
    EchoError(Join(WorkerMessage(f, buffer_mode, "任务输出过大，已截断:"), output_limit, path));
    outcome.out.resize(output_limit);
    extractor_interface::NoteUnreadPart();
    return std::move(outcome.out);
  }
  if (!outcome.Succeeded()) {
    // A reader that fails ends its worker with status 1 and its error (after its diagnostic
    // lines) on standard error.
    const std::string said = FailureMessage(outcome);
    EchoError(Join(WorkerMessage(f, buffer_mode, "任务出错:"), said, path));
    if (LoaderOutOfMemory(outcome)) {
      // As a worker that could not be started for lack of memory.
      extractor_interface::NoteOutOfMemory(kWorkerNotStarted + said);
      return Fail(kWorkerNotStarted + said);
    }
    if (EndedOutOfMemory(outcome)) extractor_interface::NoteOutOfMemory(said);
    return Fail(EndText(outcome));
  }
  if (delivery != DocumentQueue::Delivery::kWhole) {
    const char* why =
        delivery == DocumentQueue::Delivery::kUntaken ? kDocumentUnserved : kDocumentCut;
    EchoError(Join(WorkerMessage(f, buffer_mode, "任务出错:"), why, path));
    extractor_interface::NoteOutOfMemory(why);
    return Fail(why);
  }
  // The readers' diagnostic lines of a document that was read (a sheet whose records end
  // early, a compound file without a workbook stream) are logged as in process, one each.
  // The worker's own line for a text that was cut (its readers stop at the document text
  // limit, its output at the output limit) is no diagnostic: the rest of the document is unread.
  for (const std::string& said : WorkerMessages(outcome.err)) {
    if (said == childproc::kWorkerPartialReadLine) {
      extractor_interface::NoteUnreadPart();
      continue;
    }
    EchoWarning(Join(WorkerMessage(f, buffer_mode, "任务诊断:"), said, path));
  }
  // The worker ends its text with one line end of its own.
  if (!outcome.out.empty() && outcome.out.back() == '\n') outcome.out.pop_back();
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
  return createTaskTransferServer();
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
    EchoError(Join(WorkerMessage(f, false, "任务出错:"), document.error(), path));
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
    extractor_interface::NoteReadFailed(out.error().message);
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
    extractor_interface::NoteReadFailed(ticket.error().message);
    EchoError(Join(std::string(f.queue_word) + "文档任务入队失败:", ticket.error()));
    return {};
  }
  EchoInfo(std::string(f.queue_word) + "文档任务入队成功!");
  EchoInfo(Join(std::string("---> ") + f.queue_word + "文档任务队列容量:", fig.capacity,
                "已经入队的任务数:", fig.length));
  utilfunc::Stopwatch clock;
  Result<std::string> out = ProcessBuffer(format, path, *ticket);
  if (!out) {
    extractor_interface::NoteReadFailed(out.error().message);
    return {};
  }
  return {std::move(*out), clock.ElapsedText()};
}

}  // namespace sarvo::docextractor
