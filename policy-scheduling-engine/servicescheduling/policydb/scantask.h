// The scan-task store: each scan run's task row and its numbered file list in the scan-task
// database, fetched window by window and advanced as batches are recorded. Every public
// operation fails with kDatabaseNotLoaded (unlogged, no lock taken) while the store is not
// open, and otherwise holds the scan-task lock while it runs, so operations from any thread
// run one at a time. An operation that fails because another process holds the database
// past the busy timeout (a backup, an administrator's query) is run again after growing
// pauses for up to limits::kLockedRetryLimit, the wait logged once a minute, before
// it fails with SQLite's "database is locked".
#ifndef SARVO_POLICY_SCHEDULING_ENGINE_SERVICESCHEDULING_POLICYDB_SCANTASK_H_
#define SARVO_POLICY_SCHEDULING_ENGINE_SERVICESCHEDULING_POLICYDB_SCANTASK_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "policy-scheduling-engine/servicescheduling/policydefinition/policydefinition.h"
#include "utils/utilfunc/result.h"

namespace sarvo::policydb {

// A new scan task with its complete file list.
struct NewScanTask {
  std::string DirList;         // roots joined by "|"
  std::string ExcludeDirList;  // excluded paths joined by "|"
  int64_t TaskType = 0;
  int64_t ScanMode = 0;
  std::string TimeperiodFrom;
  std::string TimeperiodTo;
  std::vector<std::string> FilePaths;
  std::vector<int64_t> FileSizes;  // one per path
  int64_t FileCount = 0;           // must equal the size of both lists
  int64_t TotalSize = 0;
  std::string BeginTime;  // "YYYY-MM-DD hh:mm:ss"
  double BatchSize = 0;
  int64_t MaxRetries = 0;
  std::string PolicyJson;
  std::string PolicyIds;
};

// Stores the task row and its files in one transaction: either both are written or
// neither. The files get consecutive ids after the largest file id of all tasks, in list
// order. A task without files is completed at once with the current time. Returns the new
// task id.
Result<int64_t> InsertScanTask(const NewScanTask& task);

// Every task row, in the table's own order.
Result<std::vector<policydefinition::ScanTaskObject>> GetScanTasks();

// The task's flags, read afresh at every call. A task without a row is an error.
Result<bool> IsScanTaskSuspended(int64_t task_id);
Result<bool> IsScanTaskTerminated(int64_t task_id);
Result<bool> IsScanTaskCompleted(int64_t task_id);

struct ScanTaskProgress {
  int64_t TotalCount = 0;
  int64_t TotalSize = 0;
  int64_t FileIdFrom = 0;
  int64_t FileIdTo = 0;
  int64_t FileIdOffset = 0;
};

Result<ScanTaskProgress> GetScanTaskProgress(int64_t task_id);

struct ScanTaskBatch {
  std::vector<policydefinition::ScanTaskFileObject> Files;
  int64_t FileIdFrom = 0;
  int64_t FileIdTo = 0;
  int64_t FileIdOffset = 0;
};

// The start of the error line of a file passed over because its retries are used up (followed
// by the path, "重试次数:" and its retries).
inline constexpr char kFilePassedOver[] = "文件重试次数已达上限，跳过该文件:";

// Fetches the files of the window that starts at FileIdFrom + FileIdOffset and spans
// `batch_size` ids (none past FileIdTo), taking each that is pending, or in progress with
// fewer than `retry_limit` retries, and passing over every id that is neither. Each file taken is
// marked in progress (a retried one with its retries raised by one); its record carries the
// status it had and the retries now stored. A file passed over in progress (its retries used
// up) is named in one error line, kFilePassedOver. The offset does not move.
Result<ScanTaskBatch> GetBatchScanTaskFiles(int64_t task_id, int64_t batch_size,
                                            int64_t retry_limit);

// Records a fetched window: marks each listed file done, sets the offset to
// `offset` + `batch_size` whatever the list holds, and completes the task with the current
// time once `file_id_to` < `file_id_from` + `offset` + `batch_size`.
Status UpdateBatchScanTaskFiles(int64_t task_id,
                                const std::vector<policydefinition::ScanTaskFileObject>& files,
                                int64_t file_id_from, int64_t file_id_to, int64_t offset,
                                int64_t batch_size);

// Records a window whose scan stopped at a storage fault, at a file that failed or at an
// interrupt: the files in `scanned` are marked done, those in `unscanned` pending again (their
// retries as recorded), those in `retried` in progress with their retries as recorded, as a
// killed run leaves the files it began (the next fetch raises their retries, and passes them
// over once the retry limit is reached), those in `given_back` as they were before this window
// was fetched (the status the fetch found, and the retries without the one it added to a file
// taken again), and the offset does not move, so a resumed scan fetches the same window and
// scans exactly the files left.
Status RecordStoppedBatch(int64_t task_id,
                          const std::vector<policydefinition::ScanTaskFileObject>& scanned,
                          const std::vector<policydefinition::ScanTaskFileObject>& unscanned,
                          const std::vector<policydefinition::ScanTaskFileObject>& retried = {},
                          const std::vector<policydefinition::ScanTaskFileObject>& given_back = {});

// The current local time in the task time format ("2024-03-05 14:07:09").
std::string ScanTaskTimeNow();

namespace detail {
// How long an operation is tried again while another process holds the database; tests
// shorten it.
void SetLockedRetryLimitForTesting(std::chrono::milliseconds limit);
}  // namespace detail

}  // namespace sarvo::policydb

#endif  // SARVO_POLICY_SCHEDULING_ENGINE_SERVICESCHEDULING_POLICYDB_SCANTASK_H_
