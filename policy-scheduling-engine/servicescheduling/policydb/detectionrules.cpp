// Loading a policy's detection rules with their keyword lists and catalogue entries.
#include <fmt/printf.h>

#include <string>
#include <utility>

#include "policy-scheduling-engine/servicescheduling/policydb/database.h"
#include "policy-scheduling-engine/servicescheduling/policydb/policies.h"
#include "policy-scheduling-engine/servicescheduling/policydb/query.h"
#include "utils/ctrlledprint/ctrlledprint.h"
#include "utils/utilfunc/sourcelocation.h"

namespace sarvo::policydb {
namespace {

using ctrlledprint::EchoFormatted;
using ctrlledprint::EchoWarning;
using detail::ForEachRow;
using detail::kReadMessages;
using detail::kReadMessagesSpaced;
using detail::LogError;

// loc defaults to the call site, so the entry names the rule operation that logs it rather than
// this helper.
void LogInfoLine(const std::string& line, const SourceLocation& loc = SourceLocation::current()) {
  EchoFormatted(log::Level::kInfo, line, loc);
}

// Regexp and secret-identifier rules share their columns; `Record` is the rule's record type.
// Messages are logged as written at `loc`, the rule operation.
template <typename Record>
Result<Record> GetPatternRuleBody(const char* sql, const char* info_format, int64_t rule_id,
                                  const SourceLocation& loc) {
  // The query runs per rule id. No row leaves the default-built Record, which is returned with
  // success. With several rows, each reassigns record, so the last one read is returned.
  auto db = GetPolicyDatabase();
  if (!db) return tl::unexpected(db.error());
  Record record;
  Status read = ForEachRow<std::string, std::string, int64_t, bool, std::string>(
      **db, kReadMessages, sql, {rule_id},
      [&](std::string name, std::string regexp, int64_t maxmatches, bool distinct,
          std::string description) -> Status {
        LogInfoLine(fmt::sprintf(info_format, rule_id, name, regexp), loc);
        record = Record{rule_id,    std::move(name), std::move(regexp),
                        maxmatches, distinct,        std::move(description)};
        return Ok();
      },
      loc);
  if (!read) return tl::unexpected(read.error());
  return record;
}

}  // namespace

// Walks the policy's rule links and loads each rule through the loader for its rule_type_id.
// Unknown type ids are skipped. A rule whose loader fails is left out, and the set still succeeds;
// only a failure of this link query fails the whole set.
Result<pd::PolicyDetectionRuleSet> GetPolicyDetectionRuleSet(int64_t policy_id) {
  auto db = GetPolicyDatabase();
  if (!db) return tl::unexpected(db.error());
  pd::PolicyDetectionRuleSet set;
  Status read = ForEachRow<int64_t, int64_t, int64_t>(
      **db, kReadMessages,
      "SELECT id, rule_id, rule_type_id FROM dlp_detection_rule_inused WHERE policy_id = ?",
      {policy_id}, [&](int64_t /*id*/, int64_t rule_id, int64_t rule_type_id) -> Status {
        // A rule that cannot be read is left out; its operation has logged why.
        switch (rule_type_id) {
          case pd::kDetectKeyword:
            if (auto rule = GetKeywordDetectRule(rule_id)) {
              // insert_or_assign keys the set by rule_id. A rule linked twice keeps a single
              // entry, the one loaded last.
              set.KeywordDetectRuleSet.insert_or_assign(rule_id, std::move(*rule));
            }
            break;
          case pd::kDetectRegexp:
            if (auto rule = GetRegexpDetectRule(rule_id)) {
              set.RegexpDetectRuleSet.insert_or_assign(rule_id, std::move(*rule));
            }
            break;
          case pd::kDetectDataIdentifier:
            if (auto rule = GetDataIdentifierDetectRule(rule_id)) {
              set.DataIdentifierDetectRuleSet.insert_or_assign(rule_id, std::move(*rule));
            }
            break;
          case pd::kDetectSecretIdentifier:
            if (auto rule = GetSecretIdentifierDetectRule(rule_id)) {
              set.SecretIdentifierDetectRuleSet.insert_or_assign(rule_id, std::move(*rule));
            }
            break;
          case pd::kDetectSourceCode:
            if (auto rule = GetSourceCodeDetectRule(rule_id)) {
              set.SourceCodeDetectRuleSet.insert_or_assign(rule_id, std::move(*rule));
            }
            break;
          default:
            break;
        }
        // Returns Ok even when a rule was left out, so one bad rule does not end the walk over the
        // remaining links.
        return Ok();
      });
  // Rules loaded before a failure of the link query are dropped; the caller gets only the error.
  if (!read) return tl::unexpected(read.error());
  return set;
}

Result<pd::KeywordDetectRule> GetKeywordDetectRule(int64_t rule_id) {
  EchoWarning("\t获取关键字检测规则...");
  auto db = GetPolicyDatabase();
  if (!db) return tl::unexpected(db.error());
  pd::KeywordDetectRule rule;
  // An id with no row returns a default-built rule with success. A failed keyword read is returned
  // from the row's callback, and the rule is returned only when read succeeded.
  Status read = ForEachRow<std::string, std::string>(
      **db, kReadMessages, "SELECT name, description FROM dlp_detection_rule_keyword WHERE id = ?",
      {rule_id}, [&](std::string name, std::string description) -> Status {
        LogInfoLine(fmt::sprintf("\t关键字检测规则: id=%d, name=\"%s\"\n", rule_id, name));
        // The keyword list is read while this rule's row is being visited. Both queries use the
        // one policy connection.
        auto keywords = GetKeywordDetectRuleBody(rule_id);
        if (!keywords) return tl::unexpected(keywords.error());
        rule.Summary =
            pd::KeywordDetectRuleObject{rule_id, std::move(name), std::move(description)};
        rule.Body = std::move(*keywords);
        return Ok();
      });
  if (!read) return tl::unexpected(read.error());
  return rule;
}

// Keywords come in the order the query yields them. A rule with no keyword rows gets an empty
// list, not an error.
Result<std::vector<pd::KeywordObject>> GetKeywordDetectRuleBody(int64_t rule_id) {
  auto db = GetPolicyDatabase();
  if (!db) return tl::unexpected(db.error());
  std::vector<pd::KeywordObject> keywords;
  Status read = ForEachRow<int64_t, std::string, int64_t, bool>(
      **db, kReadMessages,
      "SELECT id, keyword, maxmatches, \"distinct\" FROM dlp_keyword_list WHERE rule_id = ?",
      {rule_id}, [&](int64_t id, std::string keyword, int64_t maxmatches, bool distinct) -> Status {
        LogInfoLine(fmt::sprintf("\t--- \"%s\"\n", keyword));
        keywords.push_back(
            pd::KeywordObject{id, rule_id, std::move(keyword), maxmatches, distinct});
        return Ok();
      });
  if (!read) return tl::unexpected(read.error());
  return keywords;
}

Result<pd::RegexpDetectRule> GetRegexpDetectRule(int64_t rule_id) {
  EchoWarning("\t获取正则表达式检测规则...");
  auto body = GetRegexpDetectRuleBody(rule_id);
  if (!body) return tl::unexpected(body.error());
  // The regexp rule holds only its body record; a failed body read is passed on unchanged.
  return pd::RegexpDetectRule{std::move(*body)};
}

Result<pd::RegexpDetectRuleObject> GetRegexpDetectRuleBody(int64_t rule_id) {
  // SourceLocation::current() is taken here, so the template's messages name
  // GetRegexpDetectRuleBody.
  return GetPatternRuleBody<pd::RegexpDetectRuleObject>(
      "SELECT name, regexp, maxmatches, \"distinct\", description FROM dlp_detection_rule_regexp "
      "WHERE id = ?",
      "\t正则表达式检测规则: id=%d, name=\"%s\", regexp=\"%s\"\n", rule_id,
      SourceLocation::current());
}

Result<pd::SecretIdentifierDetectRule> GetSecretIdentifierDetectRule(int64_t rule_id) {
  EchoWarning("\t获取标密匹配规则...");
  auto body = GetSecretIdentifierDetectRuleBody(rule_id);
  if (!body) return tl::unexpected(body.error());
  return pd::SecretIdentifierDetectRule{std::move(*body)};
}

Result<pd::SecretIdentifierDetectRuleObject> GetSecretIdentifierDetectRuleBody(int64_t rule_id) {
  // Reads the same five columns as the regexp rule from its own table, so it shares the template.
  // Messages name this function.
  return GetPatternRuleBody<pd::SecretIdentifierDetectRuleObject>(
      "SELECT name, regexp, maxmatches, \"distinct\", description FROM "
      "dlp_detection_rule_secret_identifier WHERE id = ?",
      "\t标密检测规则: id=%d, name=\"%s\", regexp=\"%s\"\n", rule_id, SourceLocation::current());
}

Result<pd::DataIdentifierDetectRule> GetDataIdentifierDetectRule(int64_t rule_id) {
  EchoWarning("\t获取数据标识符检测规则...");
  auto body = GetDataIdentifierDetectRuleBody(rule_id);
  if (!body) return tl::unexpected(body.error());
  return pd::DataIdentifierDetectRule{std::move(*body)};
}

Result<pd::DataIdentifierDetectRuleObject> GetDataIdentifierDetectRuleBody(int64_t rule_id) {
  auto db = GetPolicyDatabase();
  if (!db) return tl::unexpected(db.error());
  pd::DataIdentifierDetectRuleObject record;
  // The catalogue entry named by data_identifier_id is read inside the row's callback. The record
  // is built only when that read succeeds.
  Status read = ForEachRow<std::string, int64_t, std::string, std::string, std::string, std::string,
                           std::string, std::string, int64_t, bool, std::string>(
      **db, kReadMessagesSpaced,
      "SELECT name, data_identifier_id, include_all_list, include_prefix_list, "
      "include_suffix_list, exclude_all_list, exclude_prefix_list, exclude_suffix_list, "
      "maxmatches, \"distinct\", description FROM dlp_detection_rule_data_identifier WHERE id = ?",
      {rule_id},
      [&](std::string name, int64_t catalogue_id, std::string include_all,
          std::string include_prefix, std::string include_suffix, std::string exclude_all,
          std::string exclude_prefix, std::string exclude_suffix, int64_t maxmatches, bool distinct,
          std::string description) -> Status {
        LogInfoLine(
            fmt::sprintf("\t数据标识符检测规则: id=%d, name=\"%s\", data identifier id=%d\n",
                         rule_id, name, catalogue_id));
        auto entry = GetDataIdentifierDetectRuleObject(catalogue_id);
        // A failed catalogue read is logged with this prefix, and the row's callback returns the
        // error, so no partial record is built from this row.
        if (!entry) return LogError("获取数据标识符检测规则对象失败: ", entry.error());
        record = pd::DataIdentifierDetectRuleObject{rule_id,
                                                    std::move(name),
                                                    std::move(*entry),
                                                    std::move(include_all),
                                                    std::move(include_prefix),
                                                    std::move(include_suffix),
                                                    std::move(exclude_all),
                                                    std::move(exclude_prefix),
                                                    std::move(exclude_suffix),
                                                    maxmatches,
                                                    distinct,
                                                    std::move(description)};
        return Ok();
      });
  if (!read) return tl::unexpected(read.error());
  return record;
}

Result<pd::DataIdentifierObject> GetDataIdentifierDetectRuleObject(int64_t catalogue_id) {
  auto db = GetPolicyDatabase();
  if (!db) return tl::unexpected(db.error());
  pd::DataIdentifierObject entry;
  Status read =
      ForEachRow<std::string, std::string, int64_t, std::string, std::string, int64_t, std::string>(
          **db, kReadMessagesSpaced,
          "SELECT name, groupname, validator_id, regexp_pcre, regexp_hyperscan, normalizer_id, "
          "description FROM dlp_data_identifier_list WHERE id = ?",
          {catalogue_id},
          [&](std::string name, std::string group, int64_t validator, std::string pcre,
              std::string hyperscan, int64_t normalizer, std::string description) -> Status {
            // The logged regexp is the hyperscan one; the pcre pattern is kept in the entry but
            // not logged.
            LogInfoLine(fmt::sprintf(
                "\t数据标识符检测规则对象: id=%d, name=\"%s\", groupname=\"%s\", regexp=\"%s\"\n",
                catalogue_id, name, group, hyperscan));
            entry = pd::DataIdentifierObject{
                catalogue_id,    std::move(name),      std::move(group), validator,
                std::move(pcre), std::move(hyperscan), normalizer,       std::move(description)};
            return Ok();
          });
  if (!read) return tl::unexpected(read.error());
  return entry;
}

Result<pd::SourceCodeDetectRule> GetSourceCodeDetectRule(int64_t rule_id) {
  EchoWarning("\t获取源代码检测规则...");
  auto body = GetSourceCodeDetectRuleBody(rule_id);
  if (!body) return tl::unexpected(body.error());
  return pd::SourceCodeDetectRule{std::move(*body)};
}

Result<pd::SourceCodeDetectRuleObject> GetSourceCodeDetectRuleBody(int64_t rule_id) {
  auto db = GetPolicyDatabase();
  if (!db) return tl::unexpected(db.error());
  pd::SourceCodeDetectRuleObject record;
  // Reads like the data-identifier rule: the row's sourcecode_id selects a catalogue entry, which
  // is read inside the callback.
  Status read = ForEachRow<std::string, int64_t, bool, std::string, int64_t, bool, std::string>(
      **db, kReadMessagesSpaced,
      "SELECT name, sourcecode_id, usemodel, modelpath, maxmatches, \"distinct\", "
      "description FROM dlp_detection_rule_sourcecode WHERE id = ?",
      {rule_id},
      [&](std::string name, int64_t catalogue_id, bool use_model, std::string model_path,
          int64_t maxmatches, bool distinct, std::string description) -> Status {
        LogInfoLine(fmt::sprintf("\t源代码检测规则: id=%d, name=\"%s\"\n", rule_id, name));
        auto entry = GetSourceCodeDetectRuleObject(catalogue_id);
        // A failed catalogue read is logged with this prefix. No record is built from this row.
        if (!entry) return LogError("获取源代码检测规则对象失败: ", entry.error());
        record = pd::SourceCodeDetectRuleObject{rule_id,   std::move(name),       std::move(*entry),
                                                use_model, std::move(model_path), maxmatches,
                                                distinct,  std::move(description)};
        return Ok();
      });
  if (!read) return tl::unexpected(read.error());
  return record;
}

Result<pd::SourceCodeObject> GetSourceCodeDetectRuleObject(int64_t catalogue_id) {
  auto db = GetPolicyDatabase();
  if (!db) return tl::unexpected(db.error());
  pd::SourceCodeObject entry;
  // An id with no row returns a default-built entry with success.
  Status read = ForEachRow<std::string, std::string, bool, std::string>(
      **db, kReadMessagesSpaced,
      "SELECT name, regexp, supported, description FROM dlp_sourcecode_list WHERE id = ?",
      {catalogue_id},
      [&](std::string name, std::string regexp, bool supported, std::string description) -> Status {
        LogInfoLine(fmt::sprintf("\t源代码检测规则对象: id=%d, name=\"%s\", regexp=\"%s\"\n",
                                 catalogue_id, name, regexp));
        entry = pd::SourceCodeObject{catalogue_id, std::move(name), std::move(regexp), supported,
                                     std::move(description)};
        return Ok();
      });
  if (!read) return tl::unexpected(read.error());
  return entry;
}

}  // namespace sarvo::policydb
