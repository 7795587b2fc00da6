// The source-code detector: finds the source code that source-code rules describe, one
// leftmost-first expression per rule (the language catalogue entry's pattern).
#ifndef SARVO_CONTENT_DETECT_ENGINE_SENSITIVEDETECT_ADVANCEDDETECTOR_SOURCECODEDETECTOR_H_
#define SARVO_CONTENT_DETECT_ENGINE_SENSITIVEDETECT_ADVANCEDDETECTOR_SOURCECODEDETECTOR_H_

#include <vector>

#include "content-detect-engine/sensitivedetect/basicdetector/patternrule.h"

namespace sarvo::advanceddetector {

// Findings go under the rule id + 400000000 with type 5.
class SourceCodeDetector final : public basicdetector::PatternRuleDetector {
 public:
  SourceCodeDetector();

 protected:
  std::vector<basicdetector::RuleSpec> RulesOf(
      const policydefinition::Policy& policy) const override;
};

}  // namespace sarvo::advanceddetector

#endif  // SARVO_CONTENT_DETECT_ENGINE_SENSITIVEDETECT_ADVANCEDDETECTOR_SOURCECODEDETECTOR_H_
