// The debug flag, the echo-then-log message convention and the one writer of standard
// output, which keeps console text above the lines drawn at its foot.
#include "utils/ctrlledprint/ctrlledprint.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "utils/utilfunc/limits.h"
#include "utils/utilfunc/strings.h"

namespace sarvo::ctrlledprint {
namespace {

// True for the code points that a terminal draws two columns wide (the East Asian wide and
// full-width blocks and the wide emoji).
bool IsWide(char32_t c) {
  static constexpr std::pair<char32_t, char32_t> kWide[] = {
      {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x2E80, 0x303E},
      {0x3041, 0x33FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},
      {0xA960, 0xA97F},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE10, 0xFE19},
      {0xFE30, 0xFE6F},   {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x1F300, 0x1F64F},
      {0x1F900, 0x1F9FF}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
  };
  for (const auto& [first, last] : kWide) {
    if (c < first) return false;
    if (c <= last) return true;
  }
  return false;
}

// True for the code points that take no column: combining marks and zero-width characters.
bool IsZeroWidth(char32_t c) {
  return (c >= 0x0300 && c <= 0x036F) || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x20D0 && c <= 0x20FF) || (c >= 0xFE00 && c <= 0xFE0F) || c == 0xFEFF;
}

// Decodes the UTF-8 character at text[i] and moves i past it; a malformed byte is taken
// alone, as one column.
char32_t NextCodePoint(std::string_view text, size_t& i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  size_t length = lead < 0x80           ? 1
                  : (lead >> 5) == 0x6  ? 2
                  : (lead >> 4) == 0xE  ? 3
                  : (lead >> 3) == 0x1E ? 4
                                        : 0;
  if (length == 0 || i + length > text.size()) {
    ++i;
    return U'?';
  }
  char32_t c = length == 1 ? lead : lead & (0x7F >> length);
  for (size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(text[i + k]);
    if ((next & 0xC0) != 0x80) {
      ++i;
      return U'?';
    }
    c = (c << 6) | (next & 0x3F);
  }
  i += length;
  return c;
}

// Moves i past the escape sequence that starts at text[i] (an ESC): a control sequence
// ("ESC [" ... final byte), an operating-system command ("ESC ]" ... BEL or "ESC \"), or
// ESC and one character.
void SkipEscape(std::string_view text, size_t& i) {
  ++i;
  if (i >= text.size()) return;
  const char kind = text[i++];
  if (kind == '[') {
    while (i < text.size()) {
      const auto b = static_cast<unsigned char>(text[i++]);
      if (b >= 0x40 && b <= 0x7E) return;
    }
  } else if (kind == ']') {
    while (i < text.size()) {
      if (text[i] == '\a') {
        ++i;
        return;
      }
      if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '\\') {
        i += 2;
        return;
      }
      ++i;
    }
  }
}

// The rows that text takes, a newline ending each row of it but the last.
int TextRows(std::string_view text, int columns) {
  int rows = 0;
  for (;;) {
    const size_t nl = text.find('\n');
    rows += detail::ScreenRows(text.substr(0, nl), columns);
    if (nl == std::string_view::npos) return rows;
    text.remove_prefix(nl + 1);
  }
}

int TerminalColumns() {
  winsize ws{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0) return 0;
  return ws.ws_col;
}

void Write(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Standard output and the footer drawn at its foot. The screen below the console text reads:
// the unfinished last line (if any), then the footer's lines, then the cursor at the start
// of an empty row.
class Console {
 public:
  void Print(std::string_view text) {
    std::lock_guard lock(mu_);
    if (!shown_) {
      Write(text);
      Track(text);
      return;
    }
    std::string out = EraseFooter();
    out += partial_;
    out += text;
    Track(text);
    out += DrawFooter();
    Write(out);
  }

  void SetFooter(const std::vector<std::string>& lines) {
    std::lock_guard lock(mu_);
    if (isatty(STDOUT_FILENO) != 1) {
      shown_ = false;
      footer_.clear();
      std::string out;
      for (const auto& line : lines) {
        out += line;
        out += '\n';
      }
      Write(out);
      Track(out);
      return;
    }
    footer_ = lines;
    std::string out;
    if (shown_) {
      out = EraseFooter();
      out += partial_;
    }
    out += DrawFooter();
    Write(out);
  }

  void ReleaseFooter() {
    std::lock_guard lock(mu_);
    if (shown_) {
      // The unfinished line now stands above the footer, so later text starts a new line.
      partial_.clear();
      untracked_ = false;
    }
    shown_ = false;
    rows_ = 0;
    footer_.clear();
  }

 private:
  // REQUIRES: mu_ held and the footer shown. Back to the first row of the unfinished line
  // and the footer, and clears from there to the end of the screen.
  std::string EraseFooter() {
    shown_ = false;
    return "\r\x1b[" + std::to_string(rows_) + "A\x1b[J";
  }

  // REQUIRES: mu_ held and the cursor at the end of the console text. Draws the footer
  // below it and records how many rows the unfinished line and the footer take.
  std::string DrawFooter() {
    rows_ = 0;
    if (footer_.empty()) return {};
    const int columns = TerminalColumns();
    std::string out;
    if (!partial_.empty()) {
      rows_ += detail::ScreenRows(partial_, columns);
      out += '\n';
    } else if (untracked_) {
      // Too long to write again: it stays above, and the next text starts below it.
      out += '\n';
      untracked_ = false;
    }
    for (const auto& line : footer_) {
      rows_ += TextRows(line, columns);
      out += line;
      out += '\n';
    }
    shown_ = true;
    return out;
  }

  // REQUIRES: mu_ held. Keeps the text after the last newline written so far.
  void Track(std::string_view text) {
    const size_t nl = text.rfind('\n');
    if (nl != std::string_view::npos) {
      partial_.clear();
      untracked_ = false;
      text.remove_prefix(nl + 1);
    }
    if (untracked_ || text.empty()) return;
    if (partial_.size() + text.size() > limits::kConsolePartialLineLimit) {
      partial_.clear();
      untracked_ = true;
      return;
    }
    partial_ += text;
  }

  std::mutex mu_;
  std::string partial_;              // the unfinished last line; guarded by mu_
  bool untracked_ = false;           // an unfinished line too long to keep; guarded by mu_
  std::vector<std::string> footer_;  // guarded by mu_
  bool shown_ = false;               // the footer is drawn on a terminal; guarded by mu_
  int rows_ = 0;                     // rows of the unfinished line and the footer; guarded by mu_
};

Console& TheConsole() {
  static Console* console = new Console();  // lives until the process ends
  return *console;
}

}  // namespace

namespace detail {

int ScreenRows(std::string_view line, int columns) {
  if (columns <= 0) return 1;
  int rows = 1;
  int col = 0;
  size_t i = 0;
  while (i < line.size()) {
    const char b = line[i];
    if (b == '\x1b') {
      SkipEscape(line, i);
      continue;
    }
    if (b == '\r') {
      col = 0;
      ++i;
      continue;
    }
    if (b == '\t') {
      // A tab moves to the next stop but never past the last column.
      col = std::max(col, std::min((col / 8 + 1) * 8, columns - 1));
      ++i;
      continue;
    }
    if (b == '\b') {
      if (col > 0) --col;
      ++i;
      continue;
    }
    const char32_t c = NextCodePoint(line, i);
    if (c < 0x20 || (c >= 0x7F && c < 0xA0) || IsZeroWidth(c)) continue;
    const int width = IsWide(c) ? 2 : 1;
    if (col + width > columns) {
      ++rows;
      col = 0;
    }
    col += width;
  }
  return rows;
}

}  // namespace detail

void Init() { setDebugMode(utilfunc::EnvIsTrue("DEBUG")); }

void setDebugMode(bool on) {
  debugMode.store(on);
  if (on) {
    log::SetLevel("debug");
    return;
  }
  const std::string level(utilfunc::Trim(utilfunc::GetEnv("LOGLEVEL")));
  log::SetLevel(level.empty() ? "warning" : level);
}

void PrintStdout(std::string_view text) { TheConsole().Print(text); }

void SetFooter(const std::vector<std::string>& lines) { TheConsole().SetFooter(lines); }

void ReleaseFooter() { TheConsole().ReleaseFooter(); }

void Echo(log::Level level, std::string_view text, const SourceLocation& loc) {
  if (IsDebugMode()) {
    std::string line(text);
    line += '\n';
    PrintStdout(line);
  }
  log::Write(level, text, loc);
}

void EchoFormatted(log::Level level, std::string_view text, const SourceLocation& loc) {
  if (IsDebugMode()) PrintStdout(text);
  log::Write(level, text, loc);
}

}  // namespace sarvo::ctrlledprint
