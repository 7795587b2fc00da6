// Reading a task's document by path or by a handed-over descriptor, and the one write of
// its text.
#include "task/taskio/taskio.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace sarvo::taskio {
namespace {

namespace fs = std::filesystem;

class TaskFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("sarvo-taskio-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    std::ofstream(dir_ / "doc.txt", std::ios::binary) << "第一行\nsecond";
    fs::create_symlink(dir_ / "doc.txt", dir_ / "link.txt");
    ASSERT_EQ(mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(TaskFileTest, ReadsANamedRegularFileWhole) {
  auto got = ReadTaskFile((dir_ / "doc.txt").string());
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, "第一行\nsecond");
}

TEST_F(TaskFileTest, ReadsAHandedOverDescriptorFromItsStart) {
  const int fd = open((dir_ / "doc.txt").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  char skip[4];
  ASSERT_EQ(read(fd, skip, sizeof skip), 4);  // the descriptor's offset does not matter
  auto got = ReadTaskFile("/dev/fd/" + std::to_string(fd));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, "第一行\nsecond");
  close(fd);
}

TEST_F(TaskFileTest, RefusesWhatIsNotARegularFileOrComesThroughALink) {
  const int dir_fd = open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir_fd, 0);
  const struct {
    std::string path;
    std::string error;
  } cases[] = {
      {(dir_ / "link.txt").string(),
       "open " + (dir_ / "link.txt").string() + ": Too many levels of symbolic links"},
      {(dir_ / "fifo").string(), "open " + (dir_ / "fifo").string() + ": not a regular file"},
      {dir_.string(), "open " + dir_.string() + ": not a regular file"},
      {(dir_ / "missing").string(),
       "open " + (dir_ / "missing").string() + ": No such file or directory"},
      {"/dev/fd/" + std::to_string(dir_fd),
       "open /dev/fd/" + std::to_string(dir_fd) + ": not a regular file"},
      {"/dev/fd/999", "stat /dev/fd/999: Bad file descriptor"},
  };
  for (const auto& c : cases) {
    auto got = ReadTaskFile(c.path);
    ASSERT_FALSE(got) << c.path;
    EXPECT_EQ(got.error().message, c.error);
  }
  close(dir_fd);
}

TEST(PrintTextTest, WritesTheTextAndOneLineEnd) {
  for (const std::string text : {"", "abc", "第一行\n第二行\n"}) {
    testing::internal::CaptureStdout();
    PrintText(text);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), text + "\n");
  }
}

}  // namespace
}  // namespace sarvo::taskio
