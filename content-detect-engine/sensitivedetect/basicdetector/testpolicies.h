// Builders of loaded policies for the detector tests.
#ifndef SARVO_CONTENT_DETECT_ENGINE_SENSITIVEDETECT_BASICDETECTOR_TESTPOLICIES_H_
#define SARVO_CONTENT_DETECT_ENGINE_SENSITIVEDETECT_BASICDETECTOR_TESTPOLICIES_H_

#include <string>
#include <utility>
#include <vector>

#include "policy-scheduling-engine/servicescheduling/policydefinition/policydefinition.h"

namespace sarvo::basicdetector::testing {

namespace pd = policydefinition;

// An enabled policy with the given id and no rules; the builders below add rules to it.
inline pd::Policy MakePolicy(int64_t id) {
  pd::Policy p;
  p.Summary.Id = id;
  p.Summary.Name = "policy " + std::to_string(id);
  p.Summary.Enabled = true;
  return p;
}

// A keyword rule with keywords {id, keyword}.
inline void AddKeywordRule(pd::Policy& p, int64_t rule_id,
                           const std::vector<std::pair<int64_t, std::string>>& keywords) {
  pd::KeywordDetectRule rule;
  rule.Summary.Id = rule_id;
  for (const auto& [id, kw] : keywords) {
    pd::KeywordObject k;
    k.Id = id;
    k.RuleId = rule_id;
    k.Keyword = kw;
    // Each keyword allows one match and keeps distinct values only; its RuleId mirrors the rule's
    // id.
    k.Maxmatches = 1;
    k.Distinct = true;
    rule.Body.push_back(k);
  }
  // The set is keyed by rule id, so adding the same id again replaces the earlier rule.
  p.DetectionRuleSet.KeywordDetectRuleSet[rule_id] = rule;
}

inline void AddRegexpRule(pd::Policy& p, int64_t rule_id, std::string pattern) {
  pd::RegexpDetectRule rule;
  // Here the id lives in Body, not in a Summary as for keyword rules.
  rule.Body.Id = rule_id;
  rule.Body.Regexp = std::move(pattern);
  rule.Body.Maxmatches = 1;
  rule.Body.Distinct = true;
  // Same key rule: a second rule with this id replaces the first.
  p.DetectionRuleSet.RegexpDetectRuleSet[rule_id] = rule;
}

inline void AddSecretRule(pd::Policy& p, int64_t rule_id, std::string pattern) {
  pd::SecretIdentifierDetectRule rule;
  rule.Body.Id = rule_id;
  rule.Body.Regexp = std::move(pattern);
  // Only the id and the expression are set.
  p.DetectionRuleSet.SecretIdentifierDetectRuleSet[rule_id] = rule;
}

inline void AddSourceCodeRule(pd::Policy& p, int64_t rule_id, std::string pattern) {
  pd::SourceCodeDetectRule rule;
  rule.Body.Id = rule_id;
  // The expression goes inside SourceCodeId, whose own id is fixed at 1.
  rule.Body.SourceCodeId.Id = 1;
  rule.Body.SourceCodeId.Regexp = std::move(pattern);
  p.DetectionRuleSet.SourceCodeDetectRuleSet[rule_id] = rule;
}

}  // namespace sarvo::basicdetector::testing

#endif  // SARVO_CONTENT_DETECT_ENGINE_SENSITIVEDETECT_BASICDETECTOR_TESTPOLICIES_H_
