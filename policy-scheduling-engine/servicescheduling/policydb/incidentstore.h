// The incident store: what one policy found in one text, written to the incident database
// as one row per matched value.
#ifndef SARVO_POLICY_SCHEDULING_ENGINE_SERVICESCHEDULING_POLICYDB_INCIDENTSTORE_H_
#define SARVO_POLICY_SCHEDULING_ENGINE_SERVICESCHEDULING_POLICYDB_INCIDENTSTORE_H_

#include <cstdint>

#include "content-detect-engine/sensitivedetect/detectresult.h"
#include "policy-scheduling-engine/servicescheduling/policydefinition/policydefinition.h"
#include "utils/utilfunc/result.h"

namespace sarvo::policydb {

// Message and error of a text context without a file path (nothing is written).
inline constexpr char kIncidentNoFilePath[] = "未捕获文件路径忽略";

// Writes one row of dlp_sensitive_incident_v2 for each matched value of each rule of
// `found` (task id, policy id, rule id taken back from the rule key, rule type, file path,
// matched time, value, context), each row committed on its own, under the incident lock.
// A value without a context is written with an empty context. The first failure is logged
// and returned; rows written before it stay. Safe from any thread.
Status InsertSensitiveIncidentV2(int64_t task_id, const policydefinition::Policy& policy,
                                 const sensitivedetect::TextMatchContext& text,
                                 const sensitivedetect::PolicyMatchResult& found);

}  // namespace sarvo::policydb

#endif  // SARVO_POLICY_SCHEDULING_ENGINE_SERVICESCHEDULING_POLICYDB_INCIDENTSTORE_H_
