#include "utils/utilfunc/interrupt.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

namespace sarvo::utilfunc {
namespace {

using namespace std::chrono_literals;

bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

// The first signal is the interrupt and makes the descriptor readable; a second one is told
// apart, so that it can end the engine at once.
TEST(InterruptTest, FirstSignalIsTheInterruptAndTheDescriptorTellsOfIt) {
  detail::ClearInterruptForTesting();
  ASSERT_TRUE(PrepareInterrupt());
  ASSERT_GE(InterruptFd(), 0);
  EXPECT_FALSE(ScanInterrupted());
  EXPECT_FALSE(Readable(InterruptFd()));
  EXPECT_TRUE(NoteInterrupt(SIGTERM));
  EXPECT_EQ(InterruptSignal(), SIGTERM);
  EXPECT_TRUE(Readable(InterruptFd()));
  EXPECT_TRUE(Readable(InterruptFd()));  // and stays so
  EXPECT_FALSE(NoteInterrupt(SIGINT));
  EXPECT_EQ(InterruptSignal(), SIGTERM);
  detail::ClearInterruptForTesting();
  EXPECT_FALSE(ScanInterrupted());
  EXPECT_FALSE(Readable(InterruptFd()));
}

// A file's end granted before the interrupt runs to its end, and the interrupt's wait waits
// for it; an end that comes after the interrupt is refused. Each reports to its thread's slot.
TEST(InterruptTest, AnEndUnderWayIsWaitedForAndALaterOneIsRefused) {
  detail::ClearInterruptForTesting();
  std::atomic<FileEndState> first{FileEndState::kNotReached};
  std::atomic<bool> release{false};
  std::atomic<bool> holding{false};
  std::thread ending([&] {
    const ScopedFileEndSlot slot(&first);
    const FileEndPermit permit;
    EXPECT_TRUE(permit.granted());
    holding = true;
    while (!release) std::this_thread::yield();
  });
  while (!holding) std::this_thread::yield();
  EXPECT_EQ(first.load(), FileEndState::kUnderWay);
  // No ASSERT while the thread holds its permit: it must be released and joined whatever fails.
  EXPECT_TRUE(NoteInterrupt(SIGINT));
  EXPECT_FALSE(WaitForFileEnds(0ms));

  std::atomic<FileEndState> second{FileEndState::kNotReached};
  {
    const ScopedFileEndSlot slot(&second);
    const FileEndPermit late;
    EXPECT_FALSE(late.granted());
  }
  EXPECT_EQ(second.load(), FileEndState::kRefused);

  release = true;
  EXPECT_TRUE(WaitForFileEnds(std::chrono::minutes(5)));
  ending.join();
  EXPECT_EQ(first.load(), FileEndState::kDone);
  detail::ClearInterruptForTesting();

  // Without a slot a permit reports nowhere.
  const FileEndPermit free_standing;
  EXPECT_TRUE(free_standing.granted());
}

}  // namespace
}  // namespace sarvo::utilfunc
