// What every worker task shares: reading the document that it was named or handed, the one
// write of its text to standard output, and the report of a reader that failed.
#ifndef SARVO_TASK_TASKIO_TASKIO_H_
#define SARVO_TASK_TASKIO_TASKIO_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "utils/utilfunc/result.h"

namespace sarvo::taskio {

// Reads the whole document of file mode. "/dev/fd/<n>" names a descriptor that the engine
// opened and handed over (it is used as it is, since following that link is the point);
// any other path is opened as a scanned file is, never through a symbolic link. Only a
// regular file is read, at most the size that it had when it was opened and at most
// limits::kArchiveMemberLimit bytes. Memory that runs out throws std::bad_alloc (the worker
// then ends with its out-of-memory status).
Result<std::string> ReadTaskFile(const std::string& path);

// True when `path` names a descriptor handed over by the engine ("/dev/fd/<n>").
bool IsHandedDescriptor(std::string_view path);

// Writes `text` and one line end on standard output as one write (repeated only when the
// system takes part of it), from where the text is: it is not copied. A text longer than the
// worker's output limit is cut so that the whole output fits, the cut is told on standard
// error and noted as a part left unread (extractor_interface::NoteUnreadPart).
void PrintText(std::string_view text);

// A task's run over its argument; returns the worker's exit status.
using TaskBody = int (*)(void* arg);

// Runs `body(arg)` under a read record of this copy of the readers (the program and each
// reader module hold their own) and returns its status. When the run succeeded (status 0) but
// its record is not whole, childproc::kWorkerPartialReadLine and a line end go to standard
// error, so that the engine knows that the text does not stand for the whole document.
int RunRecorded(TaskBody body, void* arg);

// The worker's exit status when a task's reader fails (the document could not be read, or did
// not parse): the engine then logs the read as failed and the file as not read whole.
inline constexpr int kReaderFailed = 1;

// Reports a reader's failure: its error and a line end on standard error, in one write, and
// nothing on standard output. Returns kReaderFailed.
int ReportFailure(const Error& error);

// ---- The shapes that the tasks share ----
// Each returns the worker's exit status: 0 when the text was printed (or there was no byte to
// read), else kReaderFailed after ReportFailure. The readers' diagnostic lines go to standard
// error too (utilfunc::ReportDiagnostic); standard output holds the text alone.

// A reader over a whole document in memory: its text, or its error.
using BufferReader = Result<std::string> (*)(std::string_view bytes);
// A reader's own entry by path, with its own diagnostics for a file that it cannot read.
using FileReader = Result<std::string> (*)(const std::string& path);

// Prints a returned text, empty or not, with its line end and returns 0; a returned error is
// reported (ReportFailure).
int PrintResult(const Result<std::string>& text);

// Buffer mode of every task over a BufferReader: nothing at all (status 0) when count is below
// 1; otherwise runs the reader probe, then `reader` over the bytes, and prints its result.
int RunBuffer(const char* bytes, int64_t count, BufferReader reader);

// File mode of a task whose reader takes bytes only: reads the document whole with
// ReadTaskFile (a file that cannot be read is a failure), then runs as RunBuffer over them.
int RunReadFile(const std::string& path, BufferReader reader);

// File mode of an office task whose reader has its own path entry: runs the reader probe,
// then `by_path` on the path. A descriptor handed over by the engine is read here and its
// bytes go to `by_bytes`; when it cannot be read, that is a failure, told first, when
// `unreadable` is not empty, by the diagnostic line `unreadable` followed by the read error
// (the line that the reader's own path entry gives).
int RunOfficeFile(const std::string& path, FileReader by_path, BufferReader by_bytes,
                  std::string_view unreadable = {});

// A hook run just before a task's reader starts. Empty in the real program; the fault
// build of the worker sets it to make a reader fail in the ways a broken document can.
using ReaderProbe = void (*)();
void SetReaderProbe(ReaderProbe probe);
void RunReaderProbe();
// The probe set, or nullptr; handed on to the worker's reader modules, which hold their own.
ReaderProbe CurrentReaderProbe();

}  // namespace sarvo::taskio

#endif  // SARVO_TASK_TASKIO_TASKIO_H_
