// The detection core: the ordered detector set of a run, the per-file detection state, and
// Detect, which runs every detector of the set over one text.
#ifndef SARVO_CONTENT_DETECT_ENGINE_SENSITIVEDETECT_SENSITIVEDETECT_H_
#define SARVO_CONTENT_DETECT_ENGINE_SENSITIVEDETECT_SENSITIVEDETECT_H_

#include <any>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "content-detect-engine/sensitivedetect/detector_interface.h"
#include "content-detect-engine/sensitivedetect/detectresult.h"
#include "policy-scheduling-engine/servicescheduling/policydefinition/policydefinition.h"

namespace sarvo::progressbar {
struct ProgressBar;
}

namespace sarvo::sensitivedetect {

// The run's detectors in the order they run (keyword, regexp, data identifier, secret
// identifier, source code; each present only when some policy has rules of its kind).
// Built once at start, then only read by every file task at once.
struct PolicyEngine {
  std::vector<std::shared_ptr<SensitiveDetector>> Detectors;
};

// One file's detection state, made for each file and owned by that file's task. The file's
// pipeline may hand down a derived object that holds more of the file's state.
struct DetectContext {
  DetectContext() = default;
  DetectContext(const DetectContext&) = default;
  DetectContext(DetectContext&&) = default;
  DetectContext& operator=(const DetectContext&) = default;
  DetectContext& operator=(DetectContext&&) = default;
  virtual ~DetectContext() = default;

  int64_t TaskId = 0;
  // The run's loaded policies (archive extractors filter members by them).
  std::shared_ptr<const std::vector<policydefinition::Policy>> Policies;
  std::shared_ptr<const PolicyEngine> Policyengine;
  MatchResult Result;     // the findings of all text blocks of the file so far
  bool Verbose = false;   // print each text block in debug mode
  bool Distinct = false;  // carried from the command line; every match is still reported
  // The run's progress bar, not owned; may be null. Detection never reads it.
  progressbar::ProgressBar* ProgressBar = nullptr;
  // The scanned file's device and inode as the pipeline read them before extraction (the
  // delete response removes the path only while it is still that file).
  bool FileIdentified = false;
  uint64_t FileDevice = 0;
  uint64_t FileInode = 0;
};

// The detection context that an extraction callback context carries: the extractors' context
// holds a DetectContext* for a scanned file. Null when it holds anything else.
inline DetectContext* DetectContextOf(const std::any& context) {
  DetectContext* const* held = std::any_cast<DetectContext*>(&context);
  return held != nullptr ? *held : nullptr;
}

// Runs every detector of engine over the whole text, in order, each with the text's own
// length (size is not used); the text is validated as UTF-8 once for all of them. Returns a fresh
// result (empty TextContext, a policy table that is empty when nothing matched) and found = 1 when
// some detector reported findings.
std::pair<MatchResult, int> Detect(const PolicyEngine& engine, std::string_view text, int64_t size);

// The same, gathering no more than *room grants, over all detectors together (the file's room,
// taken from block to block): matches past it are counted in their rules' PassedOver. found is
// 1 also when every match was passed over.
std::pair<MatchResult, int> Detect(const PolicyEngine& engine, std::string_view text, int64_t size,
                                   DetectRoom& room);

// The same over a text string (every detector's MatchString gives its Match findings).
std::pair<MatchResult, int> DetectString(const PolicyEngine& engine, std::string_view text);

namespace detail {
// What both run: every detector's MatchText over one shared ScanText.
std::pair<MatchResult, int> DetectText(const PolicyEngine& engine, std::string_view text,
                                       DetectRoom& room);
}  // namespace detail

}  // namespace sarvo::sensitivedetect

#endif  // SARVO_CONTENT_DETECT_ENGINE_SENSITIVEDETECT_SENSITIVEDETECT_H_
