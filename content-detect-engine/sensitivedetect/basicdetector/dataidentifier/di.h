// The data-identifier engine of one rule: a pattern proposes candidates, a normaliser
// reduces each to its canonical form, a validator confirms it, and the rule's include and
// exclude lists accept or refuse it.
#ifndef SARVO_CONTENT_DETECT_ENGINE_SENSITIVEDETECT_BASICDETECTOR_DATAIDENTIFIER_DI_H_
#define SARVO_CONTENT_DETECT_ENGINE_SENSITIVEDETECT_BASICDETECTOR_DATAIDENTIFIER_DI_H_

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "content-detect-engine/sensitivedetect/basicdetector/dataidentifier/di_filter.h"
#include "content-detect-engine/sensitivedetect/basicdetector/dataidentifier/di_normalizer.h"
#include "content-detect-engine/sensitivedetect/basicdetector/dataidentifier/di_validator.h"
#include "content-detect-engine/sensitivedetect/regexp/regexp.h"
#include "utils/utilfunc/result.h"

namespace sarvo::dataidentifier {

// The six ";"-separated list texts of a rule. An empty text makes no filter.
struct FilterLists {
  std::string include_all;
  std::string include_prefix;
  std::string include_suffix;
  std::string exclude_all;
  std::string exclude_prefix;
  std::string exclude_suffix;
};

// Byte offsets [start, end) of an accepted value in the searched text.
using IndexPair = std::pair<int64_t, int64_t>;

class DataIdentifier {
 public:
  // Builds the engine of one rule. Fails only when the pattern does not compile (after
  // logging "正则表达式编译错误:" and the error); an unknown normaliser or validator id is
  // logged and leaves the engine without one.
  Status Init(std::string_view pattern, int64_t normalizer_id, int64_t validator_id,
              const FilterLists& lists);

  // The accepted values of text as byte offsets of the raw matches, in text order. Every
  // successive, non-overlapping match is normalised, validated, then filtered. Safe to
  // call from many threads at once. REQUIRES: Init returned no error.
  std::vector<IndexPair> Identify(std::string_view text) const;
  // The same over a text sanitised once for several rules; offsets are of the original.
  std::vector<IndexPair> Identify(const regexp::SanitizedText& text) const;
  // The same, searching only near the candidate match ends that a one-pass search found
  // for the rule's pattern (see Regexp::FindAllIndexNear); the accepted values are exactly
  // Identify's.
  std::vector<IndexPair> IdentifyNear(const regexp::SanitizedText& text,
                                      const std::vector<size_t>& ends, size_t max_width) const;

  // The same two, keeping the first `hold` accepted values and only counting the others in
  // *passed_over: no more positions are held than that, however many values the text holds.
  std::vector<IndexPair> Identify(const regexp::SanitizedText& text, size_t hold,
                                  uint64_t* passed_over) const;
  std::vector<IndexPair> IdentifyNear(const regexp::SanitizedText& text,
                                      const std::vector<size_t>& ends, size_t max_width,
                                      size_t hold, uint64_t* passed_over) const;

  const std::string& pattern() const;

  // The same over a text held as a string.
  std::vector<IndexPair> IdentifyString(const std::string& text) const { return Identify(text); }

  // The text to report for a raw matched value: the validator's masking (a masking error
  // is logged as "数据脱敏失败:" and the text returned with it is used), or the value
  // unchanged without a validator.
  std::string DataMasking(std::string_view value) const;

  const DataIdentifierNormalizer* normalizer() const { return normalizer_; }
  const DataIdentifierValidator* validator() const { return validator_; }
  const std::map<int, std::unique_ptr<DataIdentifierFilter>>& filters() const { return filters_; }

 private:
  // True when value (normalised) passes the validator and every filter.
  bool Accepts(std::string_view value) const;
  // Whether the raw match m of text is accepted.
  bool AcceptsMatch(std::string_view text, const regexp::Range& m) const;
  // The matches of text that the rule accepts: the first `hold`, the others counted.
  std::vector<IndexPair> AcceptedOf(std::string_view text,
                                    const std::vector<regexp::Range>& matches,
                                    size_t hold = std::numeric_limits<size_t>::max(),
                                    uint64_t* passed_over = nullptr) const;

  std::optional<regexp::Regexp> matcher_;
  const DataIdentifierNormalizer* normalizer_ = nullptr;
  const DataIdentifierValidator* validator_ = nullptr;
  std::map<int, std::unique_ptr<DataIdentifierFilter>> filters_;
};

}  // namespace sarvo::dataidentifier

#endif  // SARVO_CONTENT_DETECT_ENGINE_SENSITIVEDETECT_BASICDETECTOR_DATAIDENTIFIER_DI_H_
