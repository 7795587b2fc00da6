// The regular-expression detector over the multi-pattern engine.
#include "content-detect-engine/sensitivedetect/basicdetector/regexpdetector.h"

#include <fmt/printf.h>

#include <algorithm>
#include <limits>
#include <string>

#include "utils/ctrlledprint/ctrlledprint.h"
#include "utils/log/log.h"
#include "utils/utilfunc/limits.h"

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
  // No more positions are gathered than the room can still grant (a batch aside): past
  // them matches are only counted.
  dcaengine::IdCounts counted;
  const size_t values_left = room.ValuesLeft();
  const size_t hold =
      values_left > std::numeric_limits<size_t>::max() - limits::kDetectPositionBatch
          ? std::numeric_limits<size_t>::max()
          : values_left + limits::kDetectPositionBatch;
  const auto found = handle_->FindAllIndex(shared.sanitized(), hold, &counted);
  if (!found.has_value() || found->empty()) return 0;

  const bool print_lines = ctrlledprint::IsDebugMode() || log::IsEnabled(log::Level::kInfo);
  bool gathering_cut = false;
  std::vector<size_t> granted;  // by holder: how many of the rule's first values it holds
  for (const auto& [id, ranges] : *found) {
    if (ranges.empty()) continue;
    const int64_t key = static_cast<int64_t>(id);
    const auto holders = context_.find(key);
    if (holders == context_.end()) continue;
    const auto counted_of = counted.find(id);
    const uint64_t uncollected = counted_of == counted.end() ? 0 : counted_of->second;
    // Values and contexts are the same for every policy holding the rule; each holder keeps
    // its first finding of the file beyond the room, and then the first of the others that
    // the room grants it (none for a policy whose matches are only counted).
    const std::vector<dcaengine::HsRange>& list = ranges;
    granted.assign(holders->second.size(), 0);
    size_t most = 0;
    for (size_t h = 0; h < holders->second.size(); ++h) {
      const int64_t policy_id = holders->second[h];
      size_t n = room.TakeFirst(policy_id, key) ? 1 : 0;
      if (!room.CountsOnly(policy_id)) {
        // Positions of a policy that holds values were left out: the room had none for them.
        if (uncollected > 0) gathering_cut = true;
        while (n < list.size() &&
               room.Take(sd::HeldValueCost(static_cast<size_t>(list[n].second - list[n].first)))) {
          ++n;
        }
      }
      granted[h] = n;
      most = std::max(most, n);
    }
    std::vector<std::string> values;
    values.reserve(most);
    for (size_t i = 0; i < most; ++i) {
      const auto& [s, e] = ranges[i];
      values.emplace_back(text.substr(s, e - s));
    }
    std::vector<std::string> contexts;
    if (most == ranges.size()) {
      contexts = sd::GetSurroundingCharsV2HS(shared, ranges);
    } else {
      contexts.reserve(most);
      for (size_t i = 0; i < most; ++i) {
        contexts.push_back(sd::SurroundingChars(shared, ranges[i].first, ranges[i].second));
      }
    }
    const int64_t rule_id = pd::RuleIdFromKey(pd::kDetectRegexp, key);
    for (size_t h = 0; h < holders->second.size(); ++h) {
      const int64_t policy_id = holders->second[h];
      const size_t held = granted[h];
      auto record = std::make_shared<sd::RuleMatchResult>();
      record->PassedOver = ranges.size() - held + uncollected;
      if (print_lines) {
        for (size_t i = 0; i < held; ++i) {
          ctrlledprint::EchoFormatted(
              log::Level::kInfo, fmt::sprintf("\t[PolicyID:%d, RuleID:%d] Regexp match %d: %s\n",
                                              policy_id, rule_id, i + 1, values[i]));
        }
      }
      // The last holder that keeps them all takes the lists themselves.
      if (h + 1 == holders->second.size() && held == values.size()) {
        record->SensitiveData = std::move(values);
        record->SensitiveDataCtx = std::move(contexts);
      } else {
        record->SensitiveData.assign(values.begin(), values.begin() + static_cast<ptrdiff_t>(held));
        record->SensitiveDataCtx.assign(contexts.begin(),
                                        contexts.begin() + static_cast<ptrdiff_t>(held));
      }
      record->RuleContext = sd::MakeRuleMatchContext(pd::kDetectRegexp);
      auto fresh = std::make_shared<sd::PolicyMatchResult>();
      fresh->RulesMatchResult[key] = std::move(record);
      sd::MergePolicyMatchResult(*result, policy_id, std::move(fresh));
    }
  }
  // The search kept no more positions than the room could take and found more after them:
  // no later match is held.
  if (gathering_cut) room.CloseAtValues();
  return 1;
}

}  // namespace sarvo::basicdetector
