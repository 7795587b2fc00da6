// The regular-expression detector over the multi-pattern engine.
#include "content-detect-engine/sensitivedetect/basicdetector/regexpdetector.h"

#include <fmt/printf.h>

#include <algorithm>
#include <string>

#include "utils/ctrlledprint/ctrlledprint.h"
#include "utils/log/log.h"

namespace sarvo::basicdetector {

namespace pd = policydefinition;
namespace sd = sensitivedetect;

Status RegexpDetector::Init(const std::vector<pd::Policy>& policies) {
  ctrlledprint::EchoInfo("初始化正则表达式检测器...");
  context_.clear();
  handle_.reset();
  std::vector<dcaengine::RegexpExpression> expressions;
  for (const pd::Policy& policy : policies) {
    for (const auto& [rule_id, rule] : policy.DetectionRuleSet.RegexpDetectRuleSet) {
      const int64_t key = pd::RuleKey(pd::kDetectRegexp, rule_id);
      auto& holders = context_[key];
      if (std::find(holders.begin(), holders.end(), policy.Summary.Id) == holders.end()) {
        holders.push_back(policy.Summary.Id);
      }
      dcaengine::RegexpExpression e;
      e.Pattern = rule.Body.Regexp;
      e.Id = static_cast<uint64_t>(key);
      e.Flags.MultiLine = true;
      e.MaxMatches = rule.Body.Maxmatches;
      e.WithDuplicates = !rule.Body.Distinct;
      expressions.push_back(std::move(e));
    }
  }
  if (expressions.empty()) return Fail("There are no regexp detection rules, check please!");

  auto matcher = std::make_unique<dcaengine::RegexpMatcher>();
  const Status compiled = matcher->Compile(expressions, static_cast<int64_t>(expressions.size()));
  // Name every rule that was left out, on standard output and in the log.
  for (const dcaengine::RejectedExpression& r : matcher->rejected()) {
    const std::string line = fmt::sprintf(
        "ERROR: Regexp rule left out, [RuleID:%d] /%s/: %s\n",
        pd::RuleIdFromKey(pd::kDetectRegexp, static_cast<int64_t>(r.Id)), r.Pattern, r.Message);
    if (r.AtCompile) ctrlledprint::PrintStdout(line);
    log::Error(line);
  }
  if (!compiled) {
    ctrlledprint::EchoError(ctrlledprint::Join("正则表达式编译失败:", compiled.error()));
    return compiled;
  }
  handle_ = std::move(matcher);
  return Ok();
}

int RegexpDetector::Match(std::string_view text, int64_t /*size*/, sd::MatchResult* result) const {
  if (result == nullptr) return -1;
  const regexp::ScanText shared(text);
  sd::DetectRoom unbounded;
  return MatchText(shared, unbounded, result);
}

int RegexpDetector::MatchText(const regexp::ScanText& shared, sd::DetectRoom& room,
                              sd::MatchResult* result) const {
  if (result == nullptr) return -1;
  ctrlledprint::EchoInfo("开始正则表达式检测...");
  if (handle_ == nullptr) return 0;
  const std::string_view text = shared.original();
  if (text.data() == nullptr) {
    // What the engine reports for a text without storage; nothing is searched.
    handle_->FindAllIndex(text, 0);
    return 0;
  }
  const auto found = handle_->FindAllIndex(shared.sanitized());
  if (!found.has_value() || found->empty()) return 0;

  const bool print_lines = ctrlledprint::IsDebugMode() || log::IsEnabled(log::Level::kInfo);
  for (const auto& [id, ranges] : *found) {
    if (ranges.empty()) continue;
    const int64_t key = static_cast<int64_t>(id);
    const auto holders = context_.find(key);
    if (holders == context_.end()) continue;
    // Values and contexts are the same for every policy holding the rule; each holder keeps
    // the first of them that the room grants it, the first holder the most.
    const std::vector<dcaengine::HsRange>& list = ranges;
    const auto granted = [&room, &list] {
      size_t n = 0;
      while (n < list.size() &&
             room.Take(sd::HeldValueCost(static_cast<size_t>(list[n].second - list[n].first)))) {
        ++n;
      }
      return n;
    };
    size_t held = granted();
    std::vector<std::string> values;
    values.reserve(held);
    for (size_t i = 0; i < held; ++i) {
      const auto& [s, e] = ranges[i];
      values.emplace_back(text.substr(s, e - s));
    }
    std::vector<std::string> contexts;
    if (held == ranges.size()) {
      contexts = sd::GetSurroundingCharsV2HS(shared, ranges);
    } else {
      contexts.reserve(held);
      for (size_t i = 0; i < held; ++i) {
        contexts.push_back(sd::SurroundingChars(shared, ranges[i].first, ranges[i].second));
      }
    }
    const int64_t rule_id = pd::RuleIdFromKey(pd::kDetectRegexp, key);
    for (size_t h = 0; h < holders->second.size(); ++h) {
      const int64_t policy_id = holders->second[h];
      auto record = std::make_shared<sd::RuleMatchResult>();
      if (h > 0) {
        held = granted();
        values.resize(std::min(values.size(), held));
        contexts.resize(values.size());
      }
      record->PassedOver = ranges.size() - values.size();
      if (print_lines) {
        for (size_t i = 0; i < values.size(); ++i) {
          ctrlledprint::EchoFormatted(
              log::Level::kInfo, fmt::sprintf("\t[PolicyID:%d, RuleID:%d] Regexp match %d: %s\n",
                                              policy_id, rule_id, i + 1, values[i]));
        }
      }
      // The last holder takes the lists themselves.
      if (h + 1 == holders->second.size()) {
        record->SensitiveData = std::move(values);
        record->SensitiveDataCtx = std::move(contexts);
      } else {
        record->SensitiveData = values;
        record->SensitiveDataCtx = contexts;
      }
      record->RuleContext = sd::MakeRuleMatchContext(pd::kDetectRegexp);
      auto fresh = std::make_shared<sd::PolicyMatchResult>();
      fresh->RulesMatchResult[key] = std::move(record);
      sd::MergePolicyMatchResult(*result, policy_id, std::move(fresh));
    }
  }
  return 1;
}

}  // namespace sarvo::basicdetector
