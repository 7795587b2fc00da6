// The PDF task: pages 1 to the last in order, joined without separator; any failing page
// fails the whole text, and the failure is the worker's. Faults of the reader, thrown or
// signalled, end the task silently.
#include "task/pdftask/pdftask.h"

#include <signal.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "content-extract-engine/contenttotext/docreaders/docreaders.h"
#include "task/taskio/taskio.h"
#include "utils/utilfunc/result.h"

namespace sarvo::pdftask {
namespace {

// A fault signal met while the reader runs: the text is lost, nothing has been printed yet
// (the text goes out in one write at the end), so the worker ends as after a failed parse.
extern "C" void EndSilently(int) { ::_exit(0); }

// Turns the synchronous fault signals into a silent end while it lives. Its own signal
// stack lets a stack overflow inside the reader end the same way.
class FaultGuard {
 public:
  FaultGuard() : stack_(kStackSize) {
    stack_t ss{};
    ss.ss_sp = stack_.data();
    ss.ss_size = stack_.size();
    ::sigaltstack(&ss, &old_stack_);
    struct sigaction sa {};
    sa.sa_handler = EndSilently;
    sa.sa_flags = SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    for (size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &sa, &old_[i]);
  }
  ~FaultGuard() {
    for (size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &old_[i], nullptr);
    ::sigaltstack(&old_stack_, nullptr);
  }
  FaultGuard(const FaultGuard&) = delete;
  FaultGuard& operator=(const FaultGuard&) = delete;

 private:
  static constexpr size_t kStackSize = 64 * 1024;
  static constexpr std::array<int, 4> kSignals = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};
  std::vector<char> stack_;
  stack_t old_stack_{};
  std::array<struct sigaction, kSignals.size()> old_{};
};

Result<std::string> Text(Result<docreaders::PdfDocument> doc) {
  if (!doc) return tl::unexpected(doc.error());
  std::string text;
  const int pages = doc->PageCount();
  for (int i = 0; i < pages; ++i) {
    auto page = doc->PageText(i);
    if (!page) return tl::unexpected(page.error());
    if (*page) text += **page;
  }
  return text;
}

template <typename Open>
int Run(Open open) {
  const FaultGuard guard;
  Result<std::string> text;
  try {
    taskio::RunReaderProbe();
    text = Text(open());
  } catch (...) {
    return 0;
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
