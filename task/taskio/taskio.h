// What every worker task shares: reading the document that it was named or handed, and the
// one write of its text to standard output.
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
// limits::kArchiveMemberLimit bytes.
Result<std::string> ReadTaskFile(const std::string& path);

// True when `path` names a descriptor handed over by the engine ("/dev/fd/<n>").
bool IsHandedDescriptor(std::string_view path);

// Writes `text` and one line end on standard output as one write (repeated only when the
// system takes part of it). A text longer than the worker's output limit is cut so that the
// whole output fits, and the cut is told on standard error.
void PrintText(std::string_view text);

// ---- The shapes that the tasks share ----

// A reader over a whole document in memory: its text, or an error when the task is to print
// nothing of its own.
using BufferReader = Result<std::string> (*)(std::string_view bytes);
// A reader's own entry by path, with its own lines for a file that it cannot read.
using FileReader = Result<std::string> (*)(const std::string& path);

// Prints a returned text, empty or not, with its line end; a returned error prints nothing.
void PrintResult(const Result<std::string>& text);

// Buffer mode of every task over a BufferReader: nothing at all when count is below 1;
// otherwise runs the reader probe, then `reader` over the bytes, and prints its result.
void RunBuffer(const char* bytes, int64_t count, BufferReader reader);

// File mode of a task whose reader takes bytes only: reads the document whole with
// ReadTaskFile (nothing is printed when it cannot be read), then runs as RunBuffer over them.
void RunReadFile(const std::string& path, BufferReader reader);

// File mode of an office task whose reader has its own path entry: runs the reader probe,
// then `by_path` on the path. A descriptor handed over by the engine is read here and its
// bytes go to `by_bytes`; when it cannot be read, nothing is printed, or, when `unreadable`
// is not empty, that line followed by the read error.
void RunOfficeFile(const std::string& path, FileReader by_path, BufferReader by_bytes,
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
