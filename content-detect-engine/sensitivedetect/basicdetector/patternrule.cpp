// The keyword and secret-identifier detectors and the skeleton they share.
#include "content-detect-engine/sensitivedetect/basicdetector/patternrule.h"

#include <fmt/printf.h>

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <utility>

#include "utils/ctrlledprint/ctrlledprint.h"
#include "utils/log/log.h"
#include "utils/utilfunc/limits.h"

namespace sarvo::basicdetector {

namespace pd = policydefinition;
namespace sd = sensitivedetect;

namespace {

// Whether a pattern means its own text: no character that the expression syntax treats
// specially. Such a pattern's leftmost-first matches are its non-overlapping occurrences.
bool IsPlainText(const std::string& p) {
  return !p.empty() && p.find_first_of("\\.^$|?*+()[]{}") == std::string::npos &&
         regexp::IsValidUtf8(p);
}

}  // namespace

Status PatternRuleDetector::Init(const std::vector<pd::Policy>& policies) {
  ctrlledprint::EchoInfo(texts_.init_message);
  handles_.clear();
  rule_expressions_.clear();
  expressions_.clear();
  literals_.reset();
  all_literal_ = false;
  filter_.reset();
  std::unordered_map<std::string, int> index_of;
  std::vector<std::string> patterns;

  for (const pd::Policy& policy : policies) {
    std::vector<Rule> rules;
    for (const RuleSpec& spec : RulesOf(policy)) {
      Rule rule{spec.rule_key, rule_expressions_.size(), rule_expressions_.size()};
      const int64_t rule_id = pd::RuleIdFromKey(texts_.type, spec.rule_key);
      for (const PatternSpec& p : spec.patterns) {
        if (p.pattern.empty()) {
          const std::string where =
              texts_.keyword_ids
                  ? fmt::format("[PolicyID:{}, RuleID:{}, KeywordID:{}]", policy.Summary.Id,
                                rule_id, p.keyword_id)
                  : fmt::format("[PolicyID:{}, RuleID:{}]", policy.Summary.Id, rule_id);
          ctrlledprint::EchoError(ctrlledprint::Join("正则表达式为空, 已忽略:", where));
          continue;
        }
        auto [it, added] = index_of.try_emplace(p.pattern, static_cast<int>(patterns.size()));
        if (added) {
          // A plain-text pattern is found by the literal matcher: it keeps no compiled
          // expression for a search that seldom comes (when the matcher is missing).
          auto re = regexp::Regexp::Compile(p.pattern, IsPlainText(p.pattern)
                                                           ? regexp::Regexp::Hold::kPatternOnly
                                                           : regexp::Regexp::Hold::kCompiled);
          if (!re) {
            ctrlledprint::EchoError(ctrlledprint::Join("正则表达式编译错误:", re.error()));
            handles_.clear();
            rule_expressions_.clear();
            expressions_.clear();
            return tl::unexpected(re.error());
          }
          patterns.push_back(p.pattern);
          expressions_.push_back({std::make_shared<const regexp::Regexp>(std::move(*re))});
        }
        rule_expressions_.push_back(Expression{p.keyword_id, it->second});
      }
      rule.last = rule_expressions_.size();
      rules.push_back(std::move(rule));
    }
    handles_[policy.Summary.Id] = std::move(rules);
  }

  std::vector<std::string> plain;
  std::vector<std::string> others;
  for (size_t i = 0; i < patterns.size(); ++i) {
    if (IsPlainText(patterns[i])) {
      plain.push_back(patterns[i]);
    } else {
      others.push_back(patterns[i]);
    }
  }
  if (!plain.empty()) {
    if (auto m = dcaengine::LiteralMatcher::Compile(plain)) {
      literals_ = std::move(*m);
    } else {
      log::Debug(ctrlledprint::Join("literal matcher not built:", m.error()));
    }
  }
  if (others.size() > 1) {
    if (auto set = regexp::RegexpSet::Compile(others)) {
      filter_ = std::move(*set);
    } else {
      log::Debug(ctrlledprint::Join("pattern filter not built:", set.error()));
    }
  }
  int next_plain = 0;
  int next_other = 0;
  all_literal_ = literals_ != nullptr;
  for (size_t i = 0; i < patterns.size(); ++i) {
    if (IsPlainText(patterns[i])) {
      if (literals_ != nullptr) expressions_[i].literal = next_plain;
      ++next_plain;
    } else {
      all_literal_ = false;
      if (filter_.has_value()) expressions_[i].filtered = next_other;
      ++next_other;
    }
  }
  return Ok();
}

int PatternRuleDetector::Match(std::string_view text, int64_t /*size*/,
                               sd::MatchResult* result) const {
  if (result == nullptr) return -1;
  const regexp::ScanText shared(text);
  sd::DetectRoom unbounded;
  return MatchText(shared, unbounded, result);
}

// Finds each distinct pattern's matches once, however many rules hold it, and only when a
// rule asks: the plain-text patterns' all from one pass, the others' one pattern at a time
// once the filter has told that the pattern matches at all. Used by one thread within one
// MatchText call; the text must outlive it.
class PatternRuleDetector::MatchPlan {
 public:
  // At most `hold` occurrences of the plain-text patterns are kept; the others are counted.
  MatchPlan(const PatternRuleDetector& detector, const regexp::ScanText& text, size_t hold);
  // Gives back the thread's occurrence storage beyond what is kept for match buffers.
  ~MatchPlan() { occurrences_.Trim(limits::kKeptMatchEntries); }
  MatchPlan(const MatchPlan&) = delete;
  MatchPlan& operator=(const MatchPlan&) = delete;

  // Whether no rule can find anything: every pattern is plain text and none occurs.
  bool NothingMatches() const { return nothing_; }

  // How many matches of expression `index` are kept (searching it when it is no literal,
  // keeping at most `hold` of them, and its first match whatever the hold).
  size_t Count(size_t index, size_t hold);
  // Where the first kept match of expression `index` starts; npos when it has none.
  // REQUIRES: Count(index) was called.
  size_t FirstStart(size_t index) const;
  // How many matches of expression `index` were counted and not kept.
  // REQUIRES: Count(index) was called.
  uint64_t PassedOver(size_t index) const;

  // Calls visit(start, end) for each match of expression `index`, left to right.
  // REQUIRES: Count(index) was called.
  template <typename Visit>
  void ForEach(size_t index, Visit&& visit) const;

 private:
  // The occurrences' storage stays with the thread from one call to the next.
  static thread_local dcaengine::LiteralOccurrences occurrences_;

  const std::vector<Searched>& expressions_;
  const regexp::ScanText& text_;
  // The plain-text patterns' occurrences; null when there is no literal matcher or its scan
  // failed, and then those patterns are searched one by one.
  const dcaengine::LiteralOccurrences* plain_ = nullptr;
  std::span<const dcaengine::HsRange> all_plain_;
  bool nothing_ = false;
  // Which of the other patterns match at all, when the filter told.
  std::vector<char> filtered_hit_;
  bool filtered_known_ = false;
  // The matches of each expression searched on its own, by expression.
  std::vector<std::optional<std::vector<regexp::Range>>> searched_;
  std::vector<uint64_t> searched_passed_;
};

thread_local dcaengine::LiteralOccurrences PatternRuleDetector::MatchPlan::occurrences_;

PatternRuleDetector::MatchPlan::MatchPlan(const PatternRuleDetector& detector,
                                          const regexp::ScanText& text, size_t hold)
    : expressions_(detector.expressions_), text_(text) {
  // The literals need no validation of the text unless one holds U+FFFD.
  if (const dcaengine::LiteralMatcher* literals = detector.literals_.get(); literals != nullptr) {
    const bool scanned = literals->HoldsReplacementChar()
                             ? literals->FindAll(text.sanitized(), &occurrences_, hold)
                             : literals->FindAll(text.original(), &occurrences_, hold);
    if (scanned) {
      plain_ = &occurrences_;
      all_plain_ = plain_->All();
    }
    if (detector.all_literal_ && plain_ != nullptr && plain_->size() == 0 &&
        plain_->PassedOverTotal() == 0) {
      nothing_ = true;
      return;
    }
  }
  if (detector.filter_.has_value()) {
    if (auto hits = detector.filter_->Matching(text.sanitized())) {
      filtered_known_ = true;
      for (int i : *hits) {
        if (static_cast<size_t>(i) >= filtered_hit_.size()) filtered_hit_.resize(i + 1, 0);
        filtered_hit_[static_cast<size_t>(i)] = 1;
      }
    }
  }
}

size_t PatternRuleDetector::MatchPlan::Count(size_t index, size_t hold) {
  const Searched& s = expressions_[index];
  if (s.literal >= 0 && plain_ != nullptr) return plain_->Of(static_cast<size_t>(s.literal)).size();
  if (s.filtered >= 0 && filtered_known_ &&
      (static_cast<size_t>(s.filtered) >= filtered_hit_.size() ||
       !filtered_hit_[static_cast<size_t>(s.filtered)])) {
    return 0;
  }
  if (searched_.empty()) {
    searched_.resize(expressions_.size());
    searched_passed_.assign(expressions_.size(), 0);
  }
  if (!searched_[index].has_value()) {
    searched_[index] = s.re->FindAllIndex(
        text_.sanitized(), hold == std::numeric_limits<size_t>::max() ? hold : hold + 1,
        &searched_passed_[index]);
  }
  return searched_[index]->size();
}

size_t PatternRuleDetector::MatchPlan::FirstStart(size_t index) const {
  const Searched& s = expressions_[index];
  if (s.literal >= 0 && plain_ != nullptr) {
    const std::span<const dcaengine::HsRange> list = plain_->Of(static_cast<size_t>(s.literal));
    return list.empty() ? std::string_view::npos : static_cast<size_t>(list[0].first);
  }
  if (searched_.empty() || !searched_[index].has_value() || searched_[index]->empty()) {
    return std::string_view::npos;
  }
  return searched_[index]->front().start;
}

uint64_t PatternRuleDetector::MatchPlan::PassedOver(size_t index) const {
  const Searched& s = expressions_[index];
  if (s.literal >= 0 && plain_ != nullptr)
    return plain_->PassedOver(static_cast<size_t>(s.literal));
  return searched_passed_.empty() ? 0 : searched_passed_[index];
}

template <typename Visit>
void PatternRuleDetector::MatchPlan::ForEach(size_t index, Visit&& visit) const {
  const Searched& s = expressions_[index];
  if (s.literal >= 0 && plain_ != nullptr) {
    const std::span<const dcaengine::HsRange> list = plain_->Of(static_cast<size_t>(s.literal));
    if (list.empty()) return;
    // The occurrences lie far apart in a long text: fetch the text around the ones a few
    // visits ahead before their values and contexts are cut. Rules mostly visit the
    // literals in the order their occurrences are stored, so the ones ahead are taken from
    // that order, past the end of this literal's list. A context looks at up to 64 bytes
    // on either side of its value.
    constexpr size_t kAhead = 8;
    const std::string_view text = text_.original();
    const size_t base = static_cast<size_t>(list.data() - all_plain_.data());
    for (size_t i = 0; i < list.size(); ++i) {
      if (base + i + kAhead < all_plain_.size()) {
        const size_t at = static_cast<size_t>(all_plain_[base + i + kAhead].first);
        __builtin_prefetch(text.data() + (at > 64 ? at - 64 : 0));
        __builtin_prefetch(text.data() + at);
        __builtin_prefetch(text.data() + std::min(text.size() - 1, at + 64));
      }
      visit(list[i].first, list[i].second);
    }
    return;
  }
  if (searched_.empty() || !searched_[index].has_value()) return;
  for (const regexp::Range& r : *searched_[index]) visit(r.start, r.end);
}

int PatternRuleDetector::MatchText(const regexp::ScanText& shared, sd::DetectRoom& room,
                                   sd::MatchResult* result) const {
  if (result == nullptr) return -1;
  ctrlledprint::EchoInfo(texts_.match_message);
  const std::string_view text = shared.original();
  // No pattern keeps more matches than the room can still take as values, and the rules'
  // first findings (at most one for each rule's expression) beyond it.
  const size_t values_left = room.ValuesLeft();
  const size_t firsts = rule_expressions_.size();
  const size_t hold = values_left > std::numeric_limits<size_t>::max() - firsts
                          ? std::numeric_limits<size_t>::max()
                          : values_left + firsts;
  MatchPlan plan(*this, shared, hold);
  if (plan.NothingMatches()) return 0;
  const bool print_lines = ctrlledprint::IsDebugMode() || log::IsEnabled(log::Level::kInfo);

  // The records of one policy's rules that found something, made before any of their
  // values, and then the map's entries: records, entries and the many small value and
  // context strings each lie together in memory rather than between one another, which
  // makes them cheaper to allocate and to free (freed neighbours merge at once).
  struct Filling {
    const Rule* rule;
    std::shared_ptr<sd::RuleMatchResult> record;
    // The expression whose first match is the rule's first finding of the file, held beyond
    // the room; -1 when the rule holds its first finding already.
    int first_of = -1;
  };
  thread_local std::vector<Filling> filling;
  int found = 0;
  for (const auto& policy : handles_) {
    const int64_t policy_id = policy.first;
    filling.clear();
    for (const Rule& rule : policy.second) {
      // The lists are sized once to the rule's matches over all its expressions (no more
      // than the room can take).
      size_t total = 0;
      uint64_t passed = 0;
      int first_of = -1;
      size_t first_start = std::string_view::npos;
      const bool wants_first = !room.HoldsFirst(policy_id, rule.key);
      for (const Expression& e : ExpressionsOf(rule)) {
        total += plan.Count(static_cast<size_t>(e.index), room.ValuesLeft());
        passed += plan.PassedOver(static_cast<size_t>(e.index));
        if (wants_first) {
          const size_t at = plan.FirstStart(static_cast<size_t>(e.index));
          if (at < first_start) {
            first_start = at;
            first_of = e.index;
          }
        }
      }
      if (total == 0 && passed == 0) continue;
      auto record = std::make_shared<sd::RuleMatchResult>();
      record->RuleContext = sd::MakeRuleMatchContext(texts_.type);
      record->PassedOver = passed;
      const size_t grantable = room.CountsOnly(policy_id) ? 0 : room.ValuesLeft();
      if (grantable < total) total = grantable + (first_of >= 0 ? 1 : 0);
      record->SensitiveData.reserve(total);
      record->SensitiveDataCtx.reserve(total);
      filling.push_back({&rule, std::move(record), first_of});
    }
    // Records are made only for rules that found something.
    if (filling.empty()) continue;
    auto fresh = std::make_shared<sd::PolicyMatchResult>();
    for (const Filling& f : filling) {
      // Rules come in ascending key order, so each record goes at the end of the map.
      fresh->RulesMatchResult.insert_or_assign(fresh->RulesMatchResult.end(), f.rule->key,
                                               f.record);
    }
    // A policy whose responses use no values holds only each rule's first finding.
    const bool counted_only = room.CountsOnly(policy_id);
    for (const Filling& f : filling) {
      sd::RuleMatchResult& record = *f.record;
      const int64_t rule_id = pd::RuleIdFromKey(texts_.type, f.rule->key);
      for (const Expression& e : ExpressionsOf(*f.rule)) {
        long number = 0;
        bool first_pending = e.index == f.first_of;
        plan.ForEach(static_cast<size_t>(e.index), [&](size_t start, size_t end) {
          if (first_pending) {
            first_pending = false;
            if (room.TakeFirst(policy_id, f.rule->key)) {
              // The rule's first finding of the file, held whatever the room.
            } else if (counted_only || !room.Take(sd::HeldValueCost(end - start))) {
              ++record.PassedOver;
              return;
            }
          } else if (counted_only || !room.Take(sd::HeldValueCost(end - start))) {
            ++record.PassedOver;
            return;
          }
          const std::string& value =
              record.SensitiveData.emplace_back(text.substr(start, end - start));
          ++number;
          if (print_lines) {
            const std::string line =
                texts_.keyword_ids
                    ? fmt::sprintf(texts_.match_line, policy_id, rule_id, e.keyword_id, number,
                                   value)
                    : fmt::sprintf(texts_.match_line, policy_id, rule_id, number, value);
            ctrlledprint::EchoFormatted(log::Level::kInfo, line);
          }
          record.SensitiveDataCtx.push_back(sd::SurroundingChars(shared, start, end));
        });
        // The search kept no more matches than the room could take and found more after
        // them (already counted in the record): no later match is held.
        if (!counted_only && plan.PassedOver(static_cast<size_t>(e.index)) > 0) {
          room.CloseAtValues();
        }
      }
    }
    filling.clear();
    sd::MergePolicyMatchResult(*result, policy_id, std::move(fresh));
    found = 1;
  }
  // The list stays with the thread within the bytes kept for match buffers.
  if (filling.capacity() * sizeof(filling[0]) >
      limits::kKeptMatchEntries * sizeof(dcaengine::HsRange)) {
    filling = {};
  }
  return found;
}

KeywordDetector::KeywordDetector()
    : PatternRuleDetector({pd::kDetectKeyword, "初始化关键字检测器...", "开始关键字检测...",
                           "\t[PolicyID:%d, RuleID:%d, KeywordID:%d] Keyword match %d: %s\n",
                           true}) {}

std::vector<RuleSpec> KeywordDetector::RulesOf(const pd::Policy& policy) const {
  std::vector<RuleSpec> out;
  for (const auto& [rule_id, rule] : policy.DetectionRuleSet.KeywordDetectRuleSet) {
    RuleSpec spec{pd::RuleKey(pd::kDetectKeyword, rule_id), {}};
    for (const pd::KeywordObject& k : rule.Body) spec.patterns.push_back({k.Id, k.Keyword});
    out.push_back(std::move(spec));
  }
  return out;
}

SecretIdentifierDetector::SecretIdentifierDetector()
    : PatternRuleDetector({pd::kDetectSecretIdentifier, "初始化标密检测器...", "开始标密检测...",
                           "\t[PolicyID:%d, RuleID:%d] SecretIdentifier match %d: %s\n", false}) {}

std::vector<RuleSpec> SecretIdentifierDetector::RulesOf(const pd::Policy& policy) const {
  std::vector<RuleSpec> out;
  for (const auto& [rule_id, rule] : policy.DetectionRuleSet.SecretIdentifierDetectRuleSet) {
    out.push_back({pd::RuleKey(pd::kDetectSecretIdentifier, rule_id), {{0, rule.Body.Regexp}}});
  }
  return out;
}

}  // namespace sarvo::basicdetector
