// Tests of what detection holds in memory: a dense text of one block holds no more match
// positions than the file's room can grant, the regular-expression layer builds its lazily
// built parts where an allocation failure can be caught, and only for what it searches.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "content-detect-engine/sensitivedetect/basicdetector/dataidentifierdetector.h"
#include "content-detect-engine/sensitivedetect/basicdetector/patternrule.h"
#include "content-detect-engine/sensitivedetect/basicdetector/regexpdetector.h"
#include "content-detect-engine/sensitivedetect/basicdetector/testpolicies.h"
#include "content-detect-engine/sensitivedetect/detectresult.h"
#include "content-detect-engine/sensitivedetect/regexp/regexp.h"
#include "tests/testing/allochooks.h"

namespace sarvo::basicdetector {
namespace {

namespace sd = sensitivedetect;
using namespace testing;  // NOLINT: the policy builders
using sarvo::testing::AllocationHooksActive;
using sarvo::testing::AllocationsFail;
using sarvo::testing::LargestAllocation;

constexpr char kMobilePattern[] = "1[3-9][0-9]{9}";

// `n` distinct mobile numbers, one after another with a blank between them.
std::string DenseMobileNumbers(size_t n) {
  std::string text;
  text.reserve(n * 12);
  for (size_t i = 0; i < n; ++i) {
    std::string digits = std::to_string(i);
    text += "138" + std::string(8 - digits.size(), '0') + digits + " ";
  }
  return text;
}

pd::Policy MobileIdentifierPolicy(int64_t id) {
  pd::Policy p = MakePolicy(id);
  pd::DataIdentifierDetectRule rule;
  rule.Body.DataIdentifierId.Name = "mobile number";
  rule.Body.DataIdentifierId.RegexpHyperscan = kMobilePattern;
  rule.Body.DataIdentifierId.NormalizerId = 1;
  rule.Body.DataIdentifierId.ValidatorId = 28;
  p.DetectionRuleSet.DataIdentifierDetectRuleSet[5] = rule;
  return p;
}

// A block of 200,000 matches searched with a room of ten values: the rule holds its first
// finding and the ten values, counts the others exactly, and no allocation of the search is
// as large as the positions of all matches would take (16 bytes each, 3.2 MB).
TEST(DetectMemory, DenseBlockHoldsNoPositionPastTheRoom) {
  if (!AllocationHooksActive()) GTEST_SKIP() << "allocations are not counted under the sanitizers";
  constexpr size_t kMatches = 200000;
  constexpr size_t kRoom = 10;
  const std::string text = DenseMobileNumbers(kMatches);
  struct Case {
    const char* name;
    std::shared_ptr<sd::SensitiveDetector> detector;
    pd::Policy policy;
    int64_t key;
  };
  pd::Policy regexps = MakePolicy(1);
  AddRegexpRule(regexps, 5, kMobilePattern);
  std::vector<Case> cases;
  cases.push_back(
      {"regexp", std::make_shared<RegexpDetector>(), regexps, pd::RuleKey(pd::kDetectRegexp, 5)});
  cases.push_back({"data identifier", std::make_shared<DataIdentifierDetector>(),
                   MobileIdentifierPolicy(1), pd::RuleKey(pd::kDetectDataIdentifier, 5)});
  for (Case& c : cases) {
    ASSERT_TRUE(c.detector->Init({c.policy})) << c.name;
    const regexp::ScanText shared(text);
    (void)shared.sanitized();
    sd::DetectRoom room{kRoom, std::numeric_limits<size_t>::max()};
    sd::MatchResult result;
    size_t largest = 0;
    {
      const LargestAllocation measured;
      ASSERT_EQ(c.detector->MatchText(shared, room, &result), 1) << c.name;
      largest = measured.bytes();
    }
    EXPECT_LT(largest, size_t{1} << 20) << c.name;
    const auto& rule = result.PoliciesMatchResult.at(1)->RulesMatchResult.at(c.key);
    EXPECT_EQ(rule->SensitiveData.size(), kRoom + 1) << c.name;
    EXPECT_EQ(rule->SensitiveDataCtx.size(), kRoom + 1) << c.name;
    EXPECT_EQ(sd::MatchCount(*rule), kMatches) << c.name;
    EXPECT_FALSE(room.open()) << c.name;
  }
}

// The parts of a compiled expression that the library builds on first use (the reverse
// program that finds a match's start, among them) are built for each copy that a search
// takes, before the search, not by the first search that finds a match: a search whose
// allocations of 2 KiB or more fail (the reverse program of this expression needs 3 KiB at
// once) still finds its matches. So whether the expression kept its compiled form or only
// its pattern.
TEST(DetectMemory, LazyPartsAreBuiltWithTheExpression) {
  if (!AllocationHooksActive()) GTEST_SKIP() << "allocations cannot fail under the sanitizers";
  // Forty alternatives and a number: some hundred instructions.
  std::string pattern = "(?:";
  for (int i = 0; i < 40; ++i) {
    if (i > 0) pattern += "|";
    pattern += "word" + std::string(1, static_cast<char>('a' + i % 26)) + std::to_string(i);
  }
  pattern += ")-[0-9]{4}";
  for (const auto hold : {regexp::Regexp::Hold::kCompiled, regexp::Regexp::Hold::kPatternOnly}) {
    auto re = regexp::Regexp::Compile(pattern, hold);
    ASSERT_TRUE(re) << re.error().message;
    // A first search that finds nothing takes the copy that the next search uses.
    EXPECT_TRUE(re->FindAllIndex(std::string_view("nothing here")).empty());
    std::vector<regexp::Range> found;
    {
      const AllocationsFail large(2048);
      EXPECT_NO_THROW(found = re->FindAllIndex(std::string_view("see wordc2-1234 there")));
    }
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0], (regexp::Range{4, 15}));
  }
}

// A keyword detector holds little for each keyword once built: the plain keywords, which the
// literal matcher finds, keep no compiled expression, and the others keep theirs without the
// parts that only a search needs (built for every keyword, those more than double it).
TEST(DetectMemory, KeywordsHoldNoPartsBeforeTheyAreSearched) {
  if (!AllocationHooksActive()) GTEST_SKIP() << "the allocator is the sanitizers' own";
  constexpr size_t kKeywords = 2000;
  struct Case {
    const char* name;
    const char* middle;  // between a number and the keyword's end
    size_t most_bytes;   // held per keyword
  } cases[] = {
      {"plain", "号", 1024},
      {"pattern", "[0-9]", 4 * 1024},
  };
  for (const Case& c : cases) {
    pd::Policy p = MakePolicy(1);
    for (size_t i = 0; i < kKeywords; ++i) {
      const auto id = static_cast<int64_t>(i + 1);
      AddKeywordRule(p, id, {{id, "关键" + std::to_string(i * 7919) + c.middle + "词"}});
    }
    const std::vector<pd::Policy> policies = {p};
    auto held = [] {
      const struct mallinfo2 m = mallinfo2();
      return m.uordblks + m.hblkhd;
    };
    KeywordDetector d;
    const size_t before = held();
    ASSERT_TRUE(d.Init(policies)) << c.name;
    const size_t after = held();
    EXPECT_LT((after > before ? after - before : 0) / kKeywords, c.most_bytes) << c.name;
    // And the keywords are found.
    sd::MatchResult result;
    EXPECT_EQ(d.Match("见关键0号词与关键79190词", 0, &result), 1) << c.name;
  }
}

// Memory that runs out while the detectors are built, or while they search, is an ordinary
// std::bad_alloc for their caller, never the end of the process.
TEST(DetectMemory, AllocationFailuresAreCatchable) {
  if (!AllocationHooksActive()) GTEST_SKIP() << "allocations cannot fail under the sanitizers";
  pd::Policy regexps = MakePolicy(1);
  AddRegexpRule(regexps, 5, kMobilePattern);
  const pd::Policy identifiers = MobileIdentifierPolicy(2);
  for (const size_t from : {size_t{1}, size_t{64}, size_t{256}, size_t{4096}}) {
    {
      const AllocationsFail out_of_memory(from);
      try {
        (void)regexp::Regexp::Compile("a[0-9]+b|c(d)e");
      } catch (const std::bad_alloc&) {
        // What the caller may take.
      }
      try {
        DataIdentifierDetector d;
        (void)d.Init({identifiers});
      } catch (const std::bad_alloc&) {
      }
    }
    auto re = regexp::Regexp::Compile("a[0-9]+b|c(d)e");
    ASSERT_TRUE(re);
    DataIdentifierDetector d;
    ASSERT_TRUE(d.Init({identifiers}));
    const std::string text = DenseMobileNumbers(100) + " a12b cde";
    const AllocationsFail out_of_memory(from);
    try {
      (void)re->FindAllSubmatchIndex(text);
    } catch (const std::bad_alloc&) {
    }
    try {
      sd::MatchResult result;
      (void)d.Match(text, 0, &result);
    } catch (const std::bad_alloc&) {
    }
  }
  SUCCEED();
}

}  // namespace
}  // namespace sarvo::basicdetector
