// The contract that every detector fulfils: compile the rules of its kind from the loaded
// policies once, then match any number of texts concurrently.
#ifndef SARVO_CONTENT_DETECT_ENGINE_SENSITIVEDETECT_DETECTOR_INTERFACE_H_
#define SARVO_CONTENT_DETECT_ENGINE_SENSITIVEDETECT_DETECTOR_INTERFACE_H_

#include <cstdint>
#include <string_view>
#include <vector>

#include "content-detect-engine/sensitivedetect/detectresult.h"
#include "content-detect-engine/sensitivedetect/regexp/utf8.h"
#include "policy-scheduling-engine/servicescheduling/policydefinition/policydefinition.h"
#include "utils/utilfunc/result.h"

namespace sarvo::sensitivedetect {

class SensitiveDetector {
 public:
  virtual ~SensitiveDetector() = default;

  // Compiles the rules of the detector's kind of every policy into its own tables. Called
  // once, on one thread, before any Match. On failure the detector must not be used.
  virtual Status Init(const std::vector<policydefinition::Policy>& policies) = 0;

  // Searches the whole byte text (size is not used: the text's own length counts) and adds
  // the findings to *result by the merge rule (MergePolicyMatchResult). Returns -1 when
  // result is null (and does nothing else), 1 when it added a finding, else 0.
  // Thread-safe after Init: any number of calls may run at once.
  virtual int Match(std::string_view text, int64_t size, MatchResult* result) const = 0;

  // The same over a text string.
  virtual int MatchString(std::string_view text, MatchResult* result) const {
    return Match(text, static_cast<int64_t>(text.size()), result);
  }

  // The same over a text that every detector of one detection call shares, so that the
  // text is validated (and where needed sanitised) as UTF-8 once for all of them, holding no
  // more values than *room grants (DetectRoom) besides each policy's rule's first value of the
  // file: a match past it is counted in its rule's PassedOver, and a rule whose matches were
  // all passed over still has its record. With a room that never closes, exactly Match's
  // findings. The default runs Match over
  // text.original() and holds what it found.
  virtual int MatchText(const regexp::ScanText& text, DetectRoom& room, MatchResult* result) const {
    (void)room;
    const std::string_view t = text.original();
    return Match(t, static_cast<int64_t>(t.size()), result);
  }
};

}  // namespace sarvo::sensitivedetect

#endif  // SARVO_CONTENT_DETECT_ENGINE_SENSITIVEDETECT_DETECTOR_INTERFACE_H_
