// Tests of the install root's trust check: a root, bin/, db/, log/, worker program, reader
// module or database file that another user owns or may write, or that is a link, and a
// directory above the root that another user owns or may write (other than a sticky directory
// of root), is refused with its path and the reason; the engine then ends with status 1 before
// it opens its log or takes its lock.
#include "cmd/control-discovery/rootcheck.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/testing/testing.h"
#include "utils/utilfunc/installroot.h"

namespace sarvo::controldiscovery {
namespace {

namespace fs = std::filesystem;
using sarvo::testing::RunResult;

constexpr uid_t kNobody = 65534;

void GiveTo(const std::string& path, uid_t owner) {
  EXPECT_EQ(chown(path.c_str(), owner, static_cast<gid_t>(-1)), 0) << path;
}

// An install root laid out as `cmake --install` and the deploy steps leave it: the root, db/,
// log/ and sock/ 0700, bin/ and the worker 0755, the reader modules and the databases 0644.
class RootCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    ASSERT_EQ(mkdir(root().c_str(), 0700), 0);
    for (const char* d : {"db", "log", "sock"}) {
      ASSERT_EQ(mkdir((root() + "/" + d).c_str(), 0700), 0);
    }
    ASSERT_EQ(mkdir(bin().c_str(), 0700), 0);
    ASSERT_EQ(chmod(bin().c_str(), 0755), 0);
    ASSERT_TRUE(sarvo::testing::WriteFile(worker(), "#!/bin/sh\n"));
    ASSERT_EQ(chmod(worker().c_str(), 0755), 0);
    for (const char* m : {"ocr", "ooxml", "pdf"}) {
      ASSERT_TRUE(sarvo::testing::WriteFile(module(m), "not really a module\n"));
      ASSERT_EQ(chmod(module(m).c_str(), 0644), 0);
    }
    for (const char* d : {"policy", "scantask", "incident"}) {
      ASSERT_TRUE(sarvo::testing::WriteFile(database(d), ""));
      ASSERT_EQ(chmod(database(d).c_str(), 0644), 0);
    }
  }

  std::string root() const { return dir_.path() + "/root"; }
  std::string bin() const { return root() + "/bin"; }
  std::string worker() const { return bin() + "/sarvo-tasktransfer"; }
  std::string module(const std::string& name) const {
    return bin() + "/sarvo-tasktransfer-" + name + ".so";
  }
  std::string database(const std::string& name) const {
    return root() + "/db/sarvo." + name + ".db";
  }
  // Makes the file beside database `name` that ends in `suffix` (a journal, a write-ahead log
  // or its index) with `mode`, and returns its path.
  std::string Companion(const std::string& name, const std::string& suffix, mode_t mode) const {
    const std::string path = database(name) + suffix;
    EXPECT_TRUE(sarvo::testing::WriteFile(path, ""));
    EXPECT_EQ(chmod(path.c_str(), mode), 0) << path;
    return path;
  }
  // A directory outside the root that passes every check.
  std::string elsewhere() const { return dir_.path() + "/elsewhere"; }

  // The engine's entry point (the probe) on this root, or on the root that `named` names.
  RunResult RunEngine(const std::optional<std::string>& named = std::nullopt) const {
    return sarvo::testing::RunProgram({SARVO_ARGS_PROBE, "-path", "/nonexistent"},
                                      {{"SARVO_CONTROL_DISCOVERY_ROOT", named.value_or(root())},
                                       {"DEBUG", std::nullopt},
                                       {"ENABLE_PPROF", std::nullopt},
                                       {"LOGLEVEL", std::nullopt}},
                                      sarvo::testing::kHangGuard);
  }

  std::vector<std::string> Entries(const std::string& dir) const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    return names;
  }

  sarvo::testing::TempDir dir_;
};

TEST_F(RootCheckTest, TheInstalledLayoutPasses) {
  EXPECT_TRUE(CheckInstallRoot(root()));
  // Modules and a worker owned by root pass for any engine user; a setgid bit or a sticky one
  // grants no write.
  ASSERT_EQ(chmod(bin().c_str(), 03755), 0);
  EXPECT_TRUE(CheckInstallRoot(root()));
  // A trailing slash names the same root.
  EXPECT_TRUE(CheckInstallRoot(root() + "/"));
  // Other files in bin/ are not the worker's.
  ASSERT_TRUE(sarvo::testing::WriteFile(bin() + "/notes.txt", ""));
  ASSERT_EQ(chmod((bin() + "/notes.txt").c_str(), 0666), 0);
  EXPECT_TRUE(CheckInstallRoot(root()));
  // The journals the engine keeps take their database's mode.
  for (const char* d : {"policy", "scantask", "incident"}) Companion(d, "-journal", 0644);
  Companion("incident", "-wal", 0600);
  EXPECT_TRUE(CheckInstallRoot(root()));
}

TEST_F(RootCheckTest, MissingFoldersAndWorkerAreLeftToTheirUsers) {
  fs::remove(worker());
  EXPECT_TRUE(CheckInstallRoot(root()));
  fs::remove_all(bin());
  fs::remove_all(root() + "/db");
  fs::remove_all(root() + "/log");
  EXPECT_TRUE(CheckInstallRoot(root()));
}

// Every path the engine trusts, made unsafe in each way: the refusal names the path and why.
TEST_F(RootCheckTest, EachUnsafePathIsRefusedWithItsReason) {
  const std::string lead = kUntrustedRootLead;
  struct Case {
    std::string name;
    bool needs_root;  // only root can give a file away
    std::function<void()> spoil;
    std::string want;
  };
  const std::string r = root();
  const Case cases[] = {
      {"root writable by all", false, [&] { chmod(r.c_str(), 0777); },
       lead + "the install root " + r + " can be written by other users (mode 0777)"},
      {"root writable by its group", false, [&] { chmod(r.c_str(), 0770); },
       lead + "the install root " + r + " can be written by other users (mode 0770)"},
      {"root of another user", true, [&] { GiveTo(r, kNobody); },
       lead + "the install root " + r + " belongs to another user (uid 65534)"},
      {"bin/ writable by others", false, [&] { chmod(bin().c_str(), 0757); },
       lead + "the directory " + bin() + " can be written by other users (mode 0757)"},
      {"bin/ of another user", true, [&] { GiveTo(bin(), kNobody); },
       lead + "the directory " + bin() + " belongs to another user (uid 65534)"},
      {"bin/ a link", false,
       [&] {
         fs::rename(bin(), elsewhere());
         fs::create_directory_symlink(elsewhere(), bin());
       },
       lead + "the directory " + bin() + " is a symbolic link"},
      {"db/ writable by its group", false, [&] { chmod((r + "/db").c_str(), 0720); },
       lead + "the directory " + r + "/db can be written by other users (mode 0720)"},
      {"db/ a file", false,
       [&] {
         fs::remove_all(r + "/db");
         sarvo::testing::WriteFile(r + "/db", "");
       },
       lead + "the directory " + r + "/db is not a directory"},
      {"log/ writable by others", false, [&] { chmod((r + "/log").c_str(), 0703); },
       lead + "the directory " + r + "/log can be written by other users (mode 0703)"},
      {"log/ of another user", true, [&] { GiveTo((r + "/log"), kNobody); },
       lead + "the directory " + r + "/log belongs to another user (uid 65534)"},
      {"log/ a link", false,
       [&] {
         fs::create_directory(elsewhere());
         chmod(elsewhere().c_str(), 0700);
         fs::remove_all(r + "/log");
         fs::create_directory_symlink(elsewhere(), r + "/log");
       },
       lead + "the directory " + r + "/log is a symbolic link"},
      {"worker writable by others", false, [&] { chmod(worker().c_str(), 0757); },
       lead + "the worker program " + worker() + " can be written by other users (mode 0757)"},
      {"worker writable by its group", false, [&] { chmod(worker().c_str(), 0775); },
       lead + "the worker program " + worker() + " can be written by other users (mode 0775)"},
      {"worker of another user", true, [&] { GiveTo(worker(), kNobody); },
       lead + "the worker program " + worker() + " belongs to another user (uid 65534)"},
      {"worker a link", false,
       [&] {
         fs::rename(worker(), dir_.path() + "/worker");
         fs::create_symlink(dir_.path() + "/worker", worker());
       },
       lead + "the worker program " + worker() + " is a symbolic link"},
      {"worker a directory", false,
       [&] {
         fs::remove(worker());
         fs::create_directory(worker());
         chmod(worker().c_str(), 0700);
       },
       lead + "the worker program " + worker() + " is not a regular file"},
      {"module writable by others", false, [&] { chmod(module("pdf").c_str(), 0666); },
       lead + "the reader module " + module("pdf") + " can be written by other users (mode 0666)"},
      {"module of another user", true, [&] { GiveTo(module("ooxml"), kNobody); },
       lead + "the reader module " + module("ooxml") + " belongs to another user (uid 65534)"},
      {"module a link", false,
       [&] {
         fs::rename(module("ocr"), dir_.path() + "/ocr.so");
         fs::create_symlink(dir_.path() + "/ocr.so", module("ocr"));
       },
       lead + "the reader module " + module("ocr") + " is a symbolic link"},
      {"a module of another name", false,
       [&] {
         sarvo::testing::WriteFile(module("new"), "");
         chmod(module("new").c_str(), 0646);
       },
       lead + "the reader module " + module("new") + " can be written by other users (mode 0646)"},
      {"policy database writable by all", false, [&] { chmod(database("policy").c_str(), 0666); },
       lead + "the database file " + database("policy") +
           " can be written by other users (mode 0666)"},
      {"incident database writable by its group", false,
       [&] { chmod(database("incident").c_str(), 0664); },
       lead + "the database file " + database("incident") +
           " can be written by other users (mode 0664)"},
      {"scan-task database of another user", true, [&] { GiveTo(database("scantask"), kNobody); },
       lead + "the database file " + database("scantask") + " belongs to another user (uid 65534)"},
      {"policy database a link", false,
       [&] {
         // The file it leads to would pass on its own.
         fs::rename(database("policy"), dir_.path() + "/policy.db");
         fs::create_symlink(dir_.path() + "/policy.db", database("policy"));
       },
       lead + "the database file " + database("policy") + " is a symbolic link"},
      {"incident database a directory", false,
       [&] {
         fs::remove(database("incident"));
         fs::create_directory(database("incident"));
         chmod(database("incident").c_str(), 0700);
       },
       lead + "the database file " + database("incident") + " is not a regular file"},
      {"db/ of another user", true, [&] { GiveTo((r + "/db"), kNobody); },
       lead + "the directory " + r + "/db belongs to another user (uid 65534)"},
      // A hot journal rewrites its database at the next open: it is trusted as the database.
      {"incident journal writable by all", false, [&] { Companion("incident", "-journal", 0666); },
       lead + "the database file " + database("incident") +
           "-journal can be written by other users (mode 0666)"},
      {"policy journal of another user", true,
       [&] { GiveTo(Companion("policy", "-journal", 0644), kNobody); },
       lead + "the database file " + database("policy") +
           "-journal belongs to another user (uid 65534)"},
      {"scan-task journal a link", false,
       [&] {
         sarvo::testing::WriteFile(dir_.path() + "/policy.db", "");
         fs::create_symlink(dir_.path() + "/policy.db", database("scantask") + "-journal");
       },
       lead + "the database file " + database("scantask") + "-journal is a symbolic link"},
      {"journal left without its database", false,
       [&] {
         fs::remove(database("scantask"));
         Companion("scantask", "-journal", 0646);
       },
       lead + "the database file " + database("scantask") +
           "-journal can be written by other users (mode 0646)"},
      {"write-ahead log writable by its group", false, [&] { Companion("incident", "-wal", 0664); },
       lead + "the database file " + database("incident") +
           "-wal can be written by other users (mode 0664)"},
      {"shared-memory index writable by all", false, [&] { Companion("policy", "-shm", 0666); },
       lead + "the database file " + database("policy") +
           "-shm can be written by other users (mode 0666)"},
      {"incident database hard-linked", false,
       [&] { fs::create_hard_link(database("incident"), dir_.path() + "/policy.db"); },
       lead + "the database file " + database("incident") + " has 2 links"},
      {"policy database linked twice inside db/", false,
       [&] {
         fs::create_hard_link(database("policy"), r + "/db/copy-a");
         fs::create_hard_link(database("policy"), r + "/db/copy-b");
       },
       lead + "the database file " + database("policy") + " has 3 links"},
      {"journal hard-linked", false,
       [&] {
         fs::create_hard_link(Companion("incident", "-journal", 0644), dir_.path() + "/policy.db");
       },
       lead + "the database file " + database("incident") + "-journal has 2 links"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && geteuid() != 0) continue;
    fs::remove_all(root());
    fs::remove_all(elsewhere());
    fs::remove_all(dir_.path() + "/worker");
    fs::remove_all(dir_.path() + "/ocr.so");
    fs::remove_all(dir_.path() + "/policy.db");
    SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(CheckInstallRoot(root()));
    c.spoil();
    const Status checked = CheckInstallRoot(root());
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message, c.want);
    chmod(root().c_str(), 0700);  // so that the next round can clear it
  }
}

TEST_F(RootCheckTest, ARootNamedThroughALinkIsJudgedByItsTargetAndNoDirectoryIsRefused) {
  const std::string link = dir_.path() + "/link";
  fs::create_directory_symlink(root(), link);
  EXPECT_TRUE(CheckInstallRoot(link));
  chmod(root().c_str(), 0777);
  Status checked = CheckInstallRoot(link);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message, std::string(kUntrustedRootLead) + "the install root " + link +
                                         " can be written by other users (mode 0777)");
  chmod(root().c_str(), 0700);

  const std::string file = dir_.path() + "/file";
  ASSERT_TRUE(sarvo::testing::WriteFile(file, ""));
  checked = CheckInstallRoot(file);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message,
            std::string(kUntrustedRootLead) + "the install root " + file + " is not a directory");

  checked = CheckInstallRoot(dir_.path() + "/missing");
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message, std::string(kUntrustedRootLead) + "the install root " +
                                         dir_.path() + "/missing: No such file or directory");
}

// Every directory above the root, up to /, belongs to root or to this user and is writable by
// no one else, unless it is a sticky directory of root, as /tmp is (the roots of these tests
// lie below it). The parents are named by their paths with links resolved.
TEST_F(RootCheckTest, EachParentUpToTheTopIsCheckedAndOnlyRootsStickyDirectoriesMayBeShared) {
  const std::string lead = kUntrustedRootLead;
  const std::string top = dir_.path();  // the root's parent
  const std::string deep = top + "/a/b";
  struct Case {
    std::string name;
    bool needs_root;
    // Where the root is moved (its parent; empty: where it is) and the name it is checked by
    // (empty: its own path).
    std::string parent;
    std::string named;
    std::function<void()> spoil;
    std::string want;  // empty: it passes
  };
  const std::string evil = top + "/evil";
  const Case cases[] = {
      {"parent writable by all", false, "", "", [&] { chmod(top.c_str(), 0777); },
       lead + "the parent directory " + top + " can be written by other users (mode 0777)"},
      {"parent writable by its group", false, "", "", [&] { chmod(top.c_str(), 0775); },
       lead + "the parent directory " + top + " can be written by other users (mode 0775)"},
      {"parent of another user", true, "", "",
       [&] {
         chmod(top.c_str(), 0755);
         GiveTo(top, kNobody);
       },
       lead + "the parent directory " + top + " belongs to another user (uid 65534)"},
      {"sticky parent of another user", true, "", "",
       [&] {
         chmod(top.c_str(), 01777);
         GiveTo(top, kNobody);
       },
       lead + "the parent directory " + top + " belongs to another user (uid 65534)"},
      {"sticky parent of root, as /tmp", true, "", "",
       [&] {
         GiveTo(top, 0);
         chmod(top.c_str(), 01777);
       },
       ""},
      {"sticky parent of root writable by its group", true, "", "",
       [&] {
         GiveTo(top, 0);
         chmod(top.c_str(), 01770);
       },
       ""},
      {"parent of this user, not writable by others", false, "", "",
       [&] { chmod(top.c_str(), 0755); }, ""},
      {"a parent further up writable by all", false, deep, "",
       [&] { chmod((top + "/a").c_str(), 0777); },
       lead + "the parent directory " + top + "/a can be written by other users (mode 0777)"},
      {"a parent further up of another user", true, deep, "", [&] { GiveTo(top + "/a", kNobody); },
       lead + "the parent directory " + top + "/a belongs to another user (uid 65534)"},
      {"a parent further up sticky but of another user", true, deep, "",
       [&] {
         chmod((top + "/a").c_str(), 01777);
         GiveTo(top + "/a", kNobody);
       },
       lead + "the parent directory " + top + "/a belongs to another user (uid 65534)"},
      // A link to the root is judged by where it leads: the directories the root lies in.
      {"a link into a directory of another user", true, evil, top + "/link",
       [&] {
         fs::create_directory_symlink(evil + "/root", top + "/link");
         GiveTo(evil, kNobody);
       },
       lead + "the parent directory " + evil + " belongs to another user (uid 65534)"},
      {"a link in a directory of another user to a trusted root", true, "", evil + "/link",
       [&] {
         fs::create_directory(evil);
         fs::create_directory_symlink(root(), evil + "/link");
         GiveTo(evil, kNobody);
       },
       ""},
      {"dots and a trailing slash in the name", false, "", top + "/./x/../root/",
       [&] { fs::create_directory(top + "/x"); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && geteuid() != 0) continue;
    ASSERT_EQ(chown(top.c_str(), geteuid(), static_cast<gid_t>(-1)), 0);
    ASSERT_EQ(chmod(top.c_str(), 0700), 0);
    for (const char* d : {"root", "a", "evil", "link", "x"}) fs::remove_all(top + "/" + d);
    SetUp();
    if (HasFatalFailure()) return;
    std::string at = root();
    if (!c.parent.empty()) {
      fs::create_directories(c.parent);
      for (std::string d = c.parent; d != top; d = fs::path(d).parent_path()) {
        ASSERT_EQ(chmod(d.c_str(), 0755), 0);
      }
      at = c.parent + "/root";
      fs::rename(root(), at);
    }
    const std::string named = c.named.empty() ? at : c.named;
    c.spoil();
    std::string resolved;
    const Status checked = CheckInstallRoot(named, &resolved);
    if (c.want.empty()) {
      EXPECT_TRUE(checked) << checked.error().message;
      EXPECT_EQ(resolved, at);
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().message, c.want);
      EXPECT_EQ(resolved, "");
    }
  }
  ASSERT_EQ(chown(top.c_str(), geteuid(), static_cast<gid_t>(-1)), 0);
  ASSERT_EQ(chmod(top.c_str(), 0700), 0);
}

// A root that passes is named from then on by the path the check walked, so that a link on the
// way to it, which another user might turn elsewhere once the check is done, is never looked up
// again; the engine runs in the root the link led to.
TEST_F(RootCheckTest, ATrustedRootIsNamedByItsResolvedPathFromThenOn) {
  const std::string evil = dir_.path() + "/evil";
  ASSERT_TRUE(fs::create_directory(evil));
  ASSERT_EQ(chmod(evil.c_str(), 0755), 0);
  fs::create_directory_symlink(root(), evil + "/link");
  if (geteuid() == 0) GiveTo(evil, kNobody);  // only root can give a directory away

  const char* old = getenv(utilfunc::kInstallRootEnv);
  const std::optional<std::string> saved =
      old != nullptr ? std::optional<std::string>(old) : std::nullopt;
  setenv(utilfunc::kInstallRootEnv, (evil + "/link").c_str(), 1);
  EXPECT_TRUE(TrustInstallRoot());
  EXPECT_EQ(utilfunc::InstallRoot(), root());
  EXPECT_EQ(utilfunc::WorkerProgram(), worker());
  // A refused root leaves the name as it was.
  setenv(utilfunc::kInstallRootEnv, (evil + "/link").c_str(), 1);
  ASSERT_EQ(chmod(database("policy").c_str(), 0666), 0);
  EXPECT_FALSE(TrustInstallRoot());
  EXPECT_EQ(utilfunc::InstallRoot(), evil + "/link");
  ASSERT_EQ(chmod(database("policy").c_str(), 0644), 0);
  if (saved) {
    setenv(utilfunc::kInstallRootEnv, saved->c_str(), 1);
  } else {
    unsetenv(utilfunc::kInstallRootEnv);
  }

  const RunResult r = RunEngine(evil + "/link");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Sarvo Engine starting"), std::string::npos) << r.out;
  EXPECT_EQ(Entries(root() + "/log").size(), 1u);
}

// The engine refuses such a root with status 1 and the one line on standard error, before it
// opens its log file or takes its lock: log/ and sock/ stay empty and no scan starts.
TEST_F(RootCheckTest, TheEngineEndsWithStatusOneBeforeItTouchesTheRoot) {
  Companion("incident", "-journal", 0644);  // as an earlier run leaves it
  struct Case {
    const char* name;
    bool needs_root;
    std::string path;
    mode_t mode;
    uid_t owner;
    std::string want;
  };
  const std::string lead = kUntrustedRootLead;
  const Case cases[] = {
      {"root 0777", false, root(), 0777, geteuid(),
       lead + "the install root " + root() + " can be written by other users (mode 0777)"},
      {"root of nobody", true, root(), 0700, kNobody,
       lead + "the install root " + root() + " belongs to another user (uid 65534)"},
      {"bin/ writable by others", false, bin(), 0777, geteuid(),
       lead + "the directory " + bin() + " can be written by other users (mode 0777)"},
      {"worker writable by others", false, worker(), 0757, geteuid(),
       lead + "the worker program " + worker() + " can be written by other users (mode 0757)"},
      {"module writable by its group", false, module("pdf"), 0664, geteuid(),
       lead + "the reader module " + module("pdf") + " can be written by other users (mode 0664)"},
      {"policy database writable by all", false, database("policy"), 0666, geteuid(),
       lead + "the database file " + database("policy") +
           " can be written by other users (mode 0666)"},
      {"incident database of nobody", true, database("incident"), 0644, kNobody,
       lead + "the database file " + database("incident") + " belongs to another user (uid 65534)"},
      {"incident journal writable by all", false, database("incident") + "-journal", 0666,
       geteuid(),
       lead + "the database file " + database("incident") +
           "-journal can be written by other users (mode 0666)"},
      {"parent writable by all", false, dir_.path(), 0777, geteuid(),
       lead + "the parent directory " + dir_.path() + " can be written by other users (mode 0777)"},
      {"parent of nobody", true, dir_.path(), 0755, kNobody,
       lead + "the parent directory " + dir_.path() + " belongs to another user (uid 65534)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && geteuid() != 0) continue;
    struct stat before {};
    ASSERT_EQ(stat(c.path.c_str(), &before), 0);
    ASSERT_EQ(chmod(c.path.c_str(), c.mode), 0);
    ASSERT_EQ(chown(c.path.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
    const RunResult r = RunEngine();
    ASSERT_EQ(chown(c.path.c_str(), before.st_uid, static_cast<gid_t>(-1)), 0);
    ASSERT_EQ(chmod(c.path.c_str(), before.st_mode & 07777), 0);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.want + "\n");
    EXPECT_EQ(r.out, "");  // no start line, no scan run
    EXPECT_EQ(Entries(root() + "/log"), std::vector<std::string>{});
    EXPECT_EQ(Entries(root() + "/sock"), std::vector<std::string>{});
  }
  // Put right, the same root runs.
  const RunResult r = RunEngine();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Sarvo Engine starting"), std::string::npos) << r.out;
  EXPECT_EQ(Entries(root() + "/log").size(), 1u);
}

// Help and version answer whatever the root; a bad command line is still the parser's.
TEST_F(RootCheckTest, HelpAndVersionAnswerOnARefusedRoot) {
  ASSERT_EQ(chmod(root().c_str(), 0777), 0);
  const struct {
    std::vector<std::string> args;
    int status;
  } cases[] = {{{"-version"}, 0}, {{"-h"}, 0}, {{"-nosuchflag"}, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    std::vector<std::string> argv{SARVO_ARGS_PROBE};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const RunResult r =
        sarvo::testing::RunProgram(argv, {{"SARVO_CONTROL_DISCOVERY_ROOT", root()}});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err.find(kUntrustedRootLead), std::string::npos) << r.err;
    EXPECT_EQ(Entries(root() + "/log"), std::vector<std::string>{});
  }
  ASSERT_EQ(chmod(root().c_str(), 0700), 0);
}

}  // namespace
}  // namespace sarvo::controldiscovery
