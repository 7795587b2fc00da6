// Reading a task's document by path or by a handed-over descriptor, and the one write of
// its text.
#include "task/taskio/taskio.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "content-extract-engine/contenttotext/extractor_interface/readrecord.h"
#include "utils/childproc/worker.h"
#include "utils/utilfunc/uniquefd.h"

namespace sarvo::taskio {
namespace {

namespace fs = std::filesystem;

// Each process gets its own directory, named by its pid. It holds a regular file with multi-byte
// UTF-8 and an inner line end, a symbolic link to that file, and a FIFO.
class TaskFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("sarvo-taskio-" + std::to_string(getpid()));
    // A directory left by an earlier run with the same pid is removed first, or create_symlink and
    // mkfifo would fail on existing entries.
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

// Four bytes are read first to move the descriptor's offset. ReadTaskFile reads with pread from
// offset 0, so the whole content still comes back.
TEST_F(TaskFileTest, ReadsAHandedOverDescriptorFromItsStart) {
  const utilfunc::UniqueFd fd(open((dir_ / "doc.txt").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  char skip[4];
  ASSERT_EQ(read(fd.get(), skip, sizeof skip), 4);  // the descriptor's offset does not matter
  auto got = ReadTaskFile("/dev/fd/" + std::to_string(fd.get()));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, "第一行\nsecond");
}

// The link is refused by the opener itself ("Too many levels of symbolic links"). The FIFO, the
// directory and a handed directory descriptor all open but fail the regular-file check.
// /dev/fd/999, which the test takes to be closed, parses as a descriptor, so the error comes from
// fstat and its prefix is "stat".
TEST_F(TaskFileTest, RefusesWhatIsNotARegularFileOrComesThroughALink) {
  const utilfunc::UniqueFd dir_fd(open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir_fd.valid());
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
      {"/dev/fd/" + std::to_string(dir_fd.get()),
       "open /dev/fd/" + std::to_string(dir_fd.get()) + ": not a regular file"},
      {"/dev/fd/999", "stat /dev/fd/999: Bad file descriptor"},
  };
  for (const auto& c : cases) {
    auto got = ReadTaskFile(c.path);
    ASSERT_FALSE(got) << c.path;
    EXPECT_EQ(got.error().message, c.error);
  }
}

// The empty text still yields exactly "\n", so the line end never depends on the text.
TEST(PrintTextTest, WritesTheTextAndOneLineEnd) {
  for (const std::string text : {"", "abc", "第一行\n第二行\n"}) {
    testing::internal::CaptureStdout();
    PrintText(text);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), text + "\n");
  }
}

// What the readers of the shared task shapes were given; each returns an error for input
// that starts with "bad".
std::string g_seen;
// Each call is logged in g_seen, so a case can show whether the reader ran and over which bytes;
// an empty log means it was never called.
Result<std::string> EchoBytes(std::string_view bytes) {
  g_seen += "bytes:" + std::string(bytes) + ";";
  if (bytes.substr(0, 3) == "bad") return Fail("unreadable");
  return "text of " + std::string(bytes);
}
Result<std::string> EchoPath(const std::string& path) {
  g_seen += "path:" + path + ";";
  return std::string("text at path");
}

// What a task shape was given and what it did: standard output, standard error and the
// worker's exit status that it returned.
struct Outcome {
  std::string seen;
  std::string out;
  std::string err;
  int status = 0;
};

// The status is taken before either capture is collected, so everything the run wrote is caught.
template <typename F>
Outcome Capture(F run) {
  g_seen.clear();
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const int status = run();
  std::string out = testing::internal::GetCapturedStdout();
  return {g_seen, std::move(out), testing::internal::GetCapturedStderr(), status};
}

void ExpectOutcome(const Outcome& got, const Outcome& want, const std::string& name) {
  EXPECT_EQ(got.seen, want.seen) << name;
  EXPECT_EQ(got.out, want.out) << name;
  EXPECT_EQ(got.err, want.err) << name;
  EXPECT_EQ(got.status, want.status) << name;
}

// A task that succeeded with part of its document unread tells it on standard error with the
// worker's fixed line after what it said; a task that failed, or read its document whole,
// says nothing more.
TEST(TaskShapesTest, ARunThatLeftPartUnreadSaysSoWhenItSucceeds) {
  const struct {
    std::string name;
    TaskBody body;
    Outcome want;
  } cases[] = {
      {"whole",
       [](void*) { return RunBuffer("abc", 3, EchoBytes); },
       {"bytes:abc;", "text of abc\n", "", 0}},
      {"cut",
       [](void*) {
         // Noting inside the body marks the record that RunRecorded opened around it as not whole.
         extractor_interface::NoteUnreadPart();
         return RunBuffer("abc", 3, EchoBytes);
       },
       {"bytes:abc;", "text of abc\n", std::string(childproc::kWorkerPartialReadLine) + "\n", 0}},
      {"cut and failed",
       [](void*) {
         // The record is not whole here, but the failing status keeps the partial-read line off
         // standard error; only the error line appears.
         extractor_interface::NoteUnreadPart();
         return RunBuffer("bad", 3, EchoBytes);
       },
       {"bytes:bad;", "", "unreadable\n", kReaderFailed}},
  };
  for (const auto& c : cases) {
    // The outer record shows that a note made inside RunRecorded's record also reaches the
    // enclosing one. Only the "whole" case leaves it whole.
    const extractor_interface::ScopedReadRecord outer;
    ExpectOutcome(Capture([&] { return RunRecorded(c.body, nullptr); }), c.want, c.name);
    // What the run noted reaches the record around it too.
    EXPECT_EQ(outer.whole(), c.name == "whole") << c.name;
  }
}

// A reader's error is the task's failure: nothing on standard output, the error on standard
// error, and the status that tells the engine the read failed.
TEST(TaskShapesTest, BufferModeRunsTheReaderOverTheBytesAndPrintsOnlyAText) {
  const std::string doc = "abc";
  const std::string bad = "bad document";
  // A count of 0 and a count of -1 both return 0 with an empty log, so the reader is never called.
  // A count of 2 over "abc" hands the reader "ab" only.
  const struct {
    std::string name;
    const char* bytes;
    int64_t count;
    Outcome want;
  } cases[] = {
      {"no byte", doc.data(), 0, {"", "", "", 0}},
      {"negative count", doc.data(), -1, {"", "", "", 0}},
      {"a text", doc.data(), 3, {"bytes:abc;", "text of abc\n", "", 0}},
      {"part of the bytes", doc.data(), 2, {"bytes:ab;", "text of ab\n", "", 0}},
      {"an error",
       bad.data(),
       static_cast<int64_t>(bad.size()),
       {"bytes:bad document;", "", "unreadable\n", kReaderFailed}},
  };
  for (const auto& c : cases) {
    ExpectOutcome(Capture([&] { return RunBuffer(c.bytes, c.count, EchoBytes); }), c.want, c.name);
  }
}

TEST_F(TaskFileTest, FileModesReadTheDocumentOrHandItToTheReadersPathEntry) {
  // "bad.doc" holds "bad", so its bytes pass the read but make EchoBytes fail; this separates a
  // reader error from a read error.
  std::ofstream(dir_ / "bad.doc", std::ios::binary) << "bad";
  const utilfunc::UniqueFd fd(open((dir_ / "doc.txt").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  const std::string handed = "/dev/fd/" + std::to_string(fd.get());
  const std::string doc = (dir_ / "doc.txt").string();
  // The missing path fails in RunReadFile, which reads first. RunOfficeFile passes a
  // non-descriptor path straight to the path entry without reading, so the same path succeeds
  // there through EchoPath.
  const std::string missing = (dir_ / "missing").string();
  const std::string bad = (dir_ / "bad.doc").string();
  const utilfunc::UniqueFd bad_fd(open(bad.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(bad_fd.valid());
  const struct {
    std::string name;
    std::function<int()> run;
    Outcome want;
  } cases[] = {
      {"read whole",
       [&] { return RunReadFile(doc, EchoBytes); },
       {"bytes:第一行\nsecond;", "text of 第一行\nsecond\n", "", 0}},
      {"read whole, handed over",
       [&] { return RunReadFile(handed, EchoBytes); },
       {"bytes:第一行\nsecond;", "text of 第一行\nsecond\n", "", 0}},
      {"read whole, unreadable",
       [&] { return RunReadFile(missing, EchoBytes); },
       {"", "", "open " + missing + ": No such file or directory\n", kReaderFailed}},
      {"read whole, reader error",
       [&] { return RunReadFile(bad, EchoBytes); },
       {"bytes:bad;", "", "unreadable\n", kReaderFailed}},
      {"office, by path",
       [&] { return RunOfficeFile(missing, EchoPath, EchoBytes); },
       {"path:" + missing + ";", "text at path\n", "", 0}},
      {"office, handed over",
       [&] { return RunOfficeFile(handed, EchoPath, EchoBytes); },
       {"bytes:第一行\nsecond;", "text of 第一行\nsecond\n", "", 0}},
      {"office, handed over, reader error",
       [&] {
         // A handed descriptor is read here and its bytes go to the byte entry, never the path
         // entry, so the log shows "bytes:bad;".
         return RunOfficeFile("/dev/fd/" + std::to_string(bad_fd.get()), EchoPath, EchoBytes);
       },
       {"bytes:bad;", "", "unreadable\n", kReaderFailed}},
      {"office, handed over unreadable",
       [&] { return RunOfficeFile("/dev/fd/999", EchoPath, EchoBytes); },
       {"", "", "stat /dev/fd/999: Bad file descriptor\n", kReaderFailed}},
      // The reader's own line for a file that it cannot read comes first, as a diagnostic.
      {"office, handed over unreadable with a line",
       [&] { return RunOfficeFile("/dev/fd/999", EchoPath, EchoBytes, "cannot read: "); },
       {"", "",
        "cannot read: stat /dev/fd/999: Bad file descriptor\n"
        "stat /dev/fd/999: Bad file descriptor\n",
        kReaderFailed}},
  };
  // With an unreadable line, the diagnostic (line plus read error) comes before ReportFailure's
  // own error line. Without one, only the error line appears.
  for (const auto& c : cases) ExpectOutcome(Capture(c.run), c.want, c.name);
}

}  // namespace
}  // namespace sarvo::taskio
