// A build of the worker for the tests whose readers fail on request: SARVO_TASK_FAULT set to
// "throw" raises an exception inside the reader, "segv" a segmentation fault, "abort" an
// abort; each after a line on standard error. "alloc" makes memory run out inside the reader
// (std::bad_alloc) and "kill" ends the worker with SIGKILL, as the system's out-of-memory
// killer does; both silently. "cut" has a built-in reader (DOC, XLS, PPT) leave part of its
// document unread, as a text cut at its limit does, and read on.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include "cmd/tasktransfer/tasktransfer.h"
#include "content-extract-engine/contenttotext/extractor_interface/readrecord.h"
#include "task/taskio/taskio.h"

namespace {

void Say(const char* s) {
  if (::write(STDERR_FILENO, s, std::strlen(s)) < 0) return;
}

void Fault() {
  const char* kind = std::getenv("SARVO_TASK_FAULT");
  if (kind == nullptr) return;
  if (std::strcmp(kind, "throw") == 0) {
    Say("reader fault: throw\n");
    throw std::runtime_error("broken reader");
  }
  if (std::strcmp(kind, "segv") == 0) {
    Say("reader fault: segv\n");
    ::raise(SIGSEGV);
  }
  if (std::strcmp(kind, "alloc") == 0) throw std::bad_alloc();
  if (std::strcmp(kind, "kill") == 0) ::raise(SIGKILL);
  if (std::strcmp(kind, "cut") == 0) sarvo::extractor_interface::NoteUnreadPart();
  if (std::strcmp(kind, "abort") == 0) {
    Say("reader fault: abort\n");
    std::abort();
  }
}

}  // namespace

int main(int argc, char** argv) {
  sarvo::taskio::SetReaderProbe(Fault);
  return sarvo::tasktransfer::Main(argc, argv);
}
