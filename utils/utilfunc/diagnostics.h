// Where a document reader's diagnostic lines go: the lines that tell of a document's oddities
// (an encrypted document, a workbook stream that is missing, a sheet whose records end early)
// and are no part of its text.
#ifndef SARVO_UTILS_UTILFUNC_DIAGNOSTICS_H_
#define SARVO_UTILS_UTILFUNC_DIAGNOSTICS_H_

#include <functional>
#include <string_view>

namespace sarvo::utilfunc {

// Takes one diagnostic line, without its line end.
using DiagnosticSink = std::function<void(std::string_view line)>;

// Sends the diagnostic lines reported on this thread to `sink` for as long as it lives (the
// engine logs them with the name of the file being read). A sink opened inside another one
// takes the lines until it closes; then the outer one takes them again.
// REQUIRES: destroyed on the thread that made it, in the reverse order of making.
class ScopedDiagnosticSink {
 public:
  explicit ScopedDiagnosticSink(DiagnosticSink sink);
  ~ScopedDiagnosticSink();
  ScopedDiagnosticSink(const ScopedDiagnosticSink&) = delete;
  ScopedDiagnosticSink& operator=(const ScopedDiagnosticSink&) = delete;

 private:
  friend void ReportDiagnostic(std::string_view line);
  DiagnosticSink sink_;
  ScopedDiagnosticSink* outer_;
};

// Hands `line` to this thread's open sink; with none open (the document worker, whose
// standard output is the document's text), writes it and a line end on standard error in
// one write.
void ReportDiagnostic(std::string_view line);

}  // namespace sarvo::utilfunc

#endif  // SARVO_UTILS_UTILFUNC_DIAGNOSTICS_H_
