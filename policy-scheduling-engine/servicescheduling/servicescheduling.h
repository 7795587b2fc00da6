// The service facade: the one door through which the scan driver starts and stops the store,
// the content extraction engine and the progress display, fetches and loads the policies,
// runs a file through the policy pipeline, reaches the scan-task store, and runs the loop
// that would put OCR results through detection.
#ifndef SARVO_POLICY_SCHEDULING_ENGINE_SERVICESCHEDULING_SERVICESCHEDULING_H_
#define SARVO_POLICY_SCHEDULING_ENGINE_SERVICESCHEDULING_SERVICESCHEDULING_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "content-detect-engine/sensitivedetect/detectresult.h"
#include "content-detect-engine/sensitivedetect/sensitivedetect.h"
#include "policy-scheduling-engine/servicescheduling/policydb/scantask.h"
#include "policy-scheduling-engine/servicescheduling/policydefinition/policydefinition.h"
#include "utils/utilfunc/result.h"

namespace sarvo::servicescheduling {

// The base address of the HTTP incident report, from IncidentServerDomain; empty switches the
// report off. Written once by Init before any file task runs, only read afterwards.
const std::string& incidentServerUrl();

// Starts the services in this order: the store (its three databases), the system
// configuration, the content extraction engine with the whole configuration, the report
// address, then the progress display. Returns the configuration, or the first failure
// (logged with its own message) with nothing undone: what was started stays started.
// REQUIRES: called once, on the main thread, before any other operation here.
Result<policydefinition::SystemConfig> Init();

// Stops the services: the content extraction engine (document task server, then the OCR
// service), the store (incident, scan task, policy), then the progress display, which draws a
// last time and ends its refresher before this returns.
void Destroy();

// The enabled, readable policies among the ";"-separated ids. No policy left is the error
// "策略为空！".
Result<std::vector<policydefinition::Policy>> GetPolicies(std::string_view policy_ids);

// The detector set built from the policies by the policy pipeline.
Result<sensitivedetect::PolicyEngine> LoadPolicies(
    const std::vector<policydefinition::Policy>& policies);

// One file's outcome from the policy pipeline.
struct SchedulingOutcome {
  sensitivedetect::TextMatchContext context;
  // The file's accumulated findings by policy id: every text block's values, no contexts.
  std::map<int64_t, std::shared_ptr<sensitivedetect::PolicyMatchResult>> table;
  // Some policy matched: the text context is set and the table is not empty.
  bool matched = false;
};

// Runs one file through the policy pipeline (identification, file-type filter, extraction,
// detection, responses) with no progress bar. `bytes` is empty on the engine's road. Fails
// (logged with "策略调度出错:") when the file's incident rows could not be stored. Safe
// from many file tasks at once. `replaces_rows`: the file was begun by a killed run, whose
// rows for it are replaced (see policyscheduling::Scheduling). REQUIRES: `engine` and
// `policies` outlive the call.
Result<SchedulingOutcome> SchedulingPolicies(int64_t task_id, const std::string& path,
                                             std::string_view bytes, int64_t file_size,
                                             const sensitivedetect::PolicyEngine& engine,
                                             const std::vector<policydefinition::Policy>& policies,
                                             bool verbose, bool distinct,
                                             bool replaces_rows = false);

// The scan-task store, passed through.
Result<std::vector<policydefinition::ScanTaskObject>> GetScanTasks();
Result<int64_t> InsertScanTask(const policydb::NewScanTask& task);
Result<policydb::ScanTaskProgress> GetScanTaskProgress(int64_t task_id);
Result<policydb::ScanTaskBatch> GetBatchScanTaskFiles(int64_t task_id, int64_t batch_size,
                                                      int64_t max_retries);

// Takes OCR results from the result channel and puts each through detection and responses
// until the channel yields the empty result (it is closed), then logs its end line. Never
// throws. REQUIRES: the run's policies and detector set are loaded.
void LoopGetAndProcessOcrResult();

}  // namespace sarvo::servicescheduling

#endif  // SARVO_POLICY_SCHEDULING_ENGINE_SERVICESCHEDULING_SERVICESCHEDULING_H_
