// The response dispatcher, the rule name lookup and the incident-row, delete and unknown
// responders.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "fmt/format.h"
#include "policy-scheduling-engine/servicescheduling/policydb/incidentstore.h"
#include "policy-scheduling-engine/servicescheduling/policyresponse/httpreport.h"
#include "policy-scheduling-engine/servicescheduling/policyresponse/incidentrecord.h"
#include "policy-scheduling-engine/servicescheduling/policyresponse/policyresponse.h"
#include "utils/ctrlledprint/ctrlledprint.h"
#include "utils/utilfunc/belowroot.h"
#include "utils/utilfunc/errnotext.h"

namespace sarvo::policyresponse {
namespace {

namespace cp = ctrlledprint;
namespace pd = policydefinition;

// The name of the rule under `id` in one of the rule tables, or empty.
template <typename Table, typename Name>
std::string NameIn(const Table& table, int64_t id, Name name) {
  // Looks the id up in the map and applies the caller's accessor to the rule. A missing id gives
  // an empty string rather than nullopt, so callers can tell a known detection type without such a
  // rule from a type with no rule table at all; the tests expect "" for type 1 with key 99.
  const auto it = table.find(id);
  return it == table.end() ? std::string() : name(it->second);
}

}  // namespace

// Turns the rule key into the table id with pd::RuleIdFromKey, then picks the detection table by
// rule_type. Each table keeps its name in a different member: Summary.Name for keyword rules and
// Body.Name for the rest. In the tests, type 2 with key 100000012 finds the regexp rule stored
// under 12, while key 12 alone finds nothing. Any rule_type outside these five returns
// std::nullopt.
std::optional<std::string> RuleName(const Policy& policy, int64_t rule_type, int64_t rule_key) {
  const auto& rules = policy.DetectionRuleSet;
  const int64_t id = pd::RuleIdFromKey(rule_type, rule_key);
  switch (rule_type) {
    case pd::kDetectKeyword:
      return NameIn(rules.KeywordDetectRuleSet, id, [](const auto& r) { return r.Summary.Name; });
    case pd::kDetectRegexp:
      return NameIn(rules.RegexpDetectRuleSet, id, [](const auto& r) { return r.Body.Name; });
    case pd::kDetectDataIdentifier:
      return NameIn(rules.DataIdentifierDetectRuleSet, id,
                    [](const auto& r) { return r.Body.Name; });
    case pd::kDetectSecretIdentifier:
      return NameIn(rules.SecretIdentifierDetectRuleSet, id,
                    [](const auto& r) { return r.Body.Name; });
    case pd::kDetectSourceCode:
      return NameIn(rules.SourceCodeDetectRuleSet, id, [](const auto& r) { return r.Body.Name; });
    default:
      return std::nullopt;
  }
}

// The responders are function-local statics, built once on first use, so the returned reference
// stays valid for the rest of the program. Every id without a case, including 0 and negative ones,
// gets the unknown responder.
const SensitiveResponser& ResponserFor(int64_t rule_type_id) {
  static const NotificationResponser notification;
  static const DatabaseResponser database;
  static const IncidentResponser incident;
  static const HttpResponser http;
  static const DeleteFileResponser deletion;
  static const UnknownResponser unknown;
  switch (rule_type_id) {
    case pd::kResponseNotify:
      return notification;
    case pd::kResponseIncidentDb:
      return database;
    case pd::kResponseIncidentRecord:
      return incident;
    case pd::kResponseHttpReport:
      return http;
    case pd::kResponseDeleteFile:
      return deletion;
    default:
      return unknown;
  }
}

// For each non-null entry of the match table, runs the response rules of every listed policy with
// that id, in rule order, and then empties that policy's contexts. A policy listed twice in
// policies responds twice, and a listed policy absent from the table never responds. Rule failures
// are logged and do not stop later rules. Only std::bad_alloc leaves the function.
Status Response(int64_t task_id, const std::vector<Policy>& policies, const TextMatchContext& text,
                PolicyMatchTable& table, const ScannedFile& file) {
  for (auto& [policy_id, found] : table) {
    // A policy with a null match result has nothing to respond to and keeps its entry untouched.
    if (found == nullptr) continue;
    // Only the incident rows use the contexts: the last rule of the policy that writes them
    // may take them, as nothing reads them after it.
    const pd::ResponseRuleObject* last_rows = nullptr;
    // This pass must finish before any rule runs. The last incident-database rule across all
    // listings of the policy is known in advance, so every earlier rule still sees the full
    // contexts. Overwriting the pointer on each match keeps the last such rule.
    for (const Policy& policy : policies) {
      if (policy.Summary.Id != policy_id) continue;
      for (const pd::ResponseRuleObject& rule : policy.ResponseRuleSet.Body) {
        if (rule.RuleTypeId == pd::kResponseIncidentDb) last_rows = &rule;
      }
    }
    for (const Policy& policy : policies) {
      if (policy.Summary.Id != policy_id) continue;
      const std::string& name = policy.Summary.Name;
      // The warning is the policy's only response, but the contexts are still freed after the
      // loop.
      if (policy.ResponseRuleSet.Body.empty()) {
        cp::EchoFormatted(log::Level::kWarning,
                          fmt::format("策略\"{}\": 未配置响应规则，请进行配置！\n", name));
        continue;
      }
      for (const pd::ResponseRuleObject& rule : policy.ResponseRuleSet.Body) {
        cp::EchoFormatted(log::Level::kInfo,
                          fmt::format("策略\"{}\": 执行\"{}\"响应动作...\n", name, rule.Name));
        const SensitiveResponser& responser = ResponserFor(rule.RuleTypeId);
        Status done;
        // Only the chosen last rule gets the non-const path that may take the contexts out of
        // *found. Every other rule gets them intact through the const Response.
        try {
          done = &rule == last_rows
                     ? responser.ResponseTakingContexts(task_id, policy, text, *found, file)
                     : responser.Response(task_id, policy, text, *found, file);
        } catch (const std::bad_alloc&) {
          // What the responder was to record or send is lost for lack of memory: the file's
          // work failed, not this response alone.
          throw;
        } catch (const std::exception& e) {
          // Any other exception becomes a failed Status, so it is logged like a returned failure
          // and the next rule still runs.
          done = Fail(e.what());
        } catch (...) {
          done = Fail("unknown fault");
        }
        if (!done) {
          LogResponseFailure(name, done.error());
          // With a deferred deletion, a failed rule that records findings adds the policy name to
          // unrecorded once, however many of its rules fail.
          if (file.deletion != nullptr && RecordsFindings(rule.RuleTypeId)) {
            auto& unrecorded = file.deletion->unrecorded;
            if (std::find(unrecorded.begin(), unrecorded.end(), name) == unrecorded.end()) {
              unrecorded.push_back(name);
            }
          }
        } else if (!responser.HeldBack(file)) {
          LogResponseSuccess(name);
        }
      }
    }
    // The contexts served this policy's responders only (one incident row per value); their
    // storage goes too, not only the strings.
    for (auto& [key, rule] : found->RulesMatchResult) {
      // Swapping with an empty vector releases the capacity as well, which clear() would keep;
      // SensitiveData is left as it is.
      if (rule != nullptr) std::vector<std::string>().swap(rule->SensitiveDataCtx);
    }
  }
  // Always Ok; per-rule failures show only in the log and in the unrecorded list.
  return Ok();
}

// True for the three types that store or send the findings: incident database, incident record and
// HTTP report.
bool RecordsFindings(int64_t rule_type_id) {
  return rule_type_id == pd::kResponseIncidentDb || rule_type_id == pd::kResponseIncidentRecord ||
         rule_type_id == pd::kResponseHttpReport;
}

void LogResponseFailure(const std::string& policy_name, const Error& cause) {
  cp::EchoFormatted(log::Level::kError,
                    fmt::format("策略\"{}\": 响应失败: {}\n", policy_name, cause.message));
}

void LogResponseSuccess(const std::string& policy_name) {
  cp::EchoFormatted(log::Level::kInfo, fmt::format("策略\"{}\": 响应成功!\n", policy_name));
}

// Ignores all arguments; the rule counts as a success after the warning.
Status UnknownResponser::Response(int64_t, const Policy&, const TextMatchContext&,
                                  const PolicyMatchResult&, const ScannedFile&) const {
  cp::EchoWarning("未知响应器");
  return Ok();
}

// With a per-file collector, the rows wait there until the file's end, as the tests show through
// WriteFileIncidents. Without one, they are inserted at once.
Status DatabaseResponser::Response(int64_t task_id, const Policy& policy,
                                   const TextMatchContext& text, const PolicyMatchResult& found,
                                   const ScannedFile& file) const {
  if (file.incidents != nullptr) return file.incidents->Add(task_id, policy, text, found);
  return policydb::InsertSensitiveIncidentV2(task_id, policy, text, found);
}

// Makes the same choice as Response, but Take gets the non-const match and may move the contexts
// out. The direct insert receives found as it is.
Status DatabaseResponser::ResponseTakingContexts(int64_t task_id, const Policy& policy,
                                                 const TextMatchContext& text,
                                                 PolicyMatchResult& found,
                                                 const ScannedFile& file) const {
  if (file.incidents != nullptr) return file.incidents->Take(task_id, policy, text, found);
  return policydb::InsertSensitiveIncidentV2(task_id, policy, text, found);
}

// With a deferred deletion, only records the request, the path and each policy name once, and
// succeeds. Without one, the file is deleted now.
Status DeleteFileResponser::Response(int64_t, const Policy& policy, const TextMatchContext& text,
                                     const PolicyMatchResult&, const ScannedFile& file) const {
  if (file.deletion != nullptr) {
    DeferredDeletion& deletion = *file.deletion;
    deletion.requested = true;
    deletion.path = text.FilePath;
    if (std::find(deletion.policies.begin(), deletion.policies.end(), policy.Summary.Name) ==
        deletion.policies.end()) {
      deletion.policies.push_back(policy.Summary.Name);
    }
    return Ok();
  }
  return DeleteScannedFile(text.FilePath, file);
}

// Opens the parent directory through OpenParentBelowRoot and inspects the last component with
// fstatat without following links. It then unlinks by name relative to the same directory
// descriptor, so the entry checked and the entry removed are looked up in the same directory.
Status DeleteScannedFile(const std::string& path, const ScannedFile& file) {
  auto parent = utilfunc::OpenParentBelowRoot(path);
  struct stat st {};
  int stat_err = 0;
  std::string stat_message;
  if (!parent) {
    stat_err = parent.error().err;
    stat_message = parent.error().message;
  } else if (::fstatat(parent->dir.get(), parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    stat_err = errno;
    stat_message = utilfunc::ErrnoText(stat_err);
  }
  // ENOENT from opening the parent or from fstatat counts as already deleted. A missing directory
  // therefore succeeds too, and so does a second delete of the same file.
  if (stat_err == ENOENT) {
    cp::EchoWarning(cp::Join(path, "文件不存在!"));
    return Ok();
  }
  // Either failure is reported as a stat error. The tests expect ELOOP's text here when a
  // directory on the path was replaced by a link.
  if (!parent || !stat_message.empty()) {
    cp::EchoError(cp::Join("获取文件状态时出错:", stat_message));
    return Fail(stat_message);
  }
  // Only the regular file that was scanned is removed, never a link or a file put in its
  // place since.
  std::string refused;
  if (!S_ISREG(st.st_mode)) {
    refused =
        S_ISLNK(st.st_mode) ? "the path is now a symbolic link" : "the path is no regular file";
  } else if (file.known && (st.st_dev != file.dev || st.st_ino != file.ino)) {
    refused = "the path names another file than the one scanned";
  }
  if (!refused.empty()) {
    cp::EchoError(cp::Join(path, "删除文件失败:", refused));
    return Fail(refused);
  }
  // Flag 0 makes unlinkat remove non-directories only.
  if (::unlinkat(parent->dir.get(), parent->name.c_str(), 0) != 0) {
    const std::string message = utilfunc::ErrnoText(errno);
    cp::EchoError(cp::Join(path, "删除文件失败:", message));
    return Fail(message);
  }
  cp::EchoInfo(cp::Join(path, "文件已删除!"));
  return Ok();
}

}  // namespace sarvo::policyresponse
