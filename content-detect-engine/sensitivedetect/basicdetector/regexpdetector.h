// The regular-expression detector: every regular-expression rule of every policy in one
// multi-pattern database, matched in a single pass over each text.
#ifndef SARVO_CONTENT_DETECT_ENGINE_SENSITIVEDETECT_BASICDETECTOR_REGEXPDETECTOR_H_
#define SARVO_CONTENT_DETECT_ENGINE_SENSITIVEDETECT_BASICDETECTOR_REGEXPDETECTOR_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string_view>
#include <vector>

#include "content-detect-engine/sensitivedetect/basicdetector/dcaengine/dcaengine.h"
#include "content-detect-engine/sensitivedetect/detector_interface.h"

namespace sarvo::basicdetector {

// Findings go under the rule id + 100000000 with type 2.
class RegexpDetector final : public sensitivedetect::SensitiveDetector {
 public:
  // Builds one expression per rule and policy (multi-line, case-sensitive) and compiles
  // them all. Rules the engine leaves out are named in an error line and never match.
  // Fails when there is no rule at all or the engine cannot compile anything.
  Status Init(const std::vector<policydefinition::Policy>& policies) override;

  int Match(std::string_view text, int64_t size,
            sensitivedetect::MatchResult* result) const override;
  int MatchText(const regexp::ScanText& text, sensitivedetect::DetectRoom& room,
                sensitivedetect::MatchResult* result) const override;

 private:
  // rule key -> the ids of the policies holding the rule, in the order Init met them.
  std::map<int64_t, std::vector<int64_t>> context_;
  std::unique_ptr<dcaengine::RegexpMatchEngine> handle_;
};

}  // namespace sarvo::basicdetector

#endif  // SARVO_CONTENT_DETECT_ENGINE_SENSITIVEDETECT_BASICDETECTOR_REGEXPDETECTOR_H_
