// The source-code detector.
#include "content-detect-engine/sensitivedetect/advanceddetector/sourcecodedetector.h"

namespace sarvo::advanceddetector {

namespace pd = policydefinition;

// Hands the base detector the source-code type key, the init and start log texts, the per-match
// report format and a false flag.
SourceCodeDetector::SourceCodeDetector()
    : PatternRuleDetector({pd::kDetectSourceCode, "初始化源代码检测器...", "开始源代码检测...",
                           "\t[PolicyID:%d, RuleID:%d] Sourcecode match %d: %s\n", false}) {}

// Produces one rule spec per source-code rule, in the rule set's iteration order, keyed by RuleKey
// of the source-code type and the rule id, whose single expression is the body's
// SourceCodeId.Regexp at index 0.
std::vector<basicdetector::RuleSpec> SourceCodeDetector::RulesOf(const pd::Policy& policy) const {
  std::vector<basicdetector::RuleSpec> out;
  for (const auto& [rule_id, rule] : policy.DetectionRuleSet.SourceCodeDetectRuleSet) {
    out.push_back(
        {pd::RuleKey(pd::kDetectSourceCode, rule_id), {{0, rule.Body.SourceCodeId.Regexp}}});
  }
  return out;
}

}  // namespace sarvo::advanceddetector
