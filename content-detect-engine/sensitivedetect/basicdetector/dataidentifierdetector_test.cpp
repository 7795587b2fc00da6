// Tests of the data-identifier detector: building engines per policy and rule, findings
// with masked values and raw contexts, the merge into an existing result, and the match
// lines that show masked values.
#include "content-detect-engine/sensitivedetect/basicdetector/dataidentifierdetector.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "content-detect-engine/sensitivedetect/basicdetector/testvalues.h"
#include "utils/ctrlledprint/ctrlledprint.h"

namespace sarvo::basicdetector {
namespace {

namespace pd = policydefinition;
namespace sd = sensitivedetect;

// Four groups of four digits, each pair of groups joined by an optional space or hyphen, so both
// "4111111111111111" and "4111 1111 1111 1111" match.
constexpr char kCardPattern[] = R"(\d{4}[ -]?\d{4}[ -]?\d{4}[ -]?\d{4})";
// 17 digits, then a digit, "X" or "x": 18 characters in all.
constexpr char kIdPattern[] = R"(\d{17}[\dXx])";

// The name is what Init's error lines show for the rule.
pd::DataIdentifierDetectRule Rule(std::string name, std::string pattern, int64_t normalizer,
                                  int64_t validator) {
  pd::DataIdentifierDetectRule rule;
  rule.Body.DataIdentifierId.Name = std::move(name);
  rule.Body.DataIdentifierId.RegexpHyperscan = std::move(pattern);
  rule.Body.DataIdentifierId.NormalizerId = normalizer;
  rule.Body.DataIdentifierId.ValidatorId = validator;
  return rule;
}

pd::Policy PolicyWith(int64_t id, std::map<int64_t, pd::DataIdentifierDetectRule> rules) {
  pd::Policy p;
  p.Summary.Id = id;
  p.DetectionRuleSet.DataIdentifierDetectRuleSet = std::move(rules);
  return p;
}

// This returns null when either the policy or the rule key is absent, so tests can assert on it
// before they dereference.
const sd::RuleMatchResult* Find(const sd::MatchResult& r, int64_t policy, int64_t key) {
  auto p = r.PoliciesMatchResult.find(policy);
  if (p == r.PoliciesMatchResult.end()) return nullptr;
  auto k = p->second->RulesMatchResult.find(key);
  return k == p->second->RulesMatchResult.end() ? nullptr : k->second.get();
}

TEST(DataIdentifierDetector, ReportsMaskedValuesWithRawContexts) {
  DataIdentifierDetector d;
  ASSERT_TRUE(d.Init({PolicyWith(
      5, {{7, Rule("card", kCardPattern, 4, 51)}, {8, Rule("id", kIdPattern, 2, 2)}})}));
  // The text holds a plain card number, the same number in groups, and an ID number whose last
  // character is "X".
  const std::string text =
      "card 4111111111111111, grouped 4111 1111 1111 1111; id 11010519491231002X.";
  sd::MatchResult result;
  // Match ignores its size argument, so 0 is enough here. It returns 1 because a policy matched.
  EXPECT_EQ(d.Match(text, 0, &result), 1);

  // Rule 7 is looked up under the key 200000007.
  const sd::RuleMatchResult* card = Find(result, 5, 200000007);
  ASSERT_NE(card, nullptr);
  // The plain and the grouped card numbers are both reported with the first four and the last four
  // digits shown.
  EXPECT_EQ(card->SensitiveData, (std::vector<std::string>{"4111******1111", "4111******1111"}));
  ASSERT_EQ(card->SensitiveDataCtx.size(), 2u);
  // Contexts are cut from the raw text around each match, not from the masked value, so the
  // grouped number appears unmasked in both contexts.
  EXPECT_EQ(card->SensitiveDataCtx[0], "card 4111111111111111, grouped 4111 ");
  EXPECT_EQ(card->SensitiveDataCtx[1], "11111, grouped 4111 1111 1111 1111; id 1101051949");
  EXPECT_EQ(card->RuleContext.Type, 3);
  EXPECT_EQ(card->RuleContext.Category, "N/A");
  EXPECT_EQ(card->RuleContext.Level, "L5");
  EXPECT_EQ(card->RuleContext.ContentTag, "");

  const sd::RuleMatchResult* id = Find(result, 5, 200000008);
  ASSERT_NE(id, nullptr);
  // A final X is masked as a final digit is.
  EXPECT_EQ(id->SensitiveData, std::vector<std::string>{"110105******002X"});

  sd::MatchResult again;
  // MatchString passes the text's own size to Match, and the findings come out the same.
  EXPECT_EQ(d.MatchString(text, &again), 1);
  EXPECT_EQ(Find(again, 5, 200000007)->SensitiveData, card->SensitiveData);
}

TEST(DataIdentifierDetector, EveryPolicyGetsItsOwnEngineAndFindings) {
  DataIdentifierDetector d;
  ASSERT_TRUE(d.Init({PolicyWith(1, {{3, Rule("card", kCardPattern, 4, 51)}}),
                      PolicyWith(2, {{3, Rule("card", kCardPattern, 4, 51)}})}));
  ASSERT_EQ(d.handles().size(), 2u);
  // Two policies with the same rule get two distinct engine objects.
  EXPECT_NE(d.handles().at(1).at(200000003).get(), d.handles().at(2).at(200000003).get());
  sd::MatchResult result;
  EXPECT_EQ(d.Match("4111111111111111", 16, &result), 1);
  ASSERT_NE(Find(result, 1, 200000003), nullptr);
  ASSERT_NE(Find(result, 2, 200000003), nullptr);
  // The single card number yields exactly one value for the rule.
  EXPECT_EQ(Find(result, 2, 200000003)->SensitiveData.size(), 1u);
}

TEST(DataIdentifierDetector, NoCandidateOrNoResult) {
  DataIdentifierDetector d;
  ASSERT_TRUE(d.Init({PolicyWith(1, {{3, Rule("card", kCardPattern, 4, 51)}})}));
  sd::MatchResult result;
  // This number differs from the accepted one only in its last digit, and it is not reported: the
  // result is 0 and the result map stays empty.
  EXPECT_EQ(d.Match("nothing here 4111111111111112", 0, &result), 0);
  EXPECT_TRUE(result.PoliciesMatchResult.empty());
  // A null result gives -1 from both entry points, before any scan.
  EXPECT_EQ(d.Match("4111111111111111", 16, nullptr), -1);
  EXPECT_EQ(d.MatchString("4111111111111111", nullptr), -1);
}

TEST(DataIdentifierDetector, MergesIntoAnExistingPolicyEntry) {
  DataIdentifierDetector d;
  ASSERT_TRUE(d.Init({PolicyWith(1, {{3, Rule("card", kCardPattern, 4, 51)}})}));
  sd::MatchResult result;
  // Policy 1 already holds a keyword finding under key 9, and a stale entry under the card rule's
  // key.
  auto existing = std::make_shared<sd::PolicyMatchResult>();
  auto keyword = std::make_shared<sd::RuleMatchResult>();
  keyword->SensitiveData = {"secret"};
  keyword->SensitiveDataCtx = {"secret"};
  existing->RulesMatchResult[9] = keyword;
  auto stale = std::make_shared<sd::RuleMatchResult>();
  existing->RulesMatchResult[200000003] = stale;
  result.PoliciesMatchResult[1] = existing;

  EXPECT_EQ(d.Match("4111111111111111", 16, &result), 1);
  const auto& rules = result.PoliciesMatchResult.at(1)->RulesMatchResult;
  // After the merge, the keyword entry is kept and the card key's entry is replaced, so there are
  // still two rules.
  EXPECT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules.at(9)->SensitiveData, std::vector<std::string>{"secret"});
  EXPECT_EQ(rules.at(200000003)->SensitiveData, std::vector<std::string>{"4111******1111"});
}

TEST(DataIdentifierDetector, BadPatternStopsInit) {
  DataIdentifierDetector d;
  // The map visits rule 3 before rule 4, so the unbalanced "(\\d" stops Init before the valid card
  // rule is built.
  Status s = d.Init(
      {PolicyWith(1, {{3, Rule("broken", "(\\d", 1, 1)}, {4, Rule("card", kCardPattern, 4, 51)}})});
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().text().find("missing )"), std::string::npos);
}

TEST(DataIdentifierDetector, EmptyPatternIsLeftOut) {
  DataIdentifierDetector d;
  // A rule with an empty pattern is skipped, and Init still succeeds.
  ASSERT_TRUE(d.Init(
      {PolicyWith(1, {{3, Rule("no row", "", 0, 0)}, {4, Rule("card", kCardPattern, 4, 51)}})}));
  // Only the card rule's engine, under key 200000004, remains.
  ASSERT_EQ(d.handles().at(1).size(), 1u);
  EXPECT_EQ(d.handles().at(1).count(200000004), 1u);
  sd::MatchResult result;
  EXPECT_EQ(d.Match("abc", 3, &result), 0);
}

TEST(DataIdentifierDetector, UnknownValidatorReportsUnmasked) {
  DataIdentifierDetector d;
  // With validator 20, the value comes back exactly as found.
  ASSERT_TRUE(d.Init({PolicyWith(1, {{3, Rule("x", R"(\d{16})", 4, 20)}})}));
  sd::MatchResult result;
  EXPECT_EQ(d.Match("4111111111111112", 16, &result), 1);
  EXPECT_EQ(Find(result, 1, 200000003)->SensitiveData,
            std::vector<std::string>{"4111111111111112"});
}

// The console (and the log, through the same call) shows masked values, numbered from 1
// in every rule.
TEST(DataIdentifierDetector, MatchLinesShowMaskedValues) {
  DataIdentifierDetector d;
  ASSERT_TRUE(d.Init({PolicyWith(
      5, {{7, Rule("card", kCardPattern, 4, 51)}, {8, Rule("phone", R"(1\d{10})", 4, 28)}})}));
  // Debug mode turns the match lines on whatever the log level is. The test switches it off again
  // after capturing.
  ctrlledprint::setDebugMode(true);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  sd::MatchResult result;
  d.Match("4111111111111111 5555555555554444 13812345678", 0, &result);
  const std::string out = ::testing::internal::GetCapturedStdout();
  ::testing::internal::GetCapturedStderr();
  ctrlledprint::setDebugMode(false);
  // Numbering starts at 1 for each rule: rule 7 has matches 1 and 2, while rule 8 starts over at
  // 1.
  EXPECT_NE(out.find("\t[PolicyID:5, RuleID:7] DataIdentifier match 1: 4111******1111\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\t[PolicyID:5, RuleID:7] DataIdentifier match 2: 5555******4444\n"),
            std::string::npos);
  EXPECT_NE(out.find("\t[PolicyID:5, RuleID:8] DataIdentifier match 1: 138******5678\n"),
            std::string::npos);
  // Neither raw card nor raw phone number appears anywhere in the printed output.
  EXPECT_EQ(out.find("4111111111111111"), std::string::npos);
  EXPECT_EQ(out.find("13812345678"), std::string::npos);
}

// An ID-card number ending in "X" and a card number written in groups appear masked in the
// match lines and in the findings alike.
TEST(DataIdentifierDetector, MatchLinesAndFindingsMaskXEndingAndGroupedValues) {
  DataIdentifierDetector d;
  ASSERT_TRUE(d.Init({PolicyWith(
      5, {{7, Rule("card", kCardPattern, 4, 51)}, {8, Rule("id", kIdPattern, 2, 2)}})}));
  ctrlledprint::setDebugMode(true);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  sd::MatchResult result;
  d.Match("id 11010519491231002X card 4111 1111 1111 1111.", 0, &result);
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string log = ::testing::internal::GetCapturedStderr();
  ctrlledprint::setDebugMode(false);
  EXPECT_NE(out.find("\t[PolicyID:5, RuleID:8] DataIdentifier match 1: 110105******002X\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\t[PolicyID:5, RuleID:7] DataIdentifier match 1: 4111******1111\n"),
            std::string::npos)
      << out;
  // Both stdout and stderr are searched for the raw forms.
  for (const std::string& text : {out, log}) {
    EXPECT_EQ(text.find("11010519491231002X"), std::string::npos) << text;
    EXPECT_EQ(text.find("4111 1111 1111 1111"), std::string::npos) << text;
  }
  EXPECT_EQ(Find(result, 5, 200000008)->SensitiveData,
            std::vector<std::string>{"110105******002X"});
  EXPECT_EQ(Find(result, 5, 200000007)->SensitiveData, std::vector<std::string>{"4111******1111"});
}

// The road of one rule before candidates: the rule's pattern over the whole text, masked
// values and the contexts of the raw values.
struct Road {
  // These are the masked values in the order they were found.
  std::vector<std::string> values;
  // These are the contexts of the raw values, one for each value.
  std::vector<std::string> contexts;
  // The defaulted comparison lets two maps of roads be compared directly.
  bool operator==(const Road&) const = default;
};

// Each rule's engine is run over the whole raw text with Identify, without candidates. Values are
// masked and contexts built with SurroundingChars, keyed by policy and rule key. Rules that found
// nothing are left out, as Match leaves them out.
std::map<std::pair<int64_t, int64_t>, Road> WholeTextRoad(const DataIdentifierDetector& d,
                                                          const std::string& text) {
  std::map<std::pair<int64_t, int64_t>, Road> out;
  for (const auto& [policy, rules] : d.handles()) {
    for (const auto& [key, engine] : rules) {
      const std::vector<dataidentifier::IndexPair> pairs = engine->Identify(text);
      if (pairs.empty()) continue;
      Road& road = out[{policy, key}];
      for (const auto& [a, b] : pairs) {
        road.values.push_back(engine->DataMasking(
            std::string_view(text).substr(static_cast<size_t>(a), static_cast<size_t>(b - a))));
        road.contexts.push_back(
            sd::SurroundingChars(text, static_cast<size_t>(a), static_cast<size_t>(b)));
      }
    }
  }
  return out;
}

// This flattens a MatchResult into the same shape as WholeTextRoad, so the two can be compared
// with ==.
std::map<std::pair<int64_t, int64_t>, Road> Findings(const sd::MatchResult& r) {
  std::map<std::pair<int64_t, int64_t>, Road> out;
  for (const auto& [policy, p] : r.PoliciesMatchResult) {
    for (const auto& [key, rule] : p->RulesMatchResult) {
      out[{policy, key}] = Road{rule->SensitiveData, rule->SensitiveDataCtx};
    }
  }
  return out;
}

// An identity card number with its check character, a mobile number, a Luhn-valid card.
std::string Value(std::mt19937& rng) {
  auto digits = [&](int n) {
    std::string v;
    for (int i = 0; i < n; ++i) v += static_cast<char>('0' + rng() % 10);
    return v;
  };
  // Each kind comes up about one time in three.
  switch (rng() % 3) {
    case 0:
      // 8 fixed digits, a two-digit year from 50 to 99, "0", a digit from 1 to 9, "1" and four
      // random digits make 17 characters before WithIdCheck.
      return testing::WithIdCheck("11010519" + std::to_string(50 + rng() % 50) + "0" +
                                  std::to_string(1 + rng() % 9) + "1" + std::to_string(rng() % 10) +
                                  digits(3));
    case 1:
      return "13" + digits(9);
    default:
      return testing::WithLuhn("6222" + digits(11));
  }
}

class CandidateRoad : public ::testing::Test {
 protected:
  // One detector for all tests: building it compiles every pattern twice over.
  static void SetUpTestSuite() {
    // The first three patterns use \b and are expected to go through candidates. Patterns with
    // (?i), a non-ASCII character, or \s inside a class are refused by CandidateSafe and must
    // search the whole text. The rest test alternation, anchors, \B and unbounded repeats.
    const std::vector<std::tuple<std::string, int64_t, int64_t>> rules = {
        {R"(\b\d{17}[\dXx]\b)", 2, 2},
        {R"(\b\d{16,19}\b)", 4, 51},
        {R"(\b1\d{10}\b)", 4, 28},
        {kCardPattern, 4, 51},
        {kIdPattern, 1, 16},
        {R"(\d{3}-?\d{4}-?\d{4})", 1, 16},
        {R"(a|ab|ab\d)", 1, 16},
        {R"([A-Z]{2}\d{6}\b)", 1, 16},
        {R"((?:^|\s)\d{6}(?:$|\s))", 1, 16},
        {R"(\w+@\w+\.com)", 1, 16},
        {R"(\B\d{2}X)", 1, 16},
        {R"((?i)ab\d)", 1, 16},
        {R"(中\d{2})", 1, 16},
        {R"(\d+X)", 1, 16},
        {R"([^\s]\d{3}\S)", 1, 16},
        {R"(^\d{3}|\d{3}$)", 1, 16},
    };
    std::map<int64_t, pd::DataIdentifierDetectRule> by_id;
    for (size_t i = 0; i < rules.size(); ++i) {
      const auto& [pattern, normalizer, validator] = rules[i];
      by_id[static_cast<int64_t>(i + 1)] =
          Rule("r" + std::to_string(i), pattern, normalizer, validator);
    }
    d_ = new DataIdentifierDetector();
    // Policy 2 repeats rule 3, whose pattern is \b1\d{10}\b. Both engines then share one candidate
    // index, because Init compiles each distinct pattern once.
    ASSERT_TRUE(d_->Init({PolicyWith(1, by_id), PolicyWith(2, {{3, by_id.at(3)}})}));
  }
  static void TearDownTestSuite() {
    // The pointer is reset after the detector is deleted.
    delete d_;
    d_ = nullptr;
  }

  static void ExpectSameFindings(const std::string& text, const std::string& what) {
    // Match uses an unbounded room here, so nothing is capped. Any difference from the whole-text
    // road comes from the candidate search.
    sd::MatchResult result;
    d_->Match(text, 0, &result);
    ASSERT_EQ(Findings(result), WholeTextRoad(*d_, text)) << what;
  }

  static DataIdentifierDetector* d_;
};

DataIdentifierDetector* CandidateRoad::d_ = nullptr;

TEST_F(CandidateRoad, CataloguePatternsAreSearchedThroughCandidates) {
  // There are 17 engines: 16 in policy 1 and one in policy 2.
  size_t covered = 0;
  for (const auto& [policy, rules] : d_->handles()) {
    for (const auto& [key, engine] : rules) {
      if (d_->SearchesCandidates(engine.get())) ++covered;
      const std::string& p = engine->pattern();
      if (p == R"(\b\d{17}[\dXx]\b)" || p == R"(\b\d{16,19}\b)" || p == R"(\b1\d{10}\b)") {
        EXPECT_TRUE(d_->SearchesCandidates(engine.get())) << p;
      }
      if (p == R"((?i)ab\d)" || p == R"(中\d{2})" || p == R"([^\s]\d{3}\S)") {
        EXPECT_FALSE(d_->SearchesCandidates(engine.get())) << p;
      }
    }
  }
  // At least 10 of them must be covered by the one-pass search.
  EXPECT_GE(covered, 10u);
}

TEST_F(CandidateRoad, RandomTextsGiveTheWholeTextFindings) {
  std::mt19937 rng(2024);
  // The pieces include a lone invalid byte, a cut-off three-byte sequence, a vertical tab and a
  // long digit run. These probe the sanitized text and the \b edges.
  const std::vector<std::string> pieces = {
      "0",  "1",  "7",  "13", "X", "x",    " ",    "-",        "\n", "\t",         "a",
      "ab", "AB", "中", "文", "@", ".com", "\xff", "\xE4\xB8", "_",  "9999999999", "\v"};
  for (int round = 0; round < 150; ++round) {
    std::string text;
    // Each text has up to 79 pieces, and about one piece in six is a full value.
    for (int i = 0, n = static_cast<int>(rng() % 80); i < n; ++i) {
      text += rng() % 6 == 0 ? Value(rng) : pieces[rng() % pieces.size()];
    }
    ExpectSameFindings(text, ::testing::PrintToString(text));
  }
}

// Digit-dense texts, where the one-pass search gives up on candidates part of the way in,
// give the same findings.
TEST_F(CandidateRoad, DenseTextsGiveTheWholeTextFindings) {
  // When the candidate scan passes its density limit, Ends gives nothing and every rule searches
  // the whole text. These texts check that this path returns the same findings.
  std::mt19937 rng(99);
  const std::vector<std::string> words = {"客户 ", "tel ", "卡号", " ", "\n", "a", "-", "X"};
  for (int round = 0; round < 6; ++round) {
    std::string text;
    // Half of the texts begin with a stretch of prose before the values come densely.
    if (round % 2 == 1) {
      while (text.size() < 40000) text += words[rng() % 3] + "文字 ";
    }
    // In every round, about 30000 bytes of values follow whatever prose came first.
    const size_t size = text.size() + 30000;
    while (text.size() < size) text += words[rng() % words.size()] + Value(rng);
    ExpectSameFindings(text, "round " + std::to_string(round));
  }
}

TEST_F(CandidateRoad, CorpusTextsGiveTheWholeTextFindings) {
  namespace fs = std::filesystem;
  // When this directory is missing, the test is skipped rather than failed.
  const fs::path corpus = fs::path(SARVO_SHARED_DIR) / "corpus";
  if (!fs::is_directory(corpus)) GTEST_SKIP() << "no shared corpus";
  std::mt19937 rng(7);
  size_t files = 0;
  for (const char* dir : {"text", "html-xml-json"}) {
    if (!fs::is_directory(corpus / dir)) continue;
    for (const auto& entry : fs::directory_iterator(corpus / dir)) {
      // Files over 1 MiB are passed over.
      if (!entry.is_regular_file() || entry.file_size() > (1 << 20)) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      std::ostringstream bytes;
      bytes << in.rdbuf();
      // The first 32 KiB are enough to meet every kind of text the corpus holds.
      std::string text = bytes.str().substr(0, 32 << 10);
      ExpectSameFindings(text, entry.path().string());
      // The same text with values put in at random places.
      for (int i = 0; i < 10 && !text.empty(); ++i) text.insert(rng() % text.size(), Value(rng));
      ExpectSameFindings(text, entry.path().string() + " with values");
      ++files;
    }
  }
  // When the corpus exists, at least one file must have been checked.
  EXPECT_GT(files, 0u);
}

}  // namespace
}  // namespace sarvo::basicdetector
