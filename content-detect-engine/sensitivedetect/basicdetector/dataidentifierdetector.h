// The detector of data-identifier rules: one data-identifier engine per rule of each
// policy, reporting every accepted value masked by its validator, with its context.
#ifndef SARVO_CONTENT_DETECT_ENGINE_SENSITIVEDETECT_BASICDETECTOR_DATAIDENTIFIERDETECTOR_H_
#define SARVO_CONTENT_DETECT_ENGINE_SENSITIVEDETECT_BASICDETECTOR_DATAIDENTIFIERDETECTOR_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "content-detect-engine/sensitivedetect/basicdetector/dataidentifier/di.h"
#include "content-detect-engine/sensitivedetect/basicdetector/dcaengine/dcaengine.h"
#include "content-detect-engine/sensitivedetect/detector_interface.h"

namespace sarvo::basicdetector {

class DataIdentifierDetector final : public sensitivedetect::SensitiveDetector {
 public:
  // Builds one engine for each data-identifier rule of each policy, keyed by policy id and
  // rule key (rule id + 200000000). A rule whose catalogue pattern is empty is left out
  // with an error line. Fails at the first rule whose pattern does not compile, logging
  // "数据标识符初始化失败:", the data identifier's name and the error.
  Status Init(const std::vector<policydefinition::Policy>& policies) override;

  // Adds the accepted values of every rule to *result: SensitiveData holds the masked
  // values, SensitiveDataCtx the contexts of the raw values. Each match is logged (info)
  // with its masked value. Returns -1 without a result, 1 when a policy matched, else 0.
  // Thread-safe after Init.
  int Match(std::string_view text, int64_t size,
            sensitivedetect::MatchResult* result) const override;
  int MatchString(std::string_view text, sensitivedetect::MatchResult* result) const override;
  int MatchText(const regexp::ScanText& text, sensitivedetect::DetectRoom& room,
                sensitivedetect::MatchResult* result) const override;

  using RuleEngines = std::map<int64_t, std::unique_ptr<dataidentifier::DataIdentifier>>;
  const std::map<int64_t, RuleEngines>& handles() const { return handles_; }

  // Whether the rule's candidates come from the one-pass search (else its pattern searches
  // the whole text).
  bool SearchesCandidates(const dataidentifier::DataIdentifier* engine) const;

 private:
  std::map<int64_t, RuleEngines> handles_;
  // Every rule's pattern in one database: where each may match, found in one pass over the
  // text; each rule then confirms its candidates. Absent when no pattern could be taken.
  std::unique_ptr<dcaengine::CandidateMatcher> candidates_;
  // engine -> its pattern's index in candidates_ (covered patterns only).
  std::unordered_map<const dataidentifier::DataIdentifier*, size_t> candidate_of_;
};

}  // namespace sarvo::basicdetector

#endif  // SARVO_CONTENT_DETECT_ENGINE_SENSITIVEDETECT_BASICDETECTOR_DATAIDENTIFIERDETECTOR_H_
