// The facade calls of the scan loops and the file tasks, through the service facade.
#include "discovery/facadecalls.h"

#include <thread>

#include "discovery/filetask.h"
#include "discovery/state.h"
#include "policy-scheduling-engine/servicescheduling/servicescheduling.h"

namespace sarvo::discovery::facadecalls {

FileOutcome SchedulingPolicies(int64_t task_id, const std::string& path, int64_t file_size) {
  auto outcome = servicescheduling::SchedulingPolicies(task_id, path, {}, file_size, detectorSet,
                                                       loadedPolicies, verboseMode, distinctMode);
  // On failure the outcome has an empty table and matched false, and the pipeline's error is
  // carried in stored, so callers check stored rather than matched.
  if (!outcome) return FileOutcome{{}, false, tl::unexpected(outcome.error())};  // logged
  // The table is moved out of the pipeline's outcome rather than copied.
  return FileOutcome{std::move(outcome->table), outcome->matched, Ok()};
}

Result<std::vector<policydefinition::ScanTaskObject>> GetScanTasks() {
  return servicescheduling::GetScanTasks();
}

Result<int64_t> InsertScanTask(const policydb::NewScanTask& task) {
  return servicescheduling::InsertScanTask(task);
}

Result<policydb::ScanTaskProgress> GetScanTaskProgress(int64_t task_id) {
  return servicescheduling::GetScanTaskProgress(task_id);
}

Result<policydb::ScanTaskBatch> GetBatchScanTaskFiles(int64_t task_id, int64_t batch_size,
                                                      int64_t max_retries) {
  return servicescheduling::GetBatchScanTaskFiles(task_id, batch_size, max_retries);
}

void StartOcrResultLoop() {
  // The thread is detached, so nothing joins it; RunGuarded catches and logs any exception, which
  // would otherwise end the process through std::terminate.
  std::thread([] { RunGuarded([] { servicescheduling::LoopGetAndProcessOcrResult(); }); }).detach();
}

}  // namespace sarvo::discovery::facadecalls
