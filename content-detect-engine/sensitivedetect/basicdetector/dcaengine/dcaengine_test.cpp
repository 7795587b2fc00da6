/*
 * Checks how detail::RangeCollector keeps match ranges against ReferenceCollect, a plain quadratic
 * form of the same rule, using fixed tables, random report streams and a hold that caps the kept
 * ranges while PassedOver counts the rest. MatcherTest compiles expressions through
 * RegexpMatcher::Compile while capturing stdout, then reads the ranges of one identifier from
 * FindAllIndex. Those tests cover match offsets, printed lines, refused expressions, failed
 * compiles, scans split into pieces and scans on several threads sharing one compiled matcher. The
 * CandidateMatcher tests check that Ends gives no value when candidates come densely, and that a
 * pattern the compiler refuses is not covered.
 */
#include "content-detect-engine/sensitivedetect/basicdetector/dcaengine/dcaengine.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace sarvo::dcaengine {
namespace {

using Ranges = std::vector<HsRange>;

// The collection rule walked as written: each report checks the ranges of its identifier
// from the first, quadratic in the number of reports.
IdMatches ReferenceCollect(const std::vector<std::tuple<uint64_t, uint64_t, uint64_t>>& reports) {
  // Each identifier's list keeps insertion order and is scanned from its first range. The first
  // range that has the same start takes the larger end. The first range that starts earlier and
  // ends at or past the report swallows it. Otherwise the report is appended. For example, with
  // (0,5) kept, (2,5) is dropped, but with (0,3) kept, (2,5) is appended because 3 < 5.
  IdMatches out;
  for (const auto& [id, from, to] : reports) {
    // operator[] creates the list on an identifier's first report, which is then always appended,
    // so every reported identifier has at least one range.
    Ranges& list = out[id];
    bool taken = false;
    for (HsRange& r : list) {
      if (r.first == from) {
        r.second = std::max(r.second, to);
        taken = true;
        break;
      }
      if (r.first < from && r.second >= to) {
        taken = true;
        break;
      }
    }
    if (!taken) list.emplace_back(from, to);
  }
  return out;
}

// Uses the collector built with no hold argument, so its result is compared whole with the
// reference.
IdMatches Collect(const std::vector<std::tuple<uint64_t, uint64_t, uint64_t>>& reports) {
  detail::RangeCollector c;
  for (const auto& [id, from, to] : reports) c.Add(id, from, to);
  return c.Take();
}

TEST(RangeCollector, TableOfReportSequences) {
  struct Case {
    const char* name;
    std::vector<std::tuple<uint64_t, uint64_t, uint64_t>> reports;
    IdMatches want;
  };
  // Because the list is walked in order, the first match wins. In
  // EarlierContainerWinsOverSameStart, (0,9) widens (0,3) in place, so (2,7) is swallowed by (0,9)
  // and never widens (2,5).
  const std::vector<Case> cases = {
      {"WidenFromSameStart", {{1, 0, 3}, {1, 0, 4}, {1, 0, 5}}, {{1, {{0, 5}}}}},
      {"OverlappingBothKept", {{1, 0, 3}, {1, 2, 5}}, {{1, {{0, 3}, {2, 5}}}}},
      {"AdjacentBothKept", {{1, 0, 2}, {1, 2, 4}}, {{1, {{0, 2}, {2, 4}}}}},
      {"InsideDropped", {{1, 0, 5}, {1, 2, 5}, {1, 3, 4}}, {{1, {{0, 5}}}}},
      {"IdsApart", {{1, 0, 3}, {2, 1, 3}, {1, 1, 3}}, {{1, {{0, 3}}}, {2, {{1, 3}}}}},
      {"SameStartWidensBeforeLaterContainer",
       {{1, 2, 3}, {1, 0, 6}, {1, 2, 6}},
       {{1, {{2, 6}, {0, 6}}}}},
      {"EarlierContainerWinsOverSameStart",  // (0,9) comes first in the list and holds [2,7)
       {{1, 0, 3}, {1, 2, 5}, {1, 0, 9}, {1, 2, 7}},
       {{1, {{0, 9}, {2, 5}}}}},
      {"EarlierContainerAtSameEnd",
       {{1, 0, 3}, {1, 2, 5}, {1, 0, 9}, {1, 2, 9}},
       {{1, {{0, 9}, {2, 5}}}}},
      {"SameStartFirstWidens", {{1, 0, 2}, {1, 1, 3}, {1, 0, 3}}, {{1, {{0, 3}, {1, 3}}}}},
      {"OutOfOrderInside", {{1, 0, 9}, {1, 5, 12}, {1, 3, 7}}, {{1, {{0, 9}, {5, 12}}}}},
      {"DuplicateReports", {{1, 4, 6}, {1, 4, 6}}, {{1, {{4, 6}}}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Collect(c.reports), c.want) << c.name;
    // The reference is checked against the table too, so the random test below compares the
    // collector with a rule known to give these results.
    EXPECT_EQ(ReferenceCollect(c.reports), c.want) << c.name;
  }
}

TEST(RangeCollector, AgreesWithReferenceOnRandomReports) {
  // A fixed seed makes a failing round number reproducible.
  std::mt19937 rng(7);
  for (int round = 0; round < 300; ++round) {
    std::vector<std::tuple<uint64_t, uint64_t, uint64_t>> reports;
    uint64_t end = 0;
    const bool ordered = round % 2 == 0;
    for (int i = 0; i < 60; ++i) {
      // Even rounds give non-decreasing ends that step by 0 to 2. Odd rounds give ends anywhere in
      // [0,40), out of order.
      end = ordered ? end + rng() % 3 : rng() % 40;
      // The width is at most 7 and clamped to end, so the unsigned start never wraps. For example,
      // end 3 with a draw of 6 gives start 0.
      const uint64_t start = end - std::min<uint64_t>(end, rng() % 8);
      reports.emplace_back(rng() % 3, start, end);
    }
    ASSERT_EQ(Collect(reports), ReferenceCollect(reports)) << "round " << round;
  }
}

// A collector that keeps no more than its hold (and each identifier's first range) keeps the
// first ranges that one keeping them all would. Where the reports come in end order and no
// match lies inside another, as fixed-width patterns report them, it counts the others
// exactly; otherwise the count past the hold stands for them within what its last counted
// range can tell.
TEST(RangeCollector, HoldKeepsTheFirstRangesAndCountsTheRest) {
  std::mt19937 rng(11);
  for (int round = 0; round < 400; ++round) {
    // In fixed-width rounds each identifier has width 2 + id, giving widths 2, 3 and 4.
    const bool fixed_width = round % 2 == 0;
    std::vector<std::tuple<uint64_t, uint64_t, uint64_t>> reports;
    uint64_t end = 0;
    for (int i = 0; i < 80; ++i) {
      end += rng() % 3;
      const uint64_t id = rng() % 3;
      const uint64_t width = fixed_width ? 2 + id : rng() % 8;
      // Skipping reports whose end is below the width keeps every fixed-width report at full width
      // instead of clamping it at 0.
      if (fixed_width && end < width) continue;
      reports.emplace_back(id, end - std::min<uint64_t>(end, width), end);
    }
    if (fixed_width) {
      // One report for each start and identifier, as the library gives them.
      std::set<std::pair<uint64_t, uint64_t>> seen;
      std::erase_if(reports, [&](const auto& r) {
        // In these rounds the start and the identifier fix the end, so keeping the first report
        // per pair drops only exact repeats.
        return !seen.emplace(std::get<0>(r), std::get<1>(r)).second;
      });
    }
    // The unlimited reference result that each hold is compared with.
    const IdMatches all = ReferenceCollect(reports);
    // Hold 0 still keeps each identifier's first range, so each identifier must still appear in
    // kept.
    for (const size_t hold : {size_t{0}, size_t{1}, size_t{4}, size_t{20}}) {
      detail::RangeCollector c(hold);
      for (const auto& [id, from, to] : reports) c.Add(id, from, to);
      const IdCounts counted = c.PassedOver();
      const IdMatches kept = c.Take();
      size_t held = 0;
      for (const auto& [id, ranges] : all) {
        const auto k = kept.find(id);
        ASSERT_NE(k, kept.end()) << "round " << round << " hold " << hold;
        ASSERT_LE(k->second.size(), ranges.size());
        // The kept ranges must be a prefix of the unlimited list, in the same order.
        EXPECT_EQ(k->second, Ranges(ranges.begin(), ranges.begin() + k->second.size()))
            << "round " << round << " hold " << hold;
        if (fixed_width) {
          const auto n = counted.find(id);
          // Only in fixed-width rounds must kept plus counted equal the unlimited count exactly.
          // Other rounds check only the prefix and the bound.
          EXPECT_EQ(k->second.size() + (n == counted.end() ? 0 : n->second), ranges.size())
              << "round " << round << " hold " << hold;
        }
        held += k->second.size();
      }
      // Total kept is at most the hold plus one per identifier. For example, hold 4 with three
      // identifiers allows 7.
      EXPECT_LE(held, hold + all.size()) << "round " << round << " hold " << hold;
    }
  }
}

// Multi-line is on unless asked otherwise, which the ^x$ case relies on.
RegexpExpression Expr(std::string pattern, uint64_t id, bool multiline = true) {
  RegexpExpression e;
  e.Pattern = std::move(pattern);
  e.Id = id;
  e.Flags.MultiLine = multiline;
  return e;
}

class MatcherTest : public ::testing::Test {
 protected:
  // Compiles the expressions and returns what was printed.
  std::string Compile(RegexpMatcher& m, const std::vector<RegexpExpression>& exprs,
                      Status* status = nullptr) {
    ::testing::internal::CaptureStdout();
    Status s = m.Compile(exprs, static_cast<int64_t>(exprs.size()));
    const std::string out = ::testing::internal::GetCapturedStdout();
    // The status is optional. Tests that pass none only need the printed output or the compiled
    // matcher.
    if (status != nullptr) *status = s;
    return out;
  }
  // An empty result means either a failed scan, which the EXPECT records, or no match for the
  // identifier. So a want of {} in the table means no match.
  static Ranges Find(const RegexpMatcher& m, std::string_view text, uint64_t id) {
    auto found = m.FindAllIndex(text, text.size());
    EXPECT_TRUE(found.has_value());
    if (!found.has_value()) return {};
    auto it = found->find(id);
    return it == found->end() ? Ranges{} : it->second;
  }
};

TEST_F(MatcherTest, MatchesAsReported) {
  struct Case {
    std::string pattern, text;
    Ranges want;
  };
  // Ranges are byte offsets into the text as given. For example, \xff\xfe then 中 (3 bytes) puts b
  // at 5..6, and 中文 after "ab" spans 2..8.
  const std::vector<Case> cases = {
      {"abc+", "abccc", {{0, 5}}},
      {"a.a", "ababa", {{0, 3}, {2, 5}}},
      {"ab", "abab", {{0, 2}, {2, 4}}},  // adjacent
      {"b+", "abbb", {{1, 4}}},          // widened from the same start
      {"abc", "ABC abc", {{4, 7}}},      // case-sensitive
      {"(?i)abc", "ABC", {{0, 3}}},
      {"^x$", "x\nx\ny", {{0, 1}, {2, 3}}},  // multi-line anchors
      {"a.b", "a\nb", {}},                   // dot skips a newline
      {"[0-9]{3}", "12345", {{0, 3}, {1, 4}, {2, 5}}},
      {"\\p{Han}+", "ab中文cd", {{2, 8}}},
      {"\\x{FFFD}",
       "a\xff"
       "b",
       {{1, 2}}},  // an invalid byte is searched as U+FFFD
      {"b",
       "\xff\xfe"
       "中b",
       {{5, 6}}},
  };
  for (const Case& c : cases) {
    RegexpMatcher m;
    Status s;
    // A fresh matcher per case, so each case compiles only its own pattern.
    Compile(m, {Expr(c.pattern, 100000012)}, &s);
    ASSERT_TRUE(s.has_value()) << c.pattern << ": " << s.error().message;
    EXPECT_EQ(Find(m, c.text, 100000012), c.want) << c.pattern;
  }
}

// A scan that keeps no more ranges than its hold counts the others: kept and counted make what
// a scan keeping all of them finds, for each identifier, and the kept ones are its first.
TEST_F(MatcherTest, HoldCountsWhatItDoesNotKeep) {
  RegexpMatcher m;
  Status s;
  Compile(m,
          {Expr("[0-9]+", 1), Expr("a[0-9]+b", 2), Expr("1[3-9][0-9]{9}", 3), Expr("x", 4),
           Expr("[0-9]{3}", 5)},
          &s);
  ASSERT_TRUE(s.has_value()) << s.error().message;
  std::string text;
  // Fifty repeats give each identifier many matches, so the small holds really cut ranges off.
  for (int i = 0; i < 50; ++i) text += "a12b 13800138000 x 77 a3b x 13900139" + std::to_string(i);
  // The sanitized text is built once and scanned unlimited and at every hold.
  const regexp::SanitizedText hay(text);
  const auto all = m.FindAllIndex(hay);
  ASSERT_TRUE(all.has_value());
  for (const size_t hold : {size_t{0}, size_t{1}, size_t{5}, size_t{40}, size_t{100000}}) {
    IdCounts counted;
    const auto kept = m.FindAllIndex(hay, hold, &counted);
    ASSERT_TRUE(kept.has_value());
    size_t held = 0;
    for (const auto& [id, ranges] : *all) {
      // at() throws if an identifier found by the unlimited scan is missing from a held scan.
      const Ranges& k = kept->at(id);
      ASSERT_LE(k.size(), ranges.size());
      EXPECT_EQ(k, Ranges(ranges.begin(), ranges.begin() + k.size())) << id << " " << hold;
      // An identifier may be absent from counted, which is taken as zero passed over.
      EXPECT_EQ(k.size() + (counted.count(id) ? counted.at(id) : 0), ranges.size())
          << id << " " << hold;
      held += k.size();
    }
    EXPECT_LE(held, hold + all->size());
  }
}

TEST_F(MatcherTest, PrintedLines) {
  RegexpMatcher m;
  Status s;
  // The back-reference pattern is refused while its information is read, so only one pattern
  // reaches the compiler.
  const std::string out = Compile(m, {Expr("abc+", 100000012), Expr("(a)\\1", 100000013)}, &s);
  ASSERT_TRUE(s.has_value());
  EXPECT_NE(out.find("---> pattern 100000012:/abc+/8LVWm 's information: "
                     "&{3 4294967295 false false false}\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("ERROR: Could not get information of pattern, "
                     "Back-references are unsupported.\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Compiling Hyperscan databases with 1 patterns.\n"), std::string::npos);
  EXPECT_NE(out.find("Hyperscan block mode database compiled in "), std::string::npos);
  EXPECT_NE(out.find("Hyperscan block mode database scratch space size = "), std::string::npos);
  // That refusal is recorded with AtCompile false, which separates it from refusals by the
  // database compiler.
  ASSERT_EQ(m.rejected().size(), 1u);
  EXPECT_EQ(m.rejected()[0].Id, 100000013u);
  EXPECT_FALSE(m.rejected()[0].AtCompile);

  // All four flags set changes the flag letters printed after the pattern.
  RegexpFlags all{true, true, true, true};
  RegexpExpression e = Expr("x", 1);
  e.Flags = all;
  RegexpMatcher m2;
  EXPECT_NE(Compile(m2, {e}).find("1:/x/8LVWims 's information:"), std::string::npos);
}

TEST_F(MatcherTest, RefusedExpressionsLeftOutAndRestCompiled) {
  RegexpMatcher m;
  Status s;
  // Four of the five are refused, and only the first two messages are checked. Only "secret" is
  // compiled, so "top secret" matches at 4..10.
  Compile(m, {Expr("a*", 1), Expr("x.{1000}y", 2), Expr("secret", 3), Expr("", 4), Expr("^", 5)},
          &s);
  ASSERT_TRUE(s.has_value()) << s.error().message;
  ASSERT_EQ(m.rejected().size(), 4u);
  EXPECT_EQ(m.rejected()[0].Id, 1u);
  EXPECT_NE(m.rejected()[0].Message.find("empty buffer"), std::string::npos);
  EXPECT_EQ(m.rejected()[1].Id, 2u);
  EXPECT_EQ(m.rejected()[1].Message, "Pattern is too large.");
  EXPECT_TRUE(m.rejected()[1].AtCompile);
  auto found = m.FindAllIndex("top secret", 10);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, (IdMatches{{3, {{4, 10}}}}));
}

TEST_F(MatcherTest, IdentifierBeyondThirtyTwoBitsLeftOut) {
  RegexpMatcher m;
  Status s;
  // Hyperscan pattern identifiers are unsigned int, and the expression whose identifier does not
  // fit is the one refused.
  Compile(m, {Expr("abc", (uint64_t{1} << 32) + 5), Expr("abc", 5)}, &s);
  ASSERT_TRUE(s.has_value());
  ASSERT_EQ(m.rejected().size(), 1u);
  EXPECT_EQ(*m.FindAllIndex("abc", 3), (IdMatches{{5, {{0, 3}}}}));
}

TEST_F(MatcherTest, CompileFailures) {
  RegexpMatcher m;
  Status s;
  // An empty list fails before anything is compiled.
  Compile(m, {}, &s);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message, "Invalid parameter, cheack please!");

  RegexpMatcher none_left;
  // When every expression is refused, Compile fails and carries the refusal text.
  Compile(none_left, {Expr("a*", 1)}, &s);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message,
            "ERROR: Could not compile patterns, Start of match is not currently supported for "
            "patterns which match an empty buffer.\n");

  RegexpMatcher none_parsed;
  Compile(none_parsed, {Expr("(a)\\1", 1)}, &s);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message.rfind("ERROR: Could not compile patterns, ", 0), 0u);

  // An engine without a database reports a failed scan.
  ::testing::internal::CaptureStdout();
  // none_left has no database, so the scan fails and prints its error instead of returning empty
  // ranges.
  EXPECT_FALSE(none_left.FindAllIndex("a", 1).has_value());
  EXPECT_EQ(
      ::testing::internal::GetCapturedStdout().rfind("ERROR: Unable to scan input buffer, ", 0),
      0u);
}

TEST_F(MatcherTest, LongTextsScannedInPieces) {
  // A 64-byte piece size forces many pieces over the roughly 600-byte text.
  RegexpMatcher m(64);  // tiny pieces
  Compile(m, {Expr("key[0-9]+", 7)});
  std::string text;
  Ranges want;
  for (int i = 0; i < 50; ++i) {
    const size_t at = text.size();
    text += "中文 key" + std::to_string(i) + " ";
    // "中文 key" is 6 + 1 + 3 bytes, so the digits start at at + 7 + 3. One digit ends at at + 11
    // and two digits at at + 12.
    want.emplace_back(at + 7, at + 11 + (i >= 10 ? 1 : 0));
    // A newline after every third entry gives the splitter line ends to cut at.
    if (i % 3 == 0) text += "\n";
  }
  EXPECT_EQ(Find(m, text, 7), want);

  const auto pieces = detail::SplitScanPieces(text, 64);
  ASSERT_GT(pieces.size(), 2u);
  EXPECT_EQ(pieces.front().first, 0u);
  EXPECT_EQ(pieces.back().second, text.size());
  // Pieces must cover the text from 0 to its end with no gap or overlap.
  for (size_t i = 1; i < pieces.size(); ++i) EXPECT_EQ(pieces[i].first, pieces[i - 1].second);
  // Without line ends pieces end on character starts.
  const std::string han(300, 'x');
  for (const auto& [a, b] : detail::SplitScanPieces("中文中文中文中文中文中文中文中文", 10)) {
    // Each Han character is 3 bytes, so a cut on a character start leaves piece lengths that are
    // multiples of 3.
    EXPECT_EQ((b - a) % 3, 0u);
  }
  // 300 bytes with no line ends at size 100 split into exactly 3 pieces.
  EXPECT_EQ(detail::SplitScanPieces(han, 100).size(), 3u);
}

TEST_F(MatcherTest, ConcurrentScansShareTheDatabase) {
  RegexpMatcher m;
  Compile(m, {Expr("[0-9]{4}", 1), Expr("中文", 2)});
  std::string text;
  for (int i = 0; i < 500; ++i) text += "中文 2024 ";
  const auto want = m.FindAllIndex(text, text.size());
  ASSERT_TRUE(want.has_value());
  std::vector<std::thread> threads;
  std::vector<int> same(6, 0);
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      // Each thread writes only its own element of same, so the counts need no lock.
      for (int k = 0; k < 5; ++k) same[t] += m.FindAllIndex(text, text.size()) == want;
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 6; ++t) EXPECT_EQ(same[t], 5) << t;
}

// Candidates as sparse as values in prose are all reported; where they come densely (a
// number every few dozen bytes) the search gives up, and the patterns search the whole text.
TEST(CandidateMatcher, GivesUpWhereCandidatesComeDensely) {
  // Two patterns: 11 digits starting with 1, and 16 to 19 digits. Ends gives end offsets per
  // pattern, in this order.
  auto m = CandidateMatcher::Compile({R"(\b1\d{10}\b)", R"(\b\d{16,19}\b)"});
  ASSERT_TRUE(m.has_value());
  std::string sparse;
  std::string dense;
  for (int i = 0; i < 2000; ++i) {
    sparse += (i % 100 == 0 ? "13800138000 " : "some words of prose, ");
    dense += "tel 13800138000 ";
  }
  const auto found = (*m)->Ends(sparse);
  ASSERT_TRUE(found.has_value());
  // One number per 100 fragments over 2000 fragments gives 20 ends.
  EXPECT_EQ((*found)[0].size(), 20u);
  EXPECT_TRUE((*found)[1].empty());
  EXPECT_FALSE((*m)->Ends(dense).has_value());
  // A dense stretch after a long sparse one counts as much as one at the start.
  EXPECT_FALSE((*m)->Ends(sparse + dense).has_value());
}

TEST(CandidateMatcher, PatternTheCompilerRefusesLeftToWholeTextSearch) {
  // The first is bounded and read alike by both layers, but too large for the compiler.
  auto m = CandidateMatcher::Compile({"(?:[ab]{2}|c){200}x", R"(\b1\d{10}\b)"});
  ASSERT_TRUE(m.has_value()) << m.error().message;
  // Compile still succeeds, and the refused pattern alone is not covered.
  EXPECT_FALSE((*m)->Covers(0));
  EXPECT_TRUE((*m)->Covers(1));
  const auto found = (*m)->Ends("call 13800138000 now");
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE((*found)[0].empty());
  // "call " is 5 bytes and the number is 11, so its end is 16.
  EXPECT_EQ((*found)[1], (std::vector<size_t>{16}));
}

}  // namespace
}  // namespace sarvo::dcaengine
