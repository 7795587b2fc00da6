/*
 * Tests Detect and DetectString over a stub detector that reports its word under one policy and
 * rule key, counting its calls. They check that an empty detector set finds nothing, that a null
 * entry is passed over while each other detector runs once, and that findings of two detectors
 * under one policy meet in one policy table under their two rule keys.
 */
#include "content-detect-engine/sensitivedetect/sensitivedetect.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

namespace sarvo::sensitivedetect {
namespace {

// A detector that reports the whole text under one policy and rule key when the text
// contains its word, and counts its calls.
class WordDetector : public SensitiveDetector {
 public:
  WordDetector(std::string word, int64_t policy, int64_t key, int64_t type)
      : word_(std::move(word)), policy_(policy), key_(key), type_(type) {}
  Status Init(const std::vector<policydefinition::Policy>&) override { return Ok(); }
  // A null result returns -1 before the count, so such a call leaves calls at 0, as the last test
  // checks.
  int Match(std::string_view text, int64_t, MatchResult* result) const override {
    if (result == nullptr) return -1;
    ++calls;
    if (text.find(word_) == std::string_view::npos) return 0;
    auto rule = std::make_shared<RuleMatchResult>();
    rule->RuleContext = MakeRuleMatchContext(type_);
    rule->SensitiveData.push_back(word_);
    rule->SensitiveDataCtx.push_back(std::string(text));
    auto fresh = std::make_shared<PolicyMatchResult>();
    fresh->RulesMatchResult[key_] = rule;
    // Merging rather than assigning lets both detectors of policy 1 share one entry, holding rule
    // keys 7 and 100000007 side by side.
    MergePolicyMatchResult(*result, policy_, fresh);
    return 1;
  }
  // Mutable so the const Match can count.
  mutable std::atomic<int> calls{0};

 private:
  std::string word_;
  int64_t policy_, key_, type_;
};

TEST(Detect, EmptySetFindsNothing) {
  PolicyEngine engine;
  auto [result, found] = Detect(engine, "anything", 8);
  EXPECT_EQ(found, 0);
  EXPECT_TRUE(result.PoliciesMatchResult.empty());
  EXPECT_TRUE(result.TextContext.FilePath.empty());
}

TEST(Detect, EveryDetectorRunsAndFindingsOfOnePolicyMeet) {
  auto kw = std::make_shared<WordDetector>("secret", 1, 7, 1);
  auto re = std::make_shared<WordDetector>("secret", 1, 100000007, 2);
  auto other = std::make_shared<WordDetector>("absent", 2, 5, 1);
  // The null sits before two live detectors; each still counts one call, so a null entry is
  // skipped, not a stop.
  PolicyEngine engine{{kw, nullptr, re, other}};
  // The size argument is ignored: the whole text is searched.
  auto [result, found] = Detect(engine, "top secret", 1);
  EXPECT_EQ(found, 1);
  EXPECT_EQ(kw->calls, 1);
  EXPECT_EQ(re->calls, 1);
  EXPECT_EQ(other->calls, 1);
  ASSERT_EQ(result.PoliciesMatchResult.size(), 1u);
  const auto& rules = result.PoliciesMatchResult.at(1)->RulesMatchResult;
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules.at(7)->RuleContext.Type, 1);
  EXPECT_EQ(rules.at(100000007)->RuleContext.Type, 2);

  auto [none, none_found] = DetectString(engine, "nothing here");
  EXPECT_EQ(none_found, 0);
  EXPECT_TRUE(none.PoliciesMatchResult.empty());
  // Two because the same instance counts across both runs: one per Detect or DetectString call.
  EXPECT_EQ(kw->calls, 2);
}

TEST(Detect, MatchWithoutResultReturnsMinusOne) {
  WordDetector d("x", 1, 1, 1);
  EXPECT_EQ(d.Match("x", 1, nullptr), -1);
  // MatchString with no result also gives -1 and counts nothing.
  EXPECT_EQ(d.MatchString("x", nullptr), -1);
  EXPECT_EQ(d.calls, 0);
}

}  // namespace
}  // namespace sarvo::sensitivedetect
