// Running the detector set over one text.
#include "content-detect-engine/sensitivedetect/sensitivedetect.h"

namespace sarvo::sensitivedetect {

namespace detail {

std::pair<MatchResult, int> DetectText(const PolicyEngine& engine, std::string_view text,
                                       DetectRoom& room) {
  // One validation of the text serves every detector and every rule.
  const regexp::ScanText shared(text);
  MatchResult result;
  int found = 0;
  for (const auto& detector : engine.Detectors) {
    if (detector == nullptr) continue;
    if (detector->MatchText(shared, room, &result) >= 1) found = 1;
  }
  return {std::move(result), found};
}

}  // namespace detail

std::pair<MatchResult, int> Detect(const PolicyEngine& engine, std::string_view text,
                                   int64_t /*size*/) {
  DetectRoom unbounded;
  return detail::DetectText(engine, text, unbounded);
}

std::pair<MatchResult, int> Detect(const PolicyEngine& engine, std::string_view text,
                                   int64_t /*size*/, DetectRoom& room) {
  return detail::DetectText(engine, text, room);
}

std::pair<MatchResult, int> DetectString(const PolicyEngine& engine, std::string_view text) {
  DetectRoom unbounded;
  return detail::DetectText(engine, text, unbounded);
}

}  // namespace sarvo::sensitivedetect
