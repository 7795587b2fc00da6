// Writing incident rows: gathered per scanned file, written in one transaction per file.
#include "policy-scheduling-engine/servicescheduling/policydb/incidentstore.h"

#include <sqlite3.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <utility>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>

#include "fmt/format.h"
#include "policy-scheduling-engine/servicescheduling/policydb/database.h"
#include "policy-scheduling-engine/servicescheduling/policydb/lockedretry.h"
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
  if (std::find(policy_names_.begin(), policy_names_.end(), policy.Summary.Name) ==
      policy_names_.end()) {
    policy_names_.push_back(policy.Summary.Name);
  }
  size_ += group.rows.size();
  groups_.push_back(std::move(group));
  return Ok();
}

namespace {

detail::LockedWait& IncidentWait() {
  static detail::LockedWait* wait = new detail::LockedWait({
      "事件数据库被其他进程锁定，稍后重试:",
      "事件数据库已解除锁定，继续执行",
      "事件数据库一直被其他进程锁定，放弃重试:",
  });
  return *wait;
}

// A try that must not wait on another process's lock runs with no busy timeout; the
// connection's own is set again after it.
class BusyTimeoutForTry {
 public:
  explicit BusyTimeoutForTry(sqlite::Database& db)
      : db_(detail::LockedTryMayWait() ? nullptr : &db) {
    if (db_ != nullptr) (void)db_->Exec("PRAGMA busy_timeout = 0");
  }
  ~BusyTimeoutForTry() {
    if (db_ != nullptr) {
      (void)db_->Exec(fmt::format(
          "PRAGMA busy_timeout = {}",
          std::chrono::duration_cast<std::chrono::milliseconds>(limits::kSqliteBusyTimeout)
              .count()));
    }
  }
  BusyTimeoutForTry(const BusyTimeoutForTry&) = delete;
  BusyTimeoutForTry& operator=(const BusyTimeoutForTry&) = delete;

 private:
  sqlite::Database* db_;
};

using Replaced = std::optional<std::pair<int64_t, std::string>>;

// One try of a file's transaction: the earlier rows of `replaced` (task id and path) go when
// it is given, then every row is inserted. REQUIRES: the incident lock is held.
Status WriteLocked(const IncidentDatabase& incident, const FileIncidents::Groups& groups,
                   const Replaced& replaced) {
  // The connection may have been opened anew since the last write; the setting is its own.
  (void)incident.db->Exec(fmt::format("PRAGMA cache_size = -{}", limits::kIncidentCacheKiB));
  const BusyTimeoutForTry busy(*incident.db);
  auto tx = sqlite::Transaction::Begin(*incident.db);
  if (!tx) return detail::LogError(kBeginFailed, tx.error());
  if (replaced) {
    auto remove = incident.db->Prepare(kRemoveIncidents);
    if (!remove) return detail::LogError(kRemoveFailed, remove.error());
    if (Status removed = remove->Exec({replaced->first, replaced->second}); !removed) {
      return detail::LogError(kRemoveFailed, removed.error());
    }
  }
  if (!groups.empty()) {
    auto stmt = incident.db->Prepare(kInsertIncident);
    if (!stmt) return detail::LogError(kBadStatement, stmt.error());
    for (const auto& g : groups) {
      for (const auto& r : g.rows) {
        Status written = stmt->Exec({g.task_id, g.policy_id, r.rule_id, r.rule_type,
                                     g.file_path, g.matched_time, r.value, r.context});
        if (!written) return detail::LogError(kInsertFailed, written.error());
      }
    }
    stmt->Reset();
  }
  if (Status committed = tx->Commit(); !committed) {
    return detail::LogError(kCommitFailed, committed.error());
  }
  return Ok();
}

Status WriteOnce(const FileIncidents::Groups& groups, const Replaced& replaced) {
  const IncidentDatabase incident = GetIncidentDatabase();
  if (incident.db == nullptr) return detail::LogError(kBadStatement, {kDatabaseNotLoaded});
  // The lock keeps other file tasks off the connection while the transaction is open; it is
  // held for the writing only, never while a file is scanned or a retry pauses.
  std::lock_guard<std::mutex> lock(*incident.lock);
  Status written = WriteLocked(incident, groups, replaced);
  if (!written) detail::NoteLockedTry(written.error());
  return written;
}

}  // namespace

Status WriteFileIncidents(const FileIncidents& rows) {
  if (rows.empty()) return Ok();
  return detail::RetryWhileLocked(IncidentWait(),
                                  [&] { return WriteOnce(rows.groups(), std::nullopt); });
}

Status ReplaceFileIncidents(int64_t task_id, const std::string& path, const FileIncidents& rows) {
  const Replaced replaced{std::in_place, task_id, path};
  return detail::RetryWhileLocked(IncidentWait(), [&] { return WriteOnce(rows.groups(), replaced); });
}

Status RemoveFileIncidents(int64_t task_id, const std::string& path) {
  return ReplaceFileIncidents(task_id, path, FileIncidents());
}

namespace detail {
void SetIncidentLockedRetryLimitForTesting(std::chrono::milliseconds limit) {
  IncidentWait().set_limit(limit);
}
}  // namespace detail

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
