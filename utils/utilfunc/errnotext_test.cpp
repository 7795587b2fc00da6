// Tests of the errno text helper and the owned descriptor.
#include "utils/utilfunc/errnotext.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "utils/utilfunc/uniquefd.h"

namespace sarvo::utilfunc {
namespace {

bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// The same words as strerror, for known values and for one the C library has no name for,
// from many threads at once.
TEST(ErrnoTextTest, SameTextAsStrerrorOnEveryThread) {
  const int errs[] = {0, ENOENT, EACCES, ELOOP, EXDEV, EMFILE, EINTR, 4242};
  std::vector<std::string> want;
  for (int e : errs) want.push_back(std::strerror(e));
  std::vector<std::thread> threads;
  std::vector<int> mismatches(8, 0);
  for (size_t t = 0; t < mismatches.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 200; ++round) {
        for (size_t i = 0; i < std::size(errs); ++i) {
          if (ErrnoText(errs[i]) != want[i]) ++mismatches[t];
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (size_t i = 0; i < std::size(errs); ++i) EXPECT_EQ(ErrnoText(errs[i]), want[i]);
  for (int m : mismatches) EXPECT_EQ(m, 0);
}

TEST(UniqueFdTest, ClosesWhatItOwnsOnce) {
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    UniqueFd fd(raw);
    UniqueFd moved(std::move(fd));
    EXPECT_FALSE(fd.valid());
    EXPECT_EQ(moved.get(), raw);
    EXPECT_TRUE(IsOpen(raw));
  }
  EXPECT_FALSE(IsOpen(raw));

  raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  const int other = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  UniqueFd fd(raw);
  fd.reset(other);  // the first is closed, the second held
  EXPECT_FALSE(IsOpen(raw));
  EXPECT_EQ(fd.get(), other);
  const int released = fd.release();
  EXPECT_FALSE(fd.valid());
  fd.reset();
  EXPECT_TRUE(IsOpen(released));
  ::close(released);
}

}  // namespace
}  // namespace sarvo::utilfunc
