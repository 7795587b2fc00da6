// The worker's PDF task: the plain text of every page, all or nothing.
#ifndef SARVO_TASK_PDFTASK_PDFTASK_H_
#define SARVO_TASK_PDFTASK_PDFTASK_H_

#include <cstdint>
#include <string>

namespace sarvo::pdftask {

// Prints the text of the PDF file at `path` and a line end, and returns 0. When the file
// cannot be read, the document cannot be opened (a user password included) or any page's
// text cannot be taken, prints nothing, writes the error on standard error and returns
// taskio::kReaderFailed. A fault inside the reader (a fault signal, or an exception other than
// std::bad_alloc, which is left to end the worker) is such a failure: nothing is printed, a
// line "pdf reader fault: ..." naming the signal or the exception goes to standard error and
// the worker ends with taskio::kReaderFailed.
int ProcessFile(const std::string& path);

// The same over `count` bytes at `bytes`; nothing at all (and 0) when count is below 1.
int ProcessBuffer(const char* bytes, int64_t count);

}  // namespace sarvo::pdftask

#endif  // SARVO_TASK_PDFTASK_PDFTASK_H_
