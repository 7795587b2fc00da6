// Writing incident rows: gathered per scanned file, written in one transaction per file.
#include "policy-scheduling-engine/servicescheduling/policydb/incidentstore.h"

#include <sqlite3.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>

#include "fmt/format.h"
#include "policy-scheduling-engine/servicescheduling/policydb/database.h"
#include "policy-scheduling-engine/servicescheduling/policydb/query.h"
#include "utils/ctrlledprint/ctrlledprint.h"
#include "utils/utilfunc/limits.h"

namespace sarvo::policydb {
namespace {

namespace pd = policydefinition;

constexpr char kInsertIncident[] =
    "INSERT INTO dlp_sensitive_incident_v2(task_id, policy_id, rule_id, rule_type, filepath, "
    "matchedtime, matchedsensitive, matchedsensitivectx) VALUES(?,?,?,?,?,?,?,?)";
constexpr char kRemoveIncidents[] =
    "DELETE FROM dlp_sensitive_incident_v2 WHERE task_id = ? AND filepath = ?";
constexpr char kBadStatement[] = "无效的插入语句:";
constexpr char kInsertFailed[] = "无法插入数据:";
constexpr char kBeginFailed[] = "开始事务失败:";
constexpr char kCommitFailed[] = "提交事务失败:";
constexpr char kRemoveFailed[] = "删除文件的事件数据失败:";

// The rule id behind a rule key: detection types 2 to 5 carry an offset, type 1 and any
// other type none.
int64_t RuleIdOf(int64_t type, int64_t key) {
  if (type >= pd::kDetectRegexp && type <= pd::kDetectSourceCode) {
    return pd::RuleIdFromKey(type, key);
  }
  return key;
}

}  // namespace

Status FileIncidents::Add(int64_t task_id, const pd::Policy& policy,
                          const sensitivedetect::TextMatchContext& text,
                          const sensitivedetect::PolicyMatchResult& found) {
  if (text.FilePath.empty()) {
    ctrlledprint::EchoError(kIncidentNoFilePath);
    return Fail(kIncidentNoFilePath);
  }
  Group group{task_id, policy.Summary.Id, text.FilePath, text.MatchedTime, {}};
  for (const auto& [key, rule] : found.RulesMatchResult) {
    if (rule == nullptr) continue;
    const int64_t type = rule->RuleContext.Type;
    const int64_t rule_id = RuleIdOf(type, key);
    const auto& values = rule->SensitiveData;
    const auto& contexts = rule->SensitiveDataCtx;
    for (size_t i = 0; i < values.size(); ++i) {
      group.rows.push_back(
          Row{rule_id, type, values[i], i < contexts.size() ? contexts[i] : std::string()});
    }
  }
  if (group.rows.empty()) return Ok();
  size_ += group.rows.size();
  groups_.push_back(std::move(group));
  return Ok();
}

Status WriteFileIncidents(const FileIncidents& rows) {
  if (rows.empty()) return Ok();
  const IncidentDatabase incident = GetIncidentDatabase();
  if (incident.db == nullptr) return detail::LogError(kBadStatement, {kDatabaseNotLoaded});
  // The lock keeps other file tasks off the connection while the transaction is open; it is
  // held for the writing only, never while a file is scanned.
  std::lock_guard<std::mutex> lock(*incident.lock);
  // The connection may have been opened anew since the last write; the setting is its own.
  (void)incident.db->Exec(fmt::format("PRAGMA cache_size = -{}", limits::kIncidentCacheKiB));
  auto tx = sqlite::Transaction::Begin(*incident.db);
  if (!tx) return detail::LogError(kBeginFailed, tx.error());
  auto stmt = incident.db->Prepare(kInsertIncident);
  if (!stmt) return detail::LogError(kBadStatement, stmt.error());
  for (const FileIncidents::Group& g : rows.groups_) {
    for (const FileIncidents::Row& r : g.rows) {
      Status written = stmt->Exec({g.task_id, g.policy_id, r.rule_id, r.rule_type, g.file_path,
                                   g.matched_time, r.value, r.context});
      if (!written) return detail::LogError(kInsertFailed, written.error());
    }
  }
  stmt->Reset();
  if (Status committed = tx->Commit(); !committed) {
    return detail::LogError(kCommitFailed, committed.error());
  }
  return Ok();
}

Status RemoveFileIncidents(int64_t task_id, const std::string& path) {
  const IncidentDatabase incident = GetIncidentDatabase();
  if (incident.db == nullptr) return detail::LogError(kRemoveFailed, {kDatabaseNotLoaded});
  std::lock_guard<std::mutex> lock(*incident.lock);
  auto stmt = incident.db->Prepare(kRemoveIncidents);
  if (!stmt) return detail::LogError(kRemoveFailed, stmt.error());
  if (Status removed = stmt->Exec({task_id, path}); !removed) {
    return detail::LogError(kRemoveFailed, removed.error());
  }
  return Ok();
}

Status InsertSensitiveIncidentV2(int64_t task_id, const pd::Policy& policy,
                                 const sensitivedetect::TextMatchContext& text,
                                 const sensitivedetect::PolicyMatchResult& found) {
  FileIncidents rows;
  if (Status added = rows.Add(task_id, policy, text, found); !added) return added;
  return WriteFileIncidents(rows);
}

Status CheckIncidentDatabaseWritable() {
  const IncidentDatabase incident = GetIncidentDatabase();
  if (incident.db == nullptr) return Fail(kDatabaseNotLoaded);
  const std::string& path = incident.db->path();
  if (Status writable = incident.db->CheckWritable(); !writable) {
    return Fail(fmt::format("{}: {}", path, writable.error().message));
  }
  // A full filesystem fails the first commit; the space a privileged process may still use
  // counts (the blocks reserved for it included).
  struct statvfs fs {};
  if (::statvfs(path.c_str(), &fs) == 0) {
    const auto free_blocks = ::geteuid() == 0 ? fs.f_bfree : fs.f_bavail;
    if (free_blocks == 0) return Fail(fmt::format("{}: {}", path, sqlite3_errstr(SQLITE_FULL)));
  }
  return Ok();
}

}  // namespace sarvo::policydb
