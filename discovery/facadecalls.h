// What the scan loops and the file tasks need of the service facade: the per-file pipeline,
// the scan-task operations that the facade forwards, and the OCR-result loop. While the
// facade is not part of the build a stand-in serves: the store directly, no pipeline.
#ifndef SARVO_DISCOVERY_FACADECALLS_H_
#define SARVO_DISCOVERY_FACADECALLS_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "content-detect-engine/sensitivedetect/detectresult.h"
#include "policy-scheduling-engine/servicescheduling/policydb/scantask.h"
#include "policy-scheduling-engine/servicescheduling/policydefinition/policydefinition.h"
#include "utils/utilfunc/result.h"

namespace sarvo::discovery::facadecalls {

// One file's outcome from the per-file pipeline.
struct FileOutcome {
  std::map<int64_t, std::shared_ptr<sensitivedetect::PolicyMatchResult>> table;
  bool matched = false;
  // Fails when the file's incident rows could not be stored: the file is not scanned.
  Status stored = Ok();
};

// Runs the file through the pipeline with the run-wide detector set, policies and flags.
// The pipeline's own failures are handled there; the one it reports (the file's incident
// rows not stored) comes back in `stored`, logged by the facade.
FileOutcome SchedulingPolicies(int64_t task_id, const std::string& path, int64_t file_size);

Result<std::vector<policydefinition::ScanTaskObject>> GetScanTasks();
Result<int64_t> InsertScanTask(const policydb::NewScanTask& task);
Result<policydb::ScanTaskProgress> GetScanTaskProgress(int64_t task_id);
Result<policydb::ScanTaskBatch> GetBatchScanTaskFiles(int64_t task_id, int64_t batch_size,
                                                      int64_t max_retries);

// Starts the OCR-result loop as a background thread that the run does not wait for.
void StartOcrResultLoop();

}  // namespace sarvo::discovery::facadecalls

#endif  // SARVO_DISCOVERY_FACADECALLS_H_
