// What the document and the OCR delegation share about their worker processes: whether work
// is handed to workers at all, and how long a worker may run.
#ifndef SARVO_UTILS_CHILDPROC_WORKER_H_
#define SARVO_UTILS_CHILDPROC_WORKER_H_

#include <chrono>
#include <string_view>

namespace sarvo::childproc {

// The mode that a value of USE_MULTIPROCESS_MODE selects: on when unset (nullptr) or empty,
// else on only for "1", "on", "yes" or "true" (trimmed, any case).
bool ParseMultiprocessMode(const char* value);

// The exit status of a worker that ran out of memory (std::bad_alloc anywhere in its task): the
// engine takes the file's read as one that memory did not suffice for. 12 is the system's
// number for "Cannot allocate memory"; no reader ends its worker with it.
inline constexpr int kWorkerOutOfMemoryStatus = 12;

// Whether the loader's words for a program or library that it could not load (a worker's
// standard error when the loader ended it, or dlerror for a reader module) say that memory ran
// short: "cannot allocate memory", or a segment that could not be mapped (any case).
bool LoadFailedForLackOfMemory(std::string_view why);

// The line (with a line end after it) that a worker whose task succeeded writes on standard
// error when part of its document was left unread (its text was cut at a limit): the engine
// then takes the file's read as partial, as a cut in process is.
inline constexpr char kWorkerPartialReadLine[] = "文档未完整读取";

// The time after which a worker is killed; limits::kWorkerTimeLimit unless changed (tests).
void SetWorkerTimeLimit(std::chrono::milliseconds limit);
std::chrono::milliseconds WorkerTimeLimit();

}  // namespace sarvo::childproc

#endif  // SARVO_UTILS_CHILDPROC_WORKER_H_
