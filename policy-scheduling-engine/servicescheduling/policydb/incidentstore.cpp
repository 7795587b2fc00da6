// Writing incident rows: gathered per scanned file, written in one transaction per file.
#include "policy-scheduling-engine/servicescheduling/policydb/incidentstore.h"

#include <sqlite3.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "fmt/format.h"
#include "policy-scheduling-engine/servicescheduling/policydb/database.h"
#include "policy-scheduling-engine/servicescheduling/policydb/lockedretry.h"
#include "policy-scheduling-engine/servicescheduling/policydb/query.h"
#include "utils/ctrlledprint/ctrlledprint.h"
#include "utils/utilfunc/faultpoint.h"
#include "utils/utilfunc/limits.h"

namespace sarvo::policydb {
namespace {

namespace pd = policydefinition;

constexpr char kInsertIncident[] =
    "INSERT INTO dlp_sensitive_incident_v2(task_id, policy_id, rule_id, rule_type, filepath, "
    "matchedtime, matchedsensitive, matchedsensitivectx) VALUES(?,?,?,?,?,?,?,?)";
constexpr char kRemoveIncidents[] =
    "DELETE FROM dlp_sensitive_incident_v2 WHERE task_id = ? AND filepath = ?";
constexpr char kCountIncidents[] =
    "SELECT COUNT(*) FROM dlp_sensitive_incident_v2 WHERE task_id = ? AND filepath = ?";
constexpr char kStoredCopies[] =
    "SELECT policy_id, rule_id, rule_type, matchedsensitive, matchedsensitivectx, COUNT(*) "
    "FROM dlp_sensitive_incident_v2 WHERE task_id = ? AND filepath = ? "
    "GROUP BY policy_id, rule_id, rule_type, matchedsensitive, matchedsensitivectx";
constexpr char kBadStatement[] = "无效的插入语句:";
constexpr char kInsertFailed[] = "无法插入数据:";
constexpr char kBeginFailed[] = "开始事务失败:";
constexpr char kCommitFailed[] = "提交事务失败:";
constexpr char kRemoveFailed[] = "删除文件的事件数据失败:";
constexpr char kMergeFailed[] = "读取文件已有的事件数据失败:";

// The rule id behind a rule key: detection types 2 to 5 carry an offset, type 1 and any
// other type none.
int64_t RuleIdOf(int64_t type, int64_t key) {
  if (type >= pd::kDetectRegexp && type <= pd::kDetectSourceCode) {
    return pd::RuleIdFromKey(type, key);
  }
  return key;
}

}  // namespace

namespace {

// The heap block of a string's bytes as glibc's allocator hands it out (an 8-byte header,
// 16-byte granules, 32 bytes at least); none while the string lives inside its struct.
size_t HeapBlockOf(const std::string& s) {
  constexpr size_t kInline = 15;
  if (s.capacity() <= kInline) return 0;
  return std::max<size_t>(32, (s.capacity() + 1 + 8 + 15) / 16 * 16);
}

// A row's context: copied from the rule's list, or moved out of it, held either way as a copy
// is (no spare room kept from how it was built), so that the rows and their bounds are the
// same.
std::string RowContext(std::string& held, bool take) {
  if (!take) return held;
  std::string context = std::move(held);
  if (context.capacity() > context.size()) context.shrink_to_fit();
  return context;
}

}  // namespace

Status FileIncidents::Add(int64_t task_id, const pd::Policy& policy,
                          const sensitivedetect::TextMatchContext& text,
                          const sensitivedetect::PolicyMatchResult& found) {
  return Gather(task_id, policy, text, found, false);
}

Status FileIncidents::Take(int64_t task_id, const pd::Policy& policy,
                           const sensitivedetect::TextMatchContext& text,
                           sensitivedetect::PolicyMatchResult& found) {
  return Gather(task_id, policy, text, found, true);
}

Status FileIncidents::Gather(int64_t task_id, const pd::Policy& policy,
                             const sensitivedetect::TextMatchContext& text,
                             const sensitivedetect::PolicyMatchResult& found, bool take_contexts) {
  try {
    utilfunc::ProbeFault(utilfunc::FaultPoint::kGather, text.FilePath);
    return AddRows(task_id, policy, text, found, take_contexts);
  } catch (...) {
    lost_ = true;
    throw;
  }
}

Status FileIncidents::AddRows(int64_t task_id, const pd::Policy& policy,
                              const sensitivedetect::TextMatchContext& text,
                              const sensitivedetect::PolicyMatchResult& found, bool take_contexts) {
  if (text.FilePath.empty()) {
    ctrlledprint::EchoError(kIncidentNoFilePath);
    return Fail(kIncidentNoFilePath);
  }
  const auto note_name = [](std::vector<std::string>& names, const std::string& name) {
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  };
  size_t values = 0;
  uint64_t passed_over = 0;
  for (const auto& [key, rule] : found.RulesMatchResult) {
    if (rule == nullptr) continue;
    values += rule->SensitiveData.size();
    passed_over += rule->PassedOver;
  }
  if (values == 0 && passed_over == 0) return Ok();
  Group group{task_id, policy.Summary.Id, text.FilePath, text.MatchedTime, {}};
  size_t held =
      held_bytes_ + sizeof(Group) + HeapBlockOf(group.file_path) + HeapBlockOf(group.matched_time);
  uint64_t cut = 0;
  // The first row of each of the policy's rules in the file is kept beyond the bounds, so
  // that every rule that matched the file keeps a row whatever the other rules found first;
  // it takes nothing from them.
  size_t outside_rows = outside_rows_;
  size_t outside_bytes = outside_bytes_;
  if (values > 0) {
    // Sized once to what can still be kept, so the vector holds no spare room.
    const size_t bounded =
        limit_ == Limit::kNone ? row_limit_ - std::min(row_limit_, size_ - outside_rows_) : 0;
    group.rows.reserve(std::min(values, bounded + found.RulesMatchResult.size()));
  }
  for (const auto& [key, rule] : found.RulesMatchResult) {
    if (rule == nullptr) continue;
    const int64_t type = rule->RuleContext.Type;
    const int64_t rule_id = RuleIdOf(type, key);
    const auto& found_values = rule->SensitiveData;
    auto& contexts = rule->SensitiveDataCtx;
    for (size_t i = 0; i < found_values.size(); ++i) {
      const bool first = i == 0 && !first_rows_.count({policy.Summary.Id, key});
      if (!first) {
        if (limit_ != Limit::kNone) {
          ++cut;
          continue;
        }
        if (size_ + group.rows.size() - outside_rows >= row_limit_) {
          limit_ = Limit::kRows;
          ++cut;
          continue;
        }
      }
      Row row{rule_id, type, found_values[i],
              i < contexts.size() ? RowContext(contexts[i], take_contexts) : std::string()};
      const size_t cost = sizeof(Row) + HeapBlockOf(row.value) + HeapBlockOf(row.context);
      if (!first && held + cost - outside_bytes > byte_limit_) {
        limit_ = Limit::kBytes;
        ++cut;
        continue;
      }
      held += cost;
      group.rows.push_back(std::move(row));
      if (first) {
        first_rows_.emplace(policy.Summary.Id, key);
        ++outside_rows;
        outside_bytes += cost;
      }
    }
    // The rule's rows hold their contexts now: the list goes before the next rule's rows come.
    if (take_contexts) std::vector<std::string>().swap(contexts);
  }
  if (passed_over > 0) {
    // Values that detection did not hold: the file met its bound before they came. The rows
    // it held are kept as ever (other policies' may come after these).
    passed_over_seen_ = true;
    cut += passed_over;
  }
  if (cut > 0) {
    left_out_ += cut;
    note_name(cut_policy_names_, policy.Summary.Name);
  }
  if (group.rows.empty()) return Ok();
  note_name(policy_names_, policy.Summary.Name);
  held_bytes_ = held;
  outside_rows_ = outside_rows;
  outside_bytes_ = outside_bytes;
  size_ += group.rows.size();
  groups_.push_back(std::move(group));
  return Ok();
}

FileIncidents::Limit FileIncidents::limit_reached() const {
  if (limit_ != Limit::kNone || !passed_over_seen_) return limit_;
  return gathering_stopped_ != Limit::kNone ? gathering_stopped_ : Limit::kRows;
}

std::string FileIncidents::LimitText() const {
  switch (limit_reached()) {
    case Limit::kRows:
      return fmt::format("{} 行", row_limit_);
    case Limit::kBytes:
      return fmt::format("{} 字节", byte_limit_);
    case Limit::kNone:
      break;
  }
  return std::string();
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

// What a file's transaction does with the rows of task `task_id` for `path` that are
// already stored.
enum class Earlier { kKept, kReplaced, kMerged };
struct FileRows {
  Earlier earlier = Earlier::kKept;
  int64_t task_id = 0;
  std::string path;
};

// The identity of a row for the union of two runs: policy, rule, rule type, value and
// context, each field delimited so that no two rows share a key.
std::string RowKey(int64_t policy_id, int64_t rule_id, int64_t rule_type, std::string_view value,
                   std::string_view context) {
  std::string key;
  key.reserve(4 * sizeof(int64_t) + value.size() + context.size());
  const uint64_t value_size = value.size();
  for (const int64_t n : {policy_id, rule_id, rule_type}) {
    key.append(reinterpret_cast<const char*>(&n), sizeof(n));
  }
  key.append(reinterpret_cast<const char*>(&value_size), sizeof(value_size));
  key.append(value);
  key.append(context);
  return key;
}

// Puts in `copies` how many copies of each distinct row the file holds already. REQUIRES: the
// incident lock is held and the file's transaction is open.
Status StoredCopies(const IncidentDatabase& incident, const FileRows& file,
                    std::unordered_map<std::string, int64_t>& copies) {
  auto count = incident.db->Prepare(kCountIncidents);
  if (!count) return detail::LogError(kMergeFailed, count.error());
  if (Status bound = count->Bind({file.task_id, file.path}); !bound) {
    return detail::LogError(kMergeFailed, bound.error());
  }
  auto counted = count->Step();
  if (!counted) return detail::LogError(kMergeFailed, counted.error());
  int64_t total = 0;
  if (*counted) {
    if (auto n = count->Int64(0)) total = *n;
  }
  count->Reset();
  copies.reserve(static_cast<size_t>(std::max<int64_t>(total, 0)));
  auto stmt = incident.db->Prepare(kStoredCopies);
  if (!stmt) return detail::LogError(kMergeFailed, stmt.error());
  if (Status bound = stmt->Bind({file.task_id, file.path}); !bound) {
    return detail::LogError(kMergeFailed, bound.error());
  }
  for (;;) {
    auto row = stmt->Step();
    if (!row) return detail::LogError(kMergeFailed, row.error());
    if (!*row) break;
    int64_t policy_id = 0, rule_id = 0, rule_type = 0, n = 0;
    std::string value, context;
    if (Status read = stmt->Read(policy_id, rule_id, rule_type, value, context, n); !read) {
      return detail::LogError(kMergeFailed, read.error());
    }
    copies[RowKey(policy_id, rule_id, rule_type, value, context)] = n;
  }
  stmt->Reset();
  return Ok();
}

// One try of a file's transaction: the earlier rows of the file are kept, removed or merged
// with the new ones as `file` says, then the rows are inserted. REQUIRES: the incident lock
// is held.
Status WriteLocked(const IncidentDatabase& incident, const FileIncidents::Groups& groups,
                   const FileRows& file) {
  // The connection may have been opened anew since the last write; the setting is its own.
  (void)incident.db->Exec(fmt::format("PRAGMA cache_size = -{}", limits::kIncidentCacheKiB));
  const BusyTimeoutForTry busy(*incident.db);
  auto tx = sqlite::Transaction::Begin(*incident.db);
  if (!tx) return detail::LogError(kBeginFailed, tx.error());
  if (file.earlier == Earlier::kReplaced) {
    auto remove = incident.db->Prepare(kRemoveIncidents);
    if (!remove) return detail::LogError(kRemoveFailed, remove.error());
    if (Status removed = remove->Exec({file.task_id, file.path}); !removed) {
      return detail::LogError(kRemoveFailed, removed.error());
    }
  }
  std::unordered_map<std::string, int64_t> stored;
  if (file.earlier == Earlier::kMerged) {
    if (Status read = StoredCopies(incident, file, stored); !read) return read;
  }
  if (!groups.empty()) {
    auto stmt = incident.db->Prepare(kInsertIncident);
    if (!stmt) return detail::LogError(kBadStatement, stmt.error());
    for (const auto& g : groups) {
      for (const auto& r : g.rows) {
        if (!stored.empty()) {
          // A copy that the earlier run stored already stands for this one.
          const auto held =
              stored.find(RowKey(g.policy_id, r.rule_id, r.rule_type, r.value, r.context));
          if (held != stored.end() && held->second > 0) {
            --held->second;
            continue;
          }
        }
        Status written = stmt->Exec({g.task_id, g.policy_id, r.rule_id, r.rule_type, g.file_path,
                                     g.matched_time, r.value, r.context});
        if (!written) return detail::LogError(kInsertFailed, written.error());
        utilfunc::ProbeFault(utilfunc::FaultPoint::kStore, g.file_path);
      }
    }
    stmt->Reset();
  }
  if (Status committed = tx->Commit(); !committed) {
    return detail::LogError(kCommitFailed, committed.error());
  }
  return Ok();
}

Status WriteOnce(const FileIncidents::Groups& groups, const FileRows& file) {
  const IncidentDatabase incident = GetIncidentDatabase();
  if (incident.db == nullptr) return detail::LogError(kBadStatement, {kDatabaseNotLoaded});
  // The lock keeps other file tasks off the connection while the transaction is open; it is
  // held for the writing only, never while a file is scanned or a retry pauses.
  std::lock_guard<std::mutex> lock(*incident.lock);
  Status written = WriteLocked(incident, groups, file);
  if (!written) detail::NoteLockedTry(written.error());
  return written;
}

Status WriteFile(const FileIncidents& rows, const FileRows& file) {
  return detail::RetryWhileLocked(IncidentWait(), [&] { return WriteOnce(rows.groups(), file); });
}

}  // namespace

Status WriteFileIncidents(const FileIncidents& rows) {
  if (rows.empty()) return Ok();
  return WriteFile(rows, FileRows{});
}

Status ReplaceFileIncidents(int64_t task_id, const std::string& path, const FileIncidents& rows) {
  return WriteFile(rows, FileRows{Earlier::kReplaced, task_id, path});
}

Status MergeFileIncidents(int64_t task_id, const std::string& path, const FileIncidents& rows) {
  if (rows.empty()) return Ok();
  return WriteFile(rows, FileRows{Earlier::kMerged, task_id, path});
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
