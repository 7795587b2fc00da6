// The run's log file and the process-wide levelled logger (engineLogger).
#ifndef SARVO_UTILS_LOG_LOG_H_
#define SARVO_UTILS_LOG_LOG_H_

#include <ctime>
#include <string>
#include <string_view>

#include "utils/utilfunc/sourcelocation.h"

namespace sarvo::log {

// Levels from most to least severe. At a level the logger writes entries of that level and
// of every more severe one.
enum class Level : int { kPanic = 0, kFatal, kError, kWarning, kInfo, kDebug, kTrace };

// The level's name as entries show it ("error", "warning", ...).
std::string_view LevelName(Level level);

// The level that a name selects, ignoring case; "warn" and "warning" select warning, and
// so does any unknown name.
Level ParseLevel(std::string_view name);

// Opens the run's log file <root>/log/sarvo-control-discovery.<YYYY-MM-DD_hh:mm:ss>.log
// (appending; created 0600; never following a symbolic link) and makes it the output.
// When it cannot be opened, entries go to standard error. The level becomes info.
void Init();

// Sets the level from a name (ParseLevel).
void SetLevel(std::string_view name);
Level GetLevel();
bool IsEnabled(Level level);

// Closes the log file; entries written afterwards are dropped. Does nothing when no file
// is open.
void Destroy();

// Writes one entry when the level is enabled. Each entry is formatted with no lock held and
// written whole, so concurrent entries never mix within a line.
void Write(Level level, std::string_view msg,
           const SourceLocation& loc = SourceLocation::current());

inline void Error(std::string_view msg, const SourceLocation& loc = SourceLocation::current()) {
  Write(Level::kError, msg, loc);
}
inline void Warning(std::string_view msg, const SourceLocation& loc = SourceLocation::current()) {
  Write(Level::kWarning, msg, loc);
}
inline void Info(std::string_view msg, const SourceLocation& loc = SourceLocation::current()) {
  Write(Level::kInfo, msg, loc);
}
inline void Debug(std::string_view msg, const SourceLocation& loc = SourceLocation::current()) {
  Write(Level::kDebug, msg, loc);
}

// The path of the log file for a run started at `start` (local time).
std::string LogFilePath(std::time_t start);

// ---- The entry format, exposed for tests ----

// Local time with zone offset in RFC 3339 form, e.g. 2024-03-05T14:07:09+08:00.
std::string Rfc3339(std::time_t t);

// A value as it stands in an entry: bare when made only of ASCII letters, digits and
// + - . / @ ^ _, else double-quoted with ", \ and control characters escaped.
std::string FormatValue(std::string_view value);

// The qualified name of a function from the compiler's signature text
// ("void sarvo::a::B::C(int) const" gives "sarvo::a::B::C").
std::string QualifiedFunctionName(std::string_view signature);

// One entry line: time=... level=... [msg=...] func=... file=...\n
std::string FormatEntry(std::string_view time, Level level, std::string_view msg,
                        std::string_view func, std::string_view file_line);

}  // namespace sarvo::log

#endif  // SARVO_UTILS_LOG_LOG_H_
