#include "content-detect-engine/sensitivedetect/detectresult.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "content-detect-engine/sensitivedetect/regexp/utf8.h"

namespace sarvo::sensitivedetect {
namespace {

// The context as defined: decode the whole text into characters, count the characters
// before start and before end, and take up to 15 on each side. Quadratic over many
// matches; the reference the constant-time version must agree with.
std::string ReferenceContext(std::string_view text, size_t start, size_t end) {
  std::vector<char32_t> runes;
  std::vector<size_t> offsets;  // byte offset at which each character begins
  for (size_t i = 0; i < text.size();) {
    const auto r = regexp::DecodeRune(text, i);
    runes.push_back(r.rune);
    offsets.push_back(i);
    i += r.width;
  }
  auto count_before = [&](size_t byte) {
    size_t n = 0;
    for (size_t i = 0; i < byte;) {
      i += regexp::DecodeRune(text.substr(0, byte), i).width;
      ++n;
    }
    return n;
  };
  const size_t c = count_before(start);
  const size_t d = count_before(end);
  std::string out;
  for (size_t k = c >= 15 ? c - 15 : 0; k < c; ++k) regexp::AppendRune(out, runes[k]);
  out.append(text.substr(start, end - start));
  for (size_t k = d; k < std::min(d + 15, runes.size()); ++k) regexp::AppendRune(out, runes[k]);
  return out;
}

struct ContextCase {
  std::string text;
  int64_t start, end;
  std::string want;
};

TEST(GetSurroundingCharsV2, TableOfCases) {
  const std::string alpha = "abcdefghijklmnopqrstuvwxyz";
  const std::string han = "一二三四五六七八九十百千万亿兆";  // 15 characters
  const std::string fffd = "\xef\xbf\xbd";
  const std::vector<ContextCase> cases = {
      {alpha, 0, 3, "abc" + alpha.substr(3, 15)},                // at offset 0
      {alpha, 23, 26, alpha.substr(8)},                          // at the end
      {alpha, 20, 23, alpha.substr(5, 15) + "uvw" + "xyz"},      // 3 after
      {alpha, 16, 20, alpha.substr(1, 15) + "qrst" + "uvwxyz"},  // 15 before
      {alpha, 5, 5, "abcde" + alpha.substr(5, 15)},              // empty match
      {"", 0, 0, ""},                                            // empty text
      {han + "X" + han, 45, 46, han + "X" + han},                // 15 CJK each side
      {"甲" + han + "X" + han + "乙", 48, 49, han + "X" + han},  // 16 CJK: cut at 15
      {"a\xff"
       "b",
       2, 3, "a" + fffd + "b"},                // invalid byte before
      {"b\xfe\xff", 0, 1, "b" + fffd + fffd},  // invalid bytes after
      {"\xff"
       "b\xff",
       1, 2, fffd + "b" + fffd},  //
      {"x\xe4\xb8"
       "b",
       3, 4, "x" + fffd + fffd + "b"},  // truncated sequence
      {"\xff\xfe", 0, 2, "\xff\xfe"},   // matched bytes as is
      {"😀😀ab", 8, 9,
       "😀😀a"
       "b"},                                                             // four-byte chars
      {std::string(40, '\x80') + "k" + std::string(40, '\x80'), 40, 41,  // only stray bytes
       [&] {
         std::string s;
         for (int i = 0; i < 15; ++i) s += fffd;
         s += "k";
         for (int i = 0; i < 15; ++i) s += fffd;
         return s;
       }()},
  };
  for (const ContextCase& c : cases) {
    const auto got = GetSurroundingCharsV2(c.text, {{c.start, c.end}});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], c.want) << "text of " << c.text.size() << " bytes, " << c.start;
    EXPECT_EQ(got[0], ReferenceContext(c.text, c.start, c.end)) << c.start;
  }
}

TEST(GetSurroundingCharsV2, OneContextPerMatchInOrder) {
  const std::string text = "abc中文def";
  const auto got = GetSurroundingCharsV2(text, {{9, 12}, {0, 1}, {3, 6}});
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], text);
  EXPECT_EQ(got[1], text);
  EXPECT_EQ(got[2], text);
  const auto hs = GetSurroundingCharsV2HS(text, {{3, 6}});
  EXPECT_EQ(hs, std::vector<std::string>{text});
  // Offsets outside the text are clamped instead of read.
  EXPECT_EQ(GetSurroundingCharsV2(text, {{-5, 100}})[0], text);
  EXPECT_TRUE(GetSurroundingCharsV2(text, {}).empty());
}

// Random texts of ASCII, CJK, four-byte characters and stray bytes, with matches on
// character starts, agree with the reference.
TEST(GetSurroundingCharsV2, AgreesWithReferenceOnRandomTexts) {
  std::mt19937 rng(20240611);
  const std::vector<std::string> pieces = {
      "a",        " ", "中", "文",           "\xff",         "\x80",
      "\xe4\xb8", "é", "😀",  "\xef\xbf\xbd", "\xed\xa0\x80", "\n"};
  for (int round = 0; round < 200; ++round) {
    std::string text;
    const int len = static_cast<int>(rng() % 80);
    for (int i = 0; i < len; ++i) text += pieces[rng() % pieces.size()];
    std::vector<size_t> starts;
    for (size_t i = 0; i < text.size(); i += regexp::DecodeRune(text, i).width) {
      starts.push_back(i);
    }
    starts.push_back(text.size());
    std::vector<std::pair<int64_t, int64_t>> matches;
    for (int m = 0; m < 10; ++m) {
      size_t a = starts[rng() % starts.size()];
      size_t b = starts[rng() % starts.size()];
      if (a > b) std::swap(a, b);
      matches.emplace_back(a, b);
    }
    const auto got = GetSurroundingCharsV2(text, matches);
    for (size_t m = 0; m < matches.size(); ++m) {
      ASSERT_EQ(got[m], ReferenceContext(text, matches[m].first, matches[m].second))
          << "round " << round << " match " << m;
    }
  }
}

TEST(MergePolicyMatchResult, AddsOrReplacesByRuleKey) {
  auto rule = [](int64_t type, std::string value) {
    auto r = std::make_shared<RuleMatchResult>();
    r->RuleContext = MakeRuleMatchContext(type);
    r->SensitiveData.push_back(value);
    r->SensitiveDataCtx.push_back(value);
    return r;
  };
  MatchResult result;
  auto first = std::make_shared<PolicyMatchResult>();
  first->RulesMatchResult[7] = rule(1, "kw");
  first->RulesMatchResult[9] = rule(1, "old");
  MergePolicyMatchResult(result, 1, first);
  ASSERT_EQ(result.PoliciesMatchResult.size(), 1u);
  EXPECT_EQ(result.PoliciesMatchResult[1], first);

  auto second = std::make_shared<PolicyMatchResult>();
  second->RulesMatchResult[100000007] = rule(2, "re");
  second->RulesMatchResult[9] = rule(1, "new");
  MergePolicyMatchResult(result, 1, second);
  const auto& rules = result.PoliciesMatchResult[1]->RulesMatchResult;
  ASSERT_EQ(rules.size(), 3u);
  EXPECT_EQ(rules.at(7)->SensitiveData[0], "kw");
  EXPECT_EQ(rules.at(9)->SensitiveData[0], "new");
  EXPECT_EQ(rules.at(100000007)->RuleContext.Type, 2);

  MergePolicyMatchResult(result, 2, std::make_shared<PolicyMatchResult>());
  MergePolicyMatchResult(result, 3, nullptr);
  EXPECT_EQ(result.PoliciesMatchResult.size(), 1u);  // empty records add nothing
}

TEST(MakeRuleMatchContext, FixedFields) {
  const RuleMatchContext c = MakeRuleMatchContext(4);
  EXPECT_EQ(c.Type, 4);
  EXPECT_EQ(c.Category, "N/A");
  EXPECT_EQ(c.Level, "L5");
  EXPECT_EQ(c.ContentTag, "");
}

TEST(FormatMatchedTime, TwoDigitFields) {
  std::tm tm{};
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = 0;
  tm.tm_mday = 5;
  tm.tm_hour = 7;
  tm.tm_min = 3;
  tm.tm_sec = 9;
  tm.tm_isdst = -1;
  EXPECT_EQ(FormatMatchedTime(std::mktime(&tm)), "2024-01-05 07:03:09");
}

TEST(SurroundingChars, SharedTextGivesTheSameContexts) {
  const std::string pieces[] = {"a",          " ",  "\u00e9", "\u4e2d",
                                "\U0001F600", "\n", "\xFF",   "\xE4\xB8"};
  std::mt19937 rng(5);
  for (int round = 0; round < 300; ++round) {
    std::string text;
    // Half of the texts are valid UTF-8 (the fast road), half are not.
    const size_t kinds = round % 2 == 0 ? 6 : 8;
    for (int i = 0, n = static_cast<int>(rng() % 120); i < n; ++i) text += pieces[rng() % kinds];
    const regexp::ScanText shared(text);
    std::vector<std::pair<int64_t, int64_t>> matches;
    for (int i = 0; i < 20; ++i) {
      const int64_t a = static_cast<int64_t>(rng() % (text.size() + 3)) - 1;
      matches.emplace_back(a, a + static_cast<int64_t>(rng() % 12));
    }
    ASSERT_EQ(GetSurroundingCharsV2(shared, matches), GetSurroundingCharsV2(text, matches))
        << ::testing::PrintToString(text);
    std::vector<std::pair<uint64_t, uint64_t>> unsigned_matches;
    for (const auto& [a, b] : matches) {
      unsigned_matches.emplace_back(static_cast<uint64_t>(std::max<int64_t>(a, 0)),
                                    static_cast<uint64_t>(std::max<int64_t>(b, 0)));
    }
    ASSERT_EQ(GetSurroundingCharsV2HS(shared, unsigned_matches),
              GetSurroundingCharsV2HS(text, unsigned_matches));
  }
}

// Long texts with a few stray bytes here and there, near matches and near the 4 KiB edges of
// the validity check: a shared text gives the contexts of the plain one, whether or not the
// whole text was validated before the first context.
TEST(SurroundingChars, SharedTextGivesTheSameContextsInLongTexts) {
  const std::string pieces[] = {"a", " ", "\u00e9", "\u4e2d", "\U0001F600", "\n"};
  const std::string strays[] = {"\xFF", "\x80", "\xE4\xB8", "\xF0\x9F\x98"};
  std::mt19937 rng(17);
  for (int round = 0; round < 40; ++round) {
    std::string text;
    while (text.size() < 3 * regexp::ScanText::kValidityBlock + 500) {
      text += pieces[rng() % 6];
    }
    const int stray_count = round % 4;  // a quarter of the texts stay valid
    for (int k = 0; k < stray_count; ++k) {
      const size_t edge = regexp::ScanText::kValidityBlock * (1 + rng() % 3);
      const size_t at = k % 2 == 0 ? edge - 70 + rng() % 140 : rng() % text.size();
      text.insert(at, strays[rng() % 4]);
    }
    std::vector<std::pair<int64_t, int64_t>> matches;
    for (int i = 0; i < 60; ++i) {
      const int64_t a = static_cast<int64_t>(rng() % (text.size() + 1));
      matches.emplace_back(a, a + static_cast<int64_t>(rng() % 10));
    }
    const auto want = GetSurroundingCharsV2(text, matches);
    const regexp::ScanText lazy(text);
    ASSERT_EQ(GetSurroundingCharsV2(lazy, matches), want) << "round " << round;
    const regexp::ScanText validated(text);
    validated.sanitized();
    ASSERT_EQ(GetSurroundingCharsV2(validated, matches), want) << "round " << round;
  }
}

// Texts of characters of one width, and of widths in turn, long enough that every side is
// found from a whole window of character starts: the context at each character agrees with
// the reference, from the sides of 15 narrow characters to those of 15 four-byte ones.
TEST(SurroundingChars, SharedTextAgreesWithReferenceAtEveryWidth) {
  const std::vector<std::vector<std::string>> runs = {
      {"a"},          {"\u00e9"},      {"\u4e2d"},
      {"\U0001F600"}, {"a", "\u4e2d"}, {"\u00e9", "\U0001F600", "a"}};
  for (const auto& run : runs) {
    std::string text;
    for (size_t i = 0; text.size() < 400; ++i) text += run[i % run.size()];
    const regexp::ScanText shared(text);
    for (size_t at = 0; at < text.size(); ++at) {
      if ((static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) continue;
      const size_t end = at + regexp::DecodeRune(text, at).width;  // one character
      ASSERT_EQ(SurroundingChars(shared, at, end), ReferenceContext(text, at, end))
          << ::testing::PrintToString(run) << " at " << at;
    }
  }
}

}  // namespace
}  // namespace sarvo::sensitivedetect
