/*
 * Checks the detectors built on one expression per keyword or rule, and the detectors that share
 * their result records, by comparing their findings with reference results. Each test builds
 * policies with the policy builders, runs Init, then Match, MatchString, MatchText or Detect, and
 * reads one rule's values and contexts back through Of. The reference results come from compiling
 * each pattern alone and taking its successive matches, from a literal's successive occurrences,
 * or from each detector's own Match. The DetectRoom tests pass a bounded room to MatchText or
 * Detect. They check how many values each rule holds, how many matches it only counts in
 * PassedOver, and whether the room ends closed.
 */
#include "content-detect-engine/sensitivedetect/basicdetector/patternrule.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "content-detect-engine/sensitivedetect/advanceddetector/sourcecodedetector.h"
#include "content-detect-engine/sensitivedetect/basicdetector/dataidentifierdetector.h"
#include "content-detect-engine/sensitivedetect/basicdetector/regexpdetector.h"
#include "content-detect-engine/sensitivedetect/basicdetector/testpolicies.h"
#include "content-detect-engine/sensitivedetect/sensitivedetect.h"
#include "utils/log/log.h"

namespace sarvo::basicdetector {
namespace {

using namespace testing;  // NOLINT: the policy builders
namespace sd = sensitivedetect;

// Values and contexts are kept in result order, so each check compares the whole sequence and not
// just a set.
struct Finding {
  std::vector<std::string> values;
  std::vector<std::string> contexts;
};

// The values of one rule of one policy in a result, empty when absent.
Finding Of(const sd::MatchResult& r, int64_t policy, int64_t key) {
  // A missing policy or a missing rule both give an empty Finding, so a case that expects nothing
  // can compare equal without a separate lookup.
  auto p = r.PoliciesMatchResult.find(policy);
  if (p == r.PoliciesMatchResult.end()) return {};
  auto k = p->second->RulesMatchResult.find(key);
  if (k == p->second->RulesMatchResult.end()) return {};
  return {k->second->SensitiveData, k->second->SensitiveDataCtx};
}

// Every case uses policy 1 and rule 7. Case keywords are (keyword id, pattern) pairs, and each
// pattern is a regular expression, not literal text.
TEST(KeywordDetector, TableOfCases) {
  struct Case {
    const char* name;
    std::vector<std::pair<int64_t, std::string>> keywords;
    std::string text;
    std::vector<std::string> want;  // the rule's values
  };
  // In "aaaa", "aa" matches at 0 and 2 only: each search resumes after the previous match. For
  // "abba", the values run keyword after keyword rather than by position: "bb" from b+ first, then
  // both "a". In "a\xff" "b", the dot takes the byte 0xff and the value keeps the raw byte.
  const std::vector<Case> cases = {
      {"KeywordIsPattern", {{1, "a.b"}}, "xaxby", {"axb"}},
      {"NonOverlapping", {{1, "aa"}}, "aaaa", {"aa", "aa"}},
      {"EveryMatchReported", {{1, "机密"}}, "机密 and 机密", {"机密", "机密"}},
      {"KeywordAfterKeyword", {{1, "b+"}, {2, "a"}}, "abba", {"bb", "a", "a"}},
      {"EmptyKeywordLeftOut", {{1, ""}, {2, "x"}}, "axa", {"x"}},
      {"CaseSensitive", {{1, "Secret"}}, "secret", {}},
      {"InvalidBytesKeptInValues",
       {{1, "a.b"}},
       "a\xff"
       "b",
       {"a\xff"
        "b"}},
      {"NothingMatches", {{1, "zzz"}}, "abc", {}},
  };
  // A fresh policy and detector per case keep one case's rules out of the next case's Init.
  for (const Case& c : cases) {
    auto policy = MakePolicy(1);
    AddKeywordRule(policy, 7, c.keywords);
    KeywordDetector d;
    ASSERT_TRUE(d.Init({policy}).has_value()) << c.name;
    sd::MatchResult result;
    const int rc = d.Match(c.text, 0, &result);
    // Match returns 1 when any rule found something and 0 when nothing matched.
    EXPECT_EQ(rc, c.want.empty() ? 0 : 1) << c.name;
    EXPECT_EQ(Of(result, 1, 7).values, c.want) << c.name;
    // When nothing matches, no policy entry is added at all, not even an empty one.
    if (c.want.empty()) {
      EXPECT_TRUE(result.PoliciesMatchResult.empty()) << c.name;
    } else {
      const auto& rule = result.PoliciesMatchResult.at(1)->RulesMatchResult.at(7);
      // Each value has exactly one context, in the same order as the values.
      EXPECT_EQ(rule->SensitiveDataCtx.size(), rule->SensitiveData.size());
      // Keyword findings carry type 1, and the category and level that keyword findings get.
      EXPECT_EQ(rule->RuleContext.Type, 1);
      EXPECT_EQ(rule->RuleContext.Category, "N/A");
      EXPECT_EQ(rule->RuleContext.Level, "L5");
    }
  }
}

// Both matches of the same keyword keep their own contexts, in text order.
TEST(KeywordDetector, ContextsOfEachMatch) {
  auto policy = MakePolicy(1);
  AddKeywordRule(policy, 7, {{1, "秘密"}});
  KeywordDetector d;
  ASSERT_TRUE(d.Init({policy}).has_value());
  sd::MatchResult result;
  // The letters between the two matches are split between the contexts: the first ends at 'l' and
  // the second starts at 'm', so the two contexts do not overlap.
  const std::string text = "这是一份秘密文件，abcdefghijklmnopqrstuvwxyz 秘密";
  d.Match(text, 0, &result);
  const Finding f = Of(result, 1, 7);
  ASSERT_EQ(f.contexts.size(), 2u);
  EXPECT_EQ(f.contexts[0], "这是一份秘密文件，abcdefghijkl");
  EXPECT_EQ(f.contexts[1], "mnopqrstuvwxyz 秘密");
}

// Rule 7 appears in both policies, and each policy gets its own record with the same value.
TEST(KeywordDetector, PoliciesHoldingTheSameRuleEachGetAnEntry) {
  auto p1 = MakePolicy(1);
  auto p2 = MakePolicy(2);
  AddKeywordRule(p1, 7, {{1, "x"}});
  AddKeywordRule(p2, 7, {{1, "x"}});
  AddKeywordRule(p2, 8, {{2, "y"}});
  KeywordDetector d;
  ASSERT_TRUE(d.Init({p1, p2}).has_value());
  sd::MatchResult result;
  EXPECT_EQ(d.Match("x", 1, &result), 1);
  EXPECT_EQ(Of(result, 1, 7).values, std::vector<std::string>{"x"});
  EXPECT_EQ(Of(result, 2, 7).values, std::vector<std::string>{"x"});
  // Policy 2's rule 8 looks for "y", which the text lacks, so no record is added for it.
  EXPECT_EQ(result.PoliciesMatchResult.at(2)->RulesMatchResult.size(), 1u);
}

// One pattern that does not compile fails the whole Init, even next to a valid one, and the error
// carries the compiler's message.
TEST(KeywordDetector, PatternThatDoesNotCompileFailsInit) {
  auto policy = MakePolicy(1);
  AddKeywordRule(policy, 7, {{1, "ok"}, {2, "(abc"}});
  KeywordDetector d;
  const Status s = d.Init({policy});
  ASSERT_FALSE(s.has_value());
  EXPECT_NE(s.error().message.find("missing )"), std::string::npos);
  auto with_c = MakePolicy(1);
  // A pattern containing \C is also refused at Init.
  AddKeywordRule(with_c, 7, {{1, "a\\Cb"}});
  EXPECT_FALSE(KeywordDetector().Init({with_c}).has_value());
}

// With its only pattern left out, the rule matches nothing: Match returns 0 and adds no policy.
TEST(KeywordDetector, EmptyKeywordNeverMatchesEverywhere) {
  auto policy = MakePolicy(1);
  AddKeywordRule(policy, 7, {{1, ""}});
  KeywordDetector d;
  ASSERT_TRUE(d.Init({policy}).has_value());
  sd::MatchResult result;
  EXPECT_EQ(d.Match("some text", 9, &result), 0);
  EXPECT_TRUE(result.PoliciesMatchResult.empty());
}

// Init with no policies succeeds, and a null result makes both Match and MatchString return -1
// before any search.
TEST(KeywordDetector, MatchWithoutResult) {
  KeywordDetector d;
  ASSERT_TRUE(d.Init({}).has_value());
  EXPECT_EQ(d.Match("x", 1, nullptr), -1);
  EXPECT_EQ(d.MatchString("x", nullptr), -1);
}

// The detector finds plain-text patterns in one pass and filters the others before
// searching them; either way each rule's findings are exactly those of searching its
// patterns one by one.
TEST(KeywordDetector, FindingsEqualSearchingEachPatternAlone) {
  // The fixed seed makes every round's text the same on each run. The pieces mix multi-byte
  // characters, the invalid byte 0xff, spaces and newlines, so anchors, classes and
  // replacement-character handling are all exercised.
  std::mt19937 rng(99);
  const std::vector<std::string> pieces = {"a", "b", "中", "文", "\xff", " ", "\n", "ab", "aa"};
  const std::vector<std::string> patterns = {
      "a",   "aa",  "ab",     "中文",    "文", "b a", "中",    "\\x{FFFD}", "a+",
      "^中", "文$", "(?m)^a", "[ab]{2}", "zz", "\\d", "中|文", "a\\sb",     "aaa"};
  auto policy = MakePolicy(1);
  // One rule per pattern, keyed i+1, lets each pattern's findings be checked alone against its own
  // reference.
  for (size_t i = 0; i < patterns.size(); ++i) {
    AddKeywordRule(policy, static_cast<int64_t>(i + 1), {{1, patterns[i]}});
  }
  KeywordDetector d;
  ASSERT_TRUE(d.Init({policy}).has_value());
  for (int round = 0; round < 100; ++round) {
    std::string text;
    // A text holds 0 to 59 pieces, so some rounds check the empty text.
    for (int i = 0, n = static_cast<int>(rng() % 60); i < n; ++i) {
      text += pieces[rng() % pieces.size()];
    }
    sd::MatchResult r;
    d.Match(text, 0, &r);
    for (size_t i = 0; i < patterns.size(); ++i) {
      // The reference compiles the pattern by itself and takes all its successive matches.
      // Contexts come from SurroundingChars over the same ranges.
      auto re = regexp::Regexp::Compile(patterns[i]);
      ASSERT_TRUE(re.has_value());
      Finding want;
      for (const regexp::Range& m : re->FindAllIndex(text)) {
        want.values.emplace_back(text.substr(m.start, m.size()));
        want.contexts.push_back(sd::SurroundingChars(text, m.start, m.end));
      }
      const Finding got = Of(r, 1, static_cast<int64_t>(i + 1));
      ASSERT_EQ(got.values, want.values) << "round " << round << " pattern " << patterns[i];
      ASSERT_EQ(got.contexts, want.contexts) << "round " << round << " pattern " << patterns[i];
    }
  }
}

// Detectors of plain-text keywords keep their scan buffers from one text to the next on a
// thread: texts with many matches (more than the buffers keep), few and none, one after the
// other and from two detectors in turn, each get their own findings.
TEST(KeywordDetector, SuccessiveTextsOnOneThreadGetTheirOwnFindings) {
  // "a" and "ab" share a prefix and "ab"/"ba" can overlap in a text, so one scan position can
  // start several keywords.
  const std::vector<std::string> keywords = {"a", "ab", "中文", "ba"};
  auto policy = MakePolicy(1);
  for (size_t i = 0; i < keywords.size(); ++i) {
    AddKeywordRule(policy, static_cast<int64_t>(i + 1), {{1, keywords[i]}});
  }
  // Secret rule 1 is reported under 1 + 300000000, which cannot collide with keyword rules 1 to 4
  // in the shared result.
  AddSecretRule(policy, 1, "机密");
  KeywordDetector keyword;
  SecretIdentifierDetector secret;
  ASSERT_TRUE(keyword.Init({policy}).has_value());
  ASSERT_TRUE(secret.Init({policy}).has_value());
  // Tens of thousands of match lines would only slow the test down.
  const log::Level level = log::GetLevel();
  // The level is restored by the Restore destructor at scope end, including when an ASSERT returns
  // from the test early.
  log::SetLevel("warning");
  struct Restore {
    log::Level level;
    ~Restore() { log::SetLevel(log::LevelName(level)); }
  } restore{level};
  // The texts alternate between tens of thousands of matches, a few, and none, including the empty
  // text.
  const std::string texts[] = {
      std::string(70000, 'a') + "ab中文", "xx 机密 ab", "", "nothing here", "中文ba中文",
      std::string(3000, 'b') + "a"};
  // A literal's leftmost-first matches are its successive non-overlapping occurrences.
  auto occurrences = [](const std::string& text, const std::string& literal) {
    std::vector<std::string> out;
    for (size_t at = text.find(literal); at != std::string::npos;
         at = text.find(literal, at + literal.size())) {
      out.push_back(literal);
    }
    return out;
  };
  // The second pass repeats every text after both detectors have scanned all of them once on this
  // thread.
  for (int pass = 0; pass < 2; ++pass) {
    for (const std::string& text : texts) {
      sd::MatchResult r;
      // Both detectors merge into the same result r.
      keyword.Match(text, 0, &r);
      secret.Match(text, 0, &r);
      for (size_t i = 0; i < keywords.size(); ++i) {
        ASSERT_EQ(Of(r, 1, static_cast<int64_t>(i + 1)).values, occurrences(text, keywords[i]))
            << keywords[i] << " in a text of " << text.size() << " bytes";
      }
      ASSERT_EQ(Of(r, 1, 1 + 300000000).values, occurrences(text, "机密"));
    }
  }
}

// The pattern is the three bytes of U+FFFD. The text holds a raw 0xff, then "b", then a real
// U+FFFD.
TEST(KeywordDetector, LiteralReplacementCharacterFindsInvalidBytes) {
  auto policy = MakePolicy(1);
  AddKeywordRule(policy, 7, {{1, "\xEF\xBF\xBD"}, {2, "b"}});
  KeywordDetector d;
  ASSERT_TRUE(d.Init({policy}).has_value());
  const std::string text =
      "a\xff"
      "b\xEF\xBF\xBD";
  sd::MatchResult result;
  EXPECT_EQ(d.Match(text, 0, &result), 1);
  // Keyword 1 finds both the invalid byte, kept as the raw byte 0xff, and the real replacement
  // character. Keyword 2's "b" follows, in keyword order.
  EXPECT_EQ(Of(result, 1, 7).values, (std::vector<std::string>{"\xff", "\xEF\xBF\xBD", "b"}));
}

// Detect hands every detector one shared text: the findings are those of each detector's
// own Match.
TEST(KeywordDetector, DetectGivesEachDetectorsOwnFindings) {
  // "\xE4\xB8" is a truncated three-byte sequence, so texts also carry incomplete characters, not
  // just the stray byte 0xff.
  std::mt19937 rng(17);
  const std::vector<std::string> pieces = {"a", "b",  "中", "文",      "\xff",
                                           " ", "\n", "ab", "\xE4\xB8"};
  auto policy = MakePolicy(1);
  const std::vector<std::string> keywords = {"a", "中文", "\xEF\xBF\xBD", "b a", "a+", "文$"};
  for (size_t i = 0; i < keywords.size(); ++i) {
    AddKeywordRule(policy, static_cast<int64_t>(i + 1), {{1, keywords[i]}});
  }
  // Secret and source-code rules use the same rule id 1 as a keyword rule. Their keys keep the
  // findings apart.
  AddSecretRule(policy, 1, "中.");
  AddSourceCodeRule(policy, 1, "(?m)^ab");
  auto keyword = std::make_shared<KeywordDetector>();
  auto secret = std::make_shared<SecretIdentifierDetector>();
  auto source = std::make_shared<advanceddetector::SourceCodeDetector>();
  ASSERT_TRUE(keyword->Init({policy}).has_value());
  ASSERT_TRUE(secret->Init({policy}).has_value());
  ASSERT_TRUE(source->Init({policy}).has_value());
  sd::PolicyEngine engine;
  engine.Detectors = {keyword, secret, source};
  // Flattening walks the result maps in key order, so the two results compare by policy, rule key,
  // values and contexts.
  auto flat = [](const sd::MatchResult& r) {
    std::vector<std::string> out;
    for (const auto& [pid, p] : r.PoliciesMatchResult) {
      for (const auto& [key, rule] : p->RulesMatchResult) {
        out.push_back(std::to_string(key));
        out.insert(out.end(), rule->SensitiveData.begin(), rule->SensitiveData.end());
        out.insert(out.end(), rule->SensitiveDataCtx.begin(), rule->SensitiveDataCtx.end());
      }
    }
    return out;
  };
  for (int round = 0; round < 200; ++round) {
    std::string text;
    for (int i = 0, n = static_cast<int>(rng() % 50); i < n; ++i) {
      text += pieces[rng() % pieces.size()];
    }
    sd::MatchResult want;
    int want_found = 0;
    // The reference runs each detector's own Match into one result and counts the text as found
    // when any detector returns 1.
    for (const auto& d : engine.Detectors) {
      if (d->Match(text, 0, &want) == 1) want_found = 1;
    }
    const auto [got, found] = sd::Detect(engine, text, 0);
    ASSERT_EQ(found, want_found) << ::testing::PrintToString(text);
    ASSERT_EQ(flat(got), flat(want)) << ::testing::PrintToString(text);
  }
}

// Rule 7 is reported under 300000007 with type 4. The empty rule 8 is left out, so the policy
// holds only one rule.
TEST(SecretIdentifierDetector, KeyedByRuleIdPlusOffset) {
  auto policy = MakePolicy(3);
  AddSecretRule(policy, 7, "(绝密|机密)★");
  AddSecretRule(policy, 8, "");  // left out
  SecretIdentifierDetector d;
  ASSERT_TRUE(d.Init({policy}).has_value());
  sd::MatchResult result;
  EXPECT_EQ(d.MatchString("文件 机密★ 绝密★", &result), 1);
  EXPECT_EQ(Of(result, 3, 300000007).values, (std::vector<std::string>{"机密★", "绝密★"}));
  EXPECT_EQ(result.PoliciesMatchResult.at(3)->RulesMatchResult.at(300000007)->RuleContext.Type, 4);
  EXPECT_EQ(result.PoliciesMatchResult.at(3)->RulesMatchResult.size(), 1u);
}

// Source-code rule 2 is reported under 400000002 with type 5.
TEST(SourceCodeDetector, KeyedByRuleIdPlusOffset) {
  auto policy = MakePolicy(4);
  AddSourceCodeRule(policy, 2, "#include\\s*<\\w+(\\.h)?>");
  advanceddetector::SourceCodeDetector d;
  ASSERT_TRUE(d.Init({policy}).has_value());
  sd::MatchResult result;
  EXPECT_EQ(d.Match("#include <stdio.h>\nint main() {}", 0, &result), 1);
  EXPECT_EQ(Of(result, 4, 400000002).values, std::vector<std::string>{"#include <stdio.h>"});
  EXPECT_EQ(result.PoliciesMatchResult.at(4)->RulesMatchResult.at(400000002)->RuleContext.Type, 5);
}

}  // namespace
}  // namespace sarvo::basicdetector

namespace sarvo::basicdetector {
namespace {

using namespace testing;  // NOLINT: the policy builders
namespace sd = sensitivedetect;

std::string Repeated(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// A room that closes holds no more values than it grants besides each rule's first finding of
// the file (held whatever the room), counts every match after it in its rule, exactly as many
// as an open room would have held, and keeps the record of a rule whose matches were all
// counted. Literal and searched keywords, secret identifiers and regular
// expressions alike; a room of values and a room of bytes.
TEST(DetectRoom, HeldUpToTheRoomAndTheRestCounted) {
  // Each policy's first finding does not come from the room, so held = 1 + what the room grants.
  // For ten "ab" with room 3: held 4, passed 6. Eleven 'a' give five "aa" matches, so room 2 gives
  // held 3, passed 2. With a byte room of two HeldValueCost(3), six "abc" give held 3, passed 3.
  enum class Kind { kKeyword, kSecret, kRegexp };
  struct Case {
    const char* name;
    Kind kind;
    std::vector<std::string> patterns;  // the rule's keywords, or its one expression
    std::string text;
    size_t values;  // the room
    size_t bytes;
    size_t held;  // of the first policy's rule
    uint64_t passed;
    int policies = 1;  // holding the same rule
    size_t second_held = 0;
    uint64_t second_passed = 0;
  };
  const size_t kAll = std::numeric_limits<size_t>::max();
  // For two policies with room 2 and three matches, policy 1 holds 1 + 2 = 3. Policy 2 then finds
  // the room empty: it holds only its first finding and passes over 2.
  const std::vector<Case> cases = {
      {"LiteralOpenRoom", Kind::kKeyword, {"ab"}, Repeated("ab ", 10), kAll, kAll, 10, 0},
      {"LiteralRoomOfThree", Kind::kKeyword, {"ab"}, Repeated("ab ", 10), 3, kAll, 4, 6},
      {"LiteralNoRoom", Kind::kKeyword, {"ab"}, Repeated("ab ", 10), 0, kAll, 1, 9},
      // aa in eleven a: five non-overlapping matches, counted so past the room too.
      {"SelfOverlappingLiteral", Kind::kKeyword, {"aa"}, std::string(11, 'a'), 2, kAll, 3, 2},
      {"SelfOverlappingNoRoom", Kind::kKeyword, {"aa"}, std::string(11, 'a'), 0, kAll, 1, 4},
      {"KeywordAfterKeyword", Kind::kKeyword, {"x", "y"}, "x y x y", 2, kAll, 3, 1},
      {"SearchedKeyword", Kind::kKeyword, {"a.b"}, Repeated("axb ", 10), 4, kAll, 5, 5},
      {"SearchedNoRoom", Kind::kKeyword, {"a.b"}, Repeated("axb ", 10), 0, kAll, 1, 9},
      {"RoomOfBytes",
       Kind::kKeyword,
       {"abc"},
       Repeated("abc ", 6),
       100,
       2 * sd::HeldValueCost(3),
       3,
       3},
      {"Secret", Kind::kSecret, {"机密"}, Repeated("机密 ", 5), 1, kAll, 2, 3},
      {"Regexp", Kind::kRegexp, {"a[0-9]+b"}, "a1b a22b a3b", 1, kAll, 2, 1},
      {"RegexpNoRoom", Kind::kRegexp, {"a[0-9]+b"}, "a1b a22b a3b", 0, kAll, 1, 2},
      {"KeywordOfTwoPolicies", Kind::kKeyword, {"ab"}, "ab ab ab", 2, kAll, 3, 0, 2, 1, 2},
      {"RegexpOfTwoPolicies", Kind::kRegexp, {"a[0-9]+b"}, "a1b a2b a3b", 2, kAll, 3, 0, 2, 1, 2},
  };
  // Every policy holds the same rule 7, so the policies compete for one room.
  for (const Case& c : cases) {
    std::vector<pd::Policy> policies;
    for (int p = 1; p <= c.policies; ++p) {
      pd::Policy policy = MakePolicy(p);
      if (c.kind == Kind::kKeyword) {
        std::vector<std::pair<int64_t, std::string>> keywords;
        for (size_t i = 0; i < c.patterns.size(); ++i)
          keywords.push_back({int64_t(i + 1), c.patterns[i]});
        AddKeywordRule(policy, 7, keywords);
      } else if (c.kind == Kind::kSecret) {
        AddSecretRule(policy, 7, c.patterns[0]);
      } else {
        AddRegexpRule(policy, 7, c.patterns[0]);
      }
      policies.push_back(std::move(policy));
    }
    std::unique_ptr<sd::SensitiveDetector> d;
    int64_t key = 7;
    // Keyword findings keep the bare rule id. Secret and regexp findings use RuleKey of their
    // kind.
    if (c.kind == Kind::kKeyword) {
      d = std::make_unique<KeywordDetector>();
    } else if (c.kind == Kind::kSecret) {
      d = std::make_unique<SecretIdentifierDetector>();
      key = pd::RuleKey(pd::kDetectSecretIdentifier, 7);
    } else {
      d = std::make_unique<RegexpDetector>();
      key = pd::RuleKey(pd::kDetectRegexp, 7);
    }
    ASSERT_TRUE(d->Init(policies).has_value()) << c.name;
    const regexp::ScanText text(c.text);
    sd::DetectRoom room{c.values, c.bytes};
    sd::MatchResult result;
    // MatchText returns 1 however few values the room allowed, because every case has matches.
    EXPECT_EQ(d->MatchText(text, room, &result), 1) << c.name;
    const auto rule_of = [&](int64_t policy) -> std::shared_ptr<sd::RuleMatchResult> {
      auto p = result.PoliciesMatchResult.find(policy);
      if (p == result.PoliciesMatchResult.end()) return nullptr;
      auto k = p->second->RulesMatchResult.find(key);
      return k == p->second->RulesMatchResult.end() ? nullptr : k->second;
    };
    const auto first = rule_of(1);
    ASSERT_NE(first, nullptr) << c.name;
    EXPECT_EQ(first->SensitiveData.size(), c.held) << c.name;
    EXPECT_EQ(first->SensitiveDataCtx.size(), c.held) << c.name;
    EXPECT_EQ(first->PassedOver, c.passed) << c.name;
    if (c.policies > 1) {
      const auto second = rule_of(2);
      ASSERT_NE(second, nullptr) << c.name;
      EXPECT_EQ(second->SensitiveData.size(), c.second_held) << c.name;
      EXPECT_EQ(second->PassedOver, c.second_passed) << c.name;
    }
    // What an open room gives: the held values are its first ones, and nothing is lost.
    sd::MatchResult whole;
    // The unbounded Match gives every match: it passes none over, and its values are the reference
    // for the bounded run.
    ASSERT_EQ(d->Match(c.text, 0, &whole), 1) << c.name;
    const auto& all = whole.PoliciesMatchResult.at(1)->RulesMatchResult.at(key);
    EXPECT_EQ(all->PassedOver, 0u) << c.name;
    // Nothing is lost: what the bounded record counts equals the number of values the open run
    // holds.
    EXPECT_EQ(sd::MatchCount(*first), all->SensitiveData.size()) << c.name;
    // The bounded run's values are exactly the first ones of the open run, in the same order.
    EXPECT_EQ(first->SensitiveData,
              std::vector<std::string>(
                  all->SensitiveData.begin(),
                  all->SensitiveData.begin() + static_cast<ptrdiff_t>(first->SensitiveData.size())))
        << c.name;
    // The room ends closed exactly when all policies together held fewer than all their matches.
    // Example: LiteralRoomOfThree has 4 < 10, so closed. LiteralOpenRoom has 10 < 10 false, so
    // open.
    const bool closed = c.held + c.second_held < all->SensitiveData.size() * c.policies;
    EXPECT_EQ(room.open(), !closed) << c.name;
    // In the cases bounded by bytes, the room must report that it closed on bytes.
    if (c.bytes != kAll) {
      EXPECT_EQ(room.reached, sd::DetectRoom::Reached::kBytes) << c.name;
    }
  }
}

// A policy whose matches are only counted holds its rule's first finding and takes nothing
// from the room, however many matches it has; a policy holding the same rule that keeps values
// then holds its first finding and what the room grants. Keywords, regular expressions and
// data identifiers alike.
TEST(DetectRoom, CountedOnlyPolicyTakesNothingFromTheRoom) {
  enum class Kind { kKeyword, kRegexp, kDataIdentifier };
  // The text holds the same number 3000 times, so each rule has 3000 matches.
  const std::string text = Repeated("13800138000 ", 3000);
  for (const Kind kind : {Kind::kKeyword, Kind::kRegexp, Kind::kDataIdentifier}) {
    std::vector<pd::Policy> policies;
    int64_t key = 7;
    for (int p = 1; p <= 2; ++p) {
      pd::Policy policy = MakePolicy(p);
      if (kind == Kind::kKeyword) {
        AddKeywordRule(policy, 7, {{1, "13800138000"}});
      } else if (kind == Kind::kRegexp) {
        AddRegexpRule(policy, 7, "1[3-9][0-9]{9}");
        key = pd::RuleKey(pd::kDetectRegexp, 7);
      } else {
        // The data-identifier rule is built by hand with the same expression as the regexp case,
        // plus the normalizer and validator ids it is given.
        pd::DataIdentifierDetectRule rule;
        rule.Body.DataIdentifierId.Name = "mobile number";
        rule.Body.DataIdentifierId.RegexpHyperscan = "1[3-9][0-9]{9}";
        rule.Body.DataIdentifierId.NormalizerId = 1;
        rule.Body.DataIdentifierId.ValidatorId = 28;
        policy.DetectionRuleSet.DataIdentifierDetectRuleSet[7] = rule;
        key = pd::RuleKey(pd::kDetectDataIdentifier, 7);
      }
      policies.push_back(std::move(policy));
    }
    std::unique_ptr<sd::SensitiveDetector> d;
    if (kind == Kind::kKeyword) {
      d = std::make_unique<KeywordDetector>();
    } else if (kind == Kind::kRegexp) {
      d = std::make_unique<RegexpDetector>();
    } else {
      d = std::make_unique<DataIdentifierDetector>();
    }
    ASSERT_TRUE(d->Init(policies).has_value());
    const regexp::ScanText shared(text);
    // Room of 5 values and no byte limit. Policy 1 is only counted, and policy 2 keeps values.
    sd::DetectRoom room{5, std::numeric_limits<size_t>::max()};
    room.counted_only = {1};
    sd::MatchResult result;
    ASSERT_EQ(d->MatchText(shared, room, &result), 1);
    const auto& counted = result.PoliciesMatchResult.at(1)->RulesMatchResult.at(key);
    // The counted-only policy holds just its first finding and counts the other 2999.
    EXPECT_EQ(counted->SensitiveData.size(), 1u);
    EXPECT_EQ(counted->PassedOver, 2999u);
    const auto& kept = result.PoliciesMatchResult.at(2)->RulesMatchResult.at(key);
    // Policy 2 still gets all 5 values of the room plus its own first finding: 6 held, 2994 passed
    // over.
    EXPECT_EQ(kept->SensitiveData.size(), 6u);
    EXPECT_EQ(kept->PassedOver, 2994u);
  }
}

// A text whose matches are all passed over still counts as found, so the block's responses
// run; a room that is closed stays closed for later texts, and a rule that holds its first
// finding holds no other past it.
TEST(DetectRoom, ClosedRoomStillFindsAndStaysClosed) {
  auto policy = MakePolicy(1);
  AddKeywordRule(policy, 7, {{1, "secret"}});
  sd::PolicyEngine engine;
  auto d = std::make_shared<KeywordDetector>();
  ASSERT_TRUE(d->Init({policy}).has_value());
  engine.Detectors.push_back(d);
  // A room of zero values leaves only each rule's first finding of the file.
  sd::DetectRoom room{0, std::numeric_limits<size_t>::max()};
  // In "secret secret", the first match is held and the second is counted: Detect still reports
  // found and records that the room closed on values.
  auto [first, found] = sd::Detect(engine, "secret secret", 0, room);
  EXPECT_EQ(found, 1);
  EXPECT_EQ(first.PoliciesMatchResult.at(1)->RulesMatchResult.at(7)->PassedOver, 1u);
  EXPECT_EQ(room.reached, sd::DetectRoom::Reached::kValues);
  // The same room carries into this second text. Its match is found, but the rule already held its
  // first finding, so it holds nothing and only counts the match.
  auto [second, found_again] = sd::Detect(engine, "secret", 0, room);
  EXPECT_EQ(found_again, 1);
  const auto& rule = second.PoliciesMatchResult.at(1)->RulesMatchResult.at(7);
  EXPECT_TRUE(rule->SensitiveData.empty());
  EXPECT_EQ(rule->PassedOver, 1u);
}

}  // namespace
}  // namespace sarvo::basicdetector
