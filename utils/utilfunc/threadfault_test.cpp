#include "utils/utilfunc/threadfault.h"

#include <gtest/gtest.h>

#include <new>
#include <thread>

namespace sarvo::utilfunc {
namespace {

// A thread whose memory runs out ends alone, its name noted; the first such thread is kept.
TEST(ThreadFaultTest, MemoryFaultOfAThreadIsNotedNotFatal) {
  ClearThreadOutOfMemory();
  EXPECT_FALSE(ThreadOutOfMemory().has_value());
  std::thread([] { RunThreadBody("first", [] { throw std::bad_alloc(); }); }).join();
  std::thread([] { RunThreadBody("second", [] { throw std::bad_alloc(); }); }).join();
  std::thread([] { RunThreadBody("sound", [] {}); }).join();
  ASSERT_TRUE(ThreadOutOfMemory().has_value());
  EXPECT_EQ(*ThreadOutOfMemory(), "first");
  ClearThreadOutOfMemory();
  EXPECT_FALSE(ThreadOutOfMemory().has_value());
}

}  // namespace
}  // namespace sarvo::utilfunc
