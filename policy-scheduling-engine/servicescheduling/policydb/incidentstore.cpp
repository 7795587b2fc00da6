// Writing incident rows.
#include "policy-scheduling-engine/servicescheduling/policydb/incidentstore.h"

#include <mutex>
#include <string>

#include "policy-scheduling-engine/servicescheduling/policydb/database.h"
#include "policy-scheduling-engine/servicescheduling/policydb/query.h"
#include "utils/ctrlledprint/ctrlledprint.h"

namespace sarvo::policydb {
namespace {

namespace pd = policydefinition;

constexpr char kInsertIncident[] =
    "INSERT INTO dlp_sensitive_incident_v2(task_id, policy_id, rule_id, rule_type, filepath, "
    "matchedtime, matchedsensitive, matchedsensitivectx) VALUES(?,?,?,?,?,?,?,?)";
constexpr char kBadStatement[] = "无效的插入语句:";
constexpr char kInsertFailed[] = "无法插入数据:";

// The rule id behind a rule key: detection types 2 to 5 carry an offset, type 1 and any
// other type none.
int64_t RuleIdOf(int64_t type, int64_t key) {
  if (type >= pd::kDetectRegexp && type <= pd::kDetectSourceCode) {
    return pd::RuleIdFromKey(type, key);
  }
  return key;
}

}  // namespace

Status InsertSensitiveIncidentV2(int64_t task_id, const pd::Policy& policy,
                                 const sensitivedetect::TextMatchContext& text,
                                 const sensitivedetect::PolicyMatchResult& found) {
  if (text.FilePath.empty()) {
    ctrlledprint::EchoError(kIncidentNoFilePath);
    return Fail(kIncidentNoFilePath);
  }
  const IncidentDatabase incident = GetIncidentDatabase();
  std::lock_guard<std::mutex> lock(*incident.lock);

  for (const auto& [key, rule] : found.RulesMatchResult) {
    if (rule == nullptr) continue;
    const int64_t type = rule->RuleContext.Type;
    const int64_t rule_id = RuleIdOf(type, key);
    const auto& values = rule->SensitiveData;
    const auto& contexts = rule->SensitiveDataCtx;
    for (size_t i = 0; i < values.size(); ++i) {
      if (incident.db == nullptr) return detail::LogError(kBadStatement, {kDatabaseNotLoaded});
      auto stmt = incident.db->Prepare(kInsertIncident);
      if (!stmt) return detail::LogError(kBadStatement, stmt.error());
      const std::string empty;
      const std::string& context = i < contexts.size() ? contexts[i] : empty;
      Status written = stmt->Exec({task_id, policy.Summary.Id, rule_id, type, text.FilePath,
                                   text.MatchedTime, values[i], context});
      if (!written) return detail::LogError(kInsertFailed, written.error());
    }
  }
  return Ok();
}

}  // namespace sarvo::policydb
