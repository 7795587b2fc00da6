// The candidate walk over real directory trees (order, links, odd names, unreadable
// directories, exclusions) and the matching of resumable tasks over a real store.
#include "discovery/candidates.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "policy-scheduling-engine/servicescheduling/policydb/policydb_testing.h"
#include "policy-scheduling-engine/servicescheduling/policydb/scantask.h"

namespace sarvo::discovery {
namespace {

namespace fs = std::filesystem;
using policydefinition::Policy;

// A temporary directory removed with everything below it.
class TempDir {
 public:
  // mkdtemp replaces the trailing XXXXXX in the buffer it is given, so it needs the writable
  // tmpl.data(). The 0755 mode lets CollectUnprivileged's child, which runs under another user id,
  // enter and list the tree.
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "sarvo-walk-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
    ::chmod(path_.c_str(), 0755);
  }
  // Only the error_code overloads are used, so the destructor never throws, even when a test left
  // part of the tree unreadable.
  ~TempDir() {
    // Directories made unreadable by a test are opened again so that they can be removed.
    std::error_code ec;
    // The loop stops at the first error the iterator reports, and remove_all then runs with
    // whatever modes were restored by that point.
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
      // chmod follows links, so links are skipped; without this, links such as dir/loop (back to
      // the root) or one pointing outside the tree would have their targets changed.
      if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0755);
    }
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  // The path is joined as plain text with a single slash, not as fs::path, so expected values
  // compare byte for byte with the walk's output. For example, t / "a/b" gives "<root>/a/b".
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// Parent directories are created first. The file then holds exactly `size` bytes of 'x', so the
// sizes and totals that tests expect follow from this argument.
void WriteFile(const std::string& path, size_t size) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << std::string(size, 'x');
}

// Walks the roots and returns the listed paths with their sizes, and the log.
struct Collected {
  std::vector<std::string> paths;
  std::vector<int64_t> sizes;
  // count and total are filled by the collection alongside paths and sizes; tests check total as
  // the sum of sizes.
  int64_t count = 0;
  int64_t total = 0;
  std::string log;
  Status status;
};

// With the defaults, nothing is excluded and no policy applies.
Collected Collect(const std::vector<std::string>& roots,
                  const std::vector<std::string>& exclusions = {},
                  const std::vector<Policy>& policies = {}) {
  Collected c;
  ::testing::internal::CaptureStderr();  // log entries go there while no log file is open
  // The four outputs are handed over as c's own fields, and the results are read back from c.
  c.status = detail::CollectCandidates(roots, exclusions, policies,
                                       detail::CandidateList{c.paths, c.sizes, c.count, c.total});
  c.log = ::testing::internal::GetCapturedStderr();
  return c;
}

// The search restarts one byte after each hit, so overlapping hits count: "aaa" holds "aa" twice.
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Every visit of the walk as "path" or "path !error", in order.
std::vector<std::string> Visits(const std::string& root) {
  // The walk's return value is dropped. A failed visit is recorded as the path followed by " !"
  // and the error message.
  std::vector<std::string> out;
  (void)detail::WalkRecursively(root, [&](const detail::WalkVisit& v) {
    out.push_back(v.error ? v.path + " !" + v.error->message : v.path);
  });
  return out;
}

// Cleaning is purely textual. Empty input becomes ".", a leading ".." is kept in relative paths,
// and ".." at the root is dropped, so "/../a" becomes "/a".
TEST(CleanPathTest, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "."},        {".", "."},
      {"./", "."},      {".//a", "a"},
      {"a/b/", "a/b"},  {"a//b", "a/b"},
      {"a/./b", "a/b"}, {"a/../b", "b"},
      {"../a", "../a"}, {"a/../../b", "../b"},
      {"/", "/"},       {"//a//", "/a"},
      {"/../a", "/a"},  {"/a/b/../..", "/"},
      {"./x/.", "x"},   {"a/b/c/../../d", "a/d"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(detail::CleanPath(in), want) << in;
}

// Byte order puts "A" (0x41) before "_" (0x5F) before "a" (0x61). The escaped name sorts last
// because its first byte is above every other first byte. The root itself is the first visit, and
// the empty directory is visited even though it holds nothing.
TEST(WalkTest, DepthFirstInByteOrderOfNames) {
  TempDir t;
  for (const char* rel : {"b", "a/z", "a/y/2", "a/y/1", "A", "a.txt", "a-", "\xC3\xA9", "_"}) {
    WriteFile(t / rel, 1);
  }
  fs::create_directory(t / "empty");
  const std::string r = t.path();
  const std::vector<std::string> want = {
      r,          r + "/A",  r + "/_",     r + "/a", r + "/a/y",   r + "/a/y/1",    r + "/a/y/2",
      r + "/a/z", r + "/a-", r + "/a.txt", r + "/b", r + "/empty", r + "/\xC3\xA9",
  };
  // "a" sorts before "a-" and "a.txt" as a whole name, and its entries come right after it.
  EXPECT_EQ(Visits(r), want);
}

// The expected list is sorted because the walk lists entries in byte order. The total is 5 files
// of 3 bytes each, 15.
TEST(WalkTest, NamesWithNewlinesAndInvalidUtf8AreListedByteForByte) {
  TempDir t;
  const std::string odd[] = {"line\nbreak", "bad\xFF\xFEutf8", "tab\there", " lead", "\x01"};
  for (const std::string& name : odd) WriteFile(t / name, 3);
  Collected c = Collect({t.path()});
  ASSERT_TRUE(c.status);
  std::vector<std::string> want;
  for (const std::string& name : odd) want.push_back(t / name);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(c.paths, want);
  EXPECT_EQ(c.count, 5);
  EXPECT_EQ(c.total, 15);
  EXPECT_EQ(Count(c.log, "walk recursively error:"), 0u) << c.log;
}

// Sorted, the expected list is dangling, dir/inner, dir/loop, target, to-dir, to-file. So index 5
// is the link to-file and index 3 is target. dir/loop is listed but not entered; entering it would
// walk the root again without end.
TEST(WalkTest, LinksAreListedAsThemselvesAndNeverFollowed) {
  TempDir t;
  WriteFile(t / "dir/inner", 10);
  WriteFile(t / "target", 1000);
  fs::create_symlink(t / "target", t / "to-file");
  fs::create_symlink(t / "dir", t / "to-dir");
  fs::create_symlink(t.path(), t / "dir/loop");       // a loop back to the root
  fs::create_symlink(t / "missing", t / "dangling");  // a link to nothing
  Collected c = Collect({t.path()});
  ASSERT_TRUE(c.status);
  const std::vector<std::string> want = {t / "dangling", t / "dir/inner", t / "dir/loop",
                                         t / "target",   t / "to-dir",    t / "to-file"};
  EXPECT_EQ(c.paths, want);
  // Each link has its own size (the length of the text it holds), not its target's.
  EXPECT_EQ(c.sizes[5], static_cast<int64_t>((t / "target").size()));
  EXPECT_EQ(c.sizes[3], 1000);
  EXPECT_EQ(Count(c.log, "walk recursively error:"), 0u) << c.log;
}

// The root is examined without following it, so a link given as a root is listed itself and
// "real/a" is not reached.
TEST(WalkTest, RootThatIsALinkToADirectoryYieldsTheLinkAlone) {
  TempDir t;
  WriteFile(t / "real/a", 1);
  fs::create_symlink(t / "real", t / "link");
  Collected c = Collect({t / "link"});
  EXPECT_EQ(c.paths, std::vector<std::string>{t / "link"});
}

// An empty directory adds nothing, and a file given as a root is listed as itself. A missing root
// costs one logged lstat error, and the returned status stays true.
TEST(WalkTest, RootsThatAreEmptyAFileOrMissing) {
  TempDir t;
  fs::create_directory(t / "empty");
  WriteFile(t / "file.txt", 7);
  WriteFile(t / "other/x", 2);
  Collected c = Collect({t / "empty", t / "missing", t / "file.txt", t / "other"});
  ASSERT_TRUE(c.status) << "a missing root is an entry error, not a failed count";
  EXPECT_EQ(c.paths, (std::vector<std::string>{t / "file.txt", t / "other/x"}));
  EXPECT_EQ(c.sizes, (std::vector<int64_t>{7, 2}));
  EXPECT_EQ(Count(c.log, "walk recursively error:"), 1u) << c.log;
  EXPECT_NE(c.log.find("lstat " + (t / "missing") + ": No such file or directory"),
            std::string::npos)
      << c.log;

  Collected none = Collect({t / "missing"});
  EXPECT_TRUE(none.status);
  EXPECT_TRUE(none.paths.empty());
  EXPECT_EQ(none.count, 0);
}

// Sockets and FIFOs are listed like regular files. The ASSERT_LT leaves room for the terminating
// zero that the zero-initialised addr already supplies.
TEST(WalkTest, OtherKindsOfEntryAreListed) {
  TempDir t;
  ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0600), 0);
  const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock = t / "sock";
  ASSERT_LT(sock.size(), sizeof(addr.sun_path));
  std::copy(sock.begin(), sock.end(), addr.sun_path);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ::close(s);
  Collected c = Collect({t.path()});
  EXPECT_EQ(c.paths, (std::vector<std::string>{t / "fifo", t / "sock"}));
}

// The tree is 300 directories deep, "d/d/.../d". Only the leaf file is listed, and the walk logs
// no error on the way down.
TEST(WalkTest, DeepNestingIsWalkedWithOneOpenDirectory) {
  TempDir t;
  std::string rel;
  for (int i = 0; i < 300; ++i) rel += (i ? "/d" : "d");
  fs::create_directories(t / rel);
  WriteFile(t / (rel + "/leaf"), 1);
  Collected c = Collect({t.path()});
  EXPECT_EQ(c.paths, std::vector<std::string>{t / (rel + "/leaf")});
  EXPECT_EQ(Count(c.log, "walk recursively error:"), 0u) << c.log;
}

// The working directory is restored before any expectation runs, so later tests and TempDir's
// removal still see the original one. With root "./", entries come out as "keep/y", so the
// exclusion "tmp" matches and "./tmp" does not. The doubled slash after the root is cleaned out of
// the entries below it.
TEST(WalkTest, PathsAreCleanedAndTheRootKeepsItsSpelling) {
  TempDir t;
  WriteFile(t / "tmp/x", 1);
  WriteFile(t / "keep/y", 1);
  const fs::path saved = fs::current_path();
  fs::current_path(t.path());
  Collected dot = Collect({"./"}, {"./tmp"});
  Collected plain = Collect({"./"}, {"tmp"});
  Collected doubled = Collect({t.path() + "//"});
  fs::current_path(saved);
  // Entries below "./" have no leading dot element, so "./tmp" excludes nothing.
  EXPECT_EQ(dot.paths, (std::vector<std::string>{"keep/y", "tmp/x"}));
  EXPECT_EQ(plain.paths, (std::vector<std::string>{"keep/y"}));
  EXPECT_EQ(doubled.paths, (std::vector<std::string>{t / "keep/y", t / "tmp/x"}));
}

// Runs the walk in a child that cannot pass permission checks (a root process can read
// every directory) and returns the listed paths and the log.
std::pair<std::vector<std::string>, std::string> CollectUnprivileged(const std::string& root) {
  int out[2];
  EXPECT_EQ(::pipe(out), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    // A process with user id 0 passes permission checks, so it switches to a non-zero group and
    // user id first, exiting with 3 if it cannot.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    std::vector<std::string> paths;
    std::vector<int64_t> sizes;
    int64_t count = 0, total = 0;
    int errpipe[2];
    if (::pipe(errpipe) != 0) ::_exit(4);
    ::dup2(errpipe[1], 2);
    (void)detail::CollectCandidates({root}, {}, {},
                                    detail::CandidateList{paths, sizes, count, total});
    ::close(2);
    ::close(errpipe[1]);
    char buf[65536];
    // The stderr pipe is read once, after both of its write ends are closed, so the read returns
    // what was logged up to the buffer size.
    const ssize_t n = ::read(errpipe[0], buf, sizeof(buf));
    std::string text;
    for (const std::string& p : paths) text += p + '\0';
    text += '\n';
    if (n > 0) text.append(buf, static_cast<size_t>(n));
    (void)!::write(out[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string text;
  char buf[65536];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof(buf))) > 0;) text.append(buf, n);
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::vector<std::string> paths;
  const size_t nl = text.find('\n');
  size_t at = 0;
  // Each path runs up to its NUL, and parsing stops at the newline that ends the list.
  while (at < nl) {
    const size_t end = text.find('\0', at);
    paths.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  // When no newline arrived, the log is returned empty.
  return {paths, nl == std::string::npos ? "" : text.substr(nl + 1)};
}

// locked (mode 0000) cannot be opened, so one open error covers its whole subtree. nosearch (mode
// 0644) can be listed but lacks search permission, so each entry's lstat fails; with one entry,
// that is one error. Two errors in all, and neither directory's files are listed.
TEST(WalkTest, UnreadableDirectoriesAreReportedOnceAndTheirSiblingsListed) {
  TempDir t;
  WriteFile(t / "a", 1);
  WriteFile(t / "locked/secret", 1);
  WriteFile(t / "nosearch/hidden", 1);
  WriteFile(t / "z", 1);
  ::chmod((t / "locked").c_str(), 0000);    // names cannot be read
  ::chmod((t / "nosearch").c_str(), 0644);  // names can be read, their status cannot
  auto [paths, log] = CollectUnprivileged(t.path());
  EXPECT_EQ(paths, (std::vector<std::string>{t / "a", t / "z"}));
  EXPECT_EQ(Count(log, "walk recursively error:"), 2u) << log;
  EXPECT_NE(log.find("open " + (t / "locked") + ": Permission denied"), std::string::npos) << log;
  EXPECT_NE(log.find("lstat " + (t / "nosearch/hidden") + ": Permission denied"), std::string::npos)
      << log;
}

// Builds a policy holding one file-path filter rule, stored under key 1 with body id 1, from a
// start list and an end list.
Policy PathExceptionPolicy(int64_t id, std::string starts, std::string ends) {
  Policy p;
  p.Summary.Id = id;
  policydefinition::FilepathFilterRule rule;
  rule.Body.Id = 1;
  rule.Body.StartsWithList = std::move(starts);
  rule.Body.EndsWithList = std::move(ends);
  p.FiltrationRuleSet.FilepathFilterRuleSet[1] = rule;
  return p;
}

// home/a/1 and home/ab/x fall to the "/home/a" prefix. home/.cache/c and home/b/.vscode/s are left
// out as well. The policy drops home/d/deny/f by its start and home/c/skip.log by its end. The two
// files kept hold 4 bytes each, for a total of 8.
TEST(CandidatesTest, ExclusionsMarkersAndPathExceptions) {
  TempDir t;
  for (const char* rel :
       {"home/a/1", "home/ab/x", "home/b/keep", "home/b/app.configure", "home/.cache/c",
        "home/b/.vscode/s", "home/c/skip.log", "home/c/ok.txt", "home/d/deny/f"}) {
    WriteFile(t / rel, 4);
  }
  const std::vector<Policy> policies = {PathExceptionPolicy(7, t / "home/d/", ".log")};
  Collected c = Collect({t / "home"}, {t / "home/a", ""}, policies);
  ASSERT_TRUE(c.status);
  // "/home/a" also excludes "/home/ab/x" (a plain prefix); the empty exclusion excludes
  // nothing; a name holding ".config" anywhere is left out.
  EXPECT_EQ(c.paths, (std::vector<std::string>{t / "home/b/keep", t / "home/c/ok.txt"}));
  EXPECT_EQ(c.count, 2);
  EXPECT_EQ(c.total, 8);
}

// Paths are not deduplicated across roots, so a/b/f is listed once per root, and the total is 2 ×
// 5 = 10.
TEST(CandidatesTest, OverlappingRootsListSharedFilesTwiceAndAppend) {
  TempDir t;
  WriteFile(t / "a/b/f", 5);
  Collected c = Collect({t / "a", t / "a/b"});
  EXPECT_EQ(c.paths, (std::vector<std::string>{t / "a/b/f", t / "a/b/f"}));
  EXPECT_EQ(c.total, 10);
}

// Each call appends to the run's lists instead of resetting them, so two calls over one 3-byte
// file give two entries and a total of 6.
TEST(CandidatesTest, CountingTasksFillsTheRunWideLists) {
  TempDir t;
  WriteFile(t / "f", 3);
  ScanRun run;
  ASSERT_TRUE(countingTasks(run, {t.path()}, {}));
  ASSERT_TRUE(countingTasks(run, {t.path()}, {}));
  EXPECT_EQ(run.scanFilePaths, (std::vector<std::string>{t / "f", t / "f"}));
  EXPECT_EQ(run.scanFileSizes, (std::vector<int64_t>{3, 3}));
  EXPECT_EQ(run.scanFileCount, 2);
  EXPECT_EQ(run.scanFileTotalSize, 6);
}

// The policies come from the run's loadedPolicies. plain keeps all three files, 1 + 2 + 3 = 6
// bytes. exempting drops d/f by its start and skip.log by its end, leaving only keep.
TEST(CandidatesTest, EachRunKeepsItsOwnListsAndAppliesItsOwnPolicies) {
  TempDir t;
  WriteFile(t / "d/f", 1);
  WriteFile(t / "keep", 2);
  WriteFile(t / "skip.log", 3);
  ScanRun plain;
  ScanRun exempting;
  exempting.loadedPolicies = {PathExceptionPolicy(7, t / "d/", ".log")};
  ASSERT_TRUE(countingTasks(plain, {t.path()}, {}));
  ASSERT_TRUE(countingTasks(exempting, {t.path()}, {}));
  EXPECT_EQ(plain.scanFilePaths, (std::vector<std::string>{t / "d/f", t / "keep", t / "skip.log"}));
  EXPECT_EQ(plain.scanFileTotalSize, 6);
  EXPECT_EQ(exempting.scanFilePaths, (std::vector<std::string>{t / "keep"}));
  EXPECT_EQ(exempting.scanFileSizes, (std::vector<int64_t>{2}));
  EXPECT_EQ(exempting.scanFileCount, 1);
  EXPECT_EQ(exempting.scanFileTotalSize, 2);
}

// root_ and store_ are built in declaration order before SetUp, which stops the test if either
// failed.
class TaskIdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.ok());
    ASSERT_TRUE(store_.status());
  }
  // Every field that Find compares is fixed here to the values Find passes. Only the batch size
  // and the directory list vary between calls.
  static policydb::NewScanTask Task(double batch) {
    policydb::NewScanTask t;
    t.DirList = "/data|/home";
    t.ExcludeDirList = "/data/x";
    t.TaskType = 1;
    t.ScanMode = 3;
    t.TimeperiodFrom = "09:00:00";
    t.TimeperiodTo = "18:00:00";
    t.FilePaths = {"/data/a"};
    t.FileSizes = {1};
    t.FileCount = 1;
    t.TotalSize = 1;
    t.BeginTime = "2024-03-05 14:07:09";
    t.BatchSize = batch;
    t.MaxRetries = 2;
    t.PolicyJson = "{}";
    t.PolicyIds = "1;2";
    return t;
  }
  static Result<int64_t> Find(double batch, const std::string& dirlist = "/data|/home") {
    // In getScanTaskId the batch size comes between the start time and the end time, unlike the
    // order of Task's fields.
    return getScanTaskId(dirlist, "/data/x", 1, 3, "09:00:00", batch, "18:00:00", "{}", "1;2");
  }
  // Raw SQL sets the completed, suspended, terminated and endtime columns, which the inserts leave
  // alone.
  void Sql(const std::string& sql) {
    ASSERT_TRUE(policydb::testing::ExecSql(root_.ScanTaskDb(), sql));
  }

  policydb::testing::TempInstallRoot root_;
  policydb::testing::ScopedStore store_;
};

TEST_F(TaskIdTest, FirstUnfinishedTaskWithTheSameArgumentsIsFound) {
  // -2 is what the lookup returns when no task matches.
  EXPECT_EQ(*Find(0.75), -2);
  const int64_t finished = *policydb::InsertScanTask(Task(0.75));
  const int64_t first = *policydb::InsertScanTask(Task(0.75));
  const int64_t second = *policydb::InsertScanTask(Task(0.75));
  // With the first insert marked completed, the earliest unfinished match is the second insert,
  // first.
  Sql("UPDATE dlp_scan_task SET completed = 1 WHERE id = " + std::to_string(finished));
  EXPECT_EQ(*Find(0.75), first);
  EXPECT_EQ(*Find(0.8), -2) << "batch sizes are compared exactly";
  EXPECT_EQ(*Find(0.75, "/data"), -2);
  // Suspension does not matter; termination, completion and an end time do.
  Sql("UPDATE dlp_scan_task SET suspended = 1 WHERE id = " + std::to_string(first));
  EXPECT_EQ(*Find(0.75), first);
  Sql("UPDATE dlp_scan_task SET terminated = 1 WHERE id = " + std::to_string(first));
  EXPECT_EQ(*Find(0.75), second);
  Sql("UPDATE dlp_scan_task SET endtime = '2024-03-05 15:00:00' WHERE id = " +
      std::to_string(second));
  EXPECT_EQ(*Find(0.75), -2);
}

TEST_F(TaskIdTest, UnreadableTaskListIsAnError) {
  // With the table gone, the lookup returns an error instead of -2, and it logs the line checked
  // below.
  Sql("DROP TABLE dlp_scan_task");
  ::testing::internal::CaptureStderr();
  auto id = Find(0.75);
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(id);
  EXPECT_NE(log.find("获取所有扫描任务失败:"), std::string::npos) << log;
}

}  // namespace
}  // namespace sarvo::discovery
