// Running the detector set over one text.
#include "content-detect-engine/sensitivedetect/sensitivedetect.h"

namespace sarvo::sensitivedetect {

std::pair<MatchResult, int> Detect(const PolicyEngine& engine, std::string_view text,
                                   int64_t /*size*/) {
  MatchResult result;
  int found = 0;
  for (const auto& detector : engine.Detectors) {
    if (detector == nullptr) continue;
    if (detector->Match(text, static_cast<int64_t>(text.size()), &result) >= 1) found = 1;
  }
  return {std::move(result), found};
}

std::pair<MatchResult, int> DetectString(const PolicyEngine& engine, std::string_view text) {
  MatchResult result;
  int found = 0;
  for (const auto& detector : engine.Detectors) {
    if (detector == nullptr) continue;
    if (detector->MatchString(text, &result) >= 1) found = 1;
  }
  return {std::move(result), found};
}

}  // namespace sarvo::sensitivedetect
