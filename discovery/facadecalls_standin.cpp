// The facade calls while the service facade is not part of the build: the scan-task
// operations go to the store directly and every file comes back from the pipeline unmatched.
#include "discovery/facadecalls.h"

namespace sarvo::discovery::facadecalls {

FileOutcome SchedulingPolicies(int64_t, const std::string&, int64_t) { return {}; }

Result<std::vector<policydefinition::ScanTaskObject>> GetScanTasks() {
  return policydb::GetScanTasks();
}

Result<int64_t> InsertScanTask(const policydb::NewScanTask& task) {
  return policydb::InsertScanTask(task);
}

Result<policydb::ScanTaskProgress> GetScanTaskProgress(int64_t task_id) {
  return policydb::GetScanTaskProgress(task_id);
}

Result<policydb::ScanTaskBatch> GetBatchScanTaskFiles(int64_t task_id, int64_t batch_size,
                                                      int64_t max_retries) {
  return policydb::GetBatchScanTaskFiles(task_id, batch_size, max_retries);
}

void StartOcrResultLoop() {}

}  // namespace sarvo::discovery::facadecalls
