/*
 * Tests the regular-expression detector end to end: each case builds policies with the test
 * builders, compiles them while capturing what the engine prints, runs Match and reads the
 * findings by policy id and rule key (rule id + 100000000). The cases cover how single patterns
 * match, one rule held by two policies, rules the engine refuses while the others still match, the
 * ways Init fails, and a keyword and a regexp finding of one policy meeting in Detect under
 * separate keys.
 */
#include "content-detect-engine/sensitivedetect/basicdetector/regexpdetector.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "content-detect-engine/sensitivedetect/basicdetector/patternrule.h"
#include "content-detect-engine/sensitivedetect/basicdetector/testpolicies.h"
#include "content-detect-engine/sensitivedetect/sensitivedetect.h"

namespace sarvo::basicdetector {
namespace {

using namespace testing;  // NOLINT: the policy builders
namespace sd = sensitivedetect;

// Yields an empty vector when the policy or the rule key is absent, so a case that expects nothing
// compares against {} without guarding the lookups.
std::vector<std::string> ValuesOf(const sd::MatchResult& r, int64_t policy, int64_t key) {
  auto p = r.PoliciesMatchResult.find(policy);
  if (p == r.PoliciesMatchResult.end()) return {};
  auto k = p->second->RulesMatchResult.find(key);
  if (k == p->second->RulesMatchResult.end()) return {};
  return k->second->SensitiveData;
}

// Compiles quietly (the engine prints its lines on standard output).
Status QuietInit(sd::SensitiveDetector& d, const std::vector<policydefinition::Policy>& ps,
                 std::string* printed = nullptr) {
  ::testing::internal::CaptureStdout();
  // Init runs between the capture and GetCapturedStdout, so every line it prints is captured; the
  // status is kept so that the capture always ends before returning.
  Status s = d.Init(ps);
  const std::string out = ::testing::internal::GetCapturedStdout();
  if (printed != nullptr) *printed = out;
  return s;
}

TEST(RegexpDetector, TableOfCases) {
  struct Case {
    const char* name;
    std::string pattern, text;
    std::vector<std::string> want;
  };
  // OverlappingRanges: "a.a" over "ababa" finds "aba" at 0 and again at 2, so overlapping matches
  // are both reported; LineAnchors: "123" and "456" match, "7890" has four digits; InvalidBytes:
  // the dot still takes the lone 0xFF byte.
  const std::vector<Case> cases = {
      {"WidenedRange", "abc+", "abccc", {"abccc"}},
      {"OverlappingRanges", "a.a", "ababa", {"aba", "aba"}},
      {"CaseSensitive", "secret", "SECRET secret", {"secret"}},
      {"LineAnchors", "^\\d{3}$", "123\n456\n7890", {"123", "456"}},
      {"DotSkipsNewline", "a.b", "a\nb", {}},
      {"InvalidBytes", "密.文", "密\xff文", {"密\xff文"}},
  };
  for (const Case& c : cases) {
    auto policy = MakePolicy(1);
    AddRegexpRule(policy, 12, c.pattern);
    RegexpDetector d;
    ASSERT_TRUE(QuietInit(d, {policy}).has_value()) << c.name;
    sd::MatchResult result;
    // Match gives 1 when it found anything and 0 otherwise; the cases pass a size of 0 and still
    // expect their findings.
    EXPECT_EQ(d.Match(c.text, 0, &result), c.want.empty() ? 0 : 1) << c.name;
    // Rule 12 is read back under key 12 + 100000000 = 100000012.
    EXPECT_EQ(ValuesOf(result, 1, 100000012), c.want) << c.name;
    if (!c.want.empty()) {
      const auto& rule = result.PoliciesMatchResult.at(1)->RulesMatchResult.at(100000012);
      EXPECT_EQ(rule->RuleContext.Type, 2);
      // One context entry per finding value.
      EXPECT_EQ(rule->SensitiveDataCtx.size(), c.want.size());
    }
  }
}

TEST(RegexpDetector, RuleHeldByTwoPolicies) {
  auto p1 = MakePolicy(1);
  auto p2 = MakePolicy(2);
  AddRegexpRule(p1, 12, "[0-9]{4}");
  AddRegexpRule(p2, 12, "[0-9]{4}");
  RegexpDetector d;
  std::string printed;
  ASSERT_TRUE(QuietInit(d, {p1, p2}, &printed).has_value());
  // One expression is built per rule and policy, so the same pattern in two policies compiles as 2
  // patterns.
  EXPECT_NE(printed.find("Compiling Hyperscan databases with 2 patterns.\n"), std::string::npos);
  sd::MatchResult result;
  EXPECT_EQ(d.Match("year 2024", 0, &result), 1);
  EXPECT_EQ(ValuesOf(result, 1, 100000012), std::vector<std::string>{"2024"});
  EXPECT_EQ(ValuesOf(result, 2, 100000012), std::vector<std::string>{"2024"});
  // The text is short, so the context is the whole of it.
  EXPECT_EQ(result.PoliciesMatchResult.at(1)->RulesMatchResult.at(100000012)->SensitiveDataCtx,
            std::vector<std::string>{"year 2024"});
}

TEST(RegexpDetector, RefusedRulesLeftOutOthersMatch) {
  auto policy = MakePolicy(1);
  // Refused while reading the pattern's information, before compiling.
  AddRegexpRule(policy, 1, "(a)\\1");     // the parser refuses it
  AddRegexpRule(policy, 2, "x*");         // matches the empty string
  AddRegexpRule(policy, 3, "x.{1000}y");  // too large
  AddRegexpRule(policy, 4, "secret");
  RegexpDetector d;
  std::string printed;
  ASSERT_TRUE(QuietInit(d, {policy}, &printed).has_value());
  EXPECT_NE(printed.find("ERROR: Could not get information of pattern, "
                         "Back-references are unsupported.\n"),
            std::string::npos);
  EXPECT_NE(printed.find("ERROR: Regexp rule left out, [RuleID:2] /x*/: "), std::string::npos);
  EXPECT_NE(printed.find("ERROR: Regexp rule left out, [RuleID:3] /x.{1000}y/: "
                         "Pattern is too large.\n"),
            std::string::npos);
  sd::MatchResult result;
  EXPECT_EQ(d.Match("xx top secret", 0, &result), 1);
  // Only rule 4 shows up: the refused rules never match, even though "xx" would fit "x*".
  ASSERT_EQ(result.PoliciesMatchResult.at(1)->RulesMatchResult.size(), 1u);
  EXPECT_EQ(ValuesOf(result, 1, 100000004), std::vector<std::string>{"secret"});
}

TEST(RegexpDetector, InitFailures) {
  RegexpDetector none;
  Status s = QuietInit(none, {MakePolicy(1)});
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message, "There are no regexp detection rules, check please!");

  auto policy = MakePolicy(1);
  AddRegexpRule(policy, 2, "x*");
  RegexpDetector all_refused;
  s = QuietInit(all_refused, {policy});
  ASSERT_FALSE(s.has_value());
  // rfind at position 0 tests that the message begins with this prefix.
  EXPECT_EQ(s.error().message.rfind("ERROR: Could not compile patterns, ", 0), 0u);
  sd::MatchResult result;
  EXPECT_EQ(all_refused.Match("xx", 2, &result), 0);
  // With no result object Match gives -1.
  EXPECT_EQ(all_refused.Match("xx", 2, nullptr), -1);
}

TEST(Detect, KeywordAndRegexpFindingsOfOnePolicyMeet) {
  auto policy = MakePolicy(5);
  AddKeywordRule(policy, 7, {{1, "机密"}});
  // Rule id 7 sits in both rule sets; the regexp finding goes under 100000007, so it does not
  // overwrite the keyword finding under 7.
  AddRegexpRule(policy, 7, "\\d{6}");
  auto kw = std::make_shared<KeywordDetector>();
  auto re = std::make_shared<RegexpDetector>();
  ASSERT_TRUE(kw->Init({policy}).has_value());
  ASSERT_TRUE(QuietInit(*re, {policy}).has_value());
  sd::PolicyEngine engine{{kw, re}};
  auto [result, found] = sd::Detect(engine, "机密 编号 123456", 3);
  EXPECT_EQ(found, 1);
  ASSERT_EQ(result.PoliciesMatchResult.size(), 1u);
  const auto& rules = result.PoliciesMatchResult.at(5)->RulesMatchResult;
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules.at(7)->SensitiveData, std::vector<std::string>{"机密"});
  EXPECT_EQ(rules.at(100000007)->SensitiveData, std::vector<std::string>{"123456"});

  // When nothing is found the result holds no policy entry at all.
  auto [none, none_found] = sd::Detect(engine, "nothing", 7);
  EXPECT_EQ(none_found, 0);
  EXPECT_TRUE(none.PoliciesMatchResult.empty());
}

}  // namespace
}  // namespace sarvo::basicdetector
