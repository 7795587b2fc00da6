// Tests of the console writer: text printed while a footer is shown stays above it on a
// terminal, the footer is drawn once at the foot, and a pipe gets plain lines.
#include "utils/ctrlledprint/ctrlledprint.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "utils/ctrlledprint/ctrlledprint_testing.h"
#include "utils/utilfunc/limits.h"

namespace sarvo::ctrlledprint {
namespace {

using testing::Screen;

TEST(ScreenRowsTest, CountsWrappedRows) {
  std::string wide;
  // The wide string is 25 copies of two CJK characters, each three bytes in UTF-8, so it holds 150
  // bytes; a byte count of 57 in a case below is 19 characters and a count of 60 is 20.
  for (int i = 0; i < 25; ++i) wide += "中文";  // 50 characters, 100 columns
  struct Case {
    std::string line;
    int columns;
    int want;
  } cases[] = {
      {"", 40, 1},
      {"short", 40, 1},
      {std::string(40, 'x'), 40, 1},  // a full row wraps only with the next character
      {std::string(41, 'x'), 40, 2},
      {std::string(100, 'x'), 40, 3},
      {wide, 40, 3},
      {"x" + wide.substr(0, 57), 40, 1},  // 1 + 19 wide characters: 39 columns
      {"x" + wide.substr(0, 60), 40, 2},  // the 20th wide character does not fit in column 40
      {"\x1b[31m" + std::string(40, 'r') + "\x1b[0m", 40, 1},
      {"\x1b]0;title\a" + std::string(10, 'x'), 40, 1},
      {std::string(50, 'x') + "\r" + "y", 40, 2},
      {"a\tb\tc", 40, 1},
      {std::string(200, 'x'), 0, 1},               // width unknown
      {"\xff\xfe" + std::string(39, 'x'), 40, 2},  // each bad byte takes a column
  };
  // Worked cases: 100 'x' on 40 columns wrap at the 41st and 81st character, giving 3 rows. "x"
  // plus 20 wide characters needs 41 columns, so the last one moves to row 2. 50 'x', "\r", "y"
  // stays at 2 rows because a carriage return never takes a row back. "a\tb\tc" ends at column 17.
  for (const auto& c : cases) {
    EXPECT_EQ(detail::ScreenRows(c.line, c.columns), c.want)
        << "line of " << c.line.size() << " bytes on " << c.columns << " columns";
  }
}

// Runs `steps` with standard output on a fresh pseudo-terminal of `columns` columns and
// returns what the terminal shows afterwards.
std::vector<std::string> OnTerminal(int columns, const std::function<void()>& steps,
                                    std::vector<std::string>* unknown) {
  winsize ws{};
  ws.ws_col = static_cast<unsigned short>(columns);
  // Same height as the Screen below, so the model's Top matches the terminal's visible rows.
  ws.ws_row = 12;
  int master = -1;
  int slave = -1;
  // The window size set here is what TerminalColumns later reads back through TIOCGWINSZ on
  // standard output.
  if (openpty(&master, &slave, nullptr, nullptr, &ws) != 0) {
    ADD_FAILURE() << "openpty: " << std::strerror(errno);
    return {};
  }
  // Read while the steps write: a terminal holds only a few kilobytes unread.
  std::string out;
  // Drains the master on its own thread; without it a long write from the steps could block once
  // the terminal's buffer fills.
  std::thread reader([master, &out] {
    char buf[4096];
    for (;;) {
      const ssize_t n = read(master, buf, sizeof buf);
      if (n > 0) {
        out.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      return;  // EIO once the other side is closed and everything has been read
    }
  });
  // Flushes text buffered for the real standard output before the descriptor is swapped, so none
  // of it lands on the pseudo-terminal.
  std::fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  // From here isatty(STDOUT_FILENO) is true, so SetFooter takes the terminal path.
  dup2(slave, STDOUT_FILENO);
  steps();
  std::fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  // Both slave descriptors (the dup2 copy, replaced just above, and this one) must be closed
  // before the join, or the reader never sees EIO and join waits forever.
  close(slave);
  reader.join();
  close(master);
  Screen screen(columns, 12);
  screen.Feed(out);
  *unknown = screen.Unknown();
  return screen.Lines();
}

// The Console is one object for the whole process, so every case below ends with ReleaseFooter and
// with no unfinished line, leaving no footer state for the next case.
TEST(ConsoleFooterTest, TextStaysAboveTheFooterOnATerminal) {
  // Whole rows of 40 columns, past the longest unfinished line that is written again.
  constexpr size_t kLong = (limits::kConsolePartialLineLimit / 40 + 2) * 40;
  std::string wide;
  for (int i = 0; i < 25; ++i) wide += "中文";
  struct Case {
    const char* name;
    std::function<void()> steps;
    std::vector<std::string> want;
  } cases[] = {
      {"lines between redraws",
       [] {
         SetFooter({"bar 1"});
         PrintStdout("one\n");
         SetFooter({"bar 2"});
         PrintStdout("two\n");
         PrintStdout("three\n");
         ReleaseFooter();
       },
       {"one", "two", "three", "bar 2"}},
      {"two footer lines, then one more and one fewer",
       [] {
         SetFooter({"bar a 1", "bar b 1"});
         PrintStdout("one\n");
         SetFooter({"bar a 2", "bar b 2", "bar c 2"});
         PrintStdout("two\n");
         SetFooter({"bar a 3"});
         ReleaseFooter();
       },
       {"one", "two", "bar a 3"}},
      {"an unfinished line is completed above the footer",
       [] {
         SetFooter({"bar 1"});
         // Trace: "half" goes above "bar 1" and is kept as the unfinished line, so the footer
         // takes 2 rows; SetFooter then moves up 2 rows, clears, writes "half" again and draws
         // "bar 2" below it.
         PrintStdout("half");
         SetFooter({"bar 2"});
         PrintStdout(" and half\n");
         SetFooter({"bar 3"});
         ReleaseFooter();
       },
       {"half and half", "bar 3"}},
      {"an unfinished line printed before the footer",
       [] {
         PrintStdout("start");
         // The footer is not shown yet, so only DrawFooter runs: a newline after "start", then
         // "bar 1", 2 rows in all; the next print moves up those 2 rows and rewrites "start"
         // before "ed".
         SetFooter({"bar 1"});
         PrintStdout("ed\n");
         ReleaseFooter();
       },
       {"started", "bar 1"}},
      {"several lines in one print",
       [] {
         SetFooter({"bar 1"});
         PrintStdout("l1\nl2\nl3\n");
         ReleaseFooter();
       },
       {"l1", "l2", "l3", "bar 1"}},
      {"lines wider than the terminal",
       [] {
         SetFooter({"bar 1", "bar 2"});
         // 100 columns of 'x' take 40, 40 and 20 columns on three rows, which the expected screen
         // lists separately.
         PrintStdout(std::string(100, 'x') + "\n");
         PrintStdout(std::string(40, 'y') + "\n");
         SetFooter({"bar 3", "bar 4"});
         PrintStdout("after\n");
         ReleaseFooter();
       },
       {std::string(40, 'x'), std::string(40, 'x'), std::string(20, 'x'), std::string(40, 'y'),
        "after", "bar 3", "bar 4"}},
      {"wide characters",
       [&wide] {
         SetFooter({"bar 1"});
         PrintStdout(wide + "\n");
         SetFooter({"bar 2"});
         PrintStdout("after\n");
         ReleaseFooter();
       },
       {wide.substr(0, 60), wide.substr(60, 60), wide.substr(120), "after", "bar 2"}},
      {"colour codes take no columns",
       [] {
         SetFooter({"bar 1"});
         PrintStdout("\x1b[31m" + std::string(40, 'r') + "\x1b[0m\n");
         SetFooter({"bar 2"});
         ReleaseFooter();
       },
       {std::string(40, 'r'), "bar 2"}},
      {"after release, text goes below the footer",
       [] {
         SetFooter({"bar 1"});
         PrintStdout("above\n");
         ReleaseFooter();
         PrintStdout("below\n");
       },
       {"above", "bar 1", "below"}},
      {"an unfinished line stays above a released footer",
       [] {
         SetFooter({"bar 1"});
         PrintStdout("open");
         ReleaseFooter();
         PrintStdout("next\n");
       },
       {"open", "bar 1", "next"}},
      {"an unfinished line too long to write again stays where it is",
       [&] {
         SetFooter({"bar 1"});
         // kLong is over the partial-line limit, so the text is marked untracked and not
         // rewritten. Being whole rows of 40, it ends exactly at the last column, and DrawFooter's
         // newline starts the footer on the next row.
         PrintStdout(std::string(kLong, 'x'));
         SetFooter({"bar 2"});
         PrintStdout("rest\n");
         ReleaseFooter();
       },
       [&] {
         std::vector<std::string> rows(kLong / 40, std::string(40, 'x'));
         rows.push_back("rest");
         rows.push_back("bar 2");
         return rows;
       }()},
      {"an empty footer clears the lines",
       [] {
         SetFooter({"bar 1", "bar 2"});
         PrintStdout("one\n");
         // With no lines, SetFooter erases the two footer rows and draws nothing, so "two" follows
         // "one" directly.
         SetFooter({});
         PrintStdout("two\n");
         ReleaseFooter();
       },
       {"one", "two"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> unknown;
    const auto lines = OnTerminal(40, c.steps, &unknown);
    EXPECT_EQ(lines, c.want) << c.name;
    // unknown.front() is evaluated only when the expectation fails, that is when unknown is not
    // empty.
    EXPECT_TRUE(unknown.empty()) << c.name << ": " << unknown.front();
  }
}

TEST(ConsoleFooterTest, PipeGetsPlainLines) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  dup2(fds[1], STDOUT_FILENO);
  SetFooter({"bar 1"});
  PrintStdout("text\n");
  PrintStdout("half");
  // On a pipe the footer's lines are written straight after the unfinished "half", with no newline
  // before them, as the expected output shows.
  SetFooter({"bar 2", "bar 3"});
  PrintStdout("\n");
  ReleaseFooter();
  PrintStdout("after\n");
  std::fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  close(fds[1]);
  std::string out;
  char buf[4096];
  // read returns 0 only once every write end is closed, which the restore of standard output and
  // the close of fds[1] above ensure.
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  EXPECT_EQ(out, "bar 1\ntext\nhalfbar 2\nbar 3\n\nafter\n");
}

}  // namespace
}  // namespace sarvo::ctrlledprint
