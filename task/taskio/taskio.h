// What every worker task shares: reading the document that it was named or handed, and the
// one write of its text to standard output.
#ifndef SARVO_TASK_TASKIO_TASKIO_H_
#define SARVO_TASK_TASKIO_TASKIO_H_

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

// A hook run just before a task's reader starts. Empty in the real program; the fault
// build of the worker sets it to make a reader fail in the ways a broken document can.
using ReaderProbe = void (*)();
void SetReaderProbe(ReaderProbe probe);
void RunReaderProbe();

}  // namespace sarvo::taskio

#endif  // SARVO_TASK_TASKIO_TASKIO_H_
