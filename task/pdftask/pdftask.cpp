// The PDF task: pages 1 to the last in order, joined without separator; any failing page
// fails the whole text, and the failure is the worker's. Faults of the reader, thrown or
// signalled, are failures too: the fault goes to standard error and the worker ends with
// taskio::kReaderFailed, as after any reader failure.
#include "task/pdftask/pdftask.h"

#include <signal.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <exception>
#include <new>
#include <string_view>
#include <vector>

#include "content-extract-engine/contenttotext/docreaders/docreaders.h"
#include "task/taskio/taskio.h"
#include "utils/utilfunc/result.h"

namespace sarvo::pdftask {
namespace {

// The lead of every fault report, so the engine's log tells a fault from a parse failure.
constexpr char kFaultLead[] = "pdf reader fault: ";

// A synchronous fault signal and the line that reports it, whole, so that the handler only
// writes (nothing it calls may allocate or lock).
struct FaultSignal {
  int signal;
  std::string_view line;
};
constexpr std::array<FaultSignal, 4> kFaultSignals = {{
    {SIGSEGV, "pdf reader fault: signal: segmentation fault\n"},
    {SIGBUS, "pdf reader fault: signal: bus error\n"},
    {SIGFPE, "pdf reader fault: signal: floating point exception\n"},
    {SIGILL, "pdf reader fault: signal: illegal instruction\n"},
}};

// A fault signal met while the reader runs: the text is lost and nothing has been printed yet
// (the text goes out in one write at the end), so the worker reports the fault on standard
// error and ends as after a failed parse.
extern "C" void EndWithFault(int signal) {
  std::string_view line = "pdf reader fault: signal\n";
  for (const FaultSignal& f : kFaultSignals) {
    if (f.signal == signal) line = f.line;
  }
  while (!line.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    if (n <= 0) break;
    line.remove_prefix(static_cast<size_t>(n));
  }
  ::_exit(taskio::kReaderFailed);
}

// Turns the synchronous fault signals into a reported failure while it lives. Its own signal
// stack lets a stack overflow inside the reader end the same way.
class FaultGuard {
 public:
  FaultGuard() : stack_(kStackSize) {
    stack_t ss{};
    ss.ss_sp = stack_.data();
    ss.ss_size = stack_.size();
    ::sigaltstack(&ss, &old_stack_);
    struct sigaction sa {};
    sa.sa_handler = EndWithFault;
    sa.sa_flags = SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    for (size_t i = 0; i < kFaultSignals.size(); ++i) {
      ::sigaction(kFaultSignals[i].signal, &sa, &old_[i]);
    }
  }
  ~FaultGuard() {
    for (size_t i = 0; i < kFaultSignals.size(); ++i) {
      ::sigaction(kFaultSignals[i].signal, &old_[i], nullptr);
    }
    ::sigaltstack(&old_stack_, nullptr);
  }
  FaultGuard(const FaultGuard&) = delete;
  FaultGuard& operator=(const FaultGuard&) = delete;

 private:
  static constexpr size_t kStackSize = 64 * 1024;
  std::vector<char> stack_;
  stack_t old_stack_{};
  std::array<struct sigaction, kFaultSignals.size()> old_{};
};

Result<std::string> Text(Result<docreaders::PdfDocument> doc) {
  if (!doc) return tl::unexpected(doc.error());
  // Stops at the document text limit as the engine's own PDF reader does: the cut is told and
  // noted as a part left unread.
  docreaders::BoundedText text;
  const int pages = doc->PageCount();
  for (int i = 0; i < pages && !text.cut(); ++i) {
    auto page = doc->PageText(i);
    if (!page) return tl::unexpected(page.error());
    if (*page) text.Append(**page);
  }
  return text.Take();
}

template <typename Open>
int Run(Open open) {
  const FaultGuard guard;
  Result<std::string> text;
  try {
    taskio::RunReaderProbe();
    text = Text(open());
  } catch (const std::bad_alloc&) {
    // Memory that runs out is the worker's end for lack of memory, not a reader failure.
    throw;
  } catch (const std::exception& e) {
    return taskio::ReportFailure(Error{std::string(kFaultLead) + e.what()});
  } catch (...) {
    return taskio::ReportFailure(Error{std::string(kFaultLead) + "unknown exception"});
  }
  return taskio::PrintResult(text);
}

}  // namespace

int ProcessFile(const std::string& path) {
  std::string bytes;  // outlives the document opened over it
  return Run([&]() -> Result<docreaders::PdfDocument> {
    auto read = taskio::ReadTaskFile(path);
    if (!read) return tl::unexpected(read.error());
    bytes = std::move(*read);
    return docreaders::PdfDocument::OpenBuffer(bytes);
  });
}

int ProcessBuffer(const char* bytes, int64_t count) {
  if (count < 1) return 0;
  return Run([&] {
    return docreaders::PdfDocument::OpenBuffer(std::string_view(bytes, static_cast<size_t>(count)));
  });
}

}  // namespace sarvo::pdftask
