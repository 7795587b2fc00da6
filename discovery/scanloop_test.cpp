// The scan loops over real trees and a real store: every file listed once and recorded, the
// flags set by another connection, the gates, resumption after a scan process was killed.
#include "discovery/scanloop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "discovery/candidates.h"
#include "discovery/filetask.h"
#include "discovery/state.h"
#include "policy-scheduling-engine/servicescheduling/policydb/policydb_testing.h"
#include "policy-scheduling-engine/servicescheduling/policydb/scantask.h"
#include "policy-scheduling-engine/servicescheduling/policydb/sqlite.h"
#include "tests/testing/testing.h"
#include "utils/utilfunc/threadfault.h"

// posix_spawn below hands this environment to the child scan process, so the child runs with the
// same variables as the test.
extern char** environ;

namespace sarvo::discovery {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using policydefinition::kFileStatusDone;
using policydefinition::kFileStatusInProgress;
using policydefinition::kFileStatusPending;

// One row of dlp_scan_task_filelist as Files() reads it; ids follow listing order, so index i of
// the listing is id i + 1 in a fresh store.
struct FileRow {
  int64_t id;
  std::string path;
  std::string status;
  int64_t retries;
};

// The defaults of -1 and false stay in place when no task row has the asked id, because Task()
// assigns only after a row is read.
struct TaskRow {
  int64_t offset = -1;
  bool completed = false;
  std::string end_time;
  int64_t count = -1;
};

// Each test gets its own temporary install root and store, and a tree directory under that root.
// run_ carries the worker count and the pause into every scan the test starts.
class ScanLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.ok());
    ASSERT_TRUE(store_.status());
    tree_ = root_.path() + "/tree";
    fs::create_directories(tree_);
    // The worker count is the window size: each batch fetches this many ids and moves the task
    // offset by it, so 10 files give windows 1-3, 4-6, 7-9 and 10-12 and end at offset 12.
    run_.workerCount = 3;
    // With no pause after each file the untimed tests run quickly; the tests that watch a batch in
    // flight set their own pause.
    run_.file_pause = 0ms;
  }

  // Files f00, f01, ... of `size` bytes below the tree, in walk order.
  std::vector<std::string> MakeFiles(int n, size_t size = 4) {
    std::vector<std::string> paths;
    for (int i = 0; i < n; ++i) {
      char name[16];
      // Zero padding makes name order match creation order for up to 100 files, so paths[i] lines
      // up with file id i + 1.
      std::snprintf(name, sizeof(name), "f%02d", i);
      const std::string path = tree_ + "/" + name;
      std::ofstream(path) << std::string(size, 'x');
      paths.push_back(path);
    }
    return paths;
  }

  // The mode, begin and end go to the time gate; a mode of 3 with an empty begin fails to parse,
  // as one test relies on.
  Status NewScan(int64_t scan_mode = 1, const std::string& begin = "",
                 const std::string& end = "") {
    return normalScan(run_, {tree_}, {}, 1, scan_mode, 1.0, begin, end, "{}", "1");
  }
  // Uses the same root and policy arguments as NewScan, so resumeScan looks for the task that
  // NewScan or InsertScanTask made for this tree.
  Status Resume() { return resumeScan(run_, {tree_}, {}, 1, 1, 1.0, "", "", "{}", "1"); }

  // The rows as another connection sees them.
  std::vector<FileRow> Files() {
    std::vector<FileRow> out;
    // A separate connection is opened on each call, so the rows read are the ones the scan has
    // committed, as another process would see them.
    policydb::sqlite::Database db(root_.ScanTaskDb());
    auto stmt =
        db.Prepare("SELECT id, filepath, status, retries FROM dlp_scan_task_filelist ORDER BY id");
    // The loop ends when Prepare fails or Step reports no further row.
    while (stmt && *stmt->Step()) {
      out.push_back({*stmt->Int64(0), *stmt->Text(1), *stmt->Text(2), *stmt->Int64(3)});
    }
    return out;
  }
  TaskRow Task(int64_t id = 1) {
    TaskRow t;
    policydb::sqlite::Database db(root_.ScanTaskDb());
    auto stmt = db.Prepare(
        "SELECT fileid_offset, completed, endtime, totalcount FROM dlp_scan_task WHERE id = ?");
    // If the bind or the step fails, t keeps its defaults, which the tests read as "no such task".
    if (stmt && stmt->Bind({id}) && *stmt->Step()) {
      t = {*stmt->Int64(0), *stmt->Bool(1), *stmt->Text(2), *stmt->Int64(3)};
    }
    return t;
  }
  void Sql(const std::string& sql) {
    // The statement runs on a connection of its own, as an outside controller setting flags on the
    // task would.
    Status done = policydb::testing::ExecSql(root_.ScanTaskDb(), sql);
    ASSERT_TRUE(done) << done.error().message;
  }
  // Waits until a file row has the status, for at most 5 s.
  bool WaitForStatus(int64_t file_id, const std::string& status) {
    // 5000 polls with a 1 ms sleep each, plus the time of each query, so the wait lasts at least 5
    // s before giving up.
    for (int i = 0; i < 5000; ++i) {
      for (const FileRow& f : Files()) {
        if (f.id == file_id && f.status == status) return true;
      }
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  policydb::testing::TempInstallRoot root_;
  policydb::testing::ScopedStore store_;
  std::string tree_;
  ScanRun run_;
};

TEST_F(ScanLoopTest, NewScanListsEveryFileOnceAndRecordsEveryBatch) {
  const std::vector<std::string> paths = MakeFiles(10);
  ::testing::internal::CaptureStderr();
  Status done = NewScan();
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(done) << done.error().message;
  const std::vector<FileRow> files = Files();
  // Every listed file gets exactly one row, and ids start at 1 because the store is new.
  ASSERT_EQ(files.size(), 10u);
  for (size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(files[i].id, static_cast<int64_t>(i) + 1);
    EXPECT_EQ(files[i].path, paths[i]);
    EXPECT_EQ(files[i].status, kFileStatusDone);
    EXPECT_EQ(files[i].retries, 0);
  }
  const TaskRow t = Task();
  // Ten files in windows of three: 3 + 3 + 3 + 3 = 12, since the last window of one file still
  // moves the offset by three.
  EXPECT_EQ(t.offset, 12) << "four windows of three";
  EXPECT_TRUE(t.completed);
  EXPECT_FALSE(t.end_time.empty());
  EXPECT_EQ(t.count, 10);
  EXPECT_NE(log.find("新建扫描任务并开始扫描..."), std::string::npos);
  EXPECT_NE(log.find("当前扫描任务已经完成!"), std::string::npos);
  // No window of a fresh scan is wholly finished beforehand, so the line about a batch already
  // scanned must not appear.
  EXPECT_EQ(log.find("都已经被扫描过"), std::string::npos) << log;
  ASSERT_TRUE(run_.scanProgressBar);
  EXPECT_NE(run_.scanProgressBar->Line().find("(10/10)"), std::string::npos)
      << run_.scanProgressBar->Line();
  // The listing held in run_ is emptied once the task is stored.
  EXPECT_TRUE(run_.scanFilePaths.empty()) << "the list is released once it is stored";
}

TEST_F(ScanLoopTest, EmptyRootMakesACompletedTaskAndNoBar) {
  ::testing::internal::CaptureStderr();
  Status done = NewScan();
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(done);
  EXPECT_TRUE(Task().completed);
  EXPECT_FALSE(run_.scanProgressBar);
  EXPECT_NE(log.find("当前扫描任务已经完成!"), std::string::npos) << log;
}

// Eight files in windows of three give windows 1-3, 4-6 and 7-9; the last one holds only ids 7 and
// 8, and neither is scanned again.
TEST_F(ScanLoopTest, ResumedWindowsPassOverFinishedFilesAndAnEmptyLastWindowCompletes) {
  const std::vector<std::string> paths = MakeFiles(8);
  policydb::NewScanTask task;
  task.DirList = tree_;
  task.TaskType = 1;
  task.ScanMode = 1;
  task.FilePaths = paths;
  task.FileSizes.assign(8, 4);
  task.FileCount = 8;
  task.TotalSize = 32;
  task.BatchSize = 1.0;
  // Retries of 2 equal this maximum, so file 7 is not begun again and keeps its status and count.
  task.MaxRetries = 2;
  task.PolicyJson = "{}";
  task.PolicyIds = "1";
  ASSERT_TRUE(policydb::InsertScanTask(task));
  // An earlier run: the first window began with a finished file; the last window (7, 8) holds
  // a file that used up its retries and one that is done.
  Sql("UPDATE dlp_scan_task_filelist SET status = '扫描完成' WHERE id IN (1, 8)");
  // File 7 is left in progress with its retries used up, as after a run that stopped while
  // scanning it.
  Sql("UPDATE dlp_scan_task_filelist SET status = '扫描中', retries = 2 WHERE id = 7");
  ::testing::internal::CaptureStderr();
  Status done = Resume();
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(done) << done.error().message;
  const std::vector<FileRow> files = Files();
  for (const FileRow& f : files) {
    if (f.id == 7) {
      EXPECT_EQ(f.status, kFileStatusInProgress);
      EXPECT_EQ(f.retries, 2);
    } else {
      EXPECT_EQ(f.status, kFileStatusDone) << f.id;
      EXPECT_EQ(f.retries, 0) << f.id;
    }
  }
  EXPECT_TRUE(Task().completed);
  // This line comes from the last window, where file 7 is passed over and file 8 is already done.
  EXPECT_NE(log.find("从断点续扫任务中获取的一批文件都已经被扫描过!"), std::string::npos) << log;
  EXPECT_NE(log.find("断点续扫任务已经完成!"), std::string::npos) << log;
}

// The listing is taken first; then the tree changes before the scan reads each entry, so each kind
// of change must be logged and passed over without the loop stalling.
TEST_F(ScanLoopTest, EntriesChangedAfterTheListingAreSortedOutWithoutHanging) {
  const std::vector<std::string> paths = MakeFiles(4);
  ASSERT_TRUE(countingTasks(run_, {tree_}, {}));
  policydb::NewScanTask task;
  task.DirList = tree_;
  task.TaskType = 1;
  task.ScanMode = 1;
  task.FilePaths = run_.scanFilePaths;
  task.FileSizes = run_.scanFileSizes;
  task.FileCount = run_.scanFileCount;
  task.TotalSize = run_.scanFileTotalSize;
  task.BatchSize = 1.0;
  task.PolicyJson = "{}";
  task.PolicyIds = "1";
  fs::create_directories(tree_ + "/sub");
  std::ofstream(tree_ + "/sub/passwd") << "listed";
  // The extra path under sub is part of the task but not of the counted listing, so five files are
  // listed in all.
  task.FilePaths.push_back(tree_ + "/sub/passwd");
  task.FileSizes.push_back(6);
  task.FileCount += 1;
  ASSERT_TRUE(policydb::InsertScanTask(task));
  // Between the listing and the scan: one file becomes a pipe, one a link, one vanishes, and
  // a directory is swapped for a link to /etc.
  fs::remove(paths[0]);
  ASSERT_EQ(::mkfifo(paths[0].c_str(), 0600), 0);
  fs::remove(paths[1]);
  fs::create_symlink("/etc/passwd", paths[1]);
  fs::remove(paths[2]);
  fs::remove_all(tree_ + "/sub");
  // sub becomes a link to /etc; the expected lstat failure for sub/passwd shows that the scan does
  // not reach through the linked directory.
  fs::create_directory_symlink("/etc", tree_ + "/sub");
  // Reset so that the bar checked below is the one the resumed scan builds, not one left by
  // countingTasks.
  run_.scanProgressBar.reset();
  ::testing::internal::CaptureStderr();
  Status done = Resume();
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(done);
  EXPECT_NE(log.find("跳过命名管道文件: " + paths[0]), std::string::npos) << log;
  EXPECT_NE(log.find("跳过链接文件: " + paths[1]), std::string::npos) << log;
  EXPECT_NE(log.find("获取文件状态信息失败: lstat " + paths[2]), std::string::npos) << log;
  EXPECT_NE(log.find("获取文件状态信息失败: lstat " + tree_ + "/sub/passwd: "), std::string::npos)
      << log;
  for (const FileRow& f : Files()) EXPECT_EQ(f.status, kFileStatusDone) << f.path;
  EXPECT_TRUE(Task().completed);
  ASSERT_TRUE(run_.scanProgressBar);
  // Five listed files; the two whose status could not be read make no progress step, and the pipe,
  // the link and f03 make one each: 3 of 5.
  EXPECT_NE(run_.scanProgressBar->Line().find("(3/5)"), std::string::npos)
      << run_.scanProgressBar->Line();
}

// No task matches this tree, so nothing is scanned and no file rows are made.
TEST_F(ScanLoopTest, ResumingWithoutAMatchingTaskScansNothing) {
  MakeFiles(2);
  ::testing::internal::CaptureStderr();
  Status done = Resume();
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(done);
  EXPECT_NE(log.find("断点续扫任务不存在！"), std::string::npos) << log;
  EXPECT_TRUE(Files().empty());
}

TEST_F(ScanLoopTest, ResumedBarStartsAtTheOffset) {
  policydb::NewScanTask task;
  task.DirList = tree_;
  task.TaskType = 1;
  task.ScanMode = 1;
  for (int i = 0; i < 100; ++i) task.FilePaths.push_back(tree_ + "/gone" + std::to_string(i));
  task.FileSizes.assign(100, 1);
  task.FileCount = 100;
  task.TotalSize = 100;
  task.BatchSize = 1.0;
  task.PolicyJson = "{}";
  task.PolicyIds = "1";
  ASSERT_TRUE(policydb::InsertScanTask(task));
  // An offset of 40 with ids 1-40 done stands for a run that stopped after two windows of 20.
  Sql("UPDATE dlp_scan_task SET fileid_offset = 40");
  Sql("UPDATE dlp_scan_task_filelist SET status = '扫描完成' WHERE id <= 40");
  // Windows of 20 leave 41-60, 61-80 and 81-100 for the resumed run.
  run_.workerCount = 20;
  ::testing::internal::CaptureStderr();
  Status done = Resume();
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(done);
  // The files are gone: each logs its failed status and makes no progress step.
  ASSERT_TRUE(run_.scanProgressBar);
  EXPECT_NE(run_.scanProgressBar->Line().find("(40/100)"), std::string::npos)
      << run_.scanProgressBar->Line();
  size_t failures = 0;
  for (size_t at = log.find("获取文件状态信息失败:"); at != std::string::npos;
       at = log.find("获取文件状态信息失败:", at + 1)) {
    ++failures;
  }
  // Each of the 60 files after the offset has its status read once and logs one failure.
  EXPECT_EQ(failures, 60u);
  EXPECT_TRUE(Task().completed);
}

TEST_F(ScanLoopTest, TerminationByAnotherConnectionTakesEffectAtTheNextBatch) {
  MakeFiles(6);
  // One worker and a 300 ms pause keep file 1 in progress long enough for the flag to be set while
  // its batch runs.
  run_.workerCount = 1;
  run_.file_pause = 300ms;
  Status done = Ok();
  ::testing::internal::CaptureStderr();
  // done is written by the scan thread and read only after join.
  std::thread scan([&] { done = NewScan(); });
  const bool seen = WaitForStatus(1, kFileStatusInProgress);
  Sql("UPDATE dlp_scan_task SET terminated = 1");
  scan.join();
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(seen);
  ASSERT_TRUE(done);
  const std::vector<FileRow> files = Files();
  EXPECT_EQ(files[0].status, kFileStatusDone) << "the running batch ends and is recorded";
  for (size_t i = 1; i < files.size(); ++i) EXPECT_EQ(files[i].status, kFileStatusPending);
  // Only the first window of one file was recorded, so the offset stops at 1 and the task stays
  // unfinished.
  EXPECT_EQ(Task().offset, 1);
  EXPECT_FALSE(Task().completed);
  EXPECT_NE(log.find("当前扫描任务已经被中止!"), std::string::npos);
}

// Memory that ran out in another thread of the engine stops the scan before its next batch with
// a line naming the thread: the running batch ends and is recorded, the rest stays pending.
TEST_F(ScanLoopTest, MemoryFaultOfAnotherThreadStopsTheScanAtTheNextBatch) {
  MakeFiles(4);
  run_.workerCount = 1;
  // Cleared before and after so that a shortage noted elsewhere does not stop this scan and this
  // one does not reach later tests.
  utilfunc::ClearThreadOutOfMemory();
  // The fault is noted while the first file is scanned.
  run_.take_file_pause = [](std::chrono::nanoseconds) {
    utilfunc::NoteThreadOutOfMemory("socket server");
  };
  ::testing::internal::CaptureStderr();
  const Status done = NewScan();
  const std::string log = ::testing::internal::GetCapturedStderr();
  utilfunc::ClearThreadOutOfMemory();
  // Unlike termination, stopping for memory returns an error, while the file already begun is
  // still recorded.
  EXPECT_FALSE(done);
  const std::vector<FileRow> files = Files();
  ASSERT_EQ(files.size(), 4u);
  EXPECT_EQ(files[0].status, kFileStatusDone) << "the running batch ends and is recorded";
  for (size_t i = 1; i < files.size(); ++i) EXPECT_EQ(files[i].status, kFileStatusPending);
  EXPECT_FALSE(Task().completed);
  EXPECT_NE(log.find("引擎线程内存不足，扫描在此停止，未完成的文件留待断点续扫: socket server "
                     "std::bad_alloc"),
            std::string::npos)
      << log;
}

TEST_F(ScanLoopTest, SuspensionByAnotherConnectionHoldsTheNextBatchUntilLifted) {
  MakeFiles(3);
  run_.workerCount = 1;
  run_.file_pause = 200ms;
  Status done = Ok();
  ::testing::internal::CaptureStderr();
  std::thread scan([&] { done = NewScan(); });
  // The flag is set while file 1 is in progress, so it is read before the second batch.
  const bool seen = WaitForStatus(1, kFileStatusInProgress);
  Sql("UPDATE dlp_scan_task SET suspended = 1");
  const bool recorded = WaitForStatus(1, kFileStatusDone);
  // 400 ms is twice the pause, so without suspension file 2 would have left pending in this time.
  std::this_thread::sleep_for(400ms);
  const std::vector<FileRow> held = Files();
  const TaskRow held_task = Task();
  Sql("UPDATE dlp_scan_task SET suspended = 0");
  scan.join();
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(seen);
  ASSERT_TRUE(recorded);
  ASSERT_TRUE(done);
  // The held task stays at offset 1 with files 2 and 3 pending until the flag is cleared.
  EXPECT_EQ(held_task.offset, 1);
  EXPECT_EQ(held[1].status, kFileStatusPending);
  EXPECT_EQ(held[2].status, kFileStatusPending);
  for (const FileRow& f : Files()) EXPECT_EQ(f.status, kFileStatusDone);
  EXPECT_TRUE(Task().completed);
}

TEST_F(ScanLoopTest, CompletionWhileSuspendedEndsTheLoop) {
  MakeFiles(2);
  run_.workerCount = 1;
  run_.file_pause = 200ms;
  Status done = Ok();
  ::testing::internal::CaptureStderr();
  std::thread scan([&] { done = NewScan(); });
  const bool seen = WaitForStatus(1, kFileStatusInProgress);
  Sql("UPDATE dlp_scan_task SET suspended = 1");
  ASSERT_TRUE(WaitForStatus(1, kFileStatusDone));
  // The task is marked completed while the loop is held, and the loop ends without scanning file
  // 2.
  Sql("UPDATE dlp_scan_task SET completed = 1");
  scan.join();
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(seen);
  ASSERT_TRUE(done);
  EXPECT_EQ(Files()[1].status, kFileStatusPending);
  EXPECT_NE(log.find("当前扫描任务已经完成!"), std::string::npos) << log;
}

TEST_F(ScanLoopTest, UnparsableWindowEndsTheScanAndLeavesTheTaskUnfinished) {
  MakeFiles(2);
  ::testing::internal::CaptureStderr();
  // Mode 3 with an empty begin makes the gate fail to parse the begin time; the scan returns that
  // error.
  Status done = NewScan(3, "", "18:00:00");
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message, "解析开始时间失败: parsing time \"\": hour missing");
  EXPECT_NE(log.find("判断当前是否处于指定扫描时段失败: 解析开始时间失败:"), std::string::npos)
      << log;
  EXPECT_FALSE(Task().completed);
  // The gate is checked before any batch, so nothing is fetched and the offset stays 0.
  EXPECT_EQ(Task().offset, 0);
}

TEST_F(ScanLoopTest, ClosedGateHoldsTheLoopUntilItOpens) {
  MakeFiles(2);
  ASSERT_TRUE(countingTasks(run_, {tree_}, {}));
  policydb::NewScanTask task;
  task.DirList = tree_;
  task.ScanMode = 2;
  task.FilePaths = run_.scanFilePaths;
  task.FileSizes = run_.scanFileSizes;
  task.FileCount = run_.scanFileCount;
  task.TotalSize = run_.scanFileTotalSize;
  task.BatchSize = 1.0;
  auto id = policydb::InsertScanTask(task);
  ASSERT_TRUE(id);
  // Midday for the first three readings, then night.
  int readings = 0;
  detail::GateEnv env;
  env.now = [&] {
    ++readings;
    std::tm tm{};
    tm.tm_year = 124;
    tm.tm_mday = 1;
    tm.tm_hour = readings <= 3 ? 12 : 23;
    // tm_isdst of -1 lets mktime decide whether daylight saving applies.
    tm.tm_isdst = -1;
    return GateClock::from_time_t(std::mktime(&tm));
  };
  const auto start = std::chrono::steady_clock::now();
  ::testing::internal::CaptureStderr();
  // Calls the loop directly with the task id and the clock above, with no listing step.
  Status done = detail::TaskLoop(run_, *id, tree_, 2, "", "", false, env);
  ::testing::internal::GetCapturedStderr();
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(done);
  EXPECT_GE(waited, 300ms) << "three closed gates, 100 ms each";
  EXPECT_TRUE(Task(*id).completed);
  // Two files in one window of three: three closed readings, one reading for the batch and one for
  // the completed check.
  EXPECT_EQ(readings, 3 + 2) << "one reading per pass: a batch, then the completed check";
}

TEST_F(ScanLoopTest, ScanControlHearsEveryFileWithItsIndexAndTheCompletion) {
  sarvo::testing::PrivateBus bus;
  ASSERT_TRUE(bus.ok()) << bus.error();
  // The fake answers each call with the reply it was given here, which is why the log shows 7
  // after the completion call.
  sarvo::testing::FakeScanControl fake("i:7");
  ASSERT_TRUE(fake.ok()) << fake.error();
  auto conn = sysbus::Connection::OpenSystemBus();
  ASSERT_TRUE(conn) << conn.error().message;
  run_.transControlObject =
      sysbus::BusObject(conn->get(), kTransControlDestination, kTransControlPath);
  run_.keywordSignalMode = true;
  // An earlier task takes the first ids, so that the index is counted from the task's own.
  policydb::NewScanTask other;
  // This task takes file id 1, so the scanned task's files get ids 2-4 while the index sent for
  // them is still 1-3.
  other.FilePaths = {"/elsewhere"};
  other.FileSizes = {1};
  other.FileCount = 1;
  other.TotalSize = 1;
  ASSERT_TRUE(policydb::InsertScanTask(other));
  const std::vector<std::string> paths = MakeFiles(3);
  // Windows of two: files 1 and 2 are sent together, then file 3, then the completion call.
  run_.workerCount = 2;
  ::testing::internal::CaptureStderr();
  Status done = NewScan();
  const std::string log = ::testing::internal::GetCapturedStderr();
  // The bus object is dropped here, before the private bus it uses ends with the test body.
  run_.transControlObject = sysbus::BusObject();
  run_.keywordSignalMode = false;
  ASSERT_TRUE(done);
  std::vector<std::string> calls = fake.Calls();
  ASSERT_EQ(calls.size(), 4u) << log;
  const std::string prefix =
      R"({"path":"/com/morva/dlp/TransControl","method":"com.morva.dlp.TransControlInterface.)";
  // The file tasks of a batch call at the same time; their order within the batch is free.
  std::sort(calls.begin(), calls.begin() + 2);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(calls[i],
              prefix + R"(SensitiveDiscoverySendKeywordScanningFile","signature":"ssx","args":[")" +
                  tree_ + R"(",")" + paths[i] + R"(",)" + std::to_string(i + 1) + "]}");
  }
  EXPECT_EQ(calls[3],
            prefix + R"(SensitiveDiscoverySendKeywordScanningFile","signature":"ssi","args":[")" +
                tree_ + R"(","",0]})");
  EXPECT_NE(log.find("发射信号\\\"敏感信息扫描任务已经扫描完成\\\"成功: 7"), std::string::npos)
      << log;
}

TEST_F(ScanLoopTest, AbsentScanControlIsLoggedAndTheScanGoesOn) {
  sarvo::testing::PrivateBus bus;
  ASSERT_TRUE(bus.ok()) << bus.error();
  auto conn = sysbus::Connection::OpenSystemBus();
  ASSERT_TRUE(conn) << conn.error().message;
  run_.transControlObject =
      sysbus::BusObject(conn->get(), kTransControlDestination, kTransControlPath);
  // No fake service is on the bus, so every call fails; each failure is logged and the scan still
  // completes.
  run_.dataIdSignalMode = true;
  MakeFiles(2);
  ::testing::internal::CaptureStderr();
  Status done = NewScan();
  const std::string log = ::testing::internal::GetCapturedStderr();
  run_.transControlObject = sysbus::BusObject();
  run_.dataIdSignalMode = false;
  ASSERT_TRUE(done);
  EXPECT_TRUE(Task().completed);
  size_t failed = 0;
  for (size_t at = log.find("发射信号\\\"正在进行隐私信息扫描的文件\\\"失败:");
       at != std::string::npos;
       at = log.find("发射信号\\\"正在进行隐私信息扫描的文件\\\"失败:", at + 1)) {
    ++failed;
  }
  // One failed call per file, two files.
  EXPECT_EQ(failed, 2u) << log;
  EXPECT_NE(log.find("发射信号\\\"隐私信息扫描任务已经扫描完成\\\"失败:"), std::string::npos)
      << log;
}

// ---- A scan process killed midway ----

std::string ChildProgram() {
  return std::string(SARVO_BINARY_DIR) + "/discovery/discovery_scan_child";
}

pid_t Spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's stdout and stderr go to /dev/null; its log lines are read back from the log
  // directory instead.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // EXPECT lets the function still return; if the spawn fails, pid stays -1.
  EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

int WaitExit(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

// How often each path was begun, from the debug lines of every run's log.
std::map<std::string, int> BegunCounts(const std::string& log_dir,
                                       const std::vector<std::string>& paths) {
  std::string all;
  // Every log file under the directory is joined, so the counts cover every run logged so far.
  for (const auto& entry : fs::directory_iterator(log_dir)) {
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    all += text.str();
  }
  std::map<std::string, int> counts;
  for (const std::string& p : paths) {
    // The size label after the path keeps one path from matching another path that has it as a
    // prefix.
    const std::string needle = "文件路径: " + p + " 文件大小:";
    for (size_t at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1)) {
      ++counts[p];
    }
  }
  return counts;
}

TEST_F(ScanLoopTest, KilledScanIsResumedWithAnotherWorkerCountLosingNoFile) {
  const std::vector<std::string> paths = MakeFiles(40);
  // The child runs a new scan of the tree with the arguments given; its log lines are the ones
  // BegunCounts reads.
  const pid_t first = Spawn({ChildProgram(), "new", "3", "25", tree_});
  bool far_enough = false;
  for (int i = 0; i < 10000 && !far_enough; ++i) {
    // An offset of 9 or more means the child has fetched at least three windows.
    far_enough = Task().offset >= 9;
    if (!far_enough) std::this_thread::sleep_for(1ms);
  }
  ::kill(first, SIGKILL);
  const int killed = WaitExit(first);
  ASSERT_TRUE(far_enough);
  ASSERT_TRUE(WIFSIGNALED(killed));
  std::set<std::string> interrupted, done_before;
  for (const FileRow& f : Files()) {
    if (f.status == kFileStatusInProgress) interrupted.insert(f.path);
    if (f.status == kFileStatusDone) done_before.insert(f.path);
  }
  // Only the window running at the kill can be in progress, and a window holds at most three
  // files.
  EXPECT_LE(interrupted.size(), 3u);
  ASSERT_FALSE(Task().completed);
  // A file of the killed run's last window may have been fetched but not yet begun.
  const std::map<std::string, int> begun_before = BegunCounts(root_.path() + "/log", paths);

  // The resumed child is given a different worker count, so its windows do not line up with those
  // of the killed run.
  const pid_t second = Spawn({ChildProgram(), "resume", "4", "0", tree_});
  const int resumed = WaitExit(second);
  ASSERT_TRUE(WIFEXITED(resumed) && WEXITSTATUS(resumed) == 0) << resumed;

  const std::vector<FileRow> files = Files();
  ASSERT_EQ(files.size(), 40u) << "the resumed run makes no new task";
  for (const FileRow& f : files) {
    EXPECT_EQ(f.status, kFileStatusDone) << f.path;
    // A file left in progress by the kill counts one retry when the resumed run begins it again.
    EXPECT_EQ(f.retries, interrupted.count(f.path) ? 1 : 0) << f.path;
  }
  EXPECT_TRUE(Task().completed);
  // The resumed run begins every file the killed one did not finish, and only those.
  const std::map<std::string, int> begun = BegunCounts(root_.path() + "/log", paths);
  for (const std::string& p : paths) {
    const auto it = begun.find(p);
    ASSERT_NE(it, begun.end()) << p << " was never scanned";
    const int before = begun_before.count(p) ? begun_before.at(p) : 0;
    if (done_before.count(p)) {
      // A file finished before the kill was begun exactly once, and the resumed run does not begin
      // it again.
      EXPECT_EQ(before, 1) << p;
    } else if (interrupted.count(p)) {
      EXPECT_LE(before, 1) << p;
    } else {
      EXPECT_EQ(before, 0) << p;
    }
    // Files not finished before the kill are begun exactly once more; finished ones keep their
    // earlier count.
    EXPECT_EQ(it->second, before + (done_before.count(p) ? 0 : 1)) << p;
  }
}

}  // namespace
}  // namespace sarvo::discovery
