// Tests of the install root's engine lock: a second engine on the same root is refused and
// changes nothing, a lock that cannot be taken stops the engine, a holder's death frees it, and
// a socket directory or lock file that another user could have placed is refused untouched.
#include "cmd/control-discovery/rootlock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/testing/testing.h"

namespace sarvo::controldiscovery {
namespace {

namespace fs = std::filesystem;
using sarvo::testing::RunResult;

// A private install root with log/ and sock/.
class RootLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.path().empty());
    ASSERT_EQ(mkdir((root_.path() + "/log").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(sock().c_str(), 0700), 0);
  }
  std::string sock() const { return root_.path() + "/sock"; }
  std::string lock_file() const { return sock() + "/" + kRootLockFile; }
  // The engine's entry point (the probe) on this root; it prints the start line and its
  // arguments when it runs.
  RunResult RunEngine() const {
    return sarvo::testing::RunProgram({SARVO_ARGS_PROBE, "-path", "/nonexistent"},
                                      {{"SARVO_CONTROL_DISCOVERY_ROOT", root_.path()},
                                       {"DEBUG", std::nullopt},
                                       {"ENABLE_PPROF", std::nullopt},
                                       {"LOGLEVEL", std::nullopt}},
                                      sarvo::testing::kHangGuard);
  }
  std::string RunLog() const {
    std::string log;
    for (const auto& e : fs::directory_iterator(root_.path() + "/log")) {
      log += sarvo::testing::ReadFile(e.path().string());
    }
    return log;
  }
  sarvo::testing::TempDir root_;
};

TEST_F(RootLockTest, TheHolderWritesItsPid) {
  ASSERT_TRUE(HoldRootLock(root_.path(), sock()));
  EXPECT_EQ(sarvo::testing::ReadFile(lock_file()), std::to_string(getpid()) + "\n");
  struct stat st {};
  ASSERT_EQ(stat(lock_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(RootLockTest, ASecondEngineIsRefusedAndChangesNothing) {
  ASSERT_TRUE(HoldRootLock(root_.path(), sock()));
  const std::string want =
      "另一个引擎正在使用安装目录: " + root_.path() + " (pid " + std::to_string(getpid()) + ")";
  // In the same process too: the lock belongs to the open file, not to the process.
  Status again = HoldRootLock(root_.path(), sock());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, want);

  const RunResult r = RunEngine();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, want + "\n");
  EXPECT_EQ(r.out, "");  // no start line, no scan run
  EXPECT_NE(RunLog().find("level=error msg=\"" + want + "\""), std::string::npos) << RunLog();
  EXPECT_EQ(sarvo::testing::ReadFile(lock_file()), std::to_string(getpid()) + "\n");
  std::vector<std::string> in_sock;
  for (const auto& e : fs::directory_iterator(sock())) in_sock.push_back(e.path().filename());
  EXPECT_EQ(in_sock, std::vector<std::string>{kRootLockFile});
}

TEST_F(RootLockTest, EnginesOneAfterAnotherEachTakeTheRoot) {
  for (int i = 0; i < 2; ++i) {
    const RunResult r = RunEngine();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Sarvo Engine starting"), std::string::npos) << r.out;
  }
}

TEST_F(RootLockTest, AKilledHolderLeavesNoStaleLock) {
  const std::string script =
      "import fcntl, sys, time\n"
      "f = open(sys.argv[1], 'a+')\n"
      "fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)\n"
      "f.truncate(0); f.write('4242\\n'); f.flush()\n"
      "print('READY', flush=True)\n"
      "time.sleep(3600)\n";
  sarvo::testing::Child holder({"python3", "-c", script, lock_file()});
  ASSERT_TRUE(holder.ok()) << holder.error();
  ASSERT_EQ(holder.ReadLine(sarvo::testing::kHangGuard), std::optional<std::string>("READY"));
  const RunResult refused = RunEngine();
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "另一个引擎正在使用安装目录: " + root_.path() + " (pid 4242)\n");

  ASSERT_EQ(kill(holder.pid(), SIGKILL), 0);
  holder.Wait(sarvo::testing::kHangGuard);
  const RunResult r = RunEngine();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Sarvo Engine starting"), std::string::npos) << r.out;
}

TEST_F(RootLockTest, AMissingSocketDirectoryIsMadeForTheLock) {
  fs::remove(sock());
  const RunResult r = RunEngine();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Sarvo Engine starting"), std::string::npos) << r.out;
  struct stat st {};
  ASSERT_EQ(stat(sock().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::exists(lock_file()));
}

TEST_F(RootLockTest, ALockThatCannotBeTakenStopsTheEngine) {
  fs::remove(sock());
  { std::ofstream not_a_directory(sock()); }
  const RunResult r = RunEngine();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "无法锁定安装目录: the socket directory " + sock() + " is not a directory\n");
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(fs::is_regular_file(sock()));
}

// A lock file that is a link, or a socket directory another user owns or may write, stops the
// engine with status 1 and one line naming the fault, and the file the link leads to keeps its
// content and its time: the pid must never land outside the lock file.
TEST_F(RootLockTest, ALockThatCouldBeTurnedAgainstTheRootIsRefusedUntouched) {
  const std::string target = root_.path() + "/outside";
  enum class Link { kHard, kSymbolic };
  struct Case {
    const char* name;
    Link link;
    mode_t sock_mode;
    uid_t sock_owner;
    std::string want;
  } cases[] = {
      {"hard link", Link::kHard, 0700, geteuid(),
       "无法锁定安装目录: " + lock_file() + ": the lock file has 2 links"},
      {"symbolic link", Link::kSymbolic, 0700, geteuid(),
       "无法锁定安装目录: " + lock_file() + ": the lock file is a symbolic link"},
      {"others may write sock/", Link::kHard, 0777, geteuid(),
       "无法锁定安装目录: the socket directory " + sock() +
           " can be written by other users (mode 0777)"},
      {"group may write sock/", Link::kSymbolic, 0770, geteuid(),
       "无法锁定安装目录: the socket directory " + sock() +
           " can be written by other users (mode 0770)"},
      {"sock/ of another user", Link::kHard, 0700, 65534,
       "无法锁定安装目录: the socket directory " + sock() + " belongs to another user (uid 65534)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.sock_owner != geteuid() && geteuid() != 0) continue;  // only root can give it away
    ASSERT_TRUE(sarvo::testing::WriteFile(target, "not the engine's\n"));
    const timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, target.c_str(), old_times, 0), 0);
    if (c.link == Link::kHard) {
      ASSERT_EQ(link(target.c_str(), lock_file().c_str()), 0);
    } else {
      ASSERT_EQ(symlink(target.c_str(), lock_file().c_str()), 0);
    }
    ASSERT_EQ(chmod(sock().c_str(), c.sock_mode), 0);
    ASSERT_EQ(chown(sock().c_str(), c.sock_owner, static_cast<gid_t>(-1)), 0);

    const RunResult r = RunEngine();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.want + "\n");
    EXPECT_EQ(r.out, "");  // no start line, no scan run
    EXPECT_NE(RunLog().find("level=error msg=\"" + c.want + "\""), std::string::npos) << RunLog();
    EXPECT_EQ(sarvo::testing::ReadFile(target), "not the engine's\n");
    struct stat st {};
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
    EXPECT_EQ(st.st_nlink, c.link == Link::kHard ? 2u : 1u);
    std::vector<std::string> in_sock;
    for (const auto& e : fs::directory_iterator(sock())) in_sock.push_back(e.path().filename());
    EXPECT_EQ(in_sock, std::vector<std::string>{kRootLockFile});

    ASSERT_EQ(chown(sock().c_str(), geteuid(), static_cast<gid_t>(-1)), 0);
    ASSERT_EQ(chmod(sock().c_str(), 0700), 0);
    ASSERT_EQ(unlink(lock_file().c_str()), 0);
  }
}

// A lock file of another user, or one that is not a regular file, is not taken either.
TEST_F(RootLockTest, ALockFileThatIsNotOursIsRefused) {
  ASSERT_EQ(mkfifo(lock_file().c_str(), 0600), 0);
  Status held = HoldRootLock(root_.path(), sock());
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().message,
            "无法锁定安装目录: " + lock_file() + ": the lock file is not a regular file");
  ASSERT_EQ(unlink(lock_file().c_str()), 0);
  if (geteuid() != 0) GTEST_SKIP() << "only root can give the lock file away";
  ASSERT_TRUE(sarvo::testing::WriteFile(lock_file(), ""));
  ASSERT_EQ(chown(lock_file().c_str(), 65534, static_cast<gid_t>(-1)), 0);
  held = HoldRootLock(root_.path(), sock());
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().message, "无法锁定安装目录: " + lock_file() +
                                      ": the lock file belongs to another user (uid 65534)");
  EXPECT_EQ(sarvo::testing::ReadFile(lock_file()), "");
}

}  // namespace
}  // namespace sarvo::controldiscovery
