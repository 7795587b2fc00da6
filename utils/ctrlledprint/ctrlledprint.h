// The debug console: the process-wide debug flag, the console print that is active only in
// debug mode, and the message convention (echo on the console in debug mode, then log).
#ifndef SARVO_UTILS_CTRLLEDPRINT_CTRLLEDPRINT_H_
#define SARVO_UTILS_CTRLLEDPRINT_CTRLLEDPRINT_H_

#include <fmt/format.h>

#include <atomic>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "utils/log/log.h"
#include "utils/utilfunc/result.h"
#include "utils/utilfunc/sourcelocation.h"

namespace sarvo::ctrlledprint {

// Debug mode: set once by Init on the main thread before other threads start, then only read.
inline std::atomic<bool> debugMode{false};

inline bool IsDebugMode() { return debugMode.load(std::memory_order_relaxed); }

// Reads DEBUG (a true word switches debug mode on) and calls setDebugMode.
void Init();

// Stores the flag, then sets the log level: "debug" in debug mode, else LOGLEVEL trimmed,
// or "warning" when that is empty.
void setDebugMode(bool on);

namespace detail {
inline std::string ToText(std::string_view s) { return std::string(s); }
inline std::string ToText(const char* s) { return s == nullptr ? std::string() : std::string(s); }
inline std::string ToText(const std::string& s) { return s; }
inline std::string ToText(const Error& e) { return e.message; }
inline std::string ToText(bool b) { return b ? "true" : "false"; }
template <typename T>
std::string ToText(const T& v) {
  return fmt::format("{}", v);
}
}  // namespace detail

// The operands written as text and joined by single blanks: Join("失败:", err) or
// Join("count", 3).
template <typename... A>
std::string Join(const A&... operands) {
  std::string out;
  bool first = true;
  ((out += (first ? "" : " "), out += detail::ToText(operands), first = false), ...);
  return out;
}

// Writes text on standard output whatever the debug flag says, in one write. While a
// footer is shown on a terminal, the text goes above it: the footer is cleared, the text
// written and the footer drawn again below it, all in that one write. Every writer of
// standard output goes through here, so lines of concurrent tasks never mix.
void PrintStdout(std::string_view text);

// Shows `lines` at the foot of standard output, one line each, in place of the footer
// shown before (the progress display's bars). On a terminal they are redrawn in place and
// later PrintStdout text appears above them; an unfinished line printed last is written
// again above them and completed there. Elsewhere (a pipe, a file) the lines are written
// as they are, each followed by a newline, with no control codes. Empty `lines` clears the
// footer from a terminal.
void SetFooter(const std::vector<std::string>& lines);

// Leaves the footer's lines on the screen as they stand and forgets them: later text goes
// below them.
void ReleaseFooter();

namespace detail {
// The terminal rows that `line` (no newline in it) takes when written from the first
// column of a terminal `columns` wide: wide CJK characters take two columns, control
// codes and escape sequences none, and a line that fills a row exactly takes one row.
// One row when `columns` is 0 or less (the width is unknown).
int ScreenRows(std::string_view line, int columns);
}  // namespace detail

// While debugMode is set, writes the operands joined by blanks and a newline on standard
// output; otherwise does nothing.
template <typename... A>
void Println(const A&... operands) {
  if (IsDebugMode()) PrintStdout(Join(operands...) + "\n");
}

// The message convention for a line message: echoed as the text and a newline on
// standard output in debug mode, then logged at `level` (the entry has no newline).
void Echo(log::Level level, std::string_view text,
          const SourceLocation& loc = SourceLocation::current());

// The message convention for a formatted message (printf pattern already expanded):
// echoed unchanged (no newline added) in debug mode, then logged with the same text.
void EchoFormatted(log::Level level, std::string_view text,
                   const SourceLocation& loc = SourceLocation::current());

inline void EchoError(std::string_view text,
                      const SourceLocation& loc = SourceLocation::current()) {
  Echo(log::Level::kError, text, loc);
}
inline void EchoWarning(std::string_view text,
                        const SourceLocation& loc = SourceLocation::current()) {
  Echo(log::Level::kWarning, text, loc);
}
inline void EchoInfo(std::string_view text, const SourceLocation& loc = SourceLocation::current()) {
  Echo(log::Level::kInfo, text, loc);
}
inline void EchoDebug(std::string_view text,
                      const SourceLocation& loc = SourceLocation::current()) {
  Echo(log::Level::kDebug, text, loc);
}

}  // namespace sarvo::ctrlledprint

#endif  // SARVO_UTILS_CTRLLEDPRINT_CTRLLEDPRINT_H_
