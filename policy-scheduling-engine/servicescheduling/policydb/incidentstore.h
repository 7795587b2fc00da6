// The incident store: what the policies found in one scanned file, written to the incident
// database as one row per matched value, all rows of the file in one transaction.
#ifndef SARVO_POLICY_SCHEDULING_ENGINE_SERVICESCHEDULING_POLICYDB_INCIDENTSTORE_H_
#define SARVO_POLICY_SCHEDULING_ENGINE_SERVICESCHEDULING_POLICYDB_INCIDENTSTORE_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "content-detect-engine/sensitivedetect/detectresult.h"
#include "policy-scheduling-engine/servicescheduling/policydefinition/policydefinition.h"
#include "utils/utilfunc/limits.h"
#include "utils/utilfunc/result.h"

namespace sarvo::policydb {

// Message and error of a text context without a file path (nothing is written).
inline constexpr char kIncidentNoFilePath[] = "未捕获文件路径忽略";

// The incident rows of one scanned file, gathered text block by text block while the file is
// scanned and written once at its end, so that a killed engine leaves a file's rows whole or
// absent. Bounded: at most `row_limit` rows and `byte_limit` bytes of held rows (HeldBytes),
// whichever comes first; every row past that is left out and counted. The first row of each
// rule of each policy is kept beyond the bounds and takes nothing from them, so that every
// rule that matched the file keeps a row. Owned by one file task; not safe for concurrent
// use.
class FileIncidents {
 public:
  // Which bound stopped the rows.
  enum class Limit { kNone, kRows, kBytes };

  FileIncidents() = default;
  // Bounds other than limits::kFileIncidentRowLimit and limits::kFileIncidentHeldBytesLimit,
  // for the tests of what happens at them.
  FileIncidents(size_t row_limit, size_t byte_limit)
      : row_limit_(row_limit), byte_limit_(byte_limit) {}

  // Adds one row for each matched value of each rule of `found` (task id, policy id, rule id
  // taken back from the rule key, rule type, file path, matched time, value, context); a
  // value without a context gets an empty one. A text context without a file path adds
  // nothing and fails with kIncidentNoFilePath (logged). Once a bound is reached, this and
  // every later row is left out (counted in left_out(), its policy in CutPolicyNames()); that
  // is no failure.
  // The values that detection counted and did not hold (RuleMatchResult::PassedOver) are
  // rows left out too, at the bound that NoteGatheringStopped names.
  // A fault while the rows are added (an allocation failure) goes on to the caller and
  // marks these rows lost().
  Status Add(int64_t task_id, const policydefinition::Policy& policy,
             const sensitivedetect::TextMatchContext& text,
             const sensitivedetect::PolicyMatchResult& found);
  // The same rows, each context moved out of `found` instead of copied: for the last user of
  // the contexts, so that a block dense with matches does not hold them twice. Each rule's
  // context list is left empty, its storage released, once its rows are taken.
  Status Take(int64_t task_id, const policydefinition::Policy& policy,
              const sensitivedetect::TextMatchContext& text,
              sensitivedetect::PolicyMatchResult& found);

  // Detection of the file stopped holding values at `bound` (the bound that it shares with
  // these rows), so the values it passed over are rows left out there.
  void NoteGatheringStopped(Limit bound) {
    if (gathering_stopped_ == Limit::kNone) gathering_stopped_ = bound;
  }

  // True once an Add faulted: rows of the file were found that are not held, so these rows do
  // not stand for the file's and must not be stored as if they did.
  bool lost() const { return lost_; }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // The names of the policies whose rows these are, each once, in the order they came.
  const std::vector<std::string>& PolicyNames() const { return policy_names_; }

  // The bound reached (kNone while every row was kept), and how many rows it left out.
  Limit limit_reached() const;
  uint64_t left_out() const { return left_out_; }
  // The names of the policies that had rows left out, each once, in the order they came.
  const std::vector<std::string>& CutPolicyNames() const { return cut_policy_names_; }
  // The bound reached, as the log names it ("1000000 行", "268435456 字节"); empty for kNone.
  std::string LimitText() const;
  // The memory the held rows take, as estimated: per row its struct and the heap blocks of
  // its value and context (glibc's 16-byte granules with an 8-byte header, none for a string
  // short enough to live inside its struct), per group the same for what the rows share.
  size_t HeldBytes() const { return held_bytes_; }

  // The rows as the store writes them.
  struct Row {
    int64_t rule_id;
    int64_t rule_type;
    std::string value;
    std::string context;
  };
  // The rows of one Add: what they share is kept once.
  struct Group {
    int64_t task_id;
    int64_t policy_id;
    std::string file_path;
    std::string matched_time;
    std::vector<Row> rows;
  };
  using Groups = std::vector<Group>;
  const Groups& groups() const { return groups_; }

 private:
  Groups groups_;
  std::vector<std::string> policy_names_;
  std::vector<std::string> cut_policy_names_;
  size_t size_ = 0;
  size_t held_bytes_ = 0;
  // The rules (policy id, rule key) that have a row, and the rows and bytes of their first
  // rows, which are kept beyond the bounds.
  std::set<std::pair<int64_t, int64_t>> first_rows_;
  size_t outside_rows_ = 0;
  size_t outside_bytes_ = 0;
  size_t row_limit_ = limits::kFileIncidentRowLimit;
  size_t byte_limit_ = limits::kFileIncidentHeldBytesLimit;
  Limit limit_ = Limit::kNone;
  Limit gathering_stopped_ = Limit::kNone;
  bool passed_over_seen_ = false;
  uint64_t left_out_ = 0;
  bool lost_ = false;

  // Add and Take: the fault probe, then AddRows; a fault marks the rows lost().
  Status Gather(int64_t task_id, const policydefinition::Policy& policy,
                const sensitivedetect::TextMatchContext& text,
                const sensitivedetect::PolicyMatchResult& found, bool take_contexts);
  // Add and Take: with take_contexts the contexts are moved out of the rules (reached
  // through their shared records) and their lists released.
  Status AddRows(int64_t task_id, const policydefinition::Policy& policy,
                 const sensitivedetect::TextMatchContext& text,
                 const sensitivedetect::PolicyMatchResult& found, bool take_contexts);
};

// Writes the rows in one transaction with one prepared statement, holding the incident lock
// only while it writes. All or nothing: the first failure (the database read-only, full or
// failing) is logged and returned, and no row of the call stays. A transaction that fails
// because another process holds the database past the busy timeout is tried again with
// growing pauses for up to limits::kLockedRetryLimit, a wait that all the file tasks share
// (logged when it begins and once a minute), before it fails with "database is locked".
// Nothing to write: success without touching the database. Safe from any thread.
Status WriteFileIncidents(const FileIncidents& rows);

// The same for a file that a killed run began: its rows of task `task_id` for `path` are
// removed in the same transaction that stores `rows` (also when `rows` is empty), so that
// the rows of that run stay until the new ones replace them. Safe from any thread.
Status ReplaceFileIncidents(int64_t task_id, const std::string& path, const FileIncidents& rows);

// The same for a file that a killed run began and that was read again only in part (a member,
// a block or a document could not be read): the rows of both runs are kept as their union, in
// one transaction. Each distinct row (policy, rule, rule type, value, context) of task
// `task_id` for `path` ends up stored as many times as the run that found it more often found
// it: an earlier row is never removed, and a row of `rows` is inserted only past the number
// of copies already stored. Safe from any thread.
Status MergeFileIncidents(int64_t task_id, const std::string& path, const FileIncidents& rows);

// Removes the rows of task `task_id` for `path` (ReplaceFileIncidents with no rows). Logged
// and returned on failure. Safe from any thread.
Status RemoveFileIncidents(int64_t task_id, const std::string& path);

// Writes one row per matched value of `found`, as FileIncidents::Add and WriteFileIncidents
// would: the rows of one call in one transaction, all or none. Safe from any thread.
Status InsertSensitiveIncidentV2(int64_t task_id, const policydefinition::Policy& policy,
                                 const sensitivedetect::TextMatchContext& text,
                                 const sensitivedetect::PolicyMatchResult& found);

// Whether incident rows can be written now: fails when the incident database is not open,
// could only be opened for reading, sits in a directory where no journal can be made, or on
// a filesystem without a free block. Writes nothing. Main thread, after Init.
Status CheckIncidentDatabaseWritable();

namespace detail {
// How long a write is tried again while another process holds the database; tests shorten it.
void SetIncidentLockedRetryLimitForTesting(std::chrono::milliseconds limit);
}  // namespace detail

}  // namespace sarvo::policydb

#endif  // SARVO_POLICY_SCHEDULING_ENGINE_SERVICESCHEDULING_POLICYDB_INCIDENTSTORE_H_
