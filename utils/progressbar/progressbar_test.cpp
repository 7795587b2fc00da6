// Tests of the progress line layout, the drawing width, the bar's stepping rules, and the
// display on a terminal with console lines printed while it runs.
#include "utils/progressbar/progressbar.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "utils/ctrlledprint/ctrlledprint.h"
#include "utils/ctrlledprint/ctrlledprint_testing.h"

namespace sarvo::progressbar {
namespace {

using std::chrono::seconds;

TEST(ProgressLineTest, Layout) {
  struct Case {
    int64_t count, total;
    int width;
    std::optional<std::chrono::nanoseconds> elapsed;
    const char* want;
  } cases[] = {
      {50, 200, 20, seconds(0), "Task (50/200)    0s [===>--------------]  25%"},
      {0, 200, 20, std::nullopt, "Task (0/200)   --- [------------------]   0%"},
      {1, 1, 10, seconds(45), "Task (1/1)   45s [========] 100%"},
      {1, 3, 30, std::chrono::milliseconds(125900),
       "Task (1/3)  2m5s [=======>--------------------]  33%"},
      {3, 3, 5, seconds(3603), "Task (3/3) 1h0m3s [===] 100%"},
      // 1/8 = 12.5% rounds half to even.
      {1, 8, 8, seconds(1), "Task (1/8)    1s [------]  12%"},
      {3, 8, 8, seconds(1), "Task (3/8)    1s [=>----]  38%"},
      {5, 8, 8, seconds(1), "Task (5/8)    1s [===>--]  62%"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RenderLine(c.count, c.total, c.width, c.elapsed), c.want)
        << c.count << "/" << c.total << " width " << c.width;
  }
}

TEST(ProgressLineTest, DrawingHasWidthCells) {
  // "Task (7/10) " and "  ---" and a blank come before the drawing, "  70%" after it.
  for (int width : {1, 2, 30, 42, 78, 80}) {
    const std::string line = RenderLine(7, 10, width, std::nullopt);
    ASSERT_GT(line.size(), 23u);
    EXPECT_EQ(static_cast<int>(line.size() - 23), width) << line;
    EXPECT_EQ(line.substr(line.size() - 5), "  70%");
  }
}

TEST(ProgressLineTest, DrawingForEveryCountAndWidth) {
  // Cell by cell: "=" for the done part, ">" at its head while the bar is not full, "-"
  // for the rest, the two ends "[" and "]".
  for (int width = 1; width <= 90; ++width) {
    for (int64_t total : {1, 7, 64}) {
      for (int64_t count = 0; count <= total; ++count) {
        const auto done = static_cast<int64_t>(
            static_cast<double>(width) *
            (static_cast<double>(count) / static_cast<double>(total) * 100 / 100));
        std::string want;
        for (int64_t i = 0; i < width; ++i) {
          char c = i < done ? '=' : '-';
          if (done >= 1 && done < width && i == done - 1) c = '>';
          if (i == width - 1) c = ']';
          if (i == 0 && width > 1) c = '[';
          want += c;
        }
        const std::string line = RenderLine(count, total, width, std::nullopt);
        const size_t at = line.find("  --- ") + 6;
        EXPECT_EQ(line.substr(at, static_cast<size_t>(width)), want)
            << count << "/" << total << " width " << width;
      }
    }
  }
}

TEST(ProgressWidthTest, FromTerminalColumns) {
  using Size = Result<std::pair<int, int>>;
  EXPECT_EQ(DrawingWidth(Size(std::pair{120, 40})), 78);
  EXPECT_EQ(DrawingWidth(Size(std::pair{42, 40})), 42);
  EXPECT_EQ(DrawingWidth(Size(std::pair{30, 40})), 30);
  EXPECT_EQ(DrawingWidth(Size(std::pair{0, 0})), 80);
  EXPECT_EQ(DrawingWidth(Size(Fail("not a terminal"))), 80);
}

TEST(ProgressWidthTest, RedirectedStandardOutputGivesEighty) {
  std::fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  const int devnull = open("/dev/null", O_WRONLY);
  ASSERT_GE(devnull, 0);
  dup2(devnull, STDOUT_FILENO);
  auto size = getTerminalWidth();
  dup2(saved, STDOUT_FILENO);
  close(devnull);
  close(saved);
  ASSERT_FALSE(size.has_value());
  EXPECT_EQ(DrawingWidth(size), 80);
}

TEST(ProgressBarTest, CreateAndStep) {
  EXPECT_FALSE(CreateTotal(0).has_value());
  EXPECT_FALSE(CreateTotal(-5).has_value());

  auto one = CreateTotal(1);
  ASSERT_TRUE(one.has_value());
  EXPECT_NE(one->Line().find("  ---"), std::string::npos);
  EXPECT_TRUE(one->StepIncrease());
  EXPECT_NE(one->Line().find("Task (1/1)"), std::string::npos);
  EXPECT_NE(one->Line().find("100%"), std::string::npos);
  EXPECT_FALSE(one->StepIncrease());
  one->StepRemainingDone();  // full: returns at once

  auto bar = CreateTotal(10);
  bar->StepTo(6);
  EXPECT_EQ(bar->Line().rfind("Task (6/10)   --- ", 0), 0u) << bar->Line();  // clock not started
  bar->StepTo(11);
  EXPECT_EQ(bar->Line().rfind("Task (6/10)", 0), 0u);
  bar->StepTo(2);
  EXPECT_EQ(bar->Line().rfind("Task (2/10)", 0), 0u);
  bar->StepRemainingDone();
  EXPECT_EQ(bar->Line().rfind("Task (10/10)", 0), 0u);
}

TEST(ProgressBarTest, ConcurrentStepsNeverPassTotal) {
  auto bar = CreateTotal(1000);
  Start();
  std::vector<std::thread> threads;
  std::atomic<int> added{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) added += bar->StepIncrease() ? 1 : 0;
    });
  }
  for (auto& t : threads) t.join();
  Stop();
  EXPECT_EQ(added.load(), 1000);
  EXPECT_EQ(bar->Line().rfind("Task (1000/1000)", 0), 0u);
}

// ---- The display with console lines printed while it runs ----

constexpr char kChildEnv[] = "SARVO_PROGRESS_CONSOLE_CHILD";
constexpr int kColumns = 60;
constexpr int kRows = 24;

// What the child prints from its main task, as the terminal shows it (a line of 130
// characters takes three rows of 60).
std::vector<std::string> MainTaskRows() {
  std::vector<std::string> rows;
  for (int i = 0; i < 10; ++i) {
    rows.push_back("console line " + std::to_string(i));
    if (i == 3) {
      rows.push_back(std::string(60, 'w'));
      rows.push_back(std::string(60, 'w'));
      rows.push_back(std::string(10, 'w'));
    }
    if (i == 7) rows.push_back("half a line, then the rest");
    if (i == 8) rows.push_back("coloured line");
  }
  return rows;
}

// The child's side: two bars on the running display, console lines from the main task and
// from a second task, pauses long enough for the refresher to redraw in between, an
// unfinished line completed after a redraw, a line wider than the terminal and one with
// colour codes. Run only by the test below, in a child on a terminal or a pipe.
TEST(ProgressConsoleChild, DISABLED_PrintWhileTheDisplayRuns) {
  if (std::getenv(kChildEnv) == nullptr) GTEST_SKIP();
  ctrlledprint::debugMode.store(true);
  ctrlledprint::PrintStdout("--- start\n");
  auto files = CreateTotal(10);
  auto other = CreateTotal(4);
  ASSERT_TRUE(files && other);
  Start();
  std::thread task([] {
    for (int k = 0; k < 8; ++k) {
      ctrlledprint::Println("from a task", k);
      std::this_thread::sleep_for(std::chrono::milliseconds(17));
    }
  });
  const auto pause = std::chrono::milliseconds(25);
  for (int i = 0; i < 10; ++i) {
    ctrlledprint::Println("console line", i);
    files->StepIncrease();
    if (i % 3 == 0) other->StepIncrease();
    std::this_thread::sleep_for(pause);
    if (i == 3) ctrlledprint::PrintStdout(std::string(130, 'w') + "\n");
    // The unfinished line comes once the other task is done, so nothing else joins it.
    if (i == 6) task.join();
    if (i == 7) {
      ctrlledprint::PrintStdout("half a line, ");
      std::this_thread::sleep_for(pause);
      ctrlledprint::PrintStdout("then the rest\n");
    }
    if (i == 8) ctrlledprint::PrintStdout("\x1b[31mcoloured line\x1b[0m\n");
  }
  Stop();
  ctrlledprint::PrintStdout("--- stop\n");
  std::fflush(stdout);
  // Leave before the test framework prints its summary, so the output ends here.
  std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
}

std::vector<std::string> ChildArgs() {
  return {"/proc/self/exe", "--gtest_also_run_disabled_tests",
          "--gtest_filter=ProgressConsoleChild.DISABLED_PrintWhileTheDisplayRuns"};
}

TEST(ProgressConsoleTest, ConsoleLinesStayAboveTheBarsOnATerminal) {
  auto run = ctrlledprint::testing::RunOnTerminal(ChildArgs(), {std::string(kChildEnv) + "=1"},
                                                  kColumns, kRows, std::chrono::seconds(30));
  ASSERT_TRUE(run) << run.error().message;
  ASSERT_EQ(run->status, 0) << run->out;
  ctrlledprint::testing::Screen screen(kColumns, kRows);
  screen.Feed(run->out);
  EXPECT_TRUE(screen.Unknown().empty()) << screen.Unknown().front();
  const std::vector<std::string> lines = screen.Lines();
  std::string shown;
  for (const auto& line : lines) shown += line + "\n";

  // Before the start marker only the test framework's own lines.
  size_t at = 0;
  while (at < lines.size() && lines[at] != "--- start") ++at;
  ASSERT_LT(at, lines.size()) << shown;
  for (size_t i = 0; i < at; ++i) EXPECT_EQ(lines[i].find("Task ("), std::string::npos) << shown;
  ++at;

  // Then every console line, those of each task in their order, then the two bars drawn
  // once, then the line printed after the display stopped.
  std::vector<std::string> main_rows, task_rows;
  for (; at < lines.size() && lines[at].rfind("Task (", 0) != 0; ++at) {
    (lines[at].rfind("from a task", 0) == 0 ? task_rows : main_rows).push_back(lines[at]);
  }
  EXPECT_EQ(main_rows, MainTaskRows()) << shown;
  std::vector<std::string> want_task;
  for (int k = 0; k < 8; ++k) want_task.push_back("from a task " + std::to_string(k));
  EXPECT_EQ(task_rows, want_task) << shown;
  ASSERT_EQ(lines.size(), at + 3) << shown;
  EXPECT_EQ(lines[at].rfind("Task (10/10) ", 0), 0u) << shown;
  EXPECT_EQ(lines[at].substr(lines[at].size() - 5), " 100%") << shown;
  EXPECT_EQ(lines[at + 1].rfind("Task (4/4) ", 0), 0u) << shown;
  EXPECT_EQ(lines[at + 2], "--- stop") << shown;
}

TEST(ProgressConsoleTest, PipeGetsPlainLines) {
  auto run = ctrlledprint::testing::RunOnPipe(ChildArgs(), {std::string(kChildEnv) + "=1"},
                                              std::chrono::seconds(30));
  ASSERT_TRUE(run) << run.error().message;
  ASSERT_EQ(run->status, 0) << run->out;
  // The only control codes are the child's own colour codes.
  std::string out = run->out;
  for (const char* own : {"\x1b[31m", "\x1b[0m"}) {
    for (size_t p; (p = out.find(own)) != std::string::npos;) out.erase(p, std::strlen(own));
  }
  EXPECT_EQ(out.find('\x1b'), std::string::npos) << run->out;
  EXPECT_EQ(out.find('\r'), std::string::npos) << run->out;
  // Every whole console line stands on a line of its own; the bars come as plain lines.
  std::vector<std::string> lines;
  for (size_t start = 0, nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(out.substr(start, nl - start));
  }
  auto has = [&lines](const std::string& want) {
    return std::find(lines.begin(), lines.end(), want) != lines.end();
  };
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(has("console line " + std::to_string(i))) << out;
  for (int k = 0; k < 8; ++k) EXPECT_TRUE(has("from a task " + std::to_string(k))) << out;
  EXPECT_TRUE(has(std::string(130, 'w'))) << out;
  EXPECT_TRUE(has("coloured line")) << out;
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.rfind("Task (10/10) ", 0) == 0;
  })) << out;
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "--- stop") << out;
}

// ---- The end of a run: the completion line comes below the bar, which is not drawn again ----

constexpr char kEndChildEnv[] = "SARVO_PROGRESS_END_CHILD";
constexpr char kCompletionLine[] = "All tasks are completed.";

// The child's side, as the engine ends a run: the bar full already ("full") or run to its
// end by StepRemainingDone ("partial"), the completion line printed straight away, a
// debug-mode closing line, then the display stopped. Run only by the tests below.
TEST(ProgressEndChild, DISABLED_CompletionAfterTheBar) {
  const char* kind = std::getenv(kEndChildEnv);
  if (kind == nullptr) GTEST_SKIP();
  ctrlledprint::debugMode.store(true);
  ctrlledprint::PrintStdout("--- start\n");
  auto bar = CreateTotal(5);
  ASSERT_TRUE(bar);
  Start();
  const int steps = std::string(kind) == "full" ? 5 : 2;
  for (int i = 0; i < steps; ++i) bar->StepIncrease();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  bar->StepRemainingDone();
  ctrlledprint::PrintStdout(std::string("\n") + kCompletionLine + "\n");
  ctrlledprint::Println("\nclosing line");
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  Stop();
  std::fflush(stdout);
  std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
}

// The rows that the child's run leaves, from the pseudo-terminal's screen or the pipe.
std::vector<std::string> EndRows(const std::string& kind, bool on_terminal) {
  const std::vector<std::string> args = {
      "/proc/self/exe", "--gtest_also_run_disabled_tests",
      "--gtest_filter=ProgressEndChild.DISABLED_CompletionAfterTheBar"};
  const std::vector<std::string> env = {std::string(kEndChildEnv) + "=" + kind};
  auto run = on_terminal ? ctrlledprint::testing::RunOnTerminal(args, env, kColumns, kRows,
                                                                std::chrono::seconds(30))
                         : ctrlledprint::testing::RunOnPipe(args, env, std::chrono::seconds(30));
  EXPECT_TRUE(run) << run.error().message;
  if (!run) return {};
  EXPECT_EQ(run->status, 0) << run->out;
  if (on_terminal) {
    ctrlledprint::testing::Screen screen(kColumns, kRows);
    screen.Feed(run->out);
    EXPECT_TRUE(screen.Unknown().empty()) << screen.Unknown().front();
    return screen.Lines();
  }
  std::vector<std::string> lines;
  for (size_t start = 0, nl; (nl = run->out.find('\n', start)) != std::string::npos;
       start = nl + 1) {
    lines.push_back(run->out.substr(start, nl - start));
  }
  return lines;
}

TEST(ProgressConsoleTest, NoBarAfterTheCompletionLine) {
  for (const std::string kind : {"full", "partial"}) {
    for (const bool on_terminal : {true, false}) {
      const std::vector<std::string> lines = EndRows(kind, on_terminal);
      std::string shown;
      for (const auto& line : lines) shown += line + "\n";
      const std::string where = kind + (on_terminal ? " on a terminal\n" : " on a pipe\n");
      const auto done = std::find(lines.begin(), lines.end(), kCompletionLine);
      ASSERT_NE(done, lines.end()) << where << shown;
      // The full bar stands above the completion line...
      auto full = std::find_if(lines.begin(), done,
                               [](const std::string& l) { return l.rfind("Task (5/5) ", 0) == 0; });
      EXPECT_NE(full, done) << where << shown;
      // ...and no bar comes below it.
      for (auto it = done; it != lines.end(); ++it) {
        EXPECT_EQ(it->find("Task ("), std::string::npos) << where << shown;
      }
      EXPECT_EQ(lines.back(), "closing line") << where << shown;
    }
  }
}

// The frames as the terminal got them: the output cut at every carriage return and line
// feed, control sequences taken out.
std::vector<std::string> Frames(const std::string& out) {
  std::vector<std::string> frames(1);
  for (size_t i = 0; i < out.size(); ++i) {
    const char c = out[i];
    if (c == '\x1b' && i + 1 < out.size() && out[i + 1] == '[') {
      i += 2;
      while (i < out.size() && (out[i] < 0x40 || out[i] > 0x7e)) ++i;
    } else if (c == '\r' || c == '\n') {
      frames.emplace_back();
    } else {
      frames.back() += c;
    }
  }
  return frames;
}

// A run started with standard input redirected (`< /dev/null`) still draws its bar on the
// terminal of standard output, and the bar fits that terminal's width.
TEST(ProgressWidthTest, FramesFitTheTerminalWithStandardInputRedirected) {
  constexpr int kWide = 80;
  const std::vector<std::string> args = {
      "/proc/self/exe", "--gtest_also_run_disabled_tests",
      "--gtest_filter=ProgressEndChild.DISABLED_CompletionAfterTheBar"};
  auto run = ctrlledprint::testing::RunOnTerminal(args, {std::string(kEndChildEnv) + "=partial"},
                                                  kWide, kRows, std::chrono::seconds(30),
                                                  ctrlledprint::testing::Input::kDevNull);
  ASSERT_TRUE(run) << run.error().message;
  ASSERT_EQ(run->status, 0) << run->out;
  int bars = 0;
  for (const std::string& frame : Frames(run->out)) {
    if (frame.find("Task (") == std::string::npos) continue;
    ++bars;
    EXPECT_LE(frame.size(), size_t{kWide}) << frame;
    // The drawing takes the columns less the 42 kept for the texts around it.
    const size_t open = frame.find('['), close = frame.rfind(']');
    ASSERT_TRUE(open != std::string::npos && close != std::string::npos) << frame;
    EXPECT_EQ(close - open + 1, size_t{kWide - 42}) << frame;
  }
  EXPECT_GT(bars, 0) << run->out;
}

}  // namespace
}  // namespace sarvo::progressbar
