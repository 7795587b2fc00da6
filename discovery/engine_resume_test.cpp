// The engine program killed with SIGKILL in the middle of a scan and started again with
// -resumescan on more processors: the task goes on where the store left it, every file is
// scanned, and only the files left in progress by the killed run are scanned twice.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "policy-scheduling-engine/servicescheduling/policydb/policydb_testing.h"
#include "policy-scheduling-engine/servicescheduling/policydb/sqlite.h"
#include "tests/testing/responderfakes.h"
#include "tests/testing/testing.h"

namespace {

namespace fs = std::filesystem;
namespace pt = sarvo::policydb::testing;
using namespace std::chrono_literals;
using sarvo::testing::CountOf;

constexpr char kScanningFile[] =
    R"("method":"com.morva.dlp.TransControlInterface.SensitiveDiscoverySendKeywordScanningFile","signature":"ssx","args":[")";
constexpr char kCompleted[] =
    R"("method":"com.morva.dlp.TransControlInterface.SensitiveDiscoverySendKeywordScanningFile","signature":"ssi")";

// The first `n` processors this process may run on (fewer when it may run on fewer).
std::vector<std::string> AllowedCpus(size_t n) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  std::vector<std::string> cpus;
  if (::sched_getaffinity(0, sizeof(allowed), &allowed) != 0) return cpus;
  for (int c = 0; c < CPU_SETSIZE && cpus.size() < n; ++c) {
    if (CPU_ISSET(c, &allowed)) cpus.push_back(std::to_string(c));
  }
  return cpus;
}

class EngineResumeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bus_.ok()) << bus_.error();
    ASSERT_TRUE(root_.ok());
    ASSERT_TRUE(pt::ExecSqlFile(root_.PolicyDb(), pt::TestdataDir() + "/seed_demo.sql"));
    scan_dir_ = root_.path() + "/scan";
    fs::create_directory(scan_dir_);
  }

  sarvo::testing::EnvChanges Env() const {
    return {{"SARVO_CONTROL_DISCOVERY_ROOT", root_.path()},
            {"LOGLEVEL", "info"},
            {"DEBUG", std::nullopt},
            {"ENABLE_PPROF", std::nullopt},
            {"USE_MULTIPROCESS_MODE", "0"},
            {"ENABLE_PERFORMANCE_FIRST", "1"}};
  }

  // The paths whose scanning-file call the fake received, with how often.
  std::map<std::string, int> Begun(const std::vector<std::string>& calls) const {
    std::map<std::string, int> begun;
    const std::string head = std::string(kScanningFile) + scan_dir_ + R"(",")";
    for (const std::string& c : calls) {
      const size_t at = c.find(head);
      if (at == std::string::npos) continue;
      const size_t from = at + head.size();
      ++begun[c.substr(from, c.find('"', from) - from)];
    }
    return begun;
  }

  // Polls `reached` until it holds, the engine ends or the hang guard runs out; true when it
  // holds. The engine's start and progress take what the host gives them, so no shorter limit.
  template <typename Reached>
  static bool WaitFor(sarvo::testing::Child& engine, Reached reached) {
    const auto deadline = std::chrono::steady_clock::now() + sarvo::testing::kHangGuard;
    while (std::chrono::steady_clock::now() < deadline) {
      if (reached()) return true;
      if (engine.Wait(0ms)) return reached();
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }

  // Waits as WaitFor until the fake received the scanning-file call of `path` `times` times.
  bool WaitBegun(sarvo::testing::Child& engine, const sarvo::testing::FakeScanControl& fake,
                 const std::string& path, int times) const {
    return WaitFor(engine, [&] {
      const auto counts = Begun(fake.Calls());
      const auto it = counts.find(path);
      return it != counts.end() && it->second == times;
    });
  }

  struct FileRow {
    std::string path;
    std::string status;
    int64_t retries;
  };
  std::vector<FileRow> Files() const {
    std::vector<FileRow> out;
    sarvo::policydb::sqlite::Database db(root_.ScanTaskDb());
    auto stmt = db.Prepare("SELECT filepath, status, retries FROM dlp_scan_task_filelist");
    while (stmt && *stmt->Step()) out.push_back({*stmt->Text(0), *stmt->Text(1), *stmt->Int64(2)});
    return out;
  }

  // The log of the runs so far, taken out of the install root.
  std::string TakeLog() const {
    std::string log;
    for (const auto& e : fs::directory_iterator(root_.path() + "/log")) {
      log += sarvo::testing::ReadFile(e.path().string());
      fs::remove(e.path());
    }
    return log;
  }

  // The incident rows stored for each path.
  std::map<std::string, int64_t> Rows() const {
    std::map<std::string, int64_t> out;
    sarvo::policydb::sqlite::Database db(root_.IncidentDb());
    auto stmt =
        db.Prepare("SELECT filepath, COUNT(*) FROM dlp_sensitive_incident_v2 GROUP BY filepath");
    while (stmt && *stmt->Step()) out[*stmt->Text(0)] = *stmt->Int64(1);
    return out;
  }

  sarvo::testing::PrivateBus bus_;
  pt::TempInstallRoot root_;
  std::string scan_dir_;
};

TEST_F(EngineResumeTest, KilledEngineResumesWithAnotherWorkerCountLosingNoFile) {
  // The first run on one processor (one worker), the second on two (two workers).
  const std::vector<std::string> cpus = AllowedCpus(2);
  if (cpus.size() < 2) GTEST_SKIP() << "needs two processors";
  std::vector<std::string> paths;
  for (int i = 0; i < 24; ++i) {
    const std::string path = scan_dir_ + "/doc" + std::to_string(100 + i) + ".txt";
    std::ofstream(path) << "quarterly figures, line " << i << "\n";
    paths.push_back(path);
  }
  sarvo::testing::FakeScanControl fake;
  ASSERT_TRUE(fake.ok()) << fake.error();
  const std::vector<std::string> args = {"-path", scan_dir_, "-policy_ids", "1", "-batchsize", "1"};
  {
    std::vector<std::string> argv = {"taskset", "-c", cpus[0], SARVO_ENGINE};
    argv.insert(argv.end(), args.begin(), args.end());
    sarvo::testing::Child first(argv, Env());
    ASSERT_TRUE(first.ok()) << first.error();
    // Windows of one file. Kill it once some are recorded and more are to come.
    ASSERT_TRUE(WaitFor(first, [&] { return Begun(fake.Calls()).size() >= 6; }));
    const pid_t killed = first.pid();
    ASSERT_EQ(::kill(killed, SIGKILL), 0);
    first.Stop();
    // The killed engine's last calls may still be on their way to the fake.
    ASSERT_TRUE(fake.Settle(killed));
  }
  std::set<std::string> interrupted;
  size_t done_before = 0;
  for (const FileRow& f : Files()) {
    if (f.status == "扫描中") interrupted.insert(f.path);
    if (f.status == "扫描完成") ++done_before;
  }
  ASSERT_GT(done_before, 0u);
  ASSERT_LT(done_before, paths.size());
  // A file of the killed run's last window may have been fetched but not yet begun.
  const std::map<std::string, int> begun_before = Begun(fake.Calls());

  // The same command line on two processors: windows of two files, the same task.
  std::vector<std::string> argv = {"taskset", "-c", cpus[0] + "," + cpus[1], SARVO_ENGINE};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back("-resumescan");
  const sarvo::testing::RunResult resumed =
      sarvo::testing::RunProgram(argv, Env(), sarvo::testing::kHangGuard);
  ASSERT_EQ(resumed.status, 0) << resumed.out << resumed.err;

  const std::vector<FileRow> files = Files();
  ASSERT_EQ(files.size(), paths.size()) << "no second task was made";
  for (const FileRow& f : files) {
    EXPECT_EQ(f.status, "扫描完成") << f.path;
    EXPECT_EQ(f.retries, interrupted.count(f.path) ? 1 : 0) << f.path;
  }
  const std::vector<std::string> calls = fake.Calls();
  const std::map<std::string, int> begun = Begun(calls);
  for (const std::string& p : paths) {
    const auto it = begun.find(p);
    ASSERT_NE(it, begun.end()) << p << " was never scanned";
    const int before = begun_before.count(p) ? begun_before.at(p) : 0;
    EXPECT_LE(before, 1) << p;
    if (interrupted.count(p)) {
      EXPECT_EQ(it->second, before + 1) << p;
    } else {
      EXPECT_EQ(it->second, 1) << p;
    }
  }
  size_t completions = 0;
  for (const std::string& c : calls) completions += c.find(kCompleted) != std::string::npos;
  EXPECT_EQ(completions, 1u);
}

}  // namespace

namespace {

// A file on which the engine dies every time it reaches it, in the last window: each run is
// killed while that file is in progress; once its retries are used up the next run passes it
// over, scans nothing twice and completes the task.
TEST_F(EngineResumeTest, FileThatKillsEveryTryInTheLastWindowIsPassedOverAndTheTaskCompletes) {
  const std::vector<std::string> cpus = AllowedCpus(1);
  ASSERT_EQ(cpus.size(), 1u);
  const std::string& cpu = cpus[0];
  std::vector<std::string> paths;
  for (int i = 0; i < 4; ++i) {
    paths.push_back(scan_dir_ + "/doc" + std::to_string(i) + ".txt");
    std::ofstream(paths.back()) << "quarterly figures, line " << i << "\n";
  }
  const std::string poison = scan_dir_ + "/zz-last.txt";  // last in byte order
  std::ofstream(poison) << "the file this engine never gets through\n";
  sarvo::testing::FakeScanControl fake;
  ASSERT_TRUE(fake.ok()) << fake.error();
  // One processor: one worker, windows of one file.
  std::vector<std::string> argv = {"taskset", "-c",          cpu, SARVO_ENGINE, "-path",
                                   scan_dir_, "-policy_ids", "1", "-batchsize", "1"};
  // The run before the limit plus one per retry: each is killed while the last file is begun.
  for (int run = 1; run <= 3; ++run) {
    sarvo::testing::Child engine(argv, Env());
    ASSERT_TRUE(engine.ok()) << engine.error();
    ASSERT_TRUE(WaitBegun(engine, fake, poison, run))
        << "run " << run << " never reached the last file";
    const pid_t killed = engine.pid();
    ASSERT_EQ(::kill(killed, SIGKILL), 0);
    engine.Stop();
    ASSERT_TRUE(fake.Settle(killed));
    if (run == 1) argv.push_back("-resumescan");
  }
  const sarvo::testing::RunResult last =
      sarvo::testing::RunProgram(argv, Env(), sarvo::testing::kHangGuard);
  ASSERT_EQ(last.status, 0) << last.out << last.err;

  const std::vector<FileRow> files = Files();
  ASSERT_EQ(files.size(), paths.size() + 1) << "no second task was made";
  for (const FileRow& f : files) {
    if (f.path == poison) {
      EXPECT_EQ(f.status, "扫描中");
      EXPECT_EQ(f.retries, 2);
    } else {
      EXPECT_EQ(f.status, "扫描完成") << f.path;
      EXPECT_EQ(f.retries, 0) << f.path;
    }
  }
  const std::vector<std::string> calls = fake.Calls();
  const std::map<std::string, int> begun = Begun(calls);
  EXPECT_EQ(begun.at(poison), 3);
  for (const std::string& p : paths) EXPECT_EQ(begun.count(p) ? begun.at(p) : 0, 1) << p;
  size_t completions = 0;
  for (const std::string& c : calls) completions += c.find(kCompleted) != std::string::npos;
  EXPECT_EQ(completions, 1u);
}

}  // namespace

namespace {

constexpr char kAllCompleted[] = "All tasks are completed.";
constexpr char kPending[] = "未扫描";
constexpr char kInProgress[] = "扫描中";
constexpr char kDone[] = "扫描完成";
constexpr char kPassedOver[] = "文件重试次数已达上限，跳过该文件:";

// Where the engine's memory runs out in the scan of one file, and how many rows of that file
// stand in the incident database at the end.
struct FaultCase {
  const char* name;
  const char* point;       // SARVO_ENGINE_FAULT, or nullptr
  const char* task_fault;  // SARVO_TASK_FAULT of the document worker, or nullptr
  bool bundle;             // the file is a zip of a text member and a DOCX member
  bool workers;            // documents are read by workers
  // What the file's failure says after its path: std::bad_alloc thrown in the engine (also
  // logged with the fault line) unless a road noted this reason.
  const char* reason;
  int64_t rows;  // the failing file's rows at the end
  // The policy also sends an incident record (after its rows, before its deletion) to a fake
  // log-transmission service.
  bool records = false;
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

// The engine's runs whose log lines the tests read.
class EngineLogTest : public EngineResumeTest {};

class EngineFileFaultTest : public EngineLogTest,
                            public ::testing::WithParamInterface<FaultCase> {};

// Writes a zip at `path` with a text member and a DOCX member, each with one keyword line.
void MakeBundle(const std::string& path) {
  const sarvo::testing::RunResult made = sarvo::testing::WriteTextAndDocxZip(
      path, "line 2 confidential\n",
      "<?xml version=\"1.0\"?><w:document xmlns:w=\"http://schemas.openxmlformats.org/"
      "wordprocessingml/2006/main\"><w:body><w:p><w:r><w:t>the report is confidential</w:t>"
      "</w:r></w:p></w:body></w:document>");
  ASSERT_EQ(made.status, 0) << made.err;
}

// Memory runs out in the scan of one file on every try: as its text is searched, as its rows
// are noted, as they are written, or as its deletion is carried out. The file is never recorded
// as scanned, never removed and never holds rows that stand for it; each run stops at it with
// the fault line naming it, and its retries are raised as for a file that a killed run had
// begun, so that once they are used up the next run passes it over, scans the files after it
// and completes the task.
TEST_P(EngineFileFaultTest, FileThatRunsOutOfMemoryOnEveryTryIsPassedOverAfterTheRetryLimit) {
  const FaultCase& c = GetParam();
  ASSERT_TRUE(pt::ExecSql(root_.PolicyDb(),
                          "INSERT INTO dlp_response_rule_inused(id, policy_id, name, "
                          "rule_type_id, description) VALUES (9, 1, '删除文件', 6, 'Delete')"));
  std::optional<sarvo::testing::FakeLogTransmit> records;
  if (c.records) {
    ASSERT_TRUE(pt::ExecSql(root_.PolicyDb(),
                            "INSERT INTO dlp_response_rule_inused(id, policy_id, name, "
                            "rule_type_id, description) VALUES (8, 1, '上报事件', 4, '')"));
    records.emplace();
    ASSERT_TRUE(records->ok()) << records->error();
  }
  const std::vector<std::string> cpus = AllowedCpus(1);
  ASSERT_EQ(cpus.size(), 1u);
  const std::string& cpu = cpus[0];
  std::vector<std::string> paths;
  for (int i = 0; i < 5; ++i) {
    paths.push_back(scan_dir_ + "/doc" + std::to_string(i) + ".txt");
    std::ofstream(paths.back()) << "line " << i << " confidential\n";
  }
  if (c.bundle) {
    fs::remove(paths[2]);
    paths[2] = scan_dir_ + "/doc2.zip";
    ASSERT_NO_FATAL_FAILURE(MakeBundle(paths[2]));
  }
  const std::string& failing = paths[2];
  sarvo::testing::FakeScanControl fake;
  ASSERT_TRUE(fake.ok()) << fake.error();
  sarvo::testing::EnvChanges env = Env();
  if (c.point != nullptr) env["SARVO_ENGINE_FAULT"] = c.point;
  env["SARVO_ENGINE_FAULT_FILE"] = failing.substr(failing.rfind('/'));
  if (c.task_fault != nullptr) env["SARVO_TASK_FAULT"] = c.task_fault;
  if (c.workers) {
    env["USE_MULTIPROCESS_MODE"] = "1";
    // The worker with its reader modules beside it, as installed (no link is trusted there).
    const fs::path bin = root_.path() + "/bin";
    fs::create_directories(bin);
    const fs::path worker = SARVO_FAULT_WORKER;
    fs::copy_file(worker, bin / "sarvo-tasktransfer");
    for (const auto& e : fs::directory_iterator(worker.parent_path())) {
      const std::string name = e.path().filename().string();
      if (name.starts_with("sarvo-tasktransfer-") && name.ends_with(".so")) {
        fs::copy_file(e.path(), bin / name);
      }
    }
  }
  const std::string thrown = c.reason == nullptr ? "std::bad_alloc" : c.reason;
  // One processor: one worker, windows of one file, so the files after the failing one wait.
  std::vector<std::string> argv = {"taskset", "-c",          cpu, SARVO_FAULT_ENGINE, "-path",
                                   scan_dir_, "-policy_ids", "1", "-batchsize",       "1"};
  const auto file_row = [&](const std::string& path) {
    for (const FileRow& f : Files()) {
      if (f.path == path) return f;
    }
    return FileRow{path, "", -1};
  };
  // The first run and one per retry stop at the file.
  for (int run = 1; run <= 3; ++run) {
    const sarvo::testing::RunResult stopped =
        sarvo::testing::RunProgram(argv, env, sarvo::testing::kHangGuard);
    const std::string log = TakeLog();
    ASSERT_EQ(stopped.status, 0) << stopped.out << stopped.err;
    EXPECT_EQ(stopped.out.find(kAllCompleted), std::string::npos) << "run " << run << log;
    if (c.reason == nullptr) {
      EXPECT_EQ(CountOf(log, "Recovered from panic: std::bad_alloc " + failing), 1u)
          << "run " << run << log;
      EXPECT_EQ(CountOf(log, "Recovered from panic:"), 1u) << "run " << run << log;
    } else {
      EXPECT_EQ(CountOf(log, "Recovered from panic:"), 0u) << "run " << run << log;
    }
    EXPECT_EQ(CountOf(log,
                      "文件扫描失败，扫描在此停止，该文件留待重试，未完成的文件留待断点续扫: "
                      "文件扫描时内存不足，文件未完成扫描: " +
                          failing + " " + thrown),
              1u)
        << "run " << run << log;
    EXPECT_EQ(CountOf(log, kPassedOver), 0u) << "run " << run << log;
    const FileRow f = file_row(failing);
    EXPECT_EQ(f.status, kInProgress) << "run " << run;
    EXPECT_EQ(f.retries, run - 1) << "run " << run;
    EXPECT_TRUE(fs::exists(failing)) << "run " << run;
    const std::map<std::string, int64_t> rows = Rows();
    EXPECT_EQ(rows.count(failing) ? rows.at(failing) : 0, c.rows) << "run " << run;
    for (size_t i = 3; i < paths.size(); ++i) {
      EXPECT_EQ(file_row(paths[i]).status, kPending) << paths[i] << " run " << run;
      EXPECT_TRUE(fs::exists(paths[i])) << paths[i];
    }
    if (run == 1) argv.push_back("-resumescan");
  }
  const sarvo::testing::RunResult last =
      sarvo::testing::RunProgram(argv, env, sarvo::testing::kHangGuard);
  const std::string log = TakeLog();
  ASSERT_EQ(last.status, 0) << last.out << last.err;
  EXPECT_NE(last.out.find(kAllCompleted), std::string::npos) << last.out << log;
  EXPECT_EQ(CountOf(log, "Recovered from panic:"), 0u) << log;
  // The file passed over is named once, at error level.
  EXPECT_EQ(CountOf(log, kPassedOver), 1u) << log;
  EXPECT_EQ(CountOf(log, "level=error msg=\"" + std::string(kPassedOver) + " " + failing +
                             " 重试次数: 2\""),
            1u)
      << log;

  const std::vector<FileRow> files = Files();
  ASSERT_EQ(files.size(), paths.size()) << "no second task was made";
  const std::map<std::string, int64_t> rows = Rows();
  for (const FileRow& f : files) {
    if (f.path == failing) {
      EXPECT_EQ(f.status, kInProgress);
      EXPECT_EQ(f.retries, 2);
      EXPECT_TRUE(fs::exists(f.path));
      EXPECT_EQ(rows.count(f.path) ? rows.at(f.path) : 0, c.rows);
    } else {
      EXPECT_EQ(f.status, kDone) << f.path;
      EXPECT_EQ(f.retries, 0) << f.path;
      EXPECT_FALSE(fs::exists(f.path)) << f.path << " was not removed";
      EXPECT_EQ(rows.count(f.path) ? rows.at(f.path) : 0, 1) << f.path;
    }
  }
  const std::map<std::string, int> begun = Begun(fake.Calls());
  EXPECT_EQ(begun.count(failing) ? begun.at(failing) : 0, 3);
  for (const std::string& p : paths) {
    if (p == failing) continue;
    EXPECT_EQ(begun.count(p) ? begun.at(p) : 0, 1) << p;
  }
}

// Memory that runs out once a file has ended (its rows stored, it removed), as its detection
// counts are sent: what the file's end decided stands, so the file is recorded scanned with its
// rows, and the scan stops after its batch with the line of an engine thread out of memory; the
// resume scans the files after it and never the file again.
TEST_F(EngineFileFaultTest, MemoryFaultAfterTheFileEndedStopsTheScanAndKeepsTheFile) {
  ASSERT_TRUE(pt::ExecSql(root_.PolicyDb(),
                          "INSERT INTO dlp_response_rule_inused(id, policy_id, name, "
                          "rule_type_id, description) VALUES (9, 1, '删除文件', 6, 'Delete')"));
  const std::vector<std::string> cpus = AllowedCpus(1);
  ASSERT_EQ(cpus.size(), 1u);
  std::vector<std::string> paths;
  for (int i = 0; i < 4; ++i) {
    paths.push_back(scan_dir_ + "/doc" + std::to_string(i) + ".txt");
    std::ofstream(paths.back()) << "line " << i << " confidential\n";
  }
  const std::string& ended = paths[1];
  sarvo::testing::FakeScanControl fake;
  ASSERT_TRUE(fake.ok()) << fake.error();
  sarvo::testing::EnvChanges env = Env();
  env["SARVO_ENGINE_FAULT"] = "detected";
  env["SARVO_ENGINE_FAULT_FILE"] = "/doc1.txt";
  std::vector<std::string> argv = {"taskset", "-c",          cpus[0], SARVO_FAULT_ENGINE, "-path",
                                   scan_dir_, "-policy_ids", "1",     "-batchsize",       "1"};
  const sarvo::testing::RunResult stopped =
      sarvo::testing::RunProgram(argv, env, sarvo::testing::kHangGuard);
  const std::string log = TakeLog();
  ASSERT_EQ(stopped.status, 0) << stopped.out << stopped.err;
  EXPECT_EQ(stopped.out.find(kAllCompleted), std::string::npos) << log;
  EXPECT_EQ(CountOf(log, "Recovered from panic: std::bad_alloc " + ended), 1u) << log;
  EXPECT_EQ(CountOf(log,
                    "msg=\"引擎线程内存不足，扫描在此停止，未完成的文件留待断点续扫: scan "
                    "std::bad_alloc\""),
            1u)
      << log;
  EXPECT_EQ(CountOf(log, "文件扫描时内存不足"), 0u) << log;
  EXPECT_FALSE(fs::exists(ended));
  for (const FileRow& f : Files()) {
    if (f.path == paths[0] || f.path == ended) {
      EXPECT_EQ(f.status, kDone) << f.path;
      EXPECT_EQ(f.retries, 0) << f.path;
    } else {
      EXPECT_EQ(f.status, kPending) << f.path;
    }
  }

  env.erase("SARVO_ENGINE_FAULT");
  argv.push_back("-resumescan");
  const sarvo::testing::RunResult resumed =
      sarvo::testing::RunProgram(argv, env, sarvo::testing::kHangGuard);
  const std::string resumed_log = TakeLog();
  ASSERT_EQ(resumed.status, 0) << resumed.out << resumed.err;
  EXPECT_NE(resumed.out.find(kAllCompleted), std::string::npos) << resumed_log;
  const std::map<std::string, int64_t> rows = Rows();
  for (const std::string& p : paths) {
    EXPECT_FALSE(fs::exists(p)) << p;
    EXPECT_EQ(rows.count(p) ? rows.at(p) : 0, 1) << p;
  }
  for (const FileRow& f : Files()) EXPECT_EQ(f.status, kDone) << f.path;
  const std::map<std::string, int> begun = Begun(fake.Calls());
  for (const std::string& p : paths) EXPECT_EQ(begun.count(p) ? begun.at(p) : 0, 1) << p;
}

// Detection, the noting of rows, their writing and the making of an incident record (a
// responder's own memory fault) leave no row; a deletion that runs out of
// memory comes after the rows' transaction, which stays (replaced at each try, so once). A zip
// whose DOCX member's read ran out of memory (in process, while the worker's output was gathered,
// in the worker itself, by the system's kill of the worker, or because the document server
// could not start a thread to hand the member to its worker, or its thread failed after taking
// the member) keeps none of its rows either, not even its text member's; so does one whose
// worker ended by a fault signal or an abort, as a library whose allocation failed ends it.
INSTANTIATE_TEST_SUITE_P(
    Points, EngineFileFaultTest,
    ::testing::Values(FaultCase{"detect", "detect", nullptr, false, false, nullptr, 0},
                      FaultCase{"gather", "gather", nullptr, false, false, nullptr, 0},
                      FaultCase{"store", "store", nullptr, false, false, nullptr, 0},
                      FaultCase{"delete", "delete", nullptr, false, false, nullptr, 1},
                      FaultCase{"record", "record", nullptr, false, false, nullptr, 0, true},
                      FaultCase{"read", "read", nullptr, true, false, nullptr, 0},
                      FaultCase{"output", "output", nullptr, true, true, nullptr, 0},
                      FaultCase{"worker", nullptr, "alloc", true, true, "out of memory", 0},
                      FaultCase{"killed", nullptr, "kill", true, true, "signal: killed", 0},
                      FaultCase{"segv", nullptr, "segv", true, true, "reader fault: segv", 0},
                      FaultCase{"abort", nullptr, "abort", true, true, "reader fault: abort", 0},
                      FaultCase{"unsent", "serve", nullptr, true, true,
                                "document not sent whole to the worker", 0},
                      FaultCase{"thread", "thread", nullptr, true, true,
                                "document not served to the worker", 0}),
    [](const ::testing::TestParamInfo<FaultCase>& param) { return std::string(param.param.name); });

// A thread that the engine cannot start, as under a process limit, never ends it through
// std::terminate. A scan thread for a file stops the scan with a line naming the file, which is
// left unscanned with the files after it and no try charged; a resumed scan then scans every
// file once. A thread of the whole run that cannot be started ends the run before any file is
// taken, with its line.
TEST_F(EngineLogTest, ThreadThatCannotStartStopsTheScanWithALine) {
  const std::vector<std::string> cpus = AllowedCpus(1);
  ASSERT_EQ(cpus.size(), 1u);
  std::vector<std::string> paths;
  for (int i = 0; i < 3; ++i) {
    paths.push_back(scan_dir_ + "/doc" + std::to_string(i) + ".txt");
    std::ofstream(paths.back()) << "line " << i << " confidential\n";
  }
  const std::string& refused = paths[0];  // first in byte order: its thread is the first
  sarvo::testing::FakeScanControl fake;
  ASSERT_TRUE(fake.ok()) << fake.error();
  std::vector<std::string> argv = {"taskset", "-c",          cpus[0], SARVO_FAULT_ENGINE, "-path",
                                   scan_dir_, "-policy_ids", "1",     "-batchsize",       "1"};

  sarvo::testing::EnvChanges env = Env();
  env["SARVO_ENGINE_FAULT"] = "runthread";
  env["SARVO_ENGINE_FAULT_FILE"] = "-";
  const sarvo::testing::RunResult unstarted =
      sarvo::testing::RunProgram(argv, env, sarvo::testing::kHangGuard);
  std::string log = TakeLog();
  EXPECT_EQ((unstarted.out + unstarted.err + log).find("terminate"), std::string::npos)
      << unstarted.err;
  EXPECT_EQ(
      CountOf(log, "初始化策略引擎失败: 创建进度条线程失败: Resource temporarily unavailable"), 1u)
      << log;
  EXPECT_TRUE(Files().empty());

  env["SARVO_ENGINE_FAULT"] = "scanthread";
  env["SARVO_ENGINE_FAULT_FILE"] = refused.substr(refused.rfind('/'));
  const sarvo::testing::RunResult stopped =
      sarvo::testing::RunProgram(argv, env, sarvo::testing::kHangGuard);
  log = TakeLog();
  EXPECT_EQ((stopped.out + stopped.err + log).find("terminate"), std::string::npos) << stopped.err;
  EXPECT_EQ(stopped.out.find(kAllCompleted), std::string::npos) << stopped.out;
  EXPECT_EQ(CountOf(log, "无法创建扫描线程，扫描在此停止，该文件及未完成的文件留待断点续扫: " +
                             refused + " Resource temporarily unavailable"),
            1u)
      << log;
  for (const FileRow& f : Files()) {
    EXPECT_EQ(f.status, kPending) << f.path;
    EXPECT_EQ(f.retries, 0) << f.path;
  }
  EXPECT_TRUE(Rows().empty());
  EXPECT_TRUE(Begun(fake.Calls()).empty());

  argv.push_back("-resumescan");
  const sarvo::testing::RunResult resumed =
      sarvo::testing::RunProgram(argv, Env(), sarvo::testing::kHangGuard);
  ASSERT_EQ(resumed.status, 0) << resumed.out << resumed.err;
  EXPECT_NE(resumed.out.find(kAllCompleted), std::string::npos) << resumed.out << TakeLog();
  const std::vector<FileRow> files = Files();
  ASSERT_EQ(files.size(), paths.size());
  const std::map<std::string, int64_t> rows = Rows();
  for (const FileRow& f : files) {
    EXPECT_EQ(f.status, kDone) << f.path;
    EXPECT_EQ(rows.count(f.path) ? rows.at(f.path) : 0, 1) << f.path;
  }
  const std::map<std::string, int> begun = Begun(fake.Calls());
  for (const std::string& p : paths) EXPECT_EQ(begun.count(p) ? begun.at(p) : 0, 1) << p;
}

}  // namespace

namespace {

constexpr char kInterrupted[] = "扫描已中断，可用 -resumescan 继续扫描:";

// The name that the interrupt line gives a signal.
std::string SignalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    default:
      return "SIGHUP";
  }
}

// Reads the engine's standard output until a line holds `what`; true when one did.
bool ReadUntil(sarvo::testing::Child& engine, const std::string& what, std::string* out) {
  const auto deadline = std::chrono::steady_clock::now() + sarvo::testing::kHangGuard;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::optional<std::string> line = engine.ReadLine(100ms);
    if (line) {
      *out += *line + "\n";
      if (line->find(what) != std::string::npos) return true;
    } else if (engine.Wait(0ms)) {
      return false;
    }
  }
  return false;
}

// A large file caught by one interrupt after another (Ctrl-C three times, a service manager's
// stop, a closed terminal), each run interrupted while it scans that file: every run gives the
// file back untouched (pending, no try used, no row, still there), says so in one line and ends
// with 128 + the signal's number; the resumed run then stores every one of its rows.
TEST_F(EngineResumeTest, InterruptedScansGiveTheirFileBackAndTheResumeStoresEveryRow) {
  const std::vector<std::string> cpus = AllowedCpus(1);
  ASSERT_EQ(cpus.size(), 1u);
  const std::string before = scan_dir_ + "/a.txt";
  const std::string large = scan_dir_ + "/large.txt";
  const std::string after = scan_dir_ + "/z.txt";
  std::ofstream(before) << "line 1 confidential\n";
  std::ofstream(after) << "line 1 confidential\n";
  // The interrupted runs hold the file at its first block until the signal (the engine's fault
  // build), so the signal always finds it in flight; the resumed run reads every value.
  constexpr int kValues = 200000;
  {
    std::ofstream out(large);
    for (int i = 0; i < kValues; ++i) out << "line " << i << " confidential\n";
  }
  sarvo::testing::FakeScanControl fake;
  ASSERT_TRUE(fake.ok()) << fake.error();
  // One processor: one worker, windows of one file.
  std::vector<std::string> args = {"-path", scan_dir_, "-policy_ids", "1", "-batchsize", "1"};
  const auto command = [&](const char* program) {
    std::vector<std::string> argv = {"taskset", "-c", cpus[0], program};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  };
  sarvo::testing::EnvChanges held = Env();
  held["SARVO_ENGINE_FAULT"] = "hold";
  held["SARVO_ENGINE_FAULT_FILE"] = "/large.txt";
  const int signals[] = {SIGINT, SIGINT, SIGINT, SIGTERM, SIGHUP};
  int run = 0;
  for (const int sig : signals) {
    ++run;
    sarvo::testing::Child engine(command(SARVO_FAULT_ENGINE), held);
    ASSERT_TRUE(engine.ok()) << engine.error();
    std::string out;
    ASSERT_TRUE(ReadUntil(engine, "HELD " + large, &out))
        << "run " << run << " never reached the large file" << out;
    const pid_t interrupted = engine.pid();
    ASSERT_EQ(::kill(interrupted, sig), 0);
    EXPECT_TRUE(ReadUntil(engine, kInterrupted, &out)) << "run " << run << out;
    const std::optional<int> status = engine.Wait(sarvo::testing::kHangGuard);
    ASSERT_TRUE(status.has_value()) << "run " << run;
    ASSERT_TRUE(fake.Settle(interrupted));
    EXPECT_EQ(*status, 128 + sig) << "run " << run;
    const std::string line = std::string(kInterrupted) + " " + SignalName(sig);
    EXPECT_NE(out.find(line), std::string::npos) << "run " << run << out;
    EXPECT_EQ(out.find(kAllCompleted), std::string::npos) << "run " << run << out;
    const std::string log = TakeLog();
    EXPECT_EQ(CountOf(log, "level=warning msg=\"" + line + "\""), 1u) << "run " << run << log;
    EXPECT_EQ(CountOf(log, kInterrupted), 1u) << "run " << run << log;
    for (const FileRow& f : Files()) {
      if (f.path == before) {
        EXPECT_EQ(f.status, kDone) << "run " << run;
      } else {
        EXPECT_EQ(f.status, kPending) << f.path << " run " << run;
      }
      EXPECT_EQ(f.retries, 0) << f.path << " run " << run;
    }
    EXPECT_EQ(Rows().count(large), 0u) << "run " << run;
    EXPECT_TRUE(fs::exists(large));
    if (run == 1) args.push_back("-resumescan");
  }

  const sarvo::testing::RunResult last =
      sarvo::testing::RunProgram(command(SARVO_ENGINE), Env(), sarvo::testing::kHangGuard);
  const std::string log = TakeLog();
  ASSERT_EQ(last.status, 0) << last.out << last.err;
  EXPECT_NE(last.out.find(kAllCompleted), std::string::npos) << last.out;
  EXPECT_EQ(CountOf(log, kPassedOver), 0u) << log;
  for (const FileRow& f : Files()) {
    EXPECT_EQ(f.status, kDone) << f.path;
    EXPECT_EQ(f.retries, 0) << f.path;
  }
  const std::map<std::string, int64_t> rows = Rows();
  EXPECT_EQ(rows, (std::map<std::string, int64_t>{{before, 1}, {large, kValues}, {after, 1}}));
  const std::map<std::string, int> begun = Begun(fake.Calls());
  EXPECT_EQ(begun, (std::map<std::string, int>{{before, 1}, {large, 6}, {after, 1}}));
}

// How the scan of a held file meets the signals sent while it is held.
struct HeldCase {
  const char* name;
  // SARVO_ENGINE_FAULT: "hold" goes on once interrupted, "stall" never; "stallwaits" never,
  // and the engine waits for it until a second signal ends it.
  const char* fault;
  std::vector<int> signals;  // each sent once the one before was seen
  int status;
  const char* held_status;  // the held file's status afterwards
  bool said;                // the interrupt line was printed
};

void PrintTo(const HeldCase& c, std::ostream* os) { *os << c.name; }

class EngineHeldFileTest : public EngineResumeTest,
                           public ::testing::WithParamInterface<HeldCase> {};

// A file held in its scan when the signal comes: one that goes on is stopped at its next block
// and given back; one that never returns is given back all the same once the engine has waited
// for it, and the engine ends under it; a second signal ends the engine at once, the file left
// as a killed run leaves it.
TEST_P(EngineHeldFileTest, HeldFileMeetsTheSignals) {
  const HeldCase& c = GetParam();
  const std::vector<std::string> cpus = AllowedCpus(1);
  ASSERT_EQ(cpus.size(), 1u);
  const std::string held = scan_dir_ + "/held.txt";
  std::ofstream(held) << "line 1 confidential\n";
  sarvo::testing::FakeScanControl fake;
  ASSERT_TRUE(fake.ok()) << fake.error();
  sarvo::testing::EnvChanges env = Env();
  env["SARVO_ENGINE_FAULT"] = c.fault;
  env["SARVO_ENGINE_FAULT_FILE"] = "/held.txt";
  sarvo::testing::Child engine({"taskset", "-c", cpus[0], SARVO_FAULT_ENGINE, "-path", scan_dir_,
                                "-policy_ids", "1", "-batchsize", "1"},
                               env);
  ASSERT_TRUE(engine.ok()) << engine.error();
  std::string out;
  ASSERT_TRUE(ReadUntil(engine, "HELD " + held, &out)) << out;
  for (size_t i = 0; i < c.signals.size(); ++i) {
    if (i > 0) {
      ASSERT_TRUE(ReadUntil(engine, "INTERRUPT SEEN " + held, &out)) << out;
    }
    ASSERT_EQ(::kill(engine.pid(), c.signals[i]), 0);
  }
  const std::optional<int> status = engine.Wait(sarvo::testing::kHangGuard);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, c.status);
  // The engine has ended: its output is read to its end.
  while (const std::optional<std::string> line = engine.ReadLine(sarvo::testing::kHangGuard)) {
    out += *line + "\n";
  }
  EXPECT_EQ(CountOf(out, kInterrupted), c.said ? 1u : 0u) << out;
  const std::vector<FileRow> files = Files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].status, c.held_status);
  EXPECT_EQ(files[0].retries, 0);
  EXPECT_EQ(Rows().count(held), 0u);
  EXPECT_TRUE(fs::exists(held));
}

INSTANTIATE_TEST_SUITE_P(
    Signals, EngineHeldFileTest,
    ::testing::Values(
        HeldCase{"stopped", "hold", {SIGINT}, 128 + SIGINT, kPending, true},
        HeldCase{"stalled", "stall", {SIGTERM}, 128 + SIGTERM, kPending, true},
        HeldCase{
            "second_signal", "stallwaits", {SIGINT, SIGTERM}, 128 + SIGTERM, kInProgress, false}),
    [](const ::testing::TestParamInfo<HeldCase>& param) { return std::string(param.param.name); });

}  // namespace
