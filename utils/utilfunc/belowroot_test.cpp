// Tests of the link-free resolution of scanned paths below their scan roots.
#include "utils/utilfunc/belowroot.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "utils/utilfunc/wholefile.h"

namespace sarvo::utilfunc {
namespace {

namespace fs = std::filesystem;

// The roots are listed out of order and with trailing slashes. "/data2/a" falls to "/" because
// "/data" ends mid-element. "rel/f" has no root: "./" strips to ".", and "rel" does not start with
// it.
TEST(SplitAtRootTest, LongestRootOnElementBoundaries) {
  const std::vector<std::string> roots = {"/data", "/data/deep/", "./", "/"};
  struct Case {
    const char* path;
    std::optional<std::pair<std::string, std::string>> want;
  } cases[] = {
      {"/data/a.txt", std::make_pair("/data", "a.txt")},
      {"/data/deep/x/y", std::make_pair("/data/deep/", "x/y")},
      {"/data", std::make_pair("/data", "")},
      {"/data2/a", std::make_pair("/", "data2/a")},  // "/data" does not hold "/data2"
      {"./rel/f", std::make_pair("./", "rel/f")},
      {"rel/f", std::nullopt},
  };
  // Streaming c.path names the failing case.
  for (const Case& c : cases) EXPECT_EQ(SplitAtRoot(c.path, roots), c.want) << c.path;
  // An empty root list holds no path.
  EXPECT_EQ(SplitAtRoot("/x", {}), std::nullopt);
}

// Builds root_/a/b/f.txt holding "x" and makes root_ the only scan root. TearDown clears the roots
// so later tests start with none.
class BelowRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid in the name keeps concurrent runs apart, and remove_all clears what an aborted run
    // left.
    root_ = fs::temp_directory_path() / ("sarvo-belowroot-" + std::to_string(getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "a" / "b");
    std::ofstream(root_ / "a" / "b" / "f.txt") << "x";
    SetScanRoots({root_.string()});
  }
  void TearDown() override {
    SetScanRoots({});
    fs::remove_all(root_);
  }
  fs::path root_;
};

TEST_F(BelowRootTest, OpensTheParentAndStatsTheEntry) {
  auto parent = OpenParentBelowRoot((root_ / "a" / "b" / "f.txt").string());
  ASSERT_TRUE(parent) << parent.error().message;
  EXPECT_EQ(parent->name, "f.txt");
  auto st = StatBelowRoot((root_ / "a" / "b" / "f.txt").string());
  ASSERT_TRUE(st);
  EXPECT_TRUE(S_ISREG(st->st_mode));
  // A file straight below the root, and a root that is itself the file.
  std::ofstream(root_ / "top.txt") << "y";
  EXPECT_TRUE(StatBelowRoot((root_ / "top.txt").string()));
  // The root is now the file itself, so DirAndBase opens root_ as named and looks up "top.txt" in
  // it.
  SetScanRoots({(root_ / "top.txt").string()});
  auto self = StatBelowRoot((root_ / "top.txt").string());
  ASSERT_TRUE(self) << self.error().message;
  EXPECT_TRUE(S_ISREG(self->st_mode));
}

TEST_F(BelowRootTest, LinksBelowTheRootAreRefused) {
  // root_/link is a directory link to root_/a.
  fs::create_directory_symlink(root_ / "a", root_ / "link");
  auto parent = OpenParentBelowRoot((root_ / "link" / "b" / "f.txt").string());
  ASSERT_FALSE(parent);
  // A directory link below the root fails with ELOOP, whether through openat2 or the element walk.
  EXPECT_EQ(parent.error().err, ELOOP);
  // A final link is not followed: its own status is read.
  fs::create_symlink(root_ / "a" / "b" / "f.txt", root_ / "a" / "b" / "l.txt");
  auto st = StatBelowRoot((root_ / "a" / "b" / "l.txt").string());
  ASSERT_TRUE(st);
  // The final link is not followed, so its own link status is seen.
  EXPECT_TRUE(S_ISLNK(st->st_mode));
}

TEST_F(BelowRootTest, OpensTheFileWithoutFollowingAnyLinkOnTheWay) {
  fs::create_directory_symlink(root_ / "a", root_ / "link");
  fs::create_symlink(root_ / "a" / "b" / "f.txt", root_ / "a" / "b" / "l.txt");
  const struct {
    fs::path path;
    // err is the errno expected from the open.
    int err;  // 0: opened
  } cases[] = {
      {root_ / "a" / "b" / "f.txt", 0},
      {root_ / "link" / "b" / "f.txt", ELOOP},  // a directory link below the root
      {root_ / "a" / "b" / "l.txt", ELOOP},     // the last element is a link
      {root_ / "a" / "b" / "none", ENOENT},
  };
  for (const auto& c : cases) {
    auto fd = OpenBelowRoot(c.path.string(), O_RDONLY);
    if (c.err == 0) {
      ASSERT_TRUE(fd) << c.path << ": " << fd.error().message;
      char byte = 0;
      EXPECT_EQ(::read(fd->get(), &byte, 1), 1);
      EXPECT_EQ(byte, 'x');
      // FD_CLOEXEC is set although the caller asked only for O_RDONLY.
      EXPECT_EQ(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    } else {
      ASSERT_FALSE(fd) << c.path;
      EXPECT_EQ(fd.error().err, c.err) << c.path;
      // The message is exactly the strerror text of the errno.
      EXPECT_EQ(fd.error().message, std::strerror(c.err)) << c.path;
    }
  }
}

// alias is a link to root_ and is itself the scan root. Since the root is opened as named, the
// link is followed.
TEST_F(BelowRootTest, LinkInTheRootItselfIsFollowed) {
  const fs::path alias = root_.string() + "-alias";
  // Clears an alias left by an earlier run.
  fs::remove(alias);
  fs::create_directory_symlink(root_, alias);
  SetScanRoots({alias.string()});
  EXPECT_TRUE(StatBelowRoot((alias / "a" / "b" / "f.txt").string()));
  fs::remove(alias);
}

TEST_F(BelowRootTest, DotDotAndMissingNames) {
  // The ".." elements are refused with EXDEV before any open.
  auto up = OpenParentBelowRoot((root_ / "a" / ".." / ".." / "etc" / "passwd").string());
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().err, EXDEV);
  // The empty last element leaves a trailing "/", which names no file.
  EXPECT_FALSE(OpenParentBelowRoot((root_ / "a" / "").string()));
  EXPECT_FALSE(OpenParentBelowRoot(""));
  auto missing = StatBelowRoot((root_ / "nodir" / "f").string());
  ASSERT_FALSE(missing);
  // A missing middle directory fails with ENOENT while the parent is opened.
  EXPECT_EQ(missing.error().err, ENOENT);
}

TEST_F(BelowRootTest, PathOutsideEveryRootIsResolvedWithoutLinks) {
  // No root holds root_ now, so its paths are resolved beneath "/" and still refuse links.
  SetScanRoots({"/nowhere"});
  EXPECT_TRUE(StatBelowRoot((root_ / "a" / "b" / "f.txt").string()));
  fs::create_directory_symlink(root_ / "a", root_ / "link");
  auto linked = StatBelowRoot((root_ / "link" / "b" / "f.txt").string());
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().err, ELOOP);
}

// Whole reads of a document file open it below the root as every other open does: a
// directory link on the way is refused with the same text, a file kept as an inherited
// descriptor is read from its start.
TEST_F(BelowRootTest, WholeFileReadsOpenBelowTheRoot) {
  // The cases expect ReadWholeFile's error to read "open <path>: " followed by the text for a
  // refused link, a missing file or a directory.
  fs::create_directory_symlink(root_ / "a", root_ / "link");
  const std::string through = (root_ / "link" / "b" / "f.txt").string();
  const struct {
    std::string path;
    std::string want;  // the text, or the error
    bool ok;
  } cases[] = {
      {(root_ / "a" / "b" / "f.txt").string(), "x", true},
      {through, "open " + through + ": Too many levels of symbolic links", false},
      {(root_ / "a" / "none").string(),
       "open " + (root_ / "a" / "none").string() + ": No such file or directory", false},
      {(root_ / "a").string(), "open " + (root_ / "a").string() + ": not a regular file", false},
  };
  for (const auto& c : cases) {
    auto got = ReadWholeFile(c.path, 1 << 20);
    EXPECT_EQ(got.has_value(), c.ok) << c.path;
    EXPECT_EQ(got ? *got : got.error().message, c.want) << c.path;
  }
  const int held = ::open((root_ / "a" / "b" / "f.txt").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  // The held descriptor's offset is moved past the one byte. Reading "x" then shows the read
  // starts from the file's beginning.
  ASSERT_EQ(::lseek(held, 1, SEEK_SET), 1);
  auto inherited = ReadWholeFile("/dev/fd/" + std::to_string(held), 1 << 20);
  EXPECT_EQ(inherited.value_or("(failed)"), "x");
  // Equality with FD_CLOEXEC shows the descriptor is still open, with its flags unchanged.
  EXPECT_EQ(::fcntl(held, F_GETFD), FD_CLOEXEC);  // left open
  ::close(held);
}

}  // namespace
}  // namespace sarvo::utilfunc
