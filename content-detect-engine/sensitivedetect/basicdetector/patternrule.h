// The skeleton shared by the detectors that search one leftmost-first expression per
// keyword or rule: the keyword, secret-identifier and source-code detectors.
#ifndef SARVO_CONTENT_DETECT_ENGINE_SENSITIVEDETECT_BASICDETECTOR_PATTERNRULE_H_
#define SARVO_CONTENT_DETECT_ENGINE_SENSITIVEDETECT_BASICDETECTOR_PATTERNRULE_H_

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "content-detect-engine/sensitivedetect/basicdetector/dcaengine/dcaengine.h"
#include "content-detect-engine/sensitivedetect/detector_interface.h"
#include "content-detect-engine/sensitivedetect/regexp/regexp.h"

namespace sarvo::basicdetector {

// One pattern of a rule as a policy holds it.
struct PatternSpec {
  int64_t keyword_id = 0;  // the keyword's id for keyword rules, else 0
  std::string pattern;
};

// One rule of a policy with the patterns that it searches.
struct RuleSpec {
  int64_t rule_key = 0;
  std::vector<PatternSpec> patterns;
};

// What tells the detectors apart besides the rules they read.
struct PatternRuleTexts {
  int64_t type;              // the rule type of their findings
  const char* init_message;  // logged when Init starts
  const char* match_message;
  // The printf pattern of a match line: policy id, rule id, [keyword id,] number, text.
  const char* match_line;
  bool keyword_ids;  // whether match lines carry the keyword id
};

class PatternRuleDetector : public sensitivedetect::SensitiveDetector {
 public:
  // Compiles the patterns of every policy's rules of this kind. An empty pattern is left
  // out with an error line naming the rule (it would match at every position); a pattern
  // that does not compile fails Init with the compiler's message. Patterns with the same
  // text share one compiled expression.
  Status Init(const std::vector<policydefinition::Policy>& policies) override;

  // Finds all successive matches of every pattern, gathers them per rule with their
  // contexts and merges each policy's findings into *result.
  int Match(std::string_view text, int64_t size,
            sensitivedetect::MatchResult* result) const override;
  int MatchText(const regexp::ScanText& text, sensitivedetect::DetectRoom& room,
                sensitivedetect::MatchResult* result) const override;

 protected:
  explicit PatternRuleDetector(const PatternRuleTexts& texts) : texts_(texts) {}
  // The rules of this detector's kind in one policy, with their keys and patterns.
  virtual std::vector<RuleSpec> RulesOf(const policydefinition::Policy& policy) const = 0;

 private:
  struct Expression {
    int64_t keyword_id;
    int index;  // into expressions_
  };
  // How each distinct pattern is searched.
  struct Searched {
    std::shared_ptr<const regexp::Regexp> re;
    int literal = -1;   // its index in literals_ when it is plain text
    int filtered = -1;  // its index in filter_ otherwise
  };
  struct Rule {
    int64_t key;
    // Its expressions are rule_expressions_[first, last): all rules' lie in one array, so
    // that a detection walking every rule reads them in order.
    size_t first;
    size_t last;
  };

  // The matches of every distinct pattern in one text, for one MatchText call.
  class MatchPlan;

  std::span<const Expression> ExpressionsOf(const Rule& rule) const {
    return {rule_expressions_.data() + rule.first, rule.last - rule.first};
  }

  PatternRuleTexts texts_;
  // policy id -> its rules; filled by Init, then only read.
  std::map<int64_t, std::vector<Rule>> handles_;
  std::vector<Expression> rule_expressions_;
  // Every distinct compiled pattern. Plain-text patterns are all found in one pass of
  // literals_; the others are searched one by one, after a one-pass filter_ has told which
  // of them match at all. Either helper may be absent (nothing to do, or it could not be
  // built): then its patterns are searched one by one.
  std::vector<Searched> expressions_;
  std::unique_ptr<dcaengine::LiteralMatcher> literals_;
  std::optional<regexp::RegexpSet> filter_;
  bool all_literal_ = false;  // every pattern is found by literals_
};

// Finds the keywords of keyword rules (one expression per keyword; findings under the
// rule id, type 1).
class KeywordDetector final : public PatternRuleDetector {
 public:
  KeywordDetector();

 protected:
  std::vector<RuleSpec> RulesOf(const policydefinition::Policy& policy) const override;
};

// Finds classification markings and other secret identifiers (findings under the rule id
// + 300000000, type 4).
class SecretIdentifierDetector final : public PatternRuleDetector {
 public:
  SecretIdentifierDetector();

 protected:
  std::vector<RuleSpec> RulesOf(const policydefinition::Policy& policy) const override;
};

}  // namespace sarvo::basicdetector

#endif  // SARVO_CONTENT_DETECT_ENGINE_SENSITIVEDETECT_BASICDETECTOR_PATTERNRULE_H_
