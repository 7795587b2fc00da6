// The thread's diagnostic sink, and standard error when none is open.
#include "utils/utilfunc/diagnostics.h"

#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

namespace sarvo::utilfunc {
namespace {

// Innermost sink open on this thread. Each sink keeps the one before it in outer_, and its
// destructor puts that one back, so the sinks form a stack per thread.
thread_local ScopedDiagnosticSink* open_sink = nullptr;

void WriteStderr(std::string_view bytes) {
  // Writes in a loop because write may take only part of the bytes. EINTR is retried, and any
  // other failure or a zero-byte write drops the rest.
  while (!bytes.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

ScopedDiagnosticSink::ScopedDiagnosticSink(DiagnosticSink sink)
    : sink_(std::move(sink)), outer_(open_sink) {
  open_sink = this;
}

ScopedDiagnosticSink::~ScopedDiagnosticSink() { open_sink = outer_; }

void ReportDiagnostic(std::string_view line) {
  // A sink holding an empty function is passed over, so its lines go to standard error.
  if (open_sink != nullptr && open_sink->sink_) {
    open_sink->sink_(line);
    return;
  }
  // The line and its line end are built in one buffer so they leave in a single write.
  std::string out;
  out.reserve(line.size() + 1);
  out.append(line);
  out += '\n';
  WriteStderr(out);
}

}  // namespace sarvo::utilfunc
