// Tests of the progress line layout, the drawing width and the bar's stepping rules.
#include "utils/progressbar/progressbar.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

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

TEST(ProgressWidthTest, FromTerminalColumns) {
  using Size = Result<std::pair<int, int>>;
  EXPECT_EQ(DrawingWidth(Size(std::pair{120, 40})), 78);
  EXPECT_EQ(DrawingWidth(Size(std::pair{42, 40})), 42);
  EXPECT_EQ(DrawingWidth(Size(std::pair{30, 40})), 30);
  EXPECT_EQ(DrawingWidth(Size(std::pair{0, 0})), 80);
  EXPECT_EQ(DrawingWidth(Size(Fail("not a terminal"))), 80);
}

TEST(ProgressWidthTest, RedirectedStandardInputGivesEighty) {
  const int saved = dup(STDIN_FILENO);
  const int devnull = open("/dev/null", O_RDONLY);
  ASSERT_GE(devnull, 0);
  dup2(devnull, STDIN_FILENO);
  auto size = getTerminalWidth();
  dup2(saved, STDIN_FILENO);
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

}  // namespace
}  // namespace sarvo::progressbar
