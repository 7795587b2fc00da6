// The run's log file, the levelled logger and its key=value entry format.
#include "utils/log/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "utils/utilfunc/installroot.h"
#include "utils/utilfunc/strings.h"
#include "utils/utilfunc/utf8.h"

namespace sarvo::log {
namespace {

constexpr const char kProgramName[] = "sarvo-control-discovery";

// Where entries go: standard error until Init, the log file (or standard error when it
// cannot be opened) until Destroy, nowhere afterwards.
enum class Output { kStderr, kFile, kClosed };

std::atomic<int> g_level{static_cast<int>(Level::kInfo)};
// Writers of entries share it; Init and Destroy, which change the output, hold it alone.
// An entry for a regular log file is one write(2) on a descriptor opened for appending,
// which the kernel keeps whole against the other writers, so entries need no lock of their
// own there; standard error and any other kind of file are written to one entry at a time
// under `g_stderr_mu`.
std::shared_mutex g_mu;
std::mutex g_stderr_mu;
int g_fd = -1;                      // guarded by g_mu
Output g_output = Output::kStderr;  // guarded by g_mu
bool g_fd_appends = false;          // g_fd is a regular file; guarded by g_mu

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

bool IsBareChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.' || c == '/' || c == '@' || c == '^' || c == '_';
}

// Appends `value` as it stands in an entry (FormatValue).
void AppendValue(std::string& out, std::string_view value);

// Appends " func=<func> file=<file_line>\n", the end of every entry.
void AppendTail(std::string& out, std::string_view func, std::string_view file_line) {
  out += " func=";
  AppendValue(out, func);
  out += " file=";
  AppendValue(out, file_line);
  out += '\n';
}

// Appends "time=<time> level=<level>[ msg=<msg>]", where `time` is already formatted.
void AppendHead(std::string& out, std::string_view formatted_time, Level level,
                std::string_view msg) {
  out += "time=";
  out += formatted_time;
  out += " level=";
  out += LevelName(level);
  if (!msg.empty()) {
    out += " msg=";
    AppendValue(out, msg);
  }
}

// The end of the entries written from one call site, formatted once per thread: the
// function name and the file and line of a source location never change.
struct SiteKey {
  const char* function;
  const char* file;
  uint_least32_t line;
  bool operator==(const SiteKey&) const = default;
};
struct SiteKeyHash {
  size_t operator()(const SiteKey& k) const {
    return std::hash<const void*>()(k.function) ^ (std::hash<const void*>()(k.file) << 1) ^
           (static_cast<size_t>(k.line) << 7);
  }
};

const std::string& SiteTail(const SourceLocation& loc) {
  // The call sites are the program's own, a few thousand at most.
  thread_local std::unordered_map<SiteKey, std::string, SiteKeyHash> tails;
  const SiteKey key{loc.function_name(), loc.file_name(), loc.line()};
  auto [it, inserted] = tails.try_emplace(key);
  if (inserted) {
    std::string file_line(loc.file_name());
    file_line += ':';
    file_line += std::to_string(loc.line());
    AppendTail(it->second, QualifiedFunctionName(loc.function_name()), file_line);
  }
  return it->second;
}

// The entry time of `now`, formatted as a value, kept per thread for the second it names.
const std::string& EntryTime(std::time_t now) {
  thread_local std::time_t second = -1;
  thread_local std::string value;
  if (now != second) {
    value.clear();
    AppendValue(value, Rfc3339(now));
    second = now;
  }
  return value;
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kPanic:
      return "panic";
    case Level::kFatal:
      return "fatal";
    case Level::kError:
      return "error";
    case Level::kWarning:
      return "warning";
    case Level::kInfo:
      return "info";
    case Level::kDebug:
      return "debug";
    case Level::kTrace:
      return "trace";
  }
  return "unknown";
}

Level ParseLevel(std::string_view name) {
  const std::string n = utilfunc::ToLowerAscii(name);
  if (n == "panic") return Level::kPanic;
  if (n == "fatal") return Level::kFatal;
  if (n == "error") return Level::kError;
  if (n == "warn" || n == "warning") return Level::kWarning;
  if (n == "info") return Level::kInfo;
  if (n == "debug") return Level::kDebug;
  if (n == "trace") return Level::kTrace;
  return Level::kWarning;
}

std::string LogFilePath(std::time_t start) {
  std::tm tm{};
  localtime_r(&start, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d_%H:%M:%S", &tm);
  return utilfunc::LogDir() + "/" + kProgramName + "." + stamp + ".log";
}

void Init() {
  const std::string path = LogFilePath(std::time(nullptr));
  // The log can hold matched values: owner-only, and never through a planted link.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  struct stat st {};
  const bool appends = fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  {
    std::unique_lock lock(g_mu);
    if (g_fd >= 0) ::close(g_fd);
    g_fd = fd;
    g_output = fd >= 0 ? Output::kFile : Output::kStderr;
    g_fd_appends = appends;
  }
  g_level.store(static_cast<int>(Level::kInfo));
}

void SetLevel(std::string_view name) { g_level.store(static_cast<int>(ParseLevel(name))); }

Level GetLevel() { return static_cast<Level>(g_level.load(std::memory_order_relaxed)); }

bool IsEnabled(Level level) {
  return static_cast<int>(level) <= g_level.load(std::memory_order_relaxed);
}

void Destroy() {
  std::unique_lock lock(g_mu);
  if (g_fd >= 0) {
    ::close(g_fd);
    g_fd = -1;
    g_output = Output::kClosed;
    g_fd_appends = false;
  }
}

void Write(Level level, std::string_view msg, const SourceLocation& loc) {
  if (!IsEnabled(level)) return;
  // The entry is built in a buffer that the thread keeps, with no lock held.
  thread_local std::string entry;
  entry.clear();
  AppendHead(entry, EntryTime(std::time(nullptr)), level, msg);
  entry += SiteTail(loc);
  std::shared_lock lock(g_mu);
  switch (g_output) {
    case Output::kFile:
      if (g_fd_appends) {
        WriteAll(g_fd, entry);
      } else {
        std::lock_guard<std::mutex> one(g_stderr_mu);
        WriteAll(g_fd, entry);
      }
      break;
    case Output::kStderr: {
      std::lock_guard<std::mutex> one(g_stderr_mu);
      WriteAll(STDERR_FILENO, entry);
      break;
    }
    case Output::kClosed:
      break;
  }
  // A rare long entry does not keep its memory for the thread's life.
  if (entry.capacity() > 64 * 1024) std::string().swap(entry);
}

std::string Rfc3339(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  long off = tm.tm_gmtoff;
  char sign = '+';
  if (off < 0) {
    sign = '-';
    off = -off;
  }
  char zone[48];
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
  return std::string(buf) + zone;
}

std::string FormatValue(std::string_view value) {
  std::string out;
  AppendValue(out, value);
  return out;
}

namespace {

void AppendValue(std::string& out, std::string_view value) {
  bool bare = !value.empty();
  for (unsigned char c : value) bare = bare && IsBareChar(c);
  if (bare) {
    out += value;
    return;
  }
  out.reserve(out.size() + value.size() + 2);
  out += '"';
  for (size_t i = 0; i < value.size();) {
    const auto c = static_cast<unsigned char>(value[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        ++i;
        continue;
      case '\\':
        out += "\\\\";
        ++i;
        continue;
      case '\a':
        out += "\\a";
        ++i;
        continue;
      case '\b':
        out += "\\b";
        ++i;
        continue;
      case '\f':
        out += "\\f";
        ++i;
        continue;
      case '\n':
        out += "\\n";
        ++i;
        continue;
      case '\r':
        out += "\\r";
        ++i;
        continue;
      case '\t':
        out += "\\t";
        ++i;
        continue;
      case '\v':
        out += "\\v";
        ++i;
        continue;
      default:
        break;
    }
    const utilfunc::DecodedRune r = utilfunc::DecodeRune(value, i);
    const size_t len = r.rune == utilfunc::kReplacementChar && r.width == 1 ? 0 : r.width;
    if (len == 0 || c < 0x20 || c == 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
      ++i;
      continue;
    }
    // The C1 controls and the line and paragraph separators would break or hide an entry's
    // line in a viewer just like the ASCII controls.
    if ((r.rune >= 0x80 && r.rune <= 0x9F) || r.rune == 0x2028 || r.rune == 0x2029) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\u%04x", static_cast<unsigned>(r.rune));
      out += hex;
      i += len;
      continue;
    }
    out.append(value.substr(i, len));
    i += len;
  }
  out += '"';
}

}  // namespace

std::string QualifiedFunctionName(std::string_view sig) {
  if (const size_t with = sig.find(" [with "); with != std::string_view::npos) {
    sig = sig.substr(0, with);
  }
  // Drop trailing qualifiers after the parameter list (" const", " noexcept", "&").
  while (!sig.empty() && sig.back() != ')' && sig.back() != '>') {
    const size_t space = sig.rfind(' ');
    if (space == std::string_view::npos) break;
    sig = sig.substr(0, space);
  }
  // Drop the parameter list.
  if (!sig.empty() && sig.back() == ')') {
    int depth = 0;
    for (size_t i = sig.size(); i-- > 0;) {
      if (sig[i] == ')') ++depth;
      if (sig[i] == '(' && --depth == 0) {
        sig = sig.substr(0, i);
        break;
      }
    }
  }
  // Drop the return type: the name starts after the last blank outside brackets.
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < sig.size(); ++i) {
    const char c = sig[i];
    if (c == '<' || c == '(' || c == '[' || c == '{') ++depth;
    if (c == '>' || c == ')' || c == ']' || c == '}') --depth;
    if (c == ' ' && depth == 0) start = i + 1;
  }
  return std::string(sig.substr(start));
}

std::string FormatEntry(std::string_view time, Level level, std::string_view msg,
                        std::string_view func, std::string_view file_line) {
  std::string out;
  out.reserve(64 + msg.size() + func.size() + file_line.size());
  AppendHead(out, FormatValue(time), level, msg);
  AppendTail(out, func, file_line);
  return out;
}

}  // namespace sarvo::log
