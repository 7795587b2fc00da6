// The data-identifier engine of one rule.
#include "content-detect-engine/sensitivedetect/basicdetector/dataidentifier/di.h"

#include <algorithm>

#include "utils/ctrlledprint/ctrlledprint.h"

namespace sarvo::dataidentifier {

using ctrlledprint::EchoError;
using ctrlledprint::Join;

Status DataIdentifier::Init(std::string_view pattern, int64_t normalizer_id, int64_t validator_id,
                            const FilterLists& lists) {
  // A failed compile returns before any member is touched, so an engine that was initialised
  // earlier keeps its old matcher, normaliser, validator and filters.
  Result<regexp::Regexp> re = regexp::Regexp::Compile(pattern);
  if (!re) {
    EchoError(Join("正则表达式编译错误:", re.error()));
    return tl::unexpected(re.error());
  }
  // Until this succeeds once, matcher_ is empty and every Identify variant returns no values.
  matcher_.emplace(std::move(*re));

  // An unknown normaliser or validator id leaves the pointer null, and AcceptsMatch and Accepts
  // then skip that step.
  normalizer_ = FindNormalizer(normalizer_id);
  if (normalizer_ == nullptr) EchoError(Join("不是一个有效的归一化器!", normalizer_id));

  validator_ = GetInstance().Find(validator_id);
  if (validator_ == nullptr) EchoError(Join("不是一个有效的校验器!", validator_id));

  // Clearing first means a list that is now empty drops the filter that an earlier Init built for
  // its key.
  filters_.clear();
  const std::pair<int, const std::string*> by_key[] = {
      {kFilterIncludeAll, &lists.include_all},       {kFilterIncludePrefix, &lists.include_prefix},
      {kFilterIncludeSuffix, &lists.include_suffix}, {kFilterExcludeAll, &lists.exclude_all},
      {kFilterExcludePrefix, &lists.exclude_prefix}, {kFilterExcludeSuffix, &lists.exclude_suffix},
  };
  // The std::map orders filters by key, so they run in the order 1, 2, 4, 8, 16, 32, with every
  // include filter before any exclude filter. Each key here is one that MakeFilter knows, so
  // filter is never null.
  for (const auto& [key, list] : by_key) {
    if (list->empty()) continue;
    std::unique_ptr<DataIdentifierFilter> filter = MakeFilter(key);
    filter->Slice(*list);
    filters_[key] = std::move(filter);
  }
  return Ok();
}

bool DataIdentifier::Accepts(std::string_view value) const {
  // All checks must pass. For example, with include_prefix "62" and exclude_all "6200", "6201" is
  // accepted and "6200" fails at the exclude filter.
  if (validator_ != nullptr && !validator_->Validate(value)) return false;
  for (const auto& [key, filter] : filters_) {
    if (!filter->Filtering(value)) return false;
  }
  return true;
}

std::vector<IndexPair> DataIdentifier::Identify(std::string_view text) const {
  if (!matcher_) return {};
  return Identify(regexp::SanitizedText(text));
}

std::vector<IndexPair> DataIdentifier::Identify(const regexp::SanitizedText& hay) const {
  if (!matcher_) return {};
  return AcceptedOf(hay.original(), matcher_->FindAllIndex(hay));
}

std::vector<IndexPair> DataIdentifier::IdentifyNear(const regexp::SanitizedText& hay,
                                                    const std::vector<size_t>& ends,
                                                    size_t max_width) const {
  if (!matcher_) return {};
  std::optional<std::vector<regexp::Range>> near = matcher_->FindAllIndexNear(hay, ends, max_width);
  // If the near search gives no answer, the full search runs instead, so the accepted values stay
  // the same as Identify's.
  if (!near.has_value()) return Identify(hay);
  return AcceptedOf(hay.original(), *near);
}

std::vector<IndexPair> DataIdentifier::Identify(const regexp::SanitizedText& hay, size_t hold,
                                                uint64_t* passed_over) const {
  *passed_over = 0;
  std::vector<IndexPair> accepted;
  if (!matcher_) return accepted;
  const std::string_view text = hay.original();
  // The callback always returns true, so every match is visited. Rejected matches are not counted.
  // With hold 2 and five accepted values, two pairs are kept and passed_over ends at 3.
  matcher_->VisitAll(hay, [&](const regexp::Range& m) {
    if (!AcceptsMatch(text, m)) return true;
    if (accepted.size() < hold) {
      accepted.emplace_back(static_cast<int64_t>(m.start), static_cast<int64_t>(m.end));
    } else {
      ++*passed_over;
    }
    return true;
  });
  return accepted;
}

std::vector<IndexPair> DataIdentifier::IdentifyNear(const regexp::SanitizedText& hay,
                                                    const std::vector<size_t>& ends,
                                                    size_t max_width, size_t hold,
                                                    uint64_t* passed_over) const {
  *passed_over = 0;
  if (!matcher_) return {};
  std::optional<std::vector<regexp::Range>> near = matcher_->FindAllIndexNear(hay, ends, max_width);
  // The fallback resets *passed_over again; passed_over must be non-null on both paths.
  if (!near.has_value()) return Identify(hay, hold, passed_over);
  return AcceptedOf(hay.original(), *near, hold, passed_over);
}

const std::string& DataIdentifier::pattern() const {
  // A static empty string lets the method return a reference when no pattern has compiled.
  static const std::string none;
  return matcher_ ? matcher_->pattern() : none;
}

bool DataIdentifier::AcceptsMatch(std::string_view text, const regexp::Range& m) const {
  std::string_view raw = text.substr(m.start, m.size());
  // Only a value that the normaliser would change is normalised; the reported offsets are always
  // those of the raw match.
  if (normalizer_ != nullptr && !normalizer_->Unchanged(raw)) {
    return Accepts(normalizer_->Normalize(raw));
  }
  return Accepts(raw);
}

std::vector<IndexPair> DataIdentifier::AcceptedOf(std::string_view text,
                                                  const std::vector<regexp::Range>& matches,
                                                  size_t hold, uint64_t* passed_over) const {
  std::vector<IndexPair> accepted;
  // Because the default hold is the largest size_t, the reservation is capped by the match count.
  accepted.reserve(std::min(matches.size(), hold));
  for (const regexp::Range& m : matches) {
    if (!AcceptsMatch(text, m)) continue;
    if (accepted.size() < hold) {
      accepted.emplace_back(static_cast<int64_t>(m.start), static_cast<int64_t>(m.end));
    } else if (passed_over != nullptr) {
      ++*passed_over;
    }
  }
  return accepted;
}

std::string DataIdentifier::DataMasking(std::string_view value) const {
  if (validator_ == nullptr) return std::string(value);
  Masked m = validator_->DataMasking(value);
  // On a masking error the text that came back with the error is still returned.
  if (m.error) EchoError(Join("数据脱敏失败:", *m.error));
  return std::move(m.text);
}

}  // namespace sarvo::dataidentifier
