// The responses of matched policies: the dispatcher that runs every response rule of every
// matched policy of one text block, the responder contract, the rule name lookup and the
// local responders (desktop notification, incident rows, deletion of the file, unknown type).
// The incident record and the HTTP report have headers of their own.
#ifndef SARVO_POLICY_SCHEDULING_ENGINE_SERVICESCHEDULING_POLICYRESPONSE_POLICYRESPONSE_H_
#define SARVO_POLICY_SCHEDULING_ENGINE_SERVICESCHEDULING_POLICYRESPONSE_POLICYRESPONSE_H_

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "content-detect-engine/sensitivedetect/detectresult.h"
#include "policy-scheduling-engine/servicescheduling/policydefinition/policydefinition.h"
#include "utils/utilfunc/result.h"

namespace sarvo::policydb {
class FileIncidents;
}

namespace sarvo::policyresponse {

using policydefinition::Policy;
using sensitivedetect::PolicyMatchResult;
using sensitivedetect::TextMatchContext;

// The block's matched policies, keyed by policy id (as MatchResult holds them).
using PolicyMatchTable = std::map<int64_t, std::shared_ptr<PolicyMatchResult>>;

// A delete response held back until the file's incident rows are stored, so that a file is
// never removed while the rows that say why are lost (a failed write leaves it in place).
struct DeferredDeletion {
  bool requested = false;
  std::string path;
  // The policies whose delete response this is, each once: their response is done only
  // once the file is removed.
  std::vector<std::string> policies;
  // The policies, each once, of which a response that records the file's findings (its
  // incident rows, the incident record, the HTTP report) failed for some block of the file:
  // their deletion is not carried out, so that a file never goes while what it held is known
  // nowhere.
  std::vector<std::string> unrecorded;
};

// The file whose text matched, as the pipeline saw it before extraction: its device and
// inode. The delete response removes the entry only while it is still that file.
struct ScannedFile {
  bool known = false;
  dev_t dev = 0;
  ino_t ino = 0;
  // The file's incident rows, written once its scan ends; not owned. Null: the incident
  // response writes its rows at once.
  policydb::FileIncidents* incidents = nullptr;
  // Where a delete response is noted while the file's rows wait for the end of its scan; not
  // owned. Null: the delete response removes the file at once.
  DeferredDeletion* deletion = nullptr;
};

// ---- The responder contract ----

class SensitiveResponser {
 public:
  virtual ~SensitiveResponser() = default;
  // Carries out one response for one matched policy of one text block. Logs its own failure
  // line and returns the error; throws only std::bad_alloc, when memory runs out on the way
  // (its own or a library's below it), which fails the scanned file.
  virtual Status Response(int64_t task_id, const Policy& policy, const TextMatchContext& text,
                          const PolicyMatchResult& found, const ScannedFile& file) const = 0;
  // The same, as the last response of the block to use the contexts of `found` (they serve
  // the incident rows only, and are emptied once the policy's responses ran): the responder
  // may move them out instead of copying them. By default, Response.
  virtual Status ResponseTakingContexts(int64_t task_id, const Policy& policy,
                                        const TextMatchContext& text, PolicyMatchResult& found,
                                        const ScannedFile& file) const {
    return Response(task_id, policy, text, found, file);
  }
  // Whether a successful Response for `file` only noted the work for the end of the file's
  // scan: the dispatcher then logs no success, which the pipeline logs once the work is done.
  virtual bool HeldBack(const ScannedFile& /*file*/) const { return false; }
};

// Response rule type 1: a desktop notification through notify-send.
class NotificationResponser final : public SensitiveResponser {
 public:
  Status Response(int64_t task_id, const Policy& policy, const TextMatchContext& text,
                  const PolicyMatchResult& found, const ScannedFile& file) const override;
};

// Response rule type 3: one incident row per matched value in the incident database, added
// to the scanned file's rows when it has them (written at the end of its scan), else written
// at once in one transaction.
class DatabaseResponser final : public SensitiveResponser {
 public:
  Status Response(int64_t task_id, const Policy& policy, const TextMatchContext& text,
                  const PolicyMatchResult& found, const ScannedFile& file) const override;
  // The same rows, their contexts moved out of `found` (FileIncidents::Take).
  Status ResponseTakingContexts(int64_t task_id, const Policy& policy, const TextMatchContext& text,
                                PolicyMatchResult& found, const ScannedFile& file) const override;
  bool HeldBack(const ScannedFile& file) const override { return file.incidents != nullptr; }
};

// Response rule type 6: removes the scanned file (for an archive member, the archive), at
// once through DeleteScannedFile, or, when the file has a deferred deletion, by noting it
// there for the pipeline to carry out once the file's rows are stored.
class DeleteFileResponser final : public SensitiveResponser {
 public:
  Status Response(int64_t task_id, const Policy& policy, const TextMatchContext& text,
                  const PolicyMatchResult& found, const ScannedFile& file) const override;
  bool HeldBack(const ScannedFile& file) const override { return file.deletion != nullptr; }
};

// Removes the scanned file at path. The parent directory is opened below the scan root
// without following links, the entry must still be the regular file that was scanned (same
// device and inode when file.known), and it is removed with unlinkat in that directory. A
// missing file logs "文件不存在!" and counts as success; every failure logs its line.
Status DeleteScannedFile(const std::string& path, const ScannedFile& file);

// Every other response rule type (2 included): logs "未知响应器" and succeeds.
class UnknownResponser final : public SensitiveResponser {
 public:
  Status Response(int64_t task_id, const Policy& policy, const TextMatchContext& text,
                  const PolicyMatchResult& found, const ScannedFile& file) const override;
};

// The responder of a response rule type; the shared instances live for the process.
const SensitiveResponser& ResponserFor(int64_t rule_type_id);

// ---- Dispatch ----

// Runs the response rules of every policy of `table` (in table order) that `policies` holds
// (every listed copy responds), each rule in list order through ResponserFor, logging each
// rule's start and its success or failure line (a response held back for the end of the file
// logs only its failure here: its success is the pipeline's to log once the work is done); a
// failure never stops the next rule. A failed response that records the findings is noted in
// the file's deferred deletion (DeferredDeletion::unrecorded) when it has one. Memory that
// runs out in a responder (std::bad_alloc) is no failed response: it goes on to the caller,
// whose file fails as one whose work ran out of memory, and the rules after it do not run.
// The last incident-row rule of a policy's copies takes the contexts out of the findings
// (ResponseTakingContexts) instead of copying them. Then empties the context list of every
// rule result of the table, its storage released: the contexts serve the responders only.
// Always succeeds. REQUIRES: table belongs to the calling file task.
Status Response(int64_t task_id, const std::vector<Policy>& policies, const TextMatchContext& text,
                PolicyMatchTable& table, const ScannedFile& file = {});

// Whether a response rule type records the findings: incident rows, the incident record, the
// HTTP report.
bool RecordsFindings(int64_t rule_type_id);

// Logs the failure of one response of a policy: "策略"<name>": 响应失败: <cause>".
void LogResponseFailure(const std::string& policy_name, const Error& cause);
// Logs the success of one response of a policy: "策略"<name>": 响应成功!".
void LogResponseSuccess(const std::string& policy_name);

// ---- Rule name lookup ----

// The name of a matched rule in policy: the keyword rule's Summary.Name (type 1) or the
// rule's Body.Name (types 2 to 5) found under the rule key less 100000000 x (type - 1);
// empty when the key is missing. nullopt for a rule type outside 1 to 5 (no name at all).
std::optional<std::string> RuleName(const Policy& policy, int64_t rule_type, int64_t rule_key);

// ---- Desktop notification ----

// The notification title.
inline constexpr char kNotifyTitle[] = "sarvo-control-discovery 检测结果";

// The body of a notification for one matched policy: file, policy and rule names.
std::string NotificationBody(const Policy& policy, const TextMatchContext& text,
                             const PolicyMatchResult& found);

// Runs "/usr/bin/notify-send" "-t" "5000" title body (no shell, output discarded, killed
// after limits::kNotifyTimeLimit) once "notify-send" is found on PATH. Logs and returns the
// failure: "notify-send 命令未找到:" when it is not on PATH, "notify-send 发送通知失败:" when it
// cannot be started, ends with a non-zero status or is killed at the time limit.
Status SendNotify(const std::string& title, const std::string& body);

}  // namespace sarvo::policyresponse

#endif  // SARVO_POLICY_SCHEDULING_ENGINE_SERVICESCHEDULING_POLICYRESPONSE_POLICYRESPONSE_H_
