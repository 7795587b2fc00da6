// The document worker program: its command line, its choice of mode and task, and the
// client side of the document and OCR sockets.
#ifndef SARVO_CMD_TASKTRANSFER_TASKTRANSFER_H_
#define SARVO_CMD_TASKTRANSFER_TASKTRANSFER_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "utils/childproc/worker.h"
#include "utils/utilfunc/result.h"

namespace sarvo::tasktransfer {

// Runs the program over its arguments and returns its exit status: 2 for a command line
// that does not parse, 1 when the reader module of the task cannot be loaded or the task's
// reader fails or throws (the reason is on standard error), else 0. In file mode the task named by
// -task parses the file named by -file; in buffer mode the worker connects to -socket, names
// its task (except "ocrtask"), reads the document to the end of the stream and hands it to the
// task. Every other failure after the command line (no socket to reach, an unknown task) ends
// quietly with status 0. Standard output holds the text that the task prints and nothing else;
// the readers' diagnostic lines go to standard error. Memory that runs out anywhere in the run
// (std::bad_alloc), a reader module that cannot be loaded for lack of memory included, ends it
// with childproc::kWorkerOutOfMemoryStatus after "out of memory" on standard error, so that
// the engine tells it from a reader's failure.
int Main(int argc, const char* const* argv);

// Whether the loader's words for a reader module that it could not load (dlerror) say that
// memory ran short.
using childproc::LoadFailedForLackOfMemory;

// Writes the task name on the connection in one write, then pauses 10 ms. Returns the count
// written, or the failure of the write at once.
Result<size_t> sendTasktype(int connection, std::string_view task);

// Reads the connection in reads of at most 1024 bytes until the end of the stream or a
// failed read, and returns everything received before it. Reading stops once the largest
// document that the engine serves has arrived.
std::string receivedata(int connection);

}  // namespace sarvo::tasktransfer

#endif  // SARVO_CMD_TASKTRANSFER_TASKTRANSFER_H_
