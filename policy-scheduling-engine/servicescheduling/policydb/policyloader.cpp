// Loading policies with their filtration and response rules.
#include <fmt/printf.h>

#include <string>
#include <utility>

#include "policy-scheduling-engine/servicescheduling/policydb/database.h"
#include "policy-scheduling-engine/servicescheduling/policydb/policies.h"
#include "policy-scheduling-engine/servicescheduling/policydb/query.h"
#include "utils/ctrlledprint/ctrlledprint.h"
#include "utils/utilfunc/strings.h"

namespace sarvo::policydb {
namespace {

using ctrlledprint::EchoError;
using ctrlledprint::EchoFormatted;
using ctrlledprint::EchoWarning;
using ctrlledprint::Join;
using detail::ForEachRow;
using detail::kReadMessages;
using detail::LogError;

// Prefixes for reading response rules. The query and row texts differ from kReadMessages; the
// iteration text is the same.
constexpr detail::ReadMessages kResponseReadMessages{
    "查询数据失败:", "扫描行数据失败:", "查询结果遍历错误:"};

}  // namespace

// A failed summary read fails the whole call. After that, each policy stands alone. Every summary
// is logged at warning level. An enabled policy is kept only when all three of its rule sets read
// successfully, fetched in the order filtration, detection, response. A policy whose set fails is
// logged and left out, and the rest are still loaded. The result keeps the order of `ids`, so
// "7;2" yields policy 7 before policy 2 when both load.
Result<std::vector<pd::Policy>> GetPolicies(std::string_view ids) {
  auto summaries = GetPolicySummaries(ids);
  if (!summaries) return tl::unexpected(summaries.error());
  std::vector<pd::Policy> policies;
  for (pd::PolicyObject& summary : *summaries) {
    EchoFormatted(log::Level::kWarning,
                  fmt::sprintf("获取策略: id=%d, name=\"%s\"\n", summary.Id, summary.Name));
    // A disabled policy is logged but its rules are never queried.
    if (!summary.Enabled) continue;
    EchoWarning("获取过滤规则...");
    auto filtration = GetPolicyFiltrationRuleSet(summary.Id);
    if (!filtration) {
      // Moves on to the next summary rather than failing the call, so one broken policy never
      // hides the others.
      EchoError(Join("过滤规则获取失败:", filtration.error()));
      continue;
    }
    EchoWarning("获取检测规则...");
    auto detection = GetPolicyDetectionRuleSet(summary.Id);
    if (!detection) {
      EchoError(Join("检测规则获取失败:", detection.error()));
      continue;
    }
    EchoWarning("获取响应规则...");
    auto response = GetPolicyResponseRuleSet(summary.Id);
    if (!response) {
      EchoError(Join("响应规则获取失败:", response.error()));
      continue;
    }
    // Reached only when all three reads succeeded. The summary is moved out of the vector, which
    // is discarded after the loop.
    pd::Policy policy;
    policy.Summary = std::move(summary);
    policy.FiltrationRuleSet = std::move(*filtration);
    policy.DetectionRuleSet = std::move(*detection);
    // The response rules are a plain list and fill only the Body of the rule set.
    policy.ResponseRuleSet.Body = std::move(*response);
    policies.push_back(std::move(policy));
  }
  return policies;
}

// The database is fetched before `ids` is looked at, so an empty `ids` still fails when the
// database is unavailable. There is one query per piece. An id with no row adds nothing, and a
// repeated id adds its summary again. For "3;5" with no row for 5, the result holds only policy 3.
Result<std::vector<pd::PolicyObject>> GetPolicySummaries(std::string_view ids) {
  auto db = GetPolicyDatabase();
  if (!db) return tl::unexpected(db.error());
  std::vector<pd::PolicyObject> summaries;
  // Empty input yields an empty list, not an error.
  if (ids.empty()) return summaries;
  // Pieces are not trimmed and empty pieces count: "1;" fails on its empty second piece.
  for (const std::string& piece : utilfunc::Split(ids, ";")) {
    auto id = StringToInt(piece);
    // One bad piece fails the whole call and discards the summaries already read.
    if (!id) return LogError("Error converting string to int:", id.error());
    // The id is not selected; it is taken from the piece, so every appended summary carries the id
    // that was asked for.
    Status read = ForEachRow<std::string, bool, std::string>(
        **db, kReadMessages,
        "SELECT name, enabled, description FROM dlp_policy_inused WHERE id = ?", {*id},
        [&](std::string name, bool enabled, std::string description) -> Status {
          summaries.push_back(
              pd::PolicyObject{*id, std::move(name), enabled, std::move(description)});
          return Ok();
        });
    if (!read) return tl::unexpected(read.error());
  }
  return summaries;
}

// Each listed rule is dispatched by its type to the reader for that type. Results go into maps
// keyed by rule_id, so a rule listed twice is stored once, with the later read winning. Only a
// failure of the listing query fails the set. A rule whose own read fails is simply missing from
// its map.
Result<pd::PolicyFiltrationRuleSet> GetPolicyFiltrationRuleSet(int64_t policy_id) {
  auto db = GetPolicyDatabase();
  if (!db) return tl::unexpected(db.error());
  pd::PolicyFiltrationRuleSet set;
  Status read = ForEachRow<int64_t, int64_t, int64_t>(
      **db, kReadMessages,
      "SELECT id, rule_id, rule_type_id FROM dlp_filtration_rule_inused WHERE policy_id = ?",
      {policy_id}, [&](int64_t /*id*/, int64_t rule_id, int64_t rule_type_id) -> Status {
        // A rule that cannot be read is left out; its operation has logged why.
        switch (rule_type_id) {
          case pd::kFilterFiletype:
            if (auto rule = GetFiletypeFilterRule(rule_id)) {
              set.FiletypeFilterRuleSet.insert_or_assign(rule_id, std::move(*rule));
            }
            break;
          case pd::kFilterFilesize:
            if (auto rule = GetFilesizeFilterRule(rule_id)) {
              set.FilesizeFilterRuleSet.insert_or_assign(rule_id, std::move(*rule));
            }
            break;
          case pd::kFilterFilepath:
            if (auto rule = GetFilepathFilterRule(rule_id)) {
              set.FilepathFilterRuleSet.insert_or_assign(rule_id, std::move(*rule));
            }
            break;
          // Rows of any other type, detection rules included, are skipped here.
          default:
            break;
        }
        return Ok();
      });
  if (!read) return tl::unexpected(read.error());
  return set;
}

// Reads the rule row and resolves its extension list into file types. The mimetype list is always
// stored and logged as empty. When no row matches, the default-constructed rule is returned with
// no error.
Result<pd::FiletypeFilterRule> GetFiletypeFilterRule(int64_t rule_id) {
  EchoWarning("\t获取文件类型过滤规则...");
  auto db = GetPolicyDatabase();
  if (!db) return tl::unexpected(db.error());
  pd::FiletypeFilterRule rule;
  Status read = ForEachRow<std::string, std::string, bool, std::string>(
      **db, kReadMessages,
      "SELECT name, extensionlist, exception, description FROM dlp_filtration_rule_filetype "
      "WHERE id = ?",
      {rule_id},
      [&](std::string name, std::string extensions, bool exception,
          std::string description) -> Status {
        EchoFormatted(log::Level::kInfo,
                      fmt::sprintf("\t文件类型过滤规则: id=%d, name=\"%s\", mimetypelist=\"%s\", "
                                   "extensionlist=\"%s\"\n",
                                   rule_id, name, "", extensions));
        // This runs inside the row callback, while the outer statement is still stepping, and uses
        // the same connection.
        auto body = GetFiletypeFilterRuleBody(extensions);
        // The error goes back through ForEachRow unchanged and fails this rule.
        // GetPolicyFiltrationRuleSet then leaves the rule out.
        if (!body) return LogError("获取文件类型列表失败:", body.error());
        rule.Summary = pd::FiletypeFilterRuleObject{
            rule_id, std::move(name), "", std::move(extensions), exception, std::move(description)};
        rule.Body = std::move(*body);
        return Ok();
      });
  if (!read) return tl::unexpected(read.error());
  return rule;
}

// Queries each ';'-separated extension in turn, keeping their order. An extension with no row adds
// nothing, and one with several rows adds each of them. For "doc;pdf", up to two queries append
// their rows doc first. Any failed query fails the whole list.
Result<std::vector<pd::FiletypeObject>> GetFiletypeFilterRuleBody(std::string_view extensions) {
  auto db = GetPolicyDatabase();
  if (!db) return tl::unexpected(db.error());
  std::vector<pd::FiletypeObject> list;
  for (const std::string& extension : utilfunc::Split(extensions, ";")) {
    Status read = ForEachRow<int64_t, int64_t, std::string, std::string, std::string>(
        **db, kReadMessages,
        "SELECT id, filetype_id, mimetype, mimetypealiases, description FROM dlp_filetype_list "
        "WHERE extension = ?",
        {extension},
        [&](int64_t id, int64_t filetype_id, std::string mimetype, std::string aliases,
            std::string description) -> Status {
          EchoFormatted(log::Level::kInfo,
                        fmt::sprintf("\t--- extension:\"%s\", mimetype:\"%s\", aliases:\"%s\"\n",
                                     extension, mimetype, aliases));
          list.push_back(pd::FiletypeObject{id, filetype_id, extension, std::move(mimetype),
                                            std::move(aliases), std::move(description)});
          return Ok();
        });
    if (!read) return tl::unexpected(read.error());
  }
  return list;
}

// Wraps the single record read by GetFilesizeFilterRuleBody; a body failure passes through as it
// stands.
Result<pd::FilesizeFilterRule> GetFilesizeFilterRule(int64_t rule_id) {
  EchoWarning("\t获取文件大小过滤规则...");
  auto body = GetFilesizeFilterRuleBody(rule_id);
  if (!body) return tl::unexpected(body.error());
  return pd::FilesizeFilterRule{std::move(*body)};
}

// One row is expected. With none, a default record is returned without error.
Result<pd::FilesizeFilterRuleObject> GetFilesizeFilterRuleBody(int64_t rule_id) {
  auto db = GetPolicyDatabase();
  if (!db) return tl::unexpected(db.error());
  pd::FilesizeFilterRuleObject record;
  Status read = ForEachRow<std::string, std::string, std::string, int64_t, std::string>(
      **db, kReadMessages,
      "SELECT name, mimetype, condition, condition_type_id, description FROM "
      "dlp_filtration_rule_filesize WHERE id = ?",
      {rule_id},
      [&](std::string name, std::string mimetype, std::string condition, int64_t condition_type,
          std::string description) -> Status {
        EchoFormatted(log::Level::kInfo,
                      fmt::sprintf("\t文件大小过滤规则: id=%d, name=\"%s\", mimetype=\"%s\", "
                                   "condition=\"%s\", condition_type_id=%d\n",
                                   rule_id, name, mimetype, condition, condition_type));
        // Each row overwrites the record, so when several rows match, the last one is kept.
        record = pd::FilesizeFilterRuleObject{
            rule_id,        std::move(name),       std::move(mimetype), std::move(condition),
            condition_type, std::move(description)};
        return Ok();
      });
  if (!read) return tl::unexpected(read.error());
  return record;
}

Result<pd::FilepathFilterRule> GetFilepathFilterRule(int64_t rule_id) {
  EchoWarning("\t获取文件路径过滤规则...");
  auto body = GetFilepathFilterRuleBody(rule_id);
  if (!body) return tl::unexpected(body.error());
  return pd::FilepathFilterRule{std::move(*body)};
}

// Same rules as the file-size body: no row yields a default record, and several rows keep the
// last.
Result<pd::FilepathFilterRuleObject> GetFilepathFilterRuleBody(int64_t rule_id) {
  auto db = GetPolicyDatabase();
  if (!db) return tl::unexpected(db.error());
  pd::FilepathFilterRuleObject record;
  Status read = ForEachRow<std::string, std::string, std::string, std::string>(
      **db, kReadMessages,
      "SELECT name, startswithlist, endswithlist, description FROM dlp_filtration_rule_filepath "
      "WHERE id = ?",
      {rule_id},
      [&](std::string name, std::string starts, std::string ends,
          std::string description) -> Status {
        EchoFormatted(log::Level::kInfo,
                      fmt::sprintf("\t文件路径过滤规则: id=%d, name=\"%s\", startswithlist=\"%s\", "
                                   "endswithlist=\"%s\"\n",
                                   rule_id, name, starts, ends));
        record = pd::FilepathFilterRuleObject{rule_id, std::move(name), std::move(starts),
                                              std::move(ends), std::move(description)};
        return Ok();
      });
  if (!read) return tl::unexpected(read.error());
  return record;
}

// Returns exactly what the body reader returns.
Result<std::vector<pd::ResponseRuleObject>> GetPolicyResponseRuleSet(int64_t policy_id) {
  return GetPolicyResponseRuleSetBody(policy_id);
}

Result<std::vector<pd::ResponseRuleObject>> GetPolicyResponseRuleSetBody(int64_t policy_id) {
  auto db = GetPolicyDatabase();
  if (!db) return tl::unexpected(db.error());
  std::vector<pd::ResponseRuleObject> list;
  // Uses the response-specific prefixes in its failure messages.
  Status read = ForEachRow<int64_t, std::string, int64_t, std::string>(
      **db, kResponseReadMessages,
      "SELECT id, name, rule_type_id, description FROM dlp_response_rule_inused WHERE "
      "policy_id = ?",
      {policy_id},
      [&](int64_t id, std::string name, int64_t rule_type, std::string description) -> Status {
        list.push_back(
            pd::ResponseRuleObject{id, 0, std::move(name), rule_type, std::move(description)});
        return Ok();
      });
  if (!read) return tl::unexpected(read.error());
  return list;
}

}  // namespace sarvo::policydb
