// Tests of the scan-task store on a real scan-task database: numbering, batches, retries,
// completion, flags, resumption and the all-or-nothing insert; and many threads at once.
#include "policy-scheduling-engine/servicescheduling/policydb/scantask.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "policy-scheduling-engine/servicescheduling/policydb/database.h"
#include "policy-scheduling-engine/servicescheduling/policydb/policydb_testing.h"
#include "policy-scheduling-engine/servicescheduling/policydb/sqlite.h"

namespace sarvo::policydb {
namespace {

using policydefinition::kFileStatusDone;
using policydefinition::kFileStatusInProgress;
using policydefinition::kFileStatusPending;
using policydefinition::ScanTaskFileObject;
using policydefinition::ScanTaskObject;

NewScanTask MakeTask(int files, const std::string& prefix = "/data/f") {
  NewScanTask t;
  t.DirList = "/data|/home/u";
  t.ExcludeDirList = "/data/skip";
  t.TaskType = 2;
  t.ScanMode = 3;
  t.TimeperiodFrom = "09:00";
  t.TimeperiodTo = "18:00";
  for (int i = 0; i < files; ++i) {
    t.FilePaths.push_back(prefix + std::to_string(i));
    t.FileSizes.push_back(100 + i);
    t.TotalSize += 100 + i;
  }
  t.FileCount = files;
  t.BeginTime = "2024-03-05 14:07:09";
  t.BatchSize = 0.5;
  t.MaxRetries = 2;
  t.PolicyJson = R"({"policies":[1,3]})";
  t.PolicyIds = "1;3";
  return t;
}

class ScanTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.ok()) << root_.status().error().message;
    ASSERT_TRUE(store_.status());
  }

  // Runs SQL on the scan-task file through a connection of its own, as another component
  // of the product would.
  void Sql(const std::string& sql) {
    Status done = testing::ExecSql(root_.ScanTaskDb(), sql);
    ASSERT_TRUE(done) << done.error().message;
  }

  int64_t Insert(const NewScanTask& task) {
    auto id = InsertScanTask(task);
    EXPECT_TRUE(id) << id.error().message;
    return id ? *id : -1;
  }

  ScanTaskObject Task(int64_t id) {
    auto tasks = GetScanTasks();
    EXPECT_TRUE(tasks) << tasks.error().message;
    for (const ScanTaskObject& t : *tasks) {
      if (t.Id == id) return t;
    }
    ADD_FAILURE() << "no task " << id;
    return {};
  }

  // Every file row as (id, status, retries), in id order.
  std::vector<std::tuple<int64_t, std::string, int64_t>> Files() {
    std::vector<std::tuple<int64_t, std::string, int64_t>> out;
    sqlite::Database db(root_.ScanTaskDb());
    auto stmt = db.Prepare("SELECT id, status, retries FROM dlp_scan_task_filelist ORDER BY id");
    EXPECT_TRUE(stmt);
    while (stmt && *stmt->Step())
      out.emplace_back(*stmt->Int64(0), *stmt->Text(1), *stmt->Int64(2));
    return out;
  }

  testing::TempInstallRoot root_;
  testing::ScopedStore store_;
};

TEST_F(ScanTaskTest, TaskIsStoredWholeAndReadBackForResumption) {
  const NewScanTask task = MakeTask(3);
  const int64_t id = Insert(task);
  const ScanTaskObject got = Task(id);
  ScanTaskObject want;
  want.Id = id;
  want.DirList = task.DirList;
  want.ExcludeDirList = task.ExcludeDirList;
  want.TaskType = 2;
  want.ScanMode = 3;
  want.TimeperiodFrom = "09:00";
  want.TimeperiodTo = "18:00";
  want.TotalCount = 3;
  want.TotalSize = 303;
  want.FileIdFrom = 1;
  want.FileIdTo = 3;
  want.BeginTime = task.BeginTime;
  want.BatchSize = 0.5;
  want.MaxRetries = 2;
  want.PolicyJson = task.PolicyJson;
  want.PolicyIds = "1;3";
  // Offset, duration, end time and the three flags come from the table's defaults.
  EXPECT_EQ(got, want);

  std::vector<std::tuple<int64_t, std::string, int64_t>> files = Files();
  ASSERT_EQ(files.size(), 3u);
  for (const auto& [fid, status, retries] : files) {
    EXPECT_EQ(status, kFileStatusPending);
    EXPECT_EQ(retries, 0);
  }
  auto progress = GetScanTaskProgress(id);
  ASSERT_TRUE(progress);
  EXPECT_EQ(progress->TotalCount, 3);
  EXPECT_EQ(progress->TotalSize, 303);
  EXPECT_EQ(progress->FileIdFrom, 1);
  EXPECT_EQ(progress->FileIdTo, 3);
  EXPECT_EQ(progress->FileIdOffset, 0);
}

TEST_F(ScanTaskTest, FileIdsRunOnAfterEarlierTasksAlsoAfterDeletedRows) {
  const int64_t first = Insert(MakeTask(3));
  const int64_t second = Insert(MakeTask(2));
  EXPECT_EQ(Task(first).FileIdFrom, 1);
  EXPECT_EQ(Task(second).FileIdFrom, 4);
  EXPECT_EQ(Task(second).FileIdTo, 5);
  // With the first task's rows gone, only two rows are left; a count would hand out the
  // ids 3 and 4 again, one of which is taken.
  Sql("DELETE FROM dlp_scan_task_filelist WHERE task_id = " + std::to_string(first));
  const int64_t third = Insert(MakeTask(2));
  EXPECT_EQ(Task(third).FileIdFrom, 6);
  EXPECT_EQ(Task(third).FileIdTo, 7);
  EXPECT_EQ(Files().size(), 4u);
}

TEST_F(ScanTaskTest, TaskWithoutFilesIsCompletedAtOnce) {
  Insert(MakeTask(4));
  const int64_t id = Insert(MakeTask(0));
  const ScanTaskObject t = Task(id);
  EXPECT_TRUE(t.Completed);
  EXPECT_EQ(t.EndTime.size(), std::string("2024-03-05 14:07:09").size()) << t.EndTime;
  EXPECT_EQ(t.FileIdFrom, 5);
  EXPECT_EQ(t.FileIdTo, 4);
  EXPECT_EQ(Files().size(), 4u);
  EXPECT_TRUE(*IsScanTaskCompleted(id));
}

TEST_F(ScanTaskTest, FailedFileListInsertLeavesNoTaskRow) {
  Insert(MakeTask(2));
  Sql("CREATE TRIGGER refuse BEFORE INSERT ON dlp_scan_task_filelist WHEN NEW.filepath = "
      "'/bad/f1' BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto id = InsertScanTask(MakeTask(3, "/bad/f"));
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().message, "refused");
  EXPECT_EQ(GetScanTasks()->size(), 1u);
  EXPECT_EQ(Files().size(), 2u) << "the file written before the failure is rolled back";
  // The store goes on working afterwards.
  EXPECT_EQ(Task(Insert(MakeTask(1))).FileIdFrom, 3);
}

TEST_F(ScanTaskTest, FileCountThatDoesNotMatchTheListsWritesNothing) {
  NewScanTask task = MakeTask(3);
  task.FileCount = 4;
  EXPECT_FALSE(InsertScanTask(task));
  task = MakeTask(3);
  task.FileSizes.pop_back();
  EXPECT_FALSE(InsertScanTask(task));
  EXPECT_TRUE(GetScanTasks()->empty());
  EXPECT_TRUE(Files().empty());
}

TEST_F(ScanTaskTest, BatchesAreFetchedRecordedAndCompleteTheTask) {
  Insert(MakeTask(2));  // so that the task's ids do not start at 1
  const int64_t id = Insert(MakeTask(10));
  int64_t offset_seen = -1;
  for (int round = 0; round < 3; ++round) {
    ::testing::internal::CaptureStderr();  // log entries go there while no log file is open
    auto batch = GetBatchScanTaskFiles(id, 4, 2);
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(batch) << batch.error().message;
    // Ids past the task's last file are not looked up: they belong to no file of the task.
    EXPECT_EQ(log.find("没有查询到符合条件的行"), std::string::npos) << log;
    EXPECT_EQ(batch->FileIdFrom, 3);
    EXPECT_EQ(batch->FileIdTo, 12);
    EXPECT_EQ(batch->FileIdOffset, round * 4);
    EXPECT_GT(batch->FileIdOffset, offset_seen);
    offset_seen = batch->FileIdOffset;
    const size_t want = round < 2 ? 4 : 2;  // the last window holds the files at +8 and +9
    ASSERT_EQ(batch->Files.size(), want);
    for (size_t j = 0; j < want; ++j) {
      const ScanTaskFileObject& f = batch->Files[j];
      EXPECT_EQ(f.Id, 3 + round * 4 + static_cast<int64_t>(j));
      EXPECT_EQ(f.TaskId, id);
      EXPECT_EQ(f.FilePath, "/data/f" + std::to_string(round * 4 + j));
      EXPECT_EQ(f.FileSize, 100 + round * 4 + static_cast<int64_t>(j));
      EXPECT_EQ(f.Status, kFileStatusPending) << "the record keeps the status it was read with";
      EXPECT_EQ(f.Retries, 0);
    }
    EXPECT_FALSE(*IsScanTaskCompleted(id));
    ASSERT_TRUE(UpdateBatchScanTaskFiles(id, batch->Files, batch->FileIdFrom, batch->FileIdTo,
                                         batch->FileIdOffset, 4));
  }
  const ScanTaskObject t = Task(id);
  EXPECT_EQ(t.FileIdOffset, 12);
  EXPECT_TRUE(t.Completed);
  EXPECT_FALSE(t.EndTime.empty());
  for (const auto& [fid, status, retries] : Files()) {
    EXPECT_EQ(status, fid <= 2 ? kFileStatusPending : kFileStatusDone) << fid;
  }
}

TEST_F(ScanTaskTest, FetchPassesOverFilesThatAreNotAvailable) {
  const int64_t id = Insert(MakeTask(6));
  // The window's first file is done: the pending files after it are still fetched.
  Sql("UPDATE dlp_scan_task_filelist SET status = '扫描完成' WHERE id = 1");
  ::testing::internal::CaptureStderr();
  auto batch = GetBatchScanTaskFiles(id, 4, 2);
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(batch);
  ASSERT_EQ(batch->Files.size(), 3u);
  EXPECT_EQ(batch->Files[0].Id, 2);
  EXPECT_EQ(batch->Files[2].Id, 4);
  EXPECT_NE(log.find("[批量获取文件列表] 没有查询到符合条件的行: no rows in result set"),
            std::string::npos)
      << log;
  ASSERT_TRUE(UpdateBatchScanTaskFiles(id, batch->Files, 1, 6, 0, 4));
  EXPECT_EQ(Task(id).FileIdOffset, 4);
  EXPECT_FALSE(Task(id).Completed);
  // A gap in the middle of a window: the file behind it is fetched too.
  Sql("UPDATE dlp_scan_task_filelist SET status = '扫描完成' WHERE id = 5");
  batch = GetBatchScanTaskFiles(id, 4, 2);
  ASSERT_TRUE(batch);
  ASSERT_EQ(batch->Files.size(), 1u);
  EXPECT_EQ(batch->Files[0].Id, 6);
  // Batch size 0 fetches nothing.
  EXPECT_TRUE(GetBatchScanTaskFiles(id, 0, 2)->Files.empty());
  ASSERT_TRUE(UpdateBatchScanTaskFiles(id, batch->Files, 1, 6, 4, 4));
  EXPECT_TRUE(Task(id).Completed);
  for (const auto& [fid, status, retries] : Files()) EXPECT_EQ(status, kFileStatusDone) << fid;
}

TEST_F(ScanTaskTest, WindowOfFinishedFilesComesBackEmptyAndIsPassedOverWhenRecorded) {
  const int64_t id = Insert(MakeTask(6));
  Sql("UPDATE dlp_scan_task_filelist SET status = '扫描完成' WHERE id <= 4");
  auto batch = GetBatchScanTaskFiles(id, 4, 2);
  ASSERT_TRUE(batch);
  EXPECT_TRUE(batch->Files.empty());
  // A fetched window that is not recorded is fetched again.
  EXPECT_TRUE(GetBatchScanTaskFiles(id, 4, 2)->Files.empty());
  // Recording the empty window moves the offset past all of it.
  ASSERT_TRUE(UpdateBatchScanTaskFiles(id, {}, 1, 6, 0, 4));
  EXPECT_EQ(Task(id).FileIdOffset, 4);
  EXPECT_FALSE(Task(id).Completed);
  // An empty last window (its files used up their retries) completes the task when recorded.
  Sql("UPDATE dlp_scan_task_filelist SET status = '扫描中', retries = 2 WHERE id > 4");
  batch = GetBatchScanTaskFiles(id, 4, 2);
  ASSERT_TRUE(batch);
  EXPECT_TRUE(batch->Files.empty());
  ASSERT_TRUE(UpdateBatchScanTaskFiles(id, batch->Files, 1, 6, 4, 4));
  EXPECT_TRUE(Task(id).Completed);
}

TEST_F(ScanTaskTest, InterruptedFilesAreRetriedUpToTheLimit) {
  const int64_t id = Insert(MakeTask(2));
  // A run that ended inside its batch leaves the files in progress.
  ASSERT_EQ(GetBatchScanTaskFiles(id, 2, 2)->Files.size(), 2u);
  for (int64_t want_retries : {1, 2}) {
    auto batch = GetBatchScanTaskFiles(id, 2, 2);
    ASSERT_TRUE(batch);
    ASSERT_EQ(batch->Files.size(), 2u);
    for (const ScanTaskFileObject& f : batch->Files) {
      EXPECT_EQ(f.Status, kFileStatusInProgress);
      EXPECT_EQ(f.Retries, want_retries);
    }
  }
  // At the limit no fetch takes them any more.
  auto exhausted = GetBatchScanTaskFiles(id, 2, 2);
  ASSERT_TRUE(exhausted);
  EXPECT_TRUE(exhausted->Files.empty());
  // A higher limit takes them again; recording keeps the raised count.
  auto batch = GetBatchScanTaskFiles(id, 2, 5);
  ASSERT_EQ(batch->Files.size(), 2u);
  ASSERT_TRUE(UpdateBatchScanTaskFiles(id, batch->Files, 1, 2, 0, 2));
  for (const auto& [fid, status, retries] : Files()) {
    EXPECT_EQ(status, kFileStatusDone);
    EXPECT_EQ(retries, 3);
  }
  EXPECT_TRUE(Task(id).Completed);
}

TEST_F(ScanTaskTest, FlagsAreReadAfreshAndMissingTasksAreErrors) {
  const int64_t id = Insert(MakeTask(1));
  EXPECT_FALSE(*IsScanTaskSuspended(id));
  EXPECT_FALSE(*IsScanTaskTerminated(id));
  EXPECT_FALSE(*IsScanTaskCompleted(id));
  Sql("UPDATE dlp_scan_task SET suspended = 1 WHERE id = " + std::to_string(id));
  EXPECT_TRUE(*IsScanTaskSuspended(id));
  Sql("UPDATE dlp_scan_task SET suspended = 0, terminated = 1 WHERE id = " + std::to_string(id));
  EXPECT_FALSE(*IsScanTaskSuspended(id));
  EXPECT_TRUE(*IsScanTaskTerminated(id));

  const int64_t missing = id + 100;
  for (auto read : {IsScanTaskSuspended, IsScanTaskTerminated, IsScanTaskCompleted}) {
    auto flag = read(missing);
    ASSERT_FALSE(flag);
    EXPECT_EQ(flag.error().message, sqlite::kNoRows);
  }
  EXPECT_EQ(GetScanTaskProgress(missing).error().message, sqlite::kNoRows);
  EXPECT_EQ(GetBatchScanTaskFiles(missing, 4, 2).error().message, sqlite::kNoRows);

  // A flag that is not 0 or 1 is an unreadable value, not a silent false.
  Sql("UPDATE dlp_scan_task SET terminated = 'yes please' WHERE id = " + std::to_string(id));
  EXPECT_FALSE(IsScanTaskTerminated(id));
}

// Another process's writer on the scan-task database.
class ForeignWriter : public testing::ForeignWriter {
 public:
  ForeignWriter(const std::string& path, std::chrono::milliseconds hold)
      : testing::ForeignWriter(path, hold, "UPDATE dlp_scan_task SET duration = duration") {}
};

// Writes that meet another connection's write lock wait for it (the busy timeout) instead
// of failing at once with "database is locked": the new task's transaction takes the write
// lock when it begins, and a fetch closes its read of a row before marking it.
TEST_F(ScanTaskTest, WritesWaitForAnotherConnectionsLock) {
  const int64_t id = Insert(MakeTask(3));
  using std::chrono::milliseconds;
  using Clock = std::chrono::steady_clock;
  {
    // Timed from before the lock is taken: however late the insert starts, it cannot end
    // before the hold does.
    const auto start = Clock::now();
    ForeignWriter writer(root_.ScanTaskDb(), milliseconds(300));
    ASSERT_TRUE(writer.Start());
    auto inserted = InsertScanTask(MakeTask(2, "/data/g"));
    ASSERT_TRUE(inserted) << inserted.error().message;
    EXPECT_GE(Clock::now() - start, milliseconds(300));
  }
  {
    ForeignWriter writer(root_.ScanTaskDb(), milliseconds(300));
    ASSERT_TRUE(writer.Start());
    auto batch = GetBatchScanTaskFiles(id, 4, 2);
    ASSERT_TRUE(batch) << batch.error().message;
    EXPECT_EQ(batch->Files.size(), 3u);
  }
  {
    ForeignWriter writer(root_.ScanTaskDb(), milliseconds(300));
    ASSERT_TRUE(writer.Start());
    auto recorded =
        UpdateBatchScanTaskFiles(id, GetBatchScanTaskFiles(id, 4, 2)->Files, 1, 3, 0, 4);
    ASSERT_TRUE(recorded) << recorded.error().message;
    EXPECT_TRUE(Task(id).Completed);
  }
}

size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Another process that holds the database past the busy timeout (a backup, say) delays the
// scan instead of failing it: the operation is tried again until the lock goes, and the
// wait is logged once, not at every try.
TEST_F(ScanTaskTest, LockHeldPastTheBusyTimeoutIsOutlasted) {
  const int64_t id = Insert(MakeTask(3));
  constexpr char kWaitLine[] = "扫描任务数据库被其他进程锁定，稍后重试: database is locked";
  ForeignWriter writer(root_.ScanTaskDb(), ForeignWriter::kUntilReleased);
  ASSERT_TRUE(writer.Start());
  testing::StderrWatch watch;
  ASSERT_TRUE(watch.ok());
  // The lock goes once the fetch has waited a whole busy timeout for it and said so.
  std::thread release([&] {
    watch.WaitFor(kWaitLine);
    writer.Release();
  });
  auto batch = GetBatchScanTaskFiles(id, 4, 2);
  const std::string log = watch.Finish();
  release.join();
  ASSERT_TRUE(batch) << batch.error().message << log;
  EXPECT_EQ(batch->Files.size(), 3u);
  EXPECT_EQ(Count(log, kWaitLine), 1u) << log;
  EXPECT_EQ(Count(log, "level=error"), 0u) << log;
  EXPECT_EQ(Count(log, "扫描任务数据库已解除锁定"), 1u) << log;
}

// Past the retry limit the operation fails with the lock error, logged.
TEST_F(ScanTaskTest, LockHeldPastTheRetryLimitFailsTheOperation) {
  const int64_t id = Insert(MakeTask(3));
  detail::SetLockedRetryLimitForTesting(std::chrono::milliseconds(0));
  // Held until the operation has given up, however long a busy host makes it take.
  ForeignWriter writer(root_.ScanTaskDb(), ForeignWriter::kUntilReleased);
  ASSERT_TRUE(writer.Start());
  ::testing::internal::CaptureStderr();
  auto batch = GetBatchScanTaskFiles(id, 4, 2);
  const std::string log = ::testing::internal::GetCapturedStderr();
  writer.Release();
  detail::SetLockedRetryLimitForTesting(std::chrono::minutes(5));
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error().message, "database is locked");
  EXPECT_EQ(Count(log, "开始事务失败: database is locked"), 1u) << log;
}

// A window whose scan stopped at a storage fault: the scanned files are done, the others
// pending again, and the window is fetched again with just those.
TEST_F(ScanTaskTest, StoppedWindowKeepsItsUnscannedFilesForTheNextFetch) {
  const int64_t id = Insert(MakeTask(3));
  auto batch = GetBatchScanTaskFiles(id, 4, 2);
  ASSERT_TRUE(batch);
  ASSERT_EQ(batch->Files.size(), 3u);
  ASSERT_TRUE(RecordStoppedBatch(id, {batch->Files[0], batch->Files[2]}, {batch->Files[1]}));
  const auto files = Files();
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(std::get<1>(files[0]), kFileStatusDone);
  EXPECT_EQ(std::get<1>(files[1]), kFileStatusPending);
  EXPECT_EQ(std::get<2>(files[1]), 0);
  EXPECT_EQ(std::get<1>(files[2]), kFileStatusDone);
  EXPECT_EQ(Task(id).FileIdOffset, 0);
  EXPECT_FALSE(Task(id).Completed);
  auto again = GetBatchScanTaskFiles(id, 4, 2);
  ASSERT_TRUE(again);
  ASSERT_EQ(again->Files.size(), 1u);
  EXPECT_EQ(again->Files[0].Id, batch->Files[1].Id);
  EXPECT_EQ(again->Files[0].Status, kFileStatusPending);
}

// A file that failed in a stopped window stays in progress as a killed run leaves a file:
// each fetch takes it again with its retries raised, and past the retry limit the window is
// fetched without it.
TEST_F(ScanTaskTest, FailedFileOfAStoppedWindowIsRetriedUpToTheLimit) {
  const int64_t id = Insert(MakeTask(3));
  auto batch = GetBatchScanTaskFiles(id, 4, 2);
  ASSERT_TRUE(batch);
  ASSERT_EQ(batch->Files.size(), 3u);
  ASSERT_TRUE(RecordStoppedBatch(id, {batch->Files[0]}, {batch->Files[2]}, {batch->Files[1]}));
  auto files = Files();
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(std::get<1>(files[0]), kFileStatusDone);
  EXPECT_EQ(std::get<1>(files[1]), kFileStatusInProgress);
  EXPECT_EQ(std::get<2>(files[1]), 0);
  EXPECT_EQ(std::get<1>(files[2]), kFileStatusPending);
  EXPECT_EQ(Task(id).FileIdOffset, 0);
  for (int64_t retries = 1; retries <= 2; ++retries) {
    auto again = GetBatchScanTaskFiles(id, 4, 2);
    ASSERT_TRUE(again);
    ASSERT_EQ(again->Files.size(), 2u) << retries;
    EXPECT_EQ(again->Files[0].Id, batch->Files[1].Id);
    EXPECT_EQ(again->Files[0].Status, kFileStatusInProgress);
    EXPECT_EQ(again->Files[0].Retries, retries);
    ASSERT_TRUE(RecordStoppedBatch(id, {}, {again->Files[1]}, {again->Files[0]}));
  }
  auto last = GetBatchScanTaskFiles(id, 4, 2);
  ASSERT_TRUE(last);
  ASSERT_EQ(last->Files.size(), 1u);
  EXPECT_EQ(last->Files[0].Id, batch->Files[2].Id);
  files = Files();
  EXPECT_EQ(std::get<1>(files[1]), kFileStatusInProgress);
  EXPECT_EQ(std::get<2>(files[1]), 2);
}

// Files given back from an interrupted window are as the fetch found them: a pending one
// pending, one taken again in progress with its retries from before the fetch; given back time
// and again, they never reach the retry limit.
TEST_F(ScanTaskTest, FilesGivenBackAreAsTheFetchFoundThem) {
  const int64_t id = Insert(MakeTask(3));
  auto batch = GetBatchScanTaskFiles(id, 4, 2);
  ASSERT_TRUE(batch);
  ASSERT_EQ(batch->Files.size(), 3u);
  // The second file as a killed run leaves it: taken again by every later fetch.
  ASSERT_TRUE(RecordStoppedBatch(id, {batch->Files[0]}, {batch->Files[2]}, {batch->Files[1]}));
  for (int round = 0; round < 4; ++round) {
    auto again = GetBatchScanTaskFiles(id, 4, 2);
    ASSERT_TRUE(again);
    ASSERT_EQ(again->Files.size(), 2u) << round;
    EXPECT_EQ(again->Files[0].Retries, 1) << round;
    ASSERT_TRUE(RecordStoppedBatch(id, {}, {}, {}, again->Files));
    const auto files = Files();
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(std::get<1>(files[0]), kFileStatusDone);
    EXPECT_EQ(std::get<1>(files[1]), kFileStatusInProgress) << round;
    EXPECT_EQ(std::get<2>(files[1]), 0) << round;
    EXPECT_EQ(std::get<1>(files[2]), kFileStatusPending) << round;
    EXPECT_EQ(std::get<2>(files[2]), 0) << round;
    EXPECT_EQ(Task(id).FileIdOffset, 0);
  }
}

TEST(ScanTaskClosedTest, EveryOperationFailsWhileTheStoreIsClosed) {
  EXPECT_EQ(InsertScanTask(MakeTask(1)).error().message, kDatabaseNotLoaded);
  EXPECT_EQ(GetScanTasks().error().message, kDatabaseNotLoaded);
  EXPECT_EQ(IsScanTaskSuspended(1).error().message, kDatabaseNotLoaded);
  EXPECT_EQ(GetScanTaskProgress(1).error().message, kDatabaseNotLoaded);
  EXPECT_EQ(GetBatchScanTaskFiles(1, 4, 2).error().message, kDatabaseNotLoaded);
  EXPECT_EQ(UpdateBatchScanTaskFiles(1, {}, 1, 1, 0, 4).error().message, kDatabaseNotLoaded);
}

// Many file-task threads and the main loop's calls at once: every operation serialises
// itself, so none fails and the rows stay consistent.
TEST_F(ScanTaskTest, ConcurrentBatchesAndFlagReads) {
  constexpr int kFiles = 40;
  constexpr int kThreads = 8;
  constexpr int64_t kBatch = 4;
  const int64_t id = Insert(MakeTask(kFiles));
  std::atomic<int> errors{0};
  std::atomic<int> fetched{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 200; ++round) {
        auto completed = IsScanTaskCompleted(id);
        auto suspended = IsScanTaskSuspended(id);
        auto terminated = IsScanTaskTerminated(id);
        if (!completed || !suspended || !terminated) ++errors;
        if (completed && *completed) return;
        if (t % 4 == 3) {
          if (!GetScanTaskProgress(id) || !GetScanTasks()) ++errors;
          continue;
        }
        auto batch = GetBatchScanTaskFiles(id, kBatch, 2);
        if (!batch) {
          ++errors;
          continue;
        }
        fetched += static_cast<int>(batch->Files.size());
        for (const ScanTaskFileObject& f : batch->Files) {
          if (f.TaskId != id || f.Id < batch->FileIdFrom || f.Id > batch->FileIdTo) ++errors;
        }
        if (!UpdateBatchScanTaskFiles(id, batch->Files, batch->FileIdFrom, batch->FileIdTo,
                                      batch->FileIdOffset, kBatch)) {
          ++errors;
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(errors.load(), 0);
  EXPECT_GE(fetched.load(), 1);
  EXPECT_TRUE(*IsScanTaskCompleted(id));
  int done = 0;
  for (const auto& [fid, status, retries] : Files()) {
    EXPECT_TRUE(status == kFileStatusDone || status == kFileStatusPending ||
                status == kFileStatusInProgress);
    EXPECT_LE(retries, 2);
    done += status == kFileStatusDone;
  }
  EXPECT_GT(done, 0);
}

}  // namespace
}  // namespace sarvo::policydb
