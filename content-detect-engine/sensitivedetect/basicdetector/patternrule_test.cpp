#include "content-detect-engine/sensitivedetect/basicdetector/patternrule.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "content-detect-engine/sensitivedetect/advanceddetector/sourcecodedetector.h"
#include "content-detect-engine/sensitivedetect/basicdetector/testpolicies.h"
#include "content-detect-engine/sensitivedetect/sensitivedetect.h"
#include "utils/log/log.h"

namespace sarvo::basicdetector {
namespace {

using namespace testing;  // NOLINT: the policy builders
namespace sd = sensitivedetect;

struct Finding {
  std::vector<std::string> values;
  std::vector<std::string> contexts;
};

// The values of one rule of one policy in a result, empty when absent.
Finding Of(const sd::MatchResult& r, int64_t policy, int64_t key) {
  auto p = r.PoliciesMatchResult.find(policy);
  if (p == r.PoliciesMatchResult.end()) return {};
  auto k = p->second->RulesMatchResult.find(key);
  if (k == p->second->RulesMatchResult.end()) return {};
  return {k->second->SensitiveData, k->second->SensitiveDataCtx};
}

TEST(KeywordDetector, TableOfCases) {
  struct Case {
    const char* name;
    std::vector<std::pair<int64_t, std::string>> keywords;
    std::string text;
    std::vector<std::string> want;  // the rule's values
  };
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
  for (const Case& c : cases) {
    auto policy = MakePolicy(1);
    AddKeywordRule(policy, 7, c.keywords);
    KeywordDetector d;
    ASSERT_TRUE(d.Init({policy}).has_value()) << c.name;
    sd::MatchResult result;
    const int rc = d.Match(c.text, 0, &result);
    EXPECT_EQ(rc, c.want.empty() ? 0 : 1) << c.name;
    EXPECT_EQ(Of(result, 1, 7).values, c.want) << c.name;
    if (c.want.empty()) {
      EXPECT_TRUE(result.PoliciesMatchResult.empty()) << c.name;
    } else {
      const auto& rule = result.PoliciesMatchResult.at(1)->RulesMatchResult.at(7);
      EXPECT_EQ(rule->SensitiveDataCtx.size(), rule->SensitiveData.size());
      EXPECT_EQ(rule->RuleContext.Type, 1);
      EXPECT_EQ(rule->RuleContext.Category, "N/A");
      EXPECT_EQ(rule->RuleContext.Level, "L5");
    }
  }
}

TEST(KeywordDetector, ContextsOfEachMatch) {
  auto policy = MakePolicy(1);
  AddKeywordRule(policy, 7, {{1, "秘密"}});
  KeywordDetector d;
  ASSERT_TRUE(d.Init({policy}).has_value());
  sd::MatchResult result;
  const std::string text = "这是一份秘密文件，abcdefghijklmnopqrstuvwxyz 秘密";
  d.Match(text, 0, &result);
  const Finding f = Of(result, 1, 7);
  ASSERT_EQ(f.contexts.size(), 2u);
  EXPECT_EQ(f.contexts[0], "这是一份秘密文件，abcdefghijkl");
  EXPECT_EQ(f.contexts[1], "mnopqrstuvwxyz 秘密");
}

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
  EXPECT_EQ(result.PoliciesMatchResult.at(2)->RulesMatchResult.size(), 1u);
}

TEST(KeywordDetector, PatternThatDoesNotCompileFailsInit) {
  auto policy = MakePolicy(1);
  AddKeywordRule(policy, 7, {{1, "ok"}, {2, "(abc"}});
  KeywordDetector d;
  const Status s = d.Init({policy});
  ASSERT_FALSE(s.has_value());
  EXPECT_NE(s.error().message.find("missing )"), std::string::npos);
  auto with_c = MakePolicy(1);
  AddKeywordRule(with_c, 7, {{1, "a\\Cb"}});
  EXPECT_FALSE(KeywordDetector().Init({with_c}).has_value());
}

TEST(KeywordDetector, EmptyKeywordNeverMatchesEverywhere) {
  auto policy = MakePolicy(1);
  AddKeywordRule(policy, 7, {{1, ""}});
  KeywordDetector d;
  ASSERT_TRUE(d.Init({policy}).has_value());
  sd::MatchResult result;
  EXPECT_EQ(d.Match("some text", 9, &result), 0);
  EXPECT_TRUE(result.PoliciesMatchResult.empty());
}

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
  std::mt19937 rng(99);
  const std::vector<std::string> pieces = {"a", "b", "中", "文", "\xff", " ", "\n", "ab", "aa"};
  const std::vector<std::string> patterns = {
      "a",   "aa",  "ab",     "中文",    "文", "b a", "中",    "\\x{FFFD}", "a+",
      "^中", "文$", "(?m)^a", "[ab]{2}", "zz", "\\d", "中|文", "a\\sb",     "aaa"};
  auto policy = MakePolicy(1);
  for (size_t i = 0; i < patterns.size(); ++i) {
    AddKeywordRule(policy, static_cast<int64_t>(i + 1), {{1, patterns[i]}});
  }
  KeywordDetector d;
  ASSERT_TRUE(d.Init({policy}).has_value());
  for (int round = 0; round < 100; ++round) {
    std::string text;
    for (int i = 0, n = static_cast<int>(rng() % 60); i < n; ++i) {
      text += pieces[rng() % pieces.size()];
    }
    sd::MatchResult r;
    d.Match(text, 0, &r);
    for (size_t i = 0; i < patterns.size(); ++i) {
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
  const std::vector<std::string> keywords = {"a", "ab", "中文", "ba"};
  auto policy = MakePolicy(1);
  for (size_t i = 0; i < keywords.size(); ++i) {
    AddKeywordRule(policy, static_cast<int64_t>(i + 1), {{1, keywords[i]}});
  }
  AddSecretRule(policy, 1, "机密");
  KeywordDetector keyword;
  SecretIdentifierDetector secret;
  ASSERT_TRUE(keyword.Init({policy}).has_value());
  ASSERT_TRUE(secret.Init({policy}).has_value());
  // Tens of thousands of match lines would only slow the test down.
  const log::Level level = log::GetLevel();
  log::SetLevel("warning");
  struct Restore {
    log::Level level;
    ~Restore() { log::SetLevel(log::LevelName(level)); }
  } restore{level};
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
  for (int pass = 0; pass < 2; ++pass) {
    for (const std::string& text : texts) {
      sd::MatchResult r;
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
  EXPECT_EQ(Of(result, 1, 7).values, (std::vector<std::string>{"\xff", "\xEF\xBF\xBD", "b"}));
}

// Detect hands every detector one shared text: the findings are those of each detector's
// own Match.
TEST(KeywordDetector, DetectGivesEachDetectorsOwnFindings) {
  std::mt19937 rng(17);
  const std::vector<std::string> pieces = {"a", "b",  "中", "文",      "\xff",
                                           " ", "\n", "ab", "\xE4\xB8"};
  auto policy = MakePolicy(1);
  const std::vector<std::string> keywords = {"a", "中文", "\xEF\xBF\xBD", "b a", "a+", "文$"};
  for (size_t i = 0; i < keywords.size(); ++i) {
    AddKeywordRule(policy, static_cast<int64_t>(i + 1), {{1, keywords[i]}});
  }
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
    for (const auto& d : engine.Detectors) {
      if (d->Match(text, 0, &want) == 1) want_found = 1;
    }
    const auto [got, found] = sd::Detect(engine, text, 0);
    ASSERT_EQ(found, want_found) << ::testing::PrintToString(text);
    ASSERT_EQ(flat(got), flat(want)) << ::testing::PrintToString(text);
  }
}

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
