// The scan-task store: task rows, numbered file lists, batch fetches and batch records.
#include "policy-scheduling-engine/servicescheduling/policydb/scantask.h"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>

#include "policy-scheduling-engine/servicescheduling/policydb/database.h"
#include "policy-scheduling-engine/servicescheduling/policydb/lockedretry.h"
#include "policy-scheduling-engine/servicescheduling/policydb/query.h"
#include "policy-scheduling-engine/servicescheduling/policydb/sqlite.h"
#include "utils/ctrlledprint/ctrlledprint.h"
#include "utils/log/log.h"
#include "utils/utilfunc/limits.h"
#include "utils/utilfunc/sourcelocation.h"

namespace sarvo::policydb {
namespace {

using ctrlledprint::EchoError;
using ctrlledprint::EchoInfo;
using ctrlledprint::EchoWarning;
using ctrlledprint::Join;
using detail::LogError;
using policydefinition::kFileStatusDone;
using policydefinition::kFileStatusInProgress;
using policydefinition::kFileStatusPending;
using policydefinition::ScanTaskFileObject;
using policydefinition::ScanTaskObject;

// Must equal the number of columns that "SELECT * FROM dlp_scan_task" returns. A schema with a
// column added or dropped makes every task read fail in CheckColumnCount instead of misreading
// fields.
constexpr int kScanTaskColumns = 22;
// The same guard for the rows of dlp_scan_task_filelist.
constexpr int kScanTaskFileColumns = 6;

// Bound as end time, completed = true, task id.
constexpr char kSetCompletedSql[] =
    "UPDATE dlp_scan_task SET endtime = ?, completed = ? WHERE id = ?";
// The column order here matches the structured binding in getScanTaskOffset.
constexpr char kProgressSql[] =
    "SELECT totalcount, totalsize, fileid_from, fileid_to, fileid_offset FROM dlp_scan_task "
    "WHERE id = ?";

// The outcome of a single-row query: the row, or nothing when no row matched.
template <typename... Cols>
using MaybeRow = std::optional<std::tuple<Cols...>>;

// Runs `sql` and reads the first row's columns, if there is a row. Failures are returned
// unlogged; the caller logs them with its own prefix.
template <typename... Cols>
Result<MaybeRow<Cols...>> QueryOne(sqlite::Database& db, std::string_view sql,
                                   std::initializer_list<sqlite::Param> params) {
  // Only the first row is stepped. Any further rows are ignored.
  auto stmt = db.Prepare(sql);
  if (!stmt) return tl::unexpected(stmt.error());
  if (Status bound = stmt->Bind(params); !bound) return tl::unexpected(bound.error());
  auto row = stmt->Step();
  if (!row) return tl::unexpected(row.error());
  // An empty optional separates "no row" from a failure, which is returned as an error.
  if (!*row) return MaybeRow<Cols...>();
  std::tuple<Cols...> cols;
  Status read = std::apply([&](auto&... c) { return stmt->Read(c...); }, cols);
  if (!read) return tl::unexpected(read.error());
  return MaybeRow<Cols...>(std::move(cols));
}

// Reading by position after SELECT * is only meaningful when the width is right, so this check
// runs before any column is read.
Status CheckColumnCount(const sqlite::Statement& stmt, int expected) {
  if (stmt.ColumnCount() != expected) {
    return Fail(fmt::format("row has {} columns, {} expected", stmt.ColumnCount(), expected));
  }
  return Ok();
}

// The fields are read in the table's column order. Reordering either side silently swaps values of
// the same type.
Status ReadScanTask(const sqlite::Statement& stmt, ScanTaskObject& t) {
  if (Status ok = CheckColumnCount(stmt, kScanTaskColumns); !ok) return ok;
  return stmt.Read(t.Id, t.DirList, t.ExcludeDirList, t.TaskType, t.ScanMode, t.TimeperiodFrom,
                   t.TimeperiodTo, t.TotalCount, t.TotalSize, t.FileIdFrom, t.FileIdTo,
                   t.FileIdOffset, t.Duration, t.BeginTime, t.EndTime, t.Suspended, t.Terminated,
                   t.Completed, t.BatchSize, t.MaxRetries, t.PolicyJson, t.PolicyIds);
}

Status ReadScanTaskFile(const sqlite::Statement& stmt, ScanTaskFileObject& f) {
  if (Status ok = CheckColumnCount(stmt, kScanTaskFileColumns); !ok) return ok;
  return stmt.Read(f.Id, f.TaskId, f.FilePath, f.FileSize, f.Status, f.Retries);
}

// ---- Internal operations: called with the scan-task lock held; they take no lock. ----

// Prepares and runs one update; failures are logged as written at `loc`, the operation.
Status RunUpdate(std::string_view sql, std::initializer_list<sqlite::Param> params,
                 const SourceLocation& loc = SourceLocation::current()) {
  // Each call prepares its statement again.
  auto db = GetScanTaskDatabase();
  if (!db) return tl::unexpected(db.error());
  auto stmt = (*db)->Prepare(sql);
  if (!stmt) return LogError("无效的更新预处理语句:", stmt.error(), loc);
  if (Status done = stmt->Exec(params); !done) return LogError("更新数据出错:", done.error(), loc);
  return Ok();
}

// The end time is the caller's text, as produced by ScanTaskTimeNow.
Status setScanTaskCompleted(int64_t task_id, const std::string& end_time) {
  return RunUpdate(kSetCompletedSql, {end_time, true, task_id});
}

Status setScanTaskOffset(int64_t task_id, int64_t offset) {
  return RunUpdate("UPDATE dlp_scan_task SET fileid_offset = ? WHERE id = ?", {offset, task_id});
}

// Writes both columns, so callers pass the retries they want kept.
Status updateStatusAndRetries(int64_t file_id, const char* status, int64_t retries) {
  return RunUpdate("UPDATE dlp_scan_task_filelist SET status = ?, retries = ? WHERE id = ?",
                   {status, retries, file_id});
}

// With no row, logs at info level and returns a failure whose message is sqlite::kNoRows. Callers
// therefore see a missing task as an error.
Result<ScanTaskProgress> getScanTaskOffset(int64_t task_id) {
  auto db = GetScanTaskDatabase();
  if (!db) return tl::unexpected(db.error());
  auto row = QueryOne<int64_t, int64_t, int64_t, int64_t, int64_t>(**db, kProgressSql, {task_id});
  if (!row) return LogError("查询数据失败:", row.error());
  if (!*row) {
    EchoInfo(Join("[获取扫描任务进度详情] 没有查询到符合条件的行:", sqlite::kNoRows));
    return Fail(sqlite::kNoRows);
  }
  auto [count, size, from, to, offset] = **row;
  return ScanTaskProgress{count, size, from, to, offset};
}

// Writes the files with the ids first, first + 1, ... inside the caller's transaction.
Status insertScanTaskFiles(int64_t task_id, const std::vector<std::string>& paths,
                           const std::vector<int64_t>& sizes, int64_t count, int64_t first) {
  // Relies on the caller having checked that `count` equals the sizes of both vectors. The
  // statement is prepared once and run per file. With first = 41 and count = 3, ids 41, 42 and 43
  // are written.
  auto db = GetScanTaskDatabase();
  if (!db) return tl::unexpected(db.error());
  auto stmt = (*db)->Prepare(
      "INSERT INTO dlp_scan_task_filelist(id, task_id, filepath, filesize) VALUES(?,?,?,?)");
  if (!stmt) return LogError("无效的插入预处理语句:", stmt.error());
  for (int64_t i = 0; i < count; ++i) {
    const size_t at = static_cast<size_t>(i);
    Status done = stmt->Exec({first + i, task_id, paths[at], sizes[at]});
    if (!done) return LogError("插入数据出错:", done.error());
  }
  return Ok();
}

// A flag column of one task row; `what` names the flag in the messages, which are logged
// as written at `loc`, the flag's operation.
Result<bool> ReadTaskFlag(int64_t task_id, std::string_view sql, std::string_view what,
                          const SourceLocation& loc = SourceLocation::current()) {
  // Unlike the operations above, this takes the scan-task lock itself. It must not be called with
  // the lock already held.
  auto db = GetScanTaskDatabase();
  if (!db) return tl::unexpected(db.error());
  std::lock_guard<std::mutex> lock(detail::ScanTaskLock());
  auto row = QueryOne<bool>(**db, sql, {task_id});
  if (!row) return LogError(fmt::format("[{}] 查询数据失败:", what), row.error(), loc);
  if (!*row) {
    EchoInfo(Join(fmt::format("[{}] 没有查询到符合条件的行:", what), sqlite::kNoRows), loc);
    return Fail(sqlite::kNoRows);
  }
  return std::get<0>(**row);
}

// ---- Another process's lock ----

detail::LockedWait& ScanTaskWait() {
  // Built on first use and never freed, so every scan-task operation shares this one wait. Going
  // by their wording, the three texts report the lock being held by another process, the lock
  // released, and the retry abandoned.
  static detail::LockedWait* wait = new detail::LockedWait({
      "扫描任务数据库被其他进程锁定，稍后重试:",
      "扫描任务数据库已解除锁定，继续执行",
      "扫描任务数据库一直被其他进程锁定，放弃重试:",
  });
  return *wait;
}

// Binds the shared wait, so a limit set through SetLockedRetryLimitForTesting applies to every
// operation below.
template <typename Op>
auto RetryWhileLocked(const Op& op, const SourceLocation& loc = SourceLocation::current())
    -> decltype(op()) {
  return detail::RetryWhileLocked(ScanTaskWait(), op, loc);
}

}  // namespace

// Produces local time as "YYYY-MM-DD HH:MM:SS". The 19 characters fit the buffer. If strftime
// fails it returns 0, and the string is empty.
std::string ScanTaskTimeNow() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  const size_t n = std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &local);
  return std::string(text, n);
}

namespace {

// Under the lock: validate the lists, open a transaction, find the largest file id, insert the
// task with its id range, then either mark an empty task completed or write its files, and commit.
// Any failure before the commit returns without committing.
Result<int64_t> InsertScanTaskOnce(const NewScanTask& task, const SourceLocation& loc) {
  auto db = GetScanTaskDatabase();
  if (!db) return tl::unexpected(db.error());
  std::lock_guard<std::mutex> lock(detail::ScanTaskLock());
  sqlite::Database& conn = **db;

  // The file list is read by index up to the count: lists of another length would run past
  // their end or drop files silently.
  if (task.FileCount < 0 || static_cast<uint64_t>(task.FileCount) != task.FilePaths.size() ||
      task.FilePaths.size() != task.FileSizes.size()) {
    // Rejected before any transaction begins. FileCount 3 with two paths fails here.
    return LogError(
        "插入数据出错:",
        Error{fmt::format("file count {} does not match {} paths and {} sizes", task.FileCount,
                          task.FilePaths.size(), task.FileSizes.size())},
        loc);
  }

  // The task row and its file list are written together or not at all.
  auto tx = sqlite::Transaction::Begin(conn);
  if (!tx) return LogError("开始事务失败:", tx.error(), loc);

  // New ids follow the largest id in use, so rows deleted from the list never lead to
  // a reused id.
  auto max_id =
      QueryOne<int64_t>(conn, "SELECT COALESCE(MAX(id), 0) FROM dlp_scan_task_filelist", {});
  if (!max_id) return LogError("查询数据失败:", max_id.error(), loc);
  // With 40 as the largest id and FileCount 3, the task gets fileid_from 41 and fileid_to 43. With
  // FileCount 0 the range is 41..40, which is empty.
  const int64_t n = *max_id ? std::get<0>(**max_id) : 0;

  auto insert = conn.Prepare(
      "INSERT INTO dlp_scan_task(dirlist, exclude_dirlist, tasktype, scanmode, timeperiodfrom, "
      "timeperiodto, totalcount, totalsize, fileid_from, fileid_to, begintime, batchsize, "
      "maxretries, policy_json, policy_ids) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
  if (!insert) return LogError("无效的插入预处理语句:", insert.error(), loc);
  Status inserted = insert->Exec(
      {task.DirList, task.ExcludeDirList, task.TaskType, task.ScanMode, task.TimeperiodFrom,
       task.TimeperiodTo, task.FileCount, task.TotalSize, n + 1, n + task.FileCount, task.BeginTime,
       task.BatchSize, task.MaxRetries, task.PolicyJson, task.PolicyIds});
  if (!inserted) return LogError("插入数据出错:", inserted.error(), loc);
  // The new task's id, used as task_id for its files.
  auto task_id = conn.LastInsertRowId();
  if (!task_id) return LogError("获取插入的行ID出错:", task_id.error(), loc);

  // Only a task with no paths, no sizes, count 0 and size 0 is completed at once. A count of 0
  // with a nonzero TotalSize takes the other branch, which inserts nothing and leaves the task
  // open.
  if (task.FilePaths.empty() && task.FileSizes.empty() && task.FileCount == 0 &&
      task.TotalSize == 0) {
    if (Status done = setScanTaskCompleted(*task_id, ScanTaskTimeNow()); !done) {
      return tl::unexpected(done.error());
    }
  } else if (Status done = insertScanTaskFiles(*task_id, task.FilePaths, task.FileSizes,
                                               task.FileCount, n + 1);
             !done) {
    return tl::unexpected(done.error());
  }
  if (Status committed = tx->Commit(); !committed) {
    return LogError("提交事务失败:", committed.error(), loc);
  }
  return *task_id;
}

// Every task row is read under the lock. Any unreadable row fails the whole call and the rows
// already read are discarded.
Result<std::vector<ScanTaskObject>> GetScanTasksOnce(const SourceLocation& loc) {
  auto db = GetScanTaskDatabase();
  if (!db) return tl::unexpected(db.error());
  std::lock_guard<std::mutex> lock(detail::ScanTaskLock());
  auto stmt = (*db)->Prepare("SELECT * FROM dlp_scan_task");
  if (!stmt) return LogError("无法查询数据:", stmt.error(), loc);
  std::vector<ScanTaskObject> tasks;
  while (true) {
    auto more = stmt->Step();
    if (!more) return LogError("查询结果遍历错误:", more.error(), loc);
    if (!*more) break;
    ScanTaskObject task;
    if (Status read = ReadScanTask(*stmt, task); !read) {
      return LogError("无法扫描行数据:", read.error(), loc);
    }
    tasks.push_back(std::move(task));
  }
  return tasks;
}

// Holds the lock so that the read does not interleave with a batch update from another thread.
Result<ScanTaskProgress> GetScanTaskProgressOnce(int64_t task_id) {
  auto db = GetScanTaskDatabase();
  if (!db) return tl::unexpected(db.error());
  std::lock_guard<std::mutex> lock(detail::ScanTaskLock());
  return getScanTaskOffset(task_id);
}

namespace {

// Logs the one error line of a file that this fetch passes over because its retries are used up
// (in progress with `retry_limit` retries or more): each of them failed or was killed.
Status LogPassedOver(sqlite::Database& db, int64_t task_id, int64_t file_id, int64_t retry_limit) {
  // Re-queries the skipped id for the state of a file out of retries. A done file, or an id that
  // is not in this task, finds no row and is not logged.
  auto stmt = db.Prepare(
      "SELECT filepath, retries FROM dlp_scan_task_filelist WHERE id = ? AND task_id = ? AND "
      "status = ? AND retries >= ?");
  if (!stmt) return tl::unexpected(stmt.error());
  if (Status bound = stmt->Bind({file_id, task_id, kFileStatusInProgress, retry_limit}); !bound) {
    return bound;
  }
  auto row = stmt->Step();
  if (!row) return tl::unexpected(row.error());
  // Nothing to report: the file was skipped for another reason.
  if (!*row) return Ok();
  auto path = stmt->Text(0);
  auto retries = stmt->Int64(1);
  if (!path) return tl::unexpected(path.error());
  if (!retries) return tl::unexpected(retries.error());
  EchoError(Join(kFilePassedOver, *path, "重试次数:", *retries));
  return Ok();
}

}  // namespace

// The window starts at FileIdFrom + FileIdOffset and spans at most batch_size ids, stopping after
// FileIdTo. Each taken file is marked in progress, and a file taken again gets one more retry. The
// offset is not moved here; UpdateBatchScanTaskFiles moves it. With from 41, to 43, offset 2 and
// batch 5, only id 43 is examined, because 44 is past the end. A batch_size of 0 or less examines
// none.
Result<ScanTaskBatch> GetBatchScanTaskFilesOnce(int64_t task_id, int64_t batch_size,
                                                int64_t retry_limit, const SourceLocation& loc) {
  auto db = GetScanTaskDatabase();
  if (!db) return tl::unexpected(db.error());
  std::lock_guard<std::mutex> lock(detail::ScanTaskLock());
  // The window's marks are written in one transaction: one sync per window, not per file.
  auto tx = sqlite::Transaction::Begin(**db);
  if (!tx) return LogError("开始事务失败:", tx.error(), loc);
  auto progress = getScanTaskOffset(task_id);
  if (!progress) return LogError("获取扫描任务下的文件列表偏移出错:", progress.error(), loc);

  ScanTaskBatch batch;
  batch.FileIdFrom = progress->FileIdFrom;
  batch.FileIdTo = progress->FileIdTo;
  batch.FileIdOffset = progress->FileIdOffset;
  int64_t window_start = 0;
  // Overflow returns the batch with no files and without committing.
  if (__builtin_add_overflow(progress->FileIdFrom, progress->FileIdOffset, &window_start)) {
    return batch;  // no file id lies past the 64-bit range
  }
  for (int64_t j = 0; j < batch_size; ++j) {
    int64_t file_id = 0;
    // Ids past the task's last file belong to later tasks.
    if (__builtin_add_overflow(window_start, j, &file_id) || file_id > batch.FileIdTo) break;
    // A fresh statement per id. It matches a pending file, or an in-progress one still under
    // `retry_limit` retries.
    auto stmt = (*db)->Prepare(
        "SELECT * FROM dlp_scan_task_filelist WHERE id = ? AND task_id = ? AND (status = ? OR "
        "(status = ? AND retries < ?))");
    if (!stmt) return LogError("查询数据失败:", stmt.error(), loc);
    if (Status bound =
            stmt->Bind({file_id, task_id, kFileStatusPending, kFileStatusInProgress, retry_limit});
        !bound) {
      return LogError("查询数据失败:", bound.error(), loc);
    }
    auto row = stmt->Step();
    if (!row) return LogError("查询数据失败:", row.error(), loc);
    if (!*row) {
      // A file that is done, or in progress with its retries used up, is passed over; the
      // rest of its window is still fetched, so no file behind it is left unscanned.
      EchoInfo(Join("[批量获取文件列表] 没有查询到符合条件的行:", sqlite::kNoRows), loc);
      // The empty query is closed before LogPassedOver runs its own query on the same connection.
      stmt->Reset();
      if (Status said = LogPassedOver(**db, task_id, file_id, retry_limit); !said) {
        return LogError("查询数据失败:", said.error(), loc);
      }
      continue;
    }
    ScanTaskFileObject file;
    if (Status read = ReadScanTaskFile(*stmt, file); !read) {
      return LogError("查询数据失败:", read.error(), loc);
    }
    // The row is read: close the query before updating, since an update that meets another
    // writer while this connection still reads cannot wait for it and fails at once.
    stmt->Reset();
    // An in-progress file fetched again was left unfinished by an earlier batch, so this fetch
    // counts as one more retry.
    if (file.Status == kFileStatusInProgress) {
      const int64_t retries = file.Retries + 1;
      if (Status done = updateStatusAndRetries(file.Id, kFileStatusInProgress, retries); !done) {
        // The console and the log word this failure differently.
        if (ctrlledprint::IsDebugMode()) {
          ctrlledprint::PrintStdout(Join("更新扫描任务下的文件重试次数状态失败:", done.error()) +
                                    "\n");
        }
        log::Error(Join("更新扫描任务下的文件重试次数失败:", done.error()), loc);
        return tl::unexpected(done.error());
      }
      file.Retries = retries;
    } else {
      // A pending file becomes in progress with its retries unchanged.
      if (Status done = updateStatusAndRetries(file.Id, kFileStatusInProgress, file.Retries);
          !done) {
        return LogError("更新扫描任务下的文件扫描状态失败:", done.error(), loc);
      }
    }
    // The stored object keeps the status it was read with, not the new in-progress mark.
    // GiveBackFiles relies on that status to restore the file.
    batch.Files.push_back(std::move(file));
  }
  if (Status committed = tx->Commit(); !committed) {
    return LogError("提交事务失败:", committed.error(), loc);
  }
  return batch;
}

// Sets the status of each of `files` (keeping its retries), inside the caller's transaction.
Status SetFilesStatus(sqlite::Database& db, int64_t task_id,
                      const std::vector<ScanTaskFileObject>& files, std::string_view status,
                      const SourceLocation& loc) {
  // Writes each file's own Retries back along with the new status. The task_id condition means a
  // file of another task is left unchanged, with no error.
  auto stmt = db.Prepare(
      "UPDATE dlp_scan_task_filelist SET status = ?, retries = ? WHERE id = ? AND task_id = ?");
  if (!stmt) return LogError("无效的更新预处理语句:", stmt.error(), loc);
  for (const ScanTaskFileObject& file : files) {
    Status done = stmt->Exec({status, file.Retries, file.Id, task_id});
    if (!done) return LogError("更新数据出错:", done.error(), loc);
  }
  return Ok();
}

// Marks the files done and advances the offset by batch_size, not by the number of files. Skipped
// ids are therefore still passed. The task is completed once the next window would start after
// fileid_to. With from 41, to 43 and batch 2: offset 0→2 leaves it open, because 43 < 43 is false,
// and offset 2→4 completes it, because 43 < 45.
Status UpdateBatchScanTaskFilesOnce(int64_t task_id, const std::vector<ScanTaskFileObject>& files,
                                    int64_t file_id_from, int64_t file_id_to, int64_t offset,
                                    int64_t batch_size, const SourceLocation& loc) {
  auto db = GetScanTaskDatabase();
  if (!db) return tl::unexpected(db.error());
  std::lock_guard<std::mutex> lock(detail::ScanTaskLock());
  // The files, the offset and the completion are recorded together or not at all.
  auto tx = sqlite::Transaction::Begin(**db);
  if (!tx) return LogError("开始事务失败:", tx.error(), loc);
  if (Status set = SetFilesStatus(**db, task_id, files, kFileStatusDone, loc); !set) return set;
  const int64_t new_offset = offset + batch_size;
  if (Status moved = setScanTaskOffset(task_id, new_offset); !moved) {
    return LogError("更新扫描任务下的文件列表偏移出错:", moved.error(), loc);
  }
  // Here from + new_offset is the first id of the next window.
  if (file_id_to < file_id_from + new_offset) {
    if (Status done = setScanTaskCompleted(task_id, ScanTaskTimeNow()); !done) return done;
  }
  if (Status committed = tx->Commit(); !committed) {
    return LogError("提交事务失败:", committed.error(), loc);
  }
  return Ok();
}

// Puts each of `files` back as the fetch found it, inside the caller's transaction: its status
// then, and its retries without the one that the fetch added to a file it took again.
Status GiveBackFiles(sqlite::Database& db, int64_t task_id,
                     const std::vector<ScanTaskFileObject>& files, const SourceLocation& loc) {
  // Restores each file to its state at fetch time, so a stopped batch leaves no trace of the
  // fetch.
  auto stmt = db.Prepare(
      "UPDATE dlp_scan_task_filelist SET status = ?, retries = ? WHERE id = ? AND task_id = ?");
  if (!stmt) return LogError("无效的更新预处理语句:", stmt.error(), loc);
  for (const ScanTaskFileObject& file : files) {
    const bool taken_again = file.Status == kFileStatusInProgress;
    // A file read as in progress with 2 retries was written with 3 by the fetch, and is given back
    // with 2. A pending file keeps its retries. A count of 0 is never lowered.
    const int64_t retries = taken_again && file.Retries > 0 ? file.Retries - 1 : file.Retries;
    Status done = stmt->Exec({file.Status, retries, file.Id, task_id});
    if (!done) return LogError("更新数据出错:", done.error(), loc);
  }
  return Ok();
}

// Records four lists in one transaction: scanned files become done, unscanned ones pending,
// retried ones in progress, and given-back ones are restored. The offset is not touched, so the
// next fetch sees the same window. The lists are written in this order, so for a file in two lists
// the later write wins.
Status RecordStoppedBatchOnce(int64_t task_id, const std::vector<ScanTaskFileObject>& scanned,
                              const std::vector<ScanTaskFileObject>& unscanned,
                              const std::vector<ScanTaskFileObject>& retried,
                              const std::vector<ScanTaskFileObject>& given_back,
                              const SourceLocation& loc) {
  auto db = GetScanTaskDatabase();
  if (!db) return tl::unexpected(db.error());
  std::lock_guard<std::mutex> lock(detail::ScanTaskLock());
  auto tx = sqlite::Transaction::Begin(**db);
  if (!tx) return LogError("开始事务失败:", tx.error(), loc);
  if (Status set = SetFilesStatus(**db, task_id, scanned, kFileStatusDone, loc); !set) return set;
  if (Status set = SetFilesStatus(**db, task_id, unscanned, kFileStatusPending, loc); !set) {
    return set;
  }
  if (Status set = SetFilesStatus(**db, task_id, retried, kFileStatusInProgress, loc); !set) {
    return set;
  }
  if (Status set = GiveBackFiles(**db, task_id, given_back, loc); !set) return set;
  if (Status committed = tx->Commit(); !committed) {
    return LogError("提交事务失败:", committed.error(), loc);
  }
  return Ok();
}

}  // namespace

// `here` is captured once, so both the operation's logs and the retry's logs name this call. Each
// retry reruns the whole transaction, max-id query included.
Result<int64_t> InsertScanTask(const NewScanTask& task) {
  const auto here = SourceLocation::current();
  return RetryWhileLocked([&] { return InsertScanTaskOnce(task, here); }, here);
}

// Retried as a whole while another process holds the lock.
Result<std::vector<ScanTaskObject>> GetScanTasks() {
  const auto here = SourceLocation::current();
  return RetryWhileLocked([&] { return GetScanTasksOnce(here); }, here);
}

namespace {

// One flag of a task, read again while another process holds the database locked.
Result<bool> ReadTaskFlagRetried(int64_t task_id, const char* sql, const char* what,
                                 const SourceLocation& here) {
  // Also passes `here` through, so a flag failure is logged at the public flag function that asked
  // for it.
  return RetryWhileLocked([&] { return ReadTaskFlag(task_id, sql, what, here); }, here);
}

}  // namespace

// A task with no row fails with sqlite::kNoRows instead of reading as false.
Result<bool> IsScanTaskSuspended(int64_t task_id) {
  return ReadTaskFlagRetried(task_id, "SELECT suspended FROM dlp_scan_task WHERE id = ?",
                             "获取扫描任务是否被暂停", SourceLocation::current());
}

Result<bool> IsScanTaskTerminated(int64_t task_id) {
  return ReadTaskFlagRetried(task_id, "SELECT terminated FROM dlp_scan_task WHERE id = ?",
                             "获取扫描任务是否被中止", SourceLocation::current());
}

Result<bool> IsScanTaskCompleted(int64_t task_id) {
  return ReadTaskFlagRetried(task_id, "SELECT completed FROM dlp_scan_task WHERE id = ?",
                             "获取扫描任务是否完成", SourceLocation::current());
}

// No location is passed, so the retry logs at this line and getScanTaskOffset logs at its own
// lines.
Result<ScanTaskProgress> GetScanTaskProgress(int64_t task_id) {
  return RetryWhileLocked([&] { return GetScanTaskProgressOnce(task_id); });
}

// On a retry the whole fetch runs again from the start.
Result<ScanTaskBatch> GetBatchScanTaskFiles(int64_t task_id, int64_t batch_size,
                                            int64_t retry_limit) {
  const auto here = SourceLocation::current();
  return RetryWhileLocked(
      [&] { return GetBatchScanTaskFilesOnce(task_id, batch_size, retry_limit, here); }, here);
}

// The offset and completion are written together with the file marks, so a retry never advances
// the offset twice for one commit.
Status UpdateBatchScanTaskFiles(int64_t task_id, const std::vector<ScanTaskFileObject>& files,
                                int64_t file_id_from, int64_t file_id_to, int64_t offset,
                                int64_t batch_size) {
  const auto here = SourceLocation::current();
  return RetryWhileLocked(
      [&] {
        return UpdateBatchScanTaskFilesOnce(task_id, files, file_id_from, file_id_to, offset,
                                            batch_size, here);
      },
      here);
}

// Retried as one transaction. A partial write is never committed.
Status RecordStoppedBatch(int64_t task_id, const std::vector<ScanTaskFileObject>& scanned,
                          const std::vector<ScanTaskFileObject>& unscanned,
                          const std::vector<ScanTaskFileObject>& retried,
                          const std::vector<ScanTaskFileObject>& given_back) {
  const auto here = SourceLocation::current();
  return RetryWhileLocked(
      [&] {
        return RecordStoppedBatchOnce(task_id, scanned, unscanned, retried, given_back, here);
      },
      here);
}

namespace detail {

// Changes the limit of the shared wait for every later scan-task operation in the process, not
// just the current test's.
void SetLockedRetryLimitForTesting(std::chrono::milliseconds limit) {
  ScanTaskWait().set_limit(limit);
}

}  // namespace detail

}  // namespace sarvo::policydb
