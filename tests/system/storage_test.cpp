// System tests of the installed engine when its storage fails: an incident database that is
// full or read-only, a scan-task database that another process holds locked, an engine
// killed again and again, and a batch size that is not a number. The build is installed
// once into a temporary root; each test gives it fresh databases with the demo policies
// (keywords among them, incident rows as a response) and scans a tree of text files, one
// file per batch, reading what the engine stored and logged.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "policy-scheduling-engine/servicescheduling/policydb/policydb_testing.h"
#include "tests/system/installed.h"
#include "tests/testing/testing.h"

namespace {

namespace fs = std::filesystem;
namespace pt = sarvo::policydb::testing;
using namespace std::chrono_literals;
using sarvo::testing::CountOf;
using sarvo::testing::EnvChanges;
using sarvo::testing::RunResult;

constexpr char kCompleted[] = "\nAll tasks are completed.\n";
constexpr char kDone[] = "扫描完成";
constexpr char kPending[] = "未扫描";

using sarvo::systemtest::InstallError;
using sarvo::systemtest::InstallRootPath;

// The first column of every row of a query, read while the engine may be writing.
std::vector<std::string> Column(const std::string& db, const std::string& sql) {
  return sarvo::systemtest::Column(db, sql, 30s);
}

class StorageTest : public sarvo::systemtest::InstalledRootTest {
 protected:
  void SetUp() override {
    InstalledRootTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(fake_.ok()) << fake_.error();
  }

  // Text files f00, f01, ... each with its own number of keyword matches (1 to 4), which is
  // the number of incident rows it must have.
  void MakeTree(int files) {
    for (int i = 0; i < files; ++i) {
      char name[16];
      std::snprintf(name, sizeof(name), "f%02d.txt", i);
      std::string text;
      const int matches = 1 + i % 4;
      for (int m = 0; m < matches; ++m) text += "line " + std::to_string(m) + " confidential\n";
      ASSERT_TRUE(sarvo::testing::WriteFile(tree_ + "/" + name, text));
      expected_rows_[tree_ + "/" + name] = matches;
    }
  }

  // The engine on tree_ with the demo policy and one file task, so one file per batch.
  std::vector<std::string> Args(const std::string& batch_size = "0.001") const {
    return {root_ + "/bin/sarvo-control-discovery",
            "-path",
            tree_,
            "-policy_ids",
            "1",
            "-batchsize",
            batch_size};
  }
  static std::vector<std::string> Resumed(std::vector<std::string> args) {
    args.push_back("-resumescan");
    return args;
  }

  EnvChanges Env() const {
    return {{"SARVO_CONTROL_DISCOVERY_ROOT", root_},
            {"LOGLEVEL", "info"},
            {"DEBUG", std::nullopt},
            {"ENABLE_PPROF", std::nullopt},
            {"USE_MULTIPROCESS_MODE", multiprocess_},
            {"ENABLE_PERFORMANCE_FIRST", "1"}};
  }
  // "1": documents are parsed by worker processes.
  std::string multiprocess_ = "0";

  struct Run {
    RunResult result;
    std::string log;
  };
  Run Scan(const std::vector<std::string>& argv) {
    Run run;
    run.result = sarvo::testing::RunProgram(argv, Env(), sarvo::testing::kHangGuard);
    run.log = TakeLog();
    return run;
  }

  // Each listed file's status.
  std::map<std::string, std::string> Statuses() const {
    std::map<std::string, std::string> out;
    const auto paths = Column(ScanTaskDb(), "SELECT filepath FROM dlp_scan_task_filelist");
    const auto statuses = Column(ScanTaskDb(), "SELECT status FROM dlp_scan_task_filelist");
    for (size_t i = 0; i < paths.size() && i < statuses.size(); ++i) out[paths[i]] = statuses[i];
    return out;
  }
  size_t DoneCount() const {
    if (!fs::exists(ScanTaskDb())) return 0;
    const auto n = Column(ScanTaskDb(),
                          "SELECT COUNT(*) FROM dlp_scan_task_filelist WHERE status = '扫描完成'");
    return n.empty() ? 0 : std::stoul(n[0]);
  }

  // The incident rows of each file.
  std::map<std::string, int> RowsByFile() const {
    std::map<std::string, int> out;
    for (const std::string& p :
         Column(IncidentDb(), "SELECT filepath FROM dlp_sensitive_incident_v2"))
      ++out[p];
    return out;
  }

  // Starts the engine and runs `fault` once `done` files are recorded; returns the run.
  Run ScanWithFaultAfter(const std::vector<std::string>& argv, size_t done,
                         const std::function<void(sarvo::testing::Child&)>& fault) {
    return ScanWithFaultWhen(
        argv, [&] { return DoneCount() >= done; }, fault);
  }

  // Starts the engine and runs `fault` once `ready` holds; returns the run.
  Run ScanWithFaultWhen(const std::vector<std::string>& argv, const std::function<bool()>& ready,
                        const std::function<void(sarvo::testing::Child&)>& fault) {
    Run run;
    sarvo::testing::Child engine(argv, Env(), work_.path() + "/engine.err");
    EXPECT_TRUE(engine.ok()) << engine.error();
    if (!engine.ok()) return run;
    const auto deadline = std::chrono::steady_clock::now() + sarvo::testing::kHangGuard;
    bool reached = false;
    while (!(reached = ready()) && std::chrono::steady_clock::now() < deadline) {
      while (auto line = engine.ReadLine(2ms)) run.result.out += *line + "\n";
    }
    EXPECT_TRUE(reached) << "the engine did not get that far";
    fault(engine);
    const auto end = std::chrono::steady_clock::now() + sarvo::testing::kHangGuard;
    std::optional<int> status;
    while (!(status = engine.Wait(10ms)) && std::chrono::steady_clock::now() < end) {
      while (auto line = engine.ReadLine(5ms)) run.result.out += *line + "\n";
    }
    while (auto line = engine.ReadLine(5ms)) run.result.out += *line + "\n";
    EXPECT_TRUE(status.has_value()) << "the engine did not end";
    run.result.status = status.value_or(engine.Stop());
    run.result.err = sarvo::testing::ReadFile(work_.path() + "/engine.err");
    run.log = TakeLog();
    return run;
  }

  // Scans the tree while another process, once the first file is recorded, holds the
  // database at `db` past the busy timeout (as a backup may): the lock is taken while the
  // engine is stopped, so the scan cannot have ended first, and it goes only once the engine
  // has logged `wait_line`, that is, has waited a whole busy timeout for it.
  Run ScanWhileHeldPastTheBusyTimeout(const std::string& db, const std::string& wait_line) {
    const std::string go = work_.path() + "/take-the-lock";
    const std::string release = work_.path() + "/release-the-lock";
    // Each time it is told, the holder tries the lock once, without waiting: the engine,
    // stopped meanwhile, may hold it itself, and is then let run a little before the next try.
    sarvo::testing::Child holder({"python3", "-c",
                                  "import os, sqlite3, sys, time\n"
                                  "c = sqlite3.connect(sys.argv[1], isolation_level=None, "
                                  "timeout=0)\n"
                                  "print('waiting', flush=True)\n"
                                  "while True:\n"
                                  "    while not os.path.exists(sys.argv[2]):\n"
                                  "        time.sleep(0.001)\n"
                                  "    os.remove(sys.argv[2])\n"
                                  "    try:\n"
                                  "        c.execute('BEGIN EXCLUSIVE')\n"
                                  "        break\n"
                                  "    except sqlite3.OperationalError:\n"
                                  "        print('busy', flush=True)\n"
                                  "print('locked', flush=True)\n"
                                  "while not os.path.exists(sys.argv[3]):\n"
                                  "    time.sleep(0.01)\n"
                                  "c.execute('COMMIT')\n"
                                  "print('released', flush=True)\n",
                                  db, go, release});
    EXPECT_TRUE(holder.ok()) << holder.error();
    EXPECT_EQ(holder.ReadLine(sarvo::testing::kHangGuard).value_or(""), "waiting");
    return ScanWithFaultAfter(Args(), 1, [&](sarvo::testing::Child& engine) {
      std::string answer;
      while (answer != "locked") {
        ASSERT_EQ(::kill(engine.pid(), SIGSTOP), 0);
        ASSERT_TRUE(sarvo::testing::WriteFile(go, ""));
        answer = holder.ReadLine(sarvo::testing::kHangGuard).value_or("");
        ASSERT_EQ(::kill(engine.pid(), SIGCONT), 0);
        ASSERT_TRUE(answer == "locked" || answer == "busy") << answer;
        ASSERT_FALSE(engine.Wait(0ms).has_value()) << "the scan ended before the lock was taken";
        // The engine runs on a little to end the transaction it holds; its output is drained.
        if (answer == "busy") (void)engine.ReadLine(10ms);
      }
      // The engine's output is drained meanwhile, so that it never waits on a full pipe.
      const auto deadline = std::chrono::steady_clock::now() + sarvo::testing::kHangGuard;
      while (LogSoFar().find(wait_line) == std::string::npos &&
             std::chrono::steady_clock::now() < deadline) {
        while (engine.ReadLine(10ms)) {
        }
      }
      EXPECT_NE(LogSoFar().find(wait_line), std::string::npos) << "the engine never waited";
      ASSERT_TRUE(sarvo::testing::WriteFile(release, ""));
      EXPECT_EQ(holder.ReadLine(sarvo::testing::kHangGuard).value_or(""), "released");
    });
  }

  // The run's log as written so far, left in place.
  std::string LogSoFar() const {
    std::string log;
    for (const auto& e : fs::directory_iterator(root_ + "/log")) {
      log += sarvo::testing::ReadFile(e.path().string());
    }
    return log;
  }

  // Every listed file is done and has exactly its rows.
  void ExpectEveryFileDoneWithItsRowsOnce() const {
    for (const auto& [path, status] : Statuses()) EXPECT_EQ(status, kDone) << path;
    EXPECT_EQ(Statuses().size(), expected_rows_.size());
    EXPECT_EQ(RowsByFile(), expected_rows_);
  }

  sarvo::testing::FakeScanControl fake_;
  std::map<std::string, int> expected_rows_;
};

// The incident database fills up midway: the scan stops at the file whose rows did not fit,
// without the completion line; the files not recorded stay pending, none of them with rows;
// once there is room a resume records every row exactly once.
TEST_F(StorageTest, FullIncidentDatabaseStopsTheScanAndAResumeRecordsEveryRowOnce) {
  pt::SmallFilesystem small(4 * 1024 * 1024);
  if (!small.ok()) GTEST_SKIP() << small.error();
  MakeTree(16);
  const pt::FileBoundFrom incidents(IncidentDb(), small.path());
  ASSERT_TRUE(incidents.ok()) << incidents.error();

  const Run stopped =
      ScanWithFaultAfter(Args(), 3, [&](sarvo::testing::Child&) { ASSERT_TRUE(small.Fill()); });
  EXPECT_EQ(stopped.result.out.find(kCompleted), std::string::npos) << stopped.result.out;
  EXPECT_GE(CountOf(stopped.log, "database or disk is full"), 1u) << stopped.log;
  EXPECT_EQ(CountOf(stopped.log, "事件数据无法入库，扫描在此停止"), 1u) << stopped.log;
  EXPECT_EQ(CountOf(stopped.log, "新扫描任务扫描失败:"), 1u) << stopped.log;
  const auto statuses = Statuses();
  const std::map<std::string, int> rows = RowsByFile();
  size_t pending = 0;
  for (const auto& [path, status] : statuses) {
    if (status == kDone) {
      EXPECT_EQ(rows.count(path) ? rows.at(path) : 0, expected_rows_[path]) << path;
    } else {
      EXPECT_EQ(status, kPending) << path;
      EXPECT_EQ(rows.count(path), 0u) << path << " has rows but is not recorded";
      ++pending;
    }
  }
  EXPECT_GT(pending, 0u);

  small.Free();
  const Run resumed = Scan(Resumed(Args()));
  ASSERT_EQ(resumed.result.status, 0) << resumed.result.err;
  EXPECT_NE(resumed.result.out.find(kCompleted), std::string::npos) << resumed.log;
  ExpectEveryFileDoneWithItsRowsOnce();
}

// A read-only incident database is found at the start: neither a new run nor a resume
// begins (the error in the log and on standard error), and nothing of the task changes.
TEST_F(StorageTest, ReadOnlyIncidentDatabaseStopsTheRunBeforeItsTask) {
  MakeTree(12);
  {
    pt::ReadOnlyFile read_only(IncidentDb());
    if (!read_only.ok()) GTEST_SKIP() << read_only.error();
    const Run refused = Scan(Args());
    EXPECT_EQ(refused.result.out.find(kCompleted), std::string::npos) << refused.result.out;
    EXPECT_NE(refused.result.err.find("事件数据库无法写入，扫描未开始:"), std::string::npos)
        << refused.result.err;
    EXPECT_NE(refused.result.err.find(IncidentDb()), std::string::npos) << refused.result.err;
    EXPECT_EQ(CountOf(refused.log, "事件数据库无法写入，扫描未开始:"), 1u) << refused.log;
    EXPECT_EQ(Column(ScanTaskDb(), "SELECT COUNT(*) FROM dlp_scan_task"),
              std::vector<std::string>{"0"});
  }

  // A run killed midway, then a resume while the database is read-only.
  const Run killed = ScanWithFaultAfter(Args(), 3, [](sarvo::testing::Child& engine) {
    ASSERT_EQ(::kill(engine.pid(), SIGKILL), 0);
  });
  const auto before = Statuses();
  const auto rows_before = RowsByFile();
  {
    pt::ReadOnlyFile read_only(IncidentDb());
    ASSERT_TRUE(read_only.ok()) << read_only.error();
    const Run refused = Scan(Resumed(Args()));
    EXPECT_NE(refused.result.err.find("事件数据库无法写入，扫描未开始:"), std::string::npos)
        << refused.result.err;
    EXPECT_EQ(refused.result.out.find(kCompleted), std::string::npos) << refused.result.out;
    EXPECT_EQ(refused.log.find("断点续扫..."), std::string::npos) << refused.log;
  }
  EXPECT_EQ(Statuses(), before);
  EXPECT_EQ(RowsByFile(), rows_before);

  const Run resumed = Scan(Resumed(Args()));
  ASSERT_EQ(resumed.result.status, 0) << resumed.result.err;
  EXPECT_NE(resumed.result.out.find(kCompleted), std::string::npos) << resumed.log;
  ExpectEveryFileDoneWithItsRowsOnce();
}

// Killed three times, each time after a file's rows were stored and before its batch was
// recorded (in the pause after the file), and resumed: every row exactly once.
TEST_F(StorageTest, ThreeKillsAndAResumeGiveEveryRowExactlyOnce) {
  MakeTree(16);
  std::vector<std::string> argv = Args();
  size_t target = 2;
  size_t caught = 0;
  for (int kill = 0; kill < 3; ++kill) {
    // A file in progress that already has rows, past the files done by the run before.
    const auto in_flight_with_rows = [&] {
      if (DoneCount() < target) return false;
      const auto rows = RowsByFile();
      for (const auto& [path, status] : Statuses()) {
        if (status != kDone && rows.count(path)) return true;
      }
      return false;
    };
    ScanWithFaultWhen(argv, in_flight_with_rows, [](sarvo::testing::Child& engine) {
      ASSERT_EQ(::kill(engine.pid(), SIGKILL), 0);
    });
    const auto rows = RowsByFile();
    for (const auto& [path, status] : Statuses()) caught += status != kDone && rows.count(path);
    target = DoneCount() + 2;
    if (kill == 0) argv = Resumed(argv);
  }
  EXPECT_GE(caught, 1u) << "no kill came between a file's rows and its record";
  ASSERT_LT(DoneCount(), expected_rows_.size()) << "the scan ended before the third kill";
  const Run resumed = Scan(argv);
  ASSERT_EQ(resumed.result.status, 0) << resumed.result.err;
  EXPECT_NE(resumed.result.out.find(kCompleted), std::string::npos) << resumed.log;
  ExpectEveryFileDoneWithItsRowsOnce();
}

// Another process holds the scan-task database longer than the busy timeout (as a backup or
// an administrator's query may): the scan waits and goes on in the same run.
TEST_F(StorageTest, LongLockOfTheScanTaskDatabaseIsOutlasted) {
  MakeTree(24);
  const Run run = ScanWhileHeldPastTheBusyTimeout(
      ScanTaskDb(), "扫描任务数据库被其他进程锁定，稍后重试: database is locked");
  ASSERT_EQ(run.result.status, 0) << run.result.err;
  EXPECT_NE(run.result.out.find(kCompleted), std::string::npos) << run.result.out << run.log;
  EXPECT_GE(CountOf(run.log, "扫描任务数据库被其他进程锁定，稍后重试: database is locked"), 1u)
      << run.log;
  EXPECT_LE(CountOf(run.log, "扫描任务数据库被其他进程锁定"), 2u) << "logged once a minute";
  EXPECT_EQ(CountOf(run.log, "扫描失败"), 0u) << run.log;
  ExpectEveryFileDoneWithItsRowsOnce();
}

// Another process holds the incident database longer than the busy timeout: the file whose
// rows meet the lock waits for it, and the scan goes on in the same run with every row stored
// once.
TEST_F(StorageTest, LongLockOfTheIncidentDatabaseIsOutlasted) {
  MakeTree(60);
  const Run run = ScanWhileHeldPastTheBusyTimeout(
      IncidentDb(), "事件数据库被其他进程锁定，稍后重试: database is locked");
  ASSERT_EQ(run.result.status, 0) << run.result.err;
  EXPECT_NE(run.result.out.find(kCompleted), std::string::npos) << run.result.out << run.log;
  EXPECT_GE(CountOf(run.log, "事件数据库被其他进程锁定，稍后重试: database is locked"), 1u)
      << run.log;
  EXPECT_LE(CountOf(run.log, "事件数据库被其他进程锁定"), 2u) << "logged once a minute";
  EXPECT_EQ(CountOf(run.log, "事件数据库已解除锁定，继续执行"), 1u) << run.log;
  EXPECT_EQ(CountOf(run.log, "扫描失败"), 0u) << run.log;
  ExpectEveryFileDoneWithItsRowsOnce();
}

// Two faults in one file: its extraction runs out of memory after a block with findings, and
// the rows of that block cannot be stored either. Memory that ran out fails the file whatever
// its rows: the scan stops at it, and it stays in progress to be tried again (it is not
// recorded as scanned with its rows lost); a resume once both are mended stores its rows.
TEST_F(StorageTest, ExtractionFaultAfterUnstoredRowsStopsTheScanWithTheFilePending) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' allocator cannot run under a data limit";
#endif
  MakeTree(2);
  const std::string big = tree_ + "/f01.txt";
  {
    std::string text = "line 0 confidential\n";
    while (text.size() < 2 * 1024 * 1024 + 4096) text += std::string(99, 'x') + "\n";
    // A line that needs far more memory than the engine is left.
    text += std::string(80 * 1024 * 1024, 'y');
    ASSERT_TRUE(sarvo::testing::WriteFile(big, text));
  }
  expected_rows_[big] = 1;
  ASSERT_TRUE(pt::ExecSql(IncidentDb(),
                          "CREATE TRIGGER refuse BEFORE INSERT ON dlp_sensitive_incident_v2 "
                          "WHEN NEW.filepath LIKE '%f01.txt' BEGIN SELECT RAISE(ABORT, "
                          "'refused'); END;"));
  std::vector<std::string> limited = {"prlimit", "--data=" + std::to_string(90 << 20), "--"};
  for (const std::string& a : Args()) limited.push_back(a);
  EnvChanges env = Env();
  env["MALLOC_ARENA_MAX"] = "2";
  Run stopped;
  stopped.result = sarvo::testing::RunProgram(limited, env, sarvo::testing::kHangGuard);
  stopped.log = TakeLog();
  EXPECT_EQ(CountOf(stopped.log, "Recovered from panic: std::bad_alloc " + big), 1u) << stopped.log;
  EXPECT_EQ(CountOf(stopped.log, "文件扫描失败，扫描在此停止"), 1u) << stopped.log;
  EXPECT_EQ(stopped.result.out.find(kCompleted), std::string::npos) << stopped.result.out;
  EXPECT_EQ(Statuses()[big], "扫描中");
  EXPECT_EQ(RowsByFile().count(big), 0u);

  ASSERT_TRUE(pt::ExecSql(IncidentDb(), "DROP TRIGGER refuse"));
  const Run resumed = Scan(Resumed(Args()));
  ASSERT_EQ(resumed.result.status, 0) << resumed.result.err;
  EXPECT_NE(resumed.result.out.find(kCompleted), std::string::npos) << resumed.log;
  ExpectEveryFileDoneWithItsRowsOnce();
}

// While it lives, the installed worker program is one that ends by `signal` as soon as it
// starts: by SIGKILL as a worker killed for its memory would end, by SIGSEGV or SIGABRT as one
// whose reader faulted or aborted (no core is written).
class DyingWorker {
 public:
  explicit DyingWorker(std::string program, const std::string& signal = "KILL")
      : program_(std::move(program)), saved_(program_ + ".saved") {
    ok_ =
        ::rename(program_.c_str(), saved_.c_str()) == 0 &&
        sarvo::testing::WriteFile(program_, "#!/bin/sh\nulimit -c 0\nkill -" + signal + " $$\n") &&
        ::chmod(program_.c_str(), 0755) == 0;
  }
  ~DyingWorker() { ::rename(saved_.c_str(), program_.c_str()); }
  DyingWorker(const DyingWorker&) = delete;
  DyingWorker& operator=(const DyingWorker&) = delete;
  bool ok() const { return ok_; }

 private:
  std::string program_;
  std::string saved_;
  bool ok_ = false;
};

// The text of the bundles' text members: `n` lines that each hold the keyword.
std::string KeywordLines(int n) {
  std::string lines;
  for (int i = 0; i < n; ++i) lines += "line " + std::to_string(i) + " confidential\n";
  return lines;
}
constexpr char kDocumentStart[] =
    "<?xml version=\"1.0\"?><w:document xmlns:w=\"http://schemas.openxmlformats.org/"
    "wordprocessingml/2006/main\"><w:body>";
constexpr char kDocumentEnd[] = "</w:body></w:document>";

// Writes a zip at `path` with a text member of `text_matches` keyword lines and a DOCX member
// of `document_matches` paragraphs that each hold the keyword.
void MakeBundle(const std::string& path, int text_matches, int document_matches) {
  std::string body;
  for (int i = 0; i < document_matches; ++i) {
    body += "<w:p><w:r><w:t>paragraph " + std::to_string(i) +
            " is confidential, keep it</w:t></w:r></w:p>";
  }
  const RunResult made = sarvo::testing::WriteTextAndDocxZip(
      path, KeywordLines(text_matches), std::string(kDocumentStart) + body + kDocumentEnd);
  ASSERT_EQ(made.status, 0) << made.err;
}

// Killed after the rows of a zip (a text member and a DOCX member) were stored and before the
// zip was recorded, then resumed with a document worker that is killed as the system kills a
// process out of memory: the DOCX member's read ran out of memory, so the zip fails as such. The
// scan stops at it with one line naming it, its stored rows stay as they were (nothing of the
// resume replaces them), it stays in progress and nothing is deleted; a resume with a sound
// worker then scans it whole, with every row once.
TEST_F(StorageTest, ResumeWithAKilledWorkerFailsTheZipAndKeepsItsRows) {
  multiprocess_ = "1";
  MakeTree(6);
  const std::string zip = tree_ + "/bundle.zip";
  ASSERT_NO_FATAL_FAILURE(MakeBundle(zip, 2, 3));
  expected_rows_[zip] = 5;
  ScanWithFaultWhen(
      Args(),
      [&] {
        const auto rows = RowsByFile();
        return rows.count(zip) != 0 && Statuses()[zip] != kDone;
      },
      [](sarvo::testing::Child& engine) { ASSERT_EQ(::kill(engine.pid(), SIGKILL), 0); });
  ASSERT_EQ(RowsByFile()[zip], 5) << "the killed run had not stored the zip's rows whole";
  ASSERT_NE(Statuses()[zip], kDone);
  {
    const DyingWorker dying(InstallRootPath() + "/bin/sarvo-tasktransfer");
    ASSERT_TRUE(dying.ok());
    const Run stopped = Scan(Resumed(Args()));
    ASSERT_EQ(stopped.result.status, 0) << stopped.result.err;
    EXPECT_EQ(stopped.result.out.find(kCompleted), std::string::npos) << stopped.log;
    EXPECT_EQ(CountOf(stopped.log,
                      "文件扫描失败，扫描在此停止，该文件留待重试，未完成的文件留待断点续扫: "
                      "文件扫描时内存不足，文件未完成扫描: " +
                          zip + " signal: killed"),
              1u)
        << stopped.log;
    EXPECT_EQ(Statuses()[zip], "扫描中");
    EXPECT_EQ(RowsByFile()[zip], 5);
    EXPECT_TRUE(fs::exists(zip));
  }
  const Run resumed = Scan(Resumed(Args()));
  ASSERT_EQ(resumed.result.status, 0) << resumed.result.err;
  EXPECT_NE(resumed.result.out.find(kCompleted), std::string::npos) << resumed.log;
  ExpectEveryFileDoneWithItsRowsOnce();
  EXPECT_EQ(
      Column(IncidentDb(), "SELECT COUNT(*) FROM dlp_sensitive_incident_v2 WHERE filepath = '" +
                               zip + "' AND matchedsensitivectx LIKE '%paragraph%'"),
      std::vector<std::string>{"3"});
}

// The engine's peak resident memory through wait4, from a wrapper that runs it as its child.
struct PeakRun {
  RunResult result;
  long peak_kib = 0;
};
PeakRun RunMeasured(const std::vector<std::string>& argv, const EnvChanges& env,
                    const std::string& scratch) {
  std::vector<std::string> wrapped = {"python3", "-c",
                                      "import os, sys\n"
                                      "pid = os.fork()\n"
                                      "if pid == 0:\n"
                                      "  os.execv(sys.argv[2], sys.argv[2:])\n"
                                      "_, status, usage = os.wait4(pid, 0)\n"
                                      "open(sys.argv[1], 'w').write(str(usage.ru_maxrss))\n"
                                      "code = os.waitstatus_to_exitcode(status)\n"
                                      "sys.exit(code if code >= 0 else 128 - code)\n",
                                      scratch};
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  PeakRun run;
  run.result = sarvo::testing::RunProgram(wrapped, env, 300s);
  const std::string peak = sarvo::testing::ReadFile(scratch);
  run.peak_kib = peak.empty() ? 0 : std::stol(peak);
  return run;
}

// A small dense archive (a zip in a zip whose two text leaves hold the keyword on every line,
// 1,200,000 matches in all): the file stores its keyword rule's first row and the first
// 1,000,000 rows after it, one warning names it, the bound and the 199,999 rows left out, the scan
// completes, and the engine's peak stays within its base (the same engine over one small file) plus
// what the bound lets the file hold: the held rows (at most 256 MiB as counted, 144 bytes a row
// here), the values of the file's result (1,000,000 at most), the incident connection's page cache
// and one text block's detection.
TEST_F(StorageTest, DenseArchiveStopsAtTheRowBoundWithOneWarning) {
  ASSERT_TRUE(sarvo::testing::WriteFile(tree_ + "/small.txt", "one confidential line\n"));
  const PeakRun base = RunMeasured(Args(), Env(), work_.path() + "/base.peak");
  ASSERT_EQ(base.result.status, 0) << base.result.err;
  TakeLog();

  const std::string dense_tree = work_.path() + "/dense";
  fs::create_directories(dense_tree);
  const std::string zip = dense_tree + "/dense.zip";
  const std::string script =
      "import io, sys, zipfile\n"
      "leaf = 'confidential\\n' * 600000\n"
      "d = io.BytesIO()\n"
      "w = zipfile.ZipFile(d, 'w', zipfile.ZIP_DEFLATED)\n"
      "w.writestr('a/leaf1.txt', leaf)\n"
      "w.writestr('a/leaf2.txt', leaf)\n"
      "w.close()\n"
      "z = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED)\n"
      "z.writestr('inner.zip', d.getvalue())\n"
      "z.close()\n";
  ASSERT_EQ(sarvo::testing::RunProgram({"python3", "-c", script, zip}).status, 0);
  std::vector<std::string> argv = Args();
  argv[2] = dense_tree;
  // The warning and the failed response are all the log needs: no line for each value.
  EnvChanges env = Env();
  env["LOGLEVEL"] = "warning";
  const auto started = std::chrono::steady_clock::now();
  const PeakRun dense = RunMeasured(argv, env, work_.path() + "/dense.peak");
  const auto took = std::chrono::steady_clock::now() - started;
  const std::string log = TakeLog();
  ASSERT_EQ(dense.result.status, 0) << dense.result.err;
  EXPECT_NE(dense.result.out.find(kCompleted), std::string::npos) << dense.result.out;
  // One warning; the incident response of the policy, whose rows were not all stored, failed.
  EXPECT_EQ(CountOf(log, "level=warning msg=\"文件的事件数据已达上限"), 1u) << log.substr(0, 4096);
  EXPECT_EQ(CountOf(log, "文件的事件数据已达上限，其后的匹配不再入库: " + zip +
                             " 上限: 1000000 行 未入库行数: 199999"),
            1u);
  EXPECT_EQ(CountOf(log, "响应失败: 文件的事件数据已达上限，其后的匹配不再入库: 1000000 行"), 1u);
  EXPECT_EQ(Column(IncidentDb(),
                   "SELECT COUNT(*) FROM dlp_sensitive_incident_v2 WHERE "
                   "filepath = '" +
                       zip + "'"),
            std::vector<std::string>{"1000001"});
  const auto statuses = Statuses();
  EXPECT_EQ(statuses.count(zip) ? statuses.at(zip) : "", kDone);

  const long kib = 1024;
  const long bound_kib = base.peak_kib + 256 * kib + 64 * kib + 64 * kib + 64 * kib;
  RecordProperty("base_peak_kib", std::to_string(base.peak_kib));
  RecordProperty("dense_peak_kib", std::to_string(dense.peak_kib));
  RecordProperty("dense_seconds",
                 std::to_string(std::chrono::duration_cast<std::chrono::seconds>(took).count()));
  std::cout << "base peak " << base.peak_kib / kib << " MiB, dense peak " << dense.peak_kib / kib
            << " MiB, bound " << bound_kib / kib << " MiB, "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
  EXPECT_GT(dense.peak_kib, 0);
#if !defined(__SANITIZE_ADDRESS__)
  // The sanitizers' allocator keeps freed memory and pads every block: no bound of ours holds.
  EXPECT_LE(dense.peak_kib, bound_kib);
#endif
}

// A small dense document read by the worker (a DOCX of 50,000 paragraphs that hold the
// keyword 100 times each, 5,000,000 matches in one text): detection holds no more of the
// file's matches than it may store, so the file stores its keyword rule's first row and the
// first 1,000,000 rows after it, one warning names it, the bound and the 3,999,999 rows
// counted past it, the scan completes, and
// the engine's peak stays within its base plus what the dense archive's bound allows plus the
// document's text, which the engine holds whole (twice while the worker's output is read).
TEST_F(StorageTest, DenseDocumentThroughTheWorkerStopsAtTheRowBound) {
  multiprocess_ = "1";
  ASSERT_TRUE(sarvo::testing::WriteFile(tree_ + "/small.txt", "one confidential line\n"));
  const PeakRun base = RunMeasured(Args(), Env(), work_.path() + "/base.peak");
  ASSERT_EQ(base.result.status, 0) << base.result.err;
  TakeLog();

  const std::string dense_tree = work_.path() + "/dense";
  fs::create_directories(dense_tree);
  const std::string docx = dense_tree + "/dense.docx";
  constexpr long kParagraphs = 50000;
  constexpr long kPerParagraph = 100;
  const std::string script =
      "import sys, zipfile\n"
      "w = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED)\n" +
      sarvo::testing::DocxPackagePython() +
      "p = '<w:p><w:r><w:t>' + 'confidential ' * int(sys.argv[3]) + '</w:t></w:r></w:p>'\n"
      "w.writestr('word/document.xml', '<?xml version=\"1.0\"?><w:document xmlns:w=\"http://"
      "schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>' + p * int(sys.argv[2])"
      " + '</w:body></w:document>')\n"
      "w.close()\n";
  ASSERT_EQ(sarvo::testing::RunProgram({"python3", "-c", script, docx, std::to_string(kParagraphs),
                                        std::to_string(kPerParagraph)})
                .status,
            0);
  const long text_kib = kParagraphs * (kPerParagraph * 13 + 1) / 1024;
  std::vector<std::string> argv = Args();
  argv[2] = dense_tree;
  EnvChanges env = Env();
  env["LOGLEVEL"] = "warning";
  const auto started = std::chrono::steady_clock::now();
  const PeakRun dense = RunMeasured(argv, env, work_.path() + "/dense.peak");
  const auto took = std::chrono::steady_clock::now() - started;
  const std::string log = TakeLog();
  ASSERT_EQ(dense.result.status, 0) << dense.result.err;
  EXPECT_NE(dense.result.out.find(kCompleted), std::string::npos) << dense.result.out;
  EXPECT_EQ(CountOf(log, "level=warning msg=\"文件的事件数据已达上限"), 1u) << log.substr(0, 4096);
  EXPECT_EQ(CountOf(log, "文件的事件数据已达上限，其后的匹配不再入库: " + docx +
                             " 上限: 1000000 行 未入库行数: 3999999"),
            1u)
      << log.substr(0, 4096);
  EXPECT_EQ(CountOf(log, "响应失败: 文件的事件数据已达上限，其后的匹配不再入库: 1000000 行"), 1u);
  EXPECT_EQ(Column(IncidentDb(),
                   "SELECT COUNT(*) FROM dlp_sensitive_incident_v2 WHERE "
                   "filepath = '" +
                       docx + "'"),
            std::vector<std::string>{"1000001"});
  const auto statuses = Statuses();
  EXPECT_EQ(statuses.count(docx) ? statuses.at(docx) : "", kDone);

  const long kib = 1024;
  const long bound_kib = base.peak_kib + 256 * kib + 64 * kib + 64 * kib + 64 * kib + 2 * text_kib;
  RecordProperty("base_peak_kib", std::to_string(base.peak_kib));
  RecordProperty("dense_document_peak_kib", std::to_string(dense.peak_kib));
  std::cout << "base peak " << base.peak_kib / kib << " MiB, dense document peak "
            << dense.peak_kib / kib << " MiB, bound " << bound_kib / kib << " MiB, "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
  EXPECT_GT(dense.peak_kib, 0);
#if !defined(__SANITIZE_ADDRESS__)
  // The sanitizers' allocator keeps freed memory and pads every block: no bound of ours holds.
  EXPECT_LE(dense.peak_kib, bound_kib);
#endif
}

// The demo policy with a delete response after its incident rows (and no desktop
// notification, which needs a session of its own).
class DeletingStorageTest : public StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    if (HasFatalFailure()) return;
    AddDeletion();
  }
  void AddDeletion() const {
    ASSERT_TRUE(pt::ExecSql(PolicyDb(),
                            "DELETE FROM dlp_response_rule_inused WHERE rule_type_id = 1;"
                            "INSERT INTO dlp_response_rule_inused(id, policy_id, name, "
                            "rule_type_id, description) VALUES (9, 1, '删除文件', 6, 'Delete')"));
  }
  // As the log writes it, the quotes escaped.
  static constexpr char kPolicyFailed[] = R"(策略\"敏感信息发现演示\": 响应失败:)";
};

// Killed after a file's rows were stored and the file removed, before its batch was
// recorded: the resume finds the file gone and keeps the rows that are the only record of
// what was in it; the file is not scanned again and every other file has its rows once.
TEST_F(DeletingStorageTest, ResumeKeepsTheRowsOfAFileThatTheKilledRunRemoved) {
  MakeTree(10);
  std::string removed;
  const auto removed_with_rows_unrecorded = [&] {
    const auto rows = RowsByFile();
    for (const auto& [path, status] : Statuses()) {
      if (status != kDone && rows.count(path) && !fs::exists(path)) {
        removed = path;
        return true;
      }
    }
    return false;
  };
  ScanWithFaultWhen(Args(), removed_with_rows_unrecorded, [](sarvo::testing::Child& engine) {
    ASSERT_EQ(::kill(engine.pid(), SIGKILL), 0);
  });
  ASSERT_FALSE(removed.empty());
  ASSERT_EQ(RowsByFile()[removed], expected_rows_[removed]);

  const Run resumed = Scan(Resumed(Args()));
  ASSERT_EQ(resumed.result.status, 0) << resumed.result.err;
  EXPECT_NE(resumed.result.out.find(kCompleted), std::string::npos) << resumed.log;
  EXPECT_EQ(CountOf(resumed.log, "获取文件状态信息失败: lstat " + removed), 1u) << resumed.log;
  EXPECT_EQ(CountOf(resumed.log, "响应失败"), 0u) << resumed.log;
  ExpectEveryFileDoneWithItsRowsOnce();
  for (const auto& [path, rows] : expected_rows_) EXPECT_FALSE(fs::exists(path)) << path;
}

// A held-back deletion that is refused (the file is a mount point, which cannot be removed)
// is a failed response of the policy; its rows are stored and the scan completes.
TEST_F(DeletingStorageTest, RefusedDeletionIsLoggedAsAFailedResponse) {
  MakeTree(3);
  const std::string kept = tree_ + "/f01.txt";
  pt::ReadOnlyFile pinned(kept);
  if (!pinned.ok() || ::geteuid() != 0) GTEST_SKIP() << "needs a bind mount: " << pinned.error();
  const Run run = Scan(Args());
  ASSERT_EQ(run.result.status, 0) << run.result.err;
  EXPECT_NE(run.result.out.find(kCompleted), std::string::npos) << run.log;
  EXPECT_EQ(CountOf(run.log, kPolicyFailed), 1u) << run.log;
  EXPECT_EQ(CountOf(run.log, kept + " 删除文件失败:"), 1u) << run.log;
  // Each file's incident rows and each deletion that was carried out succeed once, at the
  // file's end; the refused deletion never reads as a success.
  EXPECT_EQ(CountOf(run.log, R"(策略\"敏感信息发现演示\": 响应成功!)"), 5u) << run.log;
  EXPECT_TRUE(fs::exists(kept));
  ExpectEveryFileDoneWithItsRowsOnce();
}

// One ID number among more keyword matches than a file may store rows, in the one text of a
// DOCX read by the worker: the policy's ID-number rule keeps its row whatever the keyword rule
// found before it, so the file that the policy deletes keeps the record of both of its rules.
TEST_F(DeletingStorageTest, DenseDocumentKeepsARowOfEachMatchedRuleOfItsDeletion) {
  multiprocess_ = "1";
  const std::string docx = tree_ + "/dense.docx";
  constexpr long kParagraphs = 11000;
  constexpr long kPerParagraph = 100;
  const std::string script =
      "import sys, zipfile\n"
      "w = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED)\n" +
      sarvo::testing::DocxPackagePython() +
      "p = '<w:p><w:r><w:t>' + 'confidential ' * int(sys.argv[3]) + '</w:t></w:r></w:p>'\n"
      "last = '<w:p><w:r><w:t>ID ' + sys.argv[4] + '</w:t></w:r></w:p>'\n"
      "w.writestr('word/document.xml', '<?xml version=\"1.0\"?><w:document xmlns:w=\"http://"
      "schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>' + p * int(sys.argv[2])"
      " + last + '</w:body></w:document>')\n"
      "w.close()\n";
  ASSERT_EQ(sarvo::testing::RunProgram({"python3", "-c", script, docx, std::to_string(kParagraphs),
                                        std::to_string(kPerParagraph), "11010519491231002X"})
                .status,
            0);
  EnvChanges env = Env();
  env["LOGLEVEL"] = "warning";
  const Run run = [&] {
    Run r;
    r.result = sarvo::testing::RunProgram(Args(), env, 120s);
    r.log = TakeLog();
    return r;
  }();
  ASSERT_EQ(run.result.status, 0) << run.result.err;
  EXPECT_NE(run.result.out.find(kCompleted), std::string::npos) << run.result.out;
  EXPECT_FALSE(fs::exists(docx));
  // The keyword rule's first row and the bound's 1,000,000 after it; the ID number's row.
  EXPECT_EQ(CountOf(run.log, "文件的事件数据已达上限，其后的匹配不再入库: " + docx +
                                 " 上限: 1000000 行 未入库行数: 99999"),
            1u)
      << run.log.substr(0, 4096);
  const auto rows_of_type = [&](int type) {
    return Column(IncidentDb(),
                  "SELECT COUNT(*) FROM dlp_sensitive_incident_v2 WHERE filepath = '" + docx +
                      "' AND rule_type = " + std::to_string(type));
  };
  EXPECT_EQ(rows_of_type(1), std::vector<std::string>{"1000001"});
  EXPECT_EQ(rows_of_type(3), std::vector<std::string>{"1"});
}

// Rows that the database refuses stop the scan at their file, which stays in place and
// pending; the incident and delete responses of its policy are logged as failed.
TEST_F(DeletingStorageTest, RefusedRowsAreLoggedAsFailedResponsesAndKeepTheFile) {
  MakeTree(4);
  ASSERT_TRUE(pt::ExecSql(IncidentDb(),
                          "CREATE TRIGGER refuse BEFORE INSERT ON dlp_sensitive_incident_v2 "
                          "WHEN NEW.filepath LIKE '%f02.txt' BEGIN SELECT RAISE(ABORT, "
                          "'refused'); END;"));
  const Run stopped = Scan(Args());
  EXPECT_EQ(stopped.result.out.find(kCompleted), std::string::npos) << stopped.log;
  // Once for the rows, once for the deletion that waited for them.
  EXPECT_EQ(CountOf(stopped.log, kPolicyFailed), 2u) << stopped.log;
  EXPECT_EQ(CountOf(stopped.log, std::string(kPolicyFailed) + " refused"), 1u) << stopped.log;
  EXPECT_TRUE(fs::exists(tree_ + "/f02.txt"));
  EXPECT_EQ(Statuses()[tree_ + "/f02.txt"], kPending);
  EXPECT_EQ(RowsByFile().count(tree_ + "/f02.txt"), 0u);

  ASSERT_TRUE(pt::ExecSql(IncidentDb(), "DROP TRIGGER refuse"));
  const Run resumed = Scan(Resumed(Args()));
  ASSERT_EQ(resumed.result.status, 0) << resumed.result.err;
  EXPECT_NE(resumed.result.out.find(kCompleted), std::string::npos) << resumed.log;
  ExpectEveryFileDoneWithItsRowsOnce();
}

// Writes a zip at `path` with a text member of `text_matches` keyword lines and a DOCX member
// whose document part is cut short (and holds no keyword).
void MakeBundleWithDamagedDocument(const std::string& path, int text_matches) {
  const RunResult made = sarvo::testing::WriteTextAndDocxZip(
      path, KeywordLines(text_matches), std::string(kDocumentStart) + "<w:p><w:r><w:t>cut short");
  ASSERT_EQ(made.status, 0) << made.err;
}

// A zip that was not read whole is never deleted: its DOCX member's document part cut short
// (the zip is recorded scanned with its text member's rows, and the policy's deletion is a
// failed response naming it), or its worker ended by SIGSEGV or SIGABRT.
TEST_F(DeletingStorageTest, ZipNotReadWholeIsKept) {
  multiprocess_ = "1";
  const struct {
    const char* name;
    const char* worker_signal;  // the installed worker ends by it; nullptr: the worker reads
  } cases[] = {
      {"damaged member", nullptr},
      {"worker ends by SIGSEGV", "SEGV"},
      {"worker ends by SIGABRT", "ABRT"},
  };
  const std::string zip = tree_ + "/bundle.zip";
  for (const auto& c : cases) {
    ASSERT_TRUE(sarvo::systemtest::ResetRoot(root_)) << c.name;
    ASSERT_NO_FATAL_FAILURE(AddDeletion());
    if (c.worker_signal == nullptr) {
      ASSERT_NO_FATAL_FAILURE(MakeBundleWithDamagedDocument(zip, 2));
    } else {
      ASSERT_NO_FATAL_FAILURE(MakeBundle(zip, 2, 3));
    }
    std::optional<DyingWorker> dying;
    if (c.worker_signal != nullptr) {
      dying.emplace(InstallRootPath() + "/bin/sarvo-tasktransfer", c.worker_signal);
      ASSERT_TRUE(dying->ok()) << c.name;
    }
    const Run run = Scan(Args());
    dying.reset();
    ASSERT_EQ(run.result.status, 0) << c.name << run.result.err;
    EXPECT_TRUE(fs::exists(zip)) << c.name << run.log;
    EXPECT_EQ(CountOf(run.log, zip + " 文件已删除!"), 0u) << c.name << run.log;
    if (c.worker_signal == nullptr) {
      EXPECT_NE(run.result.out.find(kCompleted), std::string::npos) << run.log;
      EXPECT_EQ(CountOf(run.log, std::string(kPolicyFailed) + " 文件未完整读取，未删除: " + zip),
                1u)
          << run.log;
      EXPECT_EQ(Statuses()[zip], kDone);
      EXPECT_EQ(RowsByFile()[zip], 2);
    }
  }
}

// A file whose HTTP report could not be sent (nothing listens at the incident server's
// address) is not deleted: the policy's deletion is a failed response naming it; its rows are
// stored and the scan completes.
TEST_F(DeletingStorageTest, UnsentReportKeepsTheFile) {
  MakeTree(3);
  ASSERT_TRUE(pt::ExecSql(PolicyDb(),
                          "UPDATE dlp_system_configuration SET value = 'http://127.0.0.1:1/report' "
                          "WHERE key = 'IncidentServerDomain';"
                          "INSERT INTO dlp_response_rule_inused(id, policy_id, name, rule_type_id, "
                          "description) VALUES (10, 1, '上报服务器', 5, '')"));
  const Run run = Scan(Args());
  ASSERT_EQ(run.result.status, 0) << run.result.err;
  EXPECT_NE(run.result.out.find(kCompleted), std::string::npos) << run.log;
  EXPECT_EQ(CountOf(run.log, "Error fetching url:"), expected_rows_.size()) << run.log;
  for (const auto& [path, rows] : expected_rows_) {
    EXPECT_TRUE(fs::exists(path)) << path;
    EXPECT_EQ(CountOf(run.log, std::string(kPolicyFailed) + " 事件记录未完成，未删除: " + path), 1u)
        << run.log;
  }
  EXPECT_EQ(CountOf(run.log, "文件已删除!"), 0u) << run.log;
  ExpectEveryFileDoneWithItsRowsOnce();
}

// A batch size that is not a number runs with one worker and stores the default in the task
// row, which a resume with the same command line then finds.
TEST_F(StorageTest, BatchSizeThatIsNotANumberIsRecordedAsTheDefault) {
  MakeTree(3);
  const Run run = Scan(Args("nan"));
  ASSERT_EQ(run.result.status, 0) << run.result.err;
  EXPECT_NE(run.result.out.find(kCompleted), std::string::npos) << run.result.out << run.log;
  EXPECT_EQ(CountOf(run.log, "NOT NULL"), 0u) << run.log;
  EXPECT_EQ(CountOf(run.log, "batchsize is not a finite number, the task records the default 0.75"),
            1u)
      << run.log;
  EXPECT_EQ(Column(ScanTaskDb(), "SELECT batchsize FROM dlp_scan_task"),
            std::vector<std::string>{"0.75"});
  ExpectEveryFileDoneWithItsRowsOnce();

  ASSERT_TRUE(pt::ExecSql(ScanTaskDb(), "UPDATE dlp_scan_task SET completed = 0, endtime = ''"));
  const Run resumed = Scan(Resumed(Args("nan")));
  EXPECT_EQ(resumed.log.find("断点续扫任务不存在"), std::string::npos) << resumed.log;
  EXPECT_NE(resumed.result.out.find(kCompleted), std::string::npos) << resumed.log;
  EXPECT_EQ(Column(ScanTaskDb(), "SELECT COUNT(*) FROM dlp_scan_task"),
            std::vector<std::string>{"1"});
}

}  // namespace
