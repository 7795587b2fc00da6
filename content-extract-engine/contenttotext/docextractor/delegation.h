// Parsing documents in worker processes: the multiprocess switch, the per-format document
// queues and the document socket, and the functions that run the worker program on a file
// or on document bytes and take its standard output as the document's text.
#ifndef SARVO_CONTENT_EXTRACT_ENGINE_CONTENTTOTEXT_DOCEXTRACTOR_DELEGATION_H_
#define SARVO_CONTENT_EXTRACT_ENGINE_CONTENTTOTEXT_DOCEXTRACTOR_DELEGATION_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "content-extract-engine/contenttotext/docextractor/docqueue.h"
#include "utils/utilfunc/result.h"

namespace sarvo::docextractor {

// The formats parsed by the worker, in queue order.
enum class DelegatedFormat : int { kPdf = 0, kOle, kDocx, kXls, kXlsx, kPpt, kPptx };
inline constexpr int kDelegatedFormatCount = 7;

// The worker's task name for a format ("pdftask", "olestoragetask", ...).
const char* TaskName(DelegatedFormat format);

// Multiprocess mode: when set, the document extractors' callback operations hand the seven
// formats above to worker processes. Written by Init before the first extraction, then only
// read.
inline std::atomic<bool> multiprocessMode{false};

// Reads USE_MULTIPROCESS_MODE into multiprocessMode. In multiprocess mode creates the
// queues that do not exist yet and starts the document task server: a stale socket file is
// removed, the socket is made 0600 and listened on before Init returns, and connections are
// accepted in the background. A server that cannot listen is logged, and buffer-mode
// documents then yield no text; fails only when no thread can be started to accept the
// workers' connections (logged too).
Status Init();

// In multiprocess mode logs the queues' figures and stops the document task server (the
// socket file is removed). Connections being served are not waited for; queued documents
// stay queued.
void Destroy();

// The document socket: <install root>/sock/document-ipc.sock.
std::string DocumentSocketPath();

// The queue's figures; zero when the format's queue does not exist.
DocumentQueue::Figures QueueFigures(DelegatedFormat format);

// The most standard output taken from a worker; limits::kWorkerOutputLimit unless changed
// (tests). A worker that writes more is ended and its text cut there.
void SetWorkerOutputLimit(size_t limit);
size_t WorkerOutputLimit();
// The time within which a peer of the document socket must name its task;
// limits::kSocketReadLimit unless changed (tests).
void SetConnectionReadLimit(std::chrono::milliseconds limit);
std::chrono::milliseconds ConnectionReadLimit();

// The text of a delegated document and the elapsed-time text of its extraction.
struct DelegatedText {
  std::string text;
  std::string elapsed;
};

// File mode: the worker reads the file at path. A worker that fails (its reader failed, it
// could not start, it was ended) gives an empty text and an empty elapsed time: the failure is
// logged with the worker's standard error and the path, and the file is noted as not read
// whole. What a worker that succeeds writes on standard error (its readers' diagnostic lines)
// is logged with the path as a warning.
DelegatedText WorkerTextFromFile(DelegatedFormat format, const std::string& path);
// Buffer mode: the bytes are queued for a worker that fetches them over the document
// socket; nothing is queued and no worker started while the socket is not served. path
// serves only log lines.
DelegatedText WorkerTextFromBuffer(DelegatedFormat format, const std::string& path,
                                   std::string_view buffer, int64_t fileSize,
                                   const std::string& contentType);

// The file name under which a file-mode worker reads its document: the descriptor that the
// engine opened and handed to it.
inline constexpr const char kHandedFilePath[] = "/dev/fd/3";

// Runs a worker in file mode and returns its whole standard output, or the failure. The
// document is opened here (a path that cannot be opened as a scanned file starts no
// worker) and handed to the worker as its descriptor 3, named "/dev/fd/3" on its command
// line.
Result<std::string> ProcessFile(DelegatedFormat format, const std::string& path);
// Runs a worker in buffer mode for the queued document `ticket` and returns its whole
// standard output, or the failure. The document leaves the queue before this returns,
// whether or not the worker took it.
Result<std::string> ProcessBuffer(DelegatedFormat format, const std::string& path,
                                  DocumentQueue::Ticket ticket);

// The eight functions of each format under their own names (pdfGetTextFromFile,
// oleGetTextFromBuffer, pptxProcessFileReturnString, ...). The file size and the content
// type given to the file-mode functions are not used.
#define SARVO_DOCEXTRACTOR_FORMAT_FUNCTIONS(prefix, fmt)                                        \
  inline DelegatedText prefix##GetTextFromFile(const std::string& path, int64_t,                \
                                               const std::string&) {                            \
    return WorkerTextFromFile(fmt, path);                                                       \
  }                                                                                             \
  inline DelegatedText prefix##GetTextFromBuffer(const std::string& path, std::string_view buf, \
                                                 int64_t fileSize,                              \
                                                 const std::string& contentType) {              \
    return WorkerTextFromBuffer(fmt, path, buf, fileSize, contentType);                         \
  }                                                                                             \
  inline DelegatedText prefix##GetStringTextFromFile(const std::string& path, int64_t,          \
                                                     const std::string&) {                      \
    return WorkerTextFromFile(fmt, path);                                                       \
  }                                                                                             \
  inline DelegatedText prefix##GetStringTextFromBuffer(const std::string& path,                 \
                                                       std::string_view buf, int64_t fileSize,  \
                                                       const std::string& contentType) {        \
    return WorkerTextFromBuffer(fmt, path, buf, fileSize, contentType);                         \
  }                                                                                             \
  inline Result<std::string> prefix##ProcessFile(const std::string& path) {                     \
    return ProcessFile(fmt, path);                                                              \
  }                                                                                             \
  inline Result<std::string> prefix##ProcessBuffer(const std::string& path,                     \
                                                   DocumentQueue::Ticket ticket) {              \
    return ProcessBuffer(fmt, path, ticket);                                                    \
  }                                                                                             \
  inline Result<std::string> prefix##ProcessFileReturnString(const std::string& path) {         \
    return ProcessFile(fmt, path);                                                              \
  }                                                                                             \
  inline Result<std::string> prefix##ProcessBufferReturnString(const std::string& path,         \
                                                               DocumentQueue::Ticket ticket) {  \
    return ProcessBuffer(fmt, path, ticket);                                                    \
  }

SARVO_DOCEXTRACTOR_FORMAT_FUNCTIONS(pdf, DelegatedFormat::kPdf)
SARVO_DOCEXTRACTOR_FORMAT_FUNCTIONS(ole, DelegatedFormat::kOle)
SARVO_DOCEXTRACTOR_FORMAT_FUNCTIONS(docx, DelegatedFormat::kDocx)
SARVO_DOCEXTRACTOR_FORMAT_FUNCTIONS(xls, DelegatedFormat::kXls)
SARVO_DOCEXTRACTOR_FORMAT_FUNCTIONS(xlsx, DelegatedFormat::kXlsx)
SARVO_DOCEXTRACTOR_FORMAT_FUNCTIONS(ppt, DelegatedFormat::kPpt)
SARVO_DOCEXTRACTOR_FORMAT_FUNCTIONS(pptx, DelegatedFormat::kPptx)

#undef SARVO_DOCEXTRACTOR_FORMAT_FUNCTIONS

}  // namespace sarvo::docextractor

#endif  // SARVO_CONTENT_EXTRACT_ENGINE_CONTENTTOTEXT_DOCEXTRACTOR_DELEGATION_H_
