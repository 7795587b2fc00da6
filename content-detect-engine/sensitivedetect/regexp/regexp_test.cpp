/*
 * Tests the regular-expression layer and its UTF-8 helpers. Table-driven find cases run each
 * pattern through FindAllIndex and Matches and check the byte ranges. Separate tests cover refused
 * patterns, match limits, submatches, replacement templates, one compiled object searched from
 * several threads, and RegexpSet. The UTF-8 tests check the offset mapping of SanitizedText,
 * compare the scalar, vector and public validity tests against a plain byte-by-byte decoding, and
 * check that ScanText sanitises lazily and judges validity block by block.
 */
#include "content-detect-engine/sensitivedetect/regexp/regexp.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "content-detect-engine/sensitivedetect/regexp/utf8.h"

namespace sarvo::regexp {
namespace {

using Ranges = std::vector<std::pair<size_t, size_t>>;

// Turns Range values into plain pairs, so EXPECT_EQ can compare them with brace-written
// expectations and print both sides on failure.
Ranges ToPairs(const std::vector<Range>& rs) {
  Ranges out;
  for (const Range& r : rs) out.emplace_back(r.start, r.end);
  return out;
}

// Reports the pattern together with the compiler's error message, so a failing table case names
// the pattern that would not compile.
Regexp MustCompile(std::string_view pattern) {
  auto re = Regexp::Compile(pattern);
  EXPECT_TRUE(re.has_value()) << pattern << ": " << (re ? "" : re.error().message);
  return std::move(re.value());
}

// The name becomes the test's name through CaseName, so it must be unique within an instantiation
// and hold only characters gtest accepts in names.
struct FindCase {
  const char* name;
  std::string pattern;
  std::string text;
  Ranges want;
};

std::string CaseName(const ::testing::TestParamInfo<FindCase>& param_info) {
  return param_info.param.name;
}

class FindAllTest : public ::testing::TestWithParam<FindCase> {};

TEST_P(FindAllTest, Ranges) {
  const FindCase& c = GetParam();
  const Regexp re = MustCompile(c.pattern);
  EXPECT_EQ(ToPairs(re.FindAllIndex(c.text)), c.want);
  // Matches must agree with FindAllIndex: true exactly when at least one range, even an empty one,
  // is found.
  EXPECT_EQ(re.Matches(c.text), !c.want.empty());
}

// Cases on how matches follow one another. With "a*" on "baaa" there is an empty match at 0, then
// "aaa" at [1,4]; the empty match at 4, right after that match, is not reported. An empty pattern
// matches at every character boundary including the end, which gives four matches for "abc". In
// "日本" each character is three bytes, so these matches fall at 0, 3 and 6. With "\B" on "a中", only
// offset 4 is reported and nothing inside the bytes of 中.
INSTANTIATE_TEST_SUITE_P(
    Successive, FindAllTest,
    ::testing::Values(FindCase{"NonOverlapping", "aa", "aaaa", {{0, 2}, {2, 4}}},
                      FindCase{"KeywordIsPattern", "a.b", "xaxby", {{1, 4}}},
                      FindCase{"EmptyAfterMatchDropped", "a*", "baaa", {{0, 0}, {1, 4}}},
                      FindCase{
                          "EmptyPatternEveryPosition", "", "abc", {{0, 0}, {1, 1}, {2, 2}, {3, 3}}},
                      FindCase{"EmptyPatternEmptyText", "", "", {{0, 0}}},
                      FindCase{"EmptyAdvancesByCharacter", "x*", "日本", {{0, 0}, {3, 3}, {6, 6}}},
                      FindCase{"EmptyInsideCharacterRetried", "\\B", "a中", {{4, 4}}},
                      FindCase{"WordBoundaries", "\\b", "ab cd", {{0, 0}, {2, 2}, {3, 3}, {5, 5}}},
                      FindCase{"LeftmostFirstNotLongest", "a|ab", "ab", {{0, 1}}},
                      FindCase{"Ungreedy", "a+?", "aaa", {{0, 1}, {1, 2}, {2, 3}}},
                      FindCase{"UngreedyFlag", "(?U)a+", "aa", {{0, 1}, {1, 2}}},
                      FindCase{"NoMatch", "xyz", "abc", {}}),
    CaseName);

// Defaults are case-sensitive, ^ and $ match only at the text's ends, and dot does not match a
// newline; (?i), (?m) and (?s) each lift one of these rules.
INSTANTIATE_TEST_SUITE_P(
    Syntax, FindAllTest,
    ::testing::Values(FindCase{"CaseSensitive", "abc", "ABC", {}},
                      FindCase{"CaselessFlag", "(?i)abc", "xABC", {{1, 4}}},
                      FindCase{"CaretAtTextStartOnly", "^a", "a\na", {{0, 1}}},
                      FindCase{"DollarAtTextEndOnly", "a$", "a\na", {{2, 3}}},
                      FindCase{"MultiLineFlag", "(?m)^a$", "a\na", {{0, 1}, {2, 3}}},
                      FindCase{"DotSkipsNewline", "a.b", "a\nb", {}},
                      FindCase{"DotAllFlag", "(?s)a.b", "a\nb", {{0, 3}}},
                      FindCase{"PerlClasses", "\\d+\\s\\w+", "x 12 ab_", {{2, 8}}},
                      FindCase{"UnicodeClass", "\\p{Han}+", "ab中文cd", {{2, 8}}},
                      FindCase{"QuotedLiteral", "\\Qa.b\\E", "axb a.b", {{4, 7}}},
                      FindCase{"QuotedBackslashC", "\\Q\\C\\E", "x\\C", {{1, 3}}}),
    CaseName);

// Invalid bytes are searched as U+FFFD, offsets are those of the original bytes.
INSTANTIATE_TEST_SUITE_P(
    InvalidUtf8, FindAllTest,
    ::testing::Values(
        FindCase{"DotMatchesInvalidByte",
                 ".",
                 "a\xff"
                 "b",
                 {{0, 1}, {1, 2}, {2, 3}}},
        FindCase{"ReplacementClass",
                 "\\x{FFFD}",
                 "a\xff\xfe"
                 "b",
                 {{1, 2}, {2, 3}}},
        FindCase{"RealReplacementChar", "\\x{FFFD}", "\xef\xbf\xbd\xff", {{0, 3}, {3, 4}}},
        FindCase{"NegatedClassSpan", "[^a]+", "a\xff中\xfe", {{1, 6}}},
        FindCase{"TruncatedSequenceBytesApart",
                 ".",
                 "\xe4\xb8"
                 "a",
                 {{0, 1}, {1, 2}, {2, 3}}},
        FindCase{"SurrogateBytesApart", "\\x{FFFD}{3}", "\xed\xa0\x80", {{0, 3}}},
        FindCase{"OffsetsAfterInvalid",
                 "a",
                 "\xff中a\xfe"
                 "a",
                 {{4, 5}, {6, 7}}},
        FindCase{"EmptyMatchesPerInvalidByte", "", "\xff\xfe", {{0, 0}, {1, 1}, {2, 2}}}),
    CaseName);

// Each refused pattern must give an error whose message contains error_part; \C is refused
// anywhere in a pattern, and a repeat count of 1001 is too large.
TEST(RegexpCompile, RefusedPatterns) {
  struct Case {
    std::string pattern;
    std::string error_part;
  };
  const std::vector<Case> cases = {
      {"(abc", "missing )"},
      {"\\C", "invalid escape sequence: \\C"},
      {"a\\Cb", "invalid escape sequence: \\C"},
      {"(a)\\1", "invalid escape sequence"},
      {"(?<=a)b", "invalid perl operator"},
      {"a{1001}", "invalid repetition size"},
  };
  for (const Case& c : cases) {
    auto re = Regexp::Compile(c.pattern);
    ASSERT_FALSE(re.has_value()) << c.pattern;
    EXPECT_NE(re.error().message.find(c.error_part), std::string::npos)
        << c.pattern << ": " << re.error().message;
  }
  // An escaped backslash followed by C is an ordinary literal.
  EXPECT_TRUE(Regexp::Compile("\\\\C").has_value());
}

// The second argument caps how many matches are returned; a cap of zero returns none rather than
// all.
TEST(RegexpFind, Limit) {
  const Regexp re = MustCompile("a");
  EXPECT_EQ(re.FindAllIndex("aaaa", 2).size(), 2u);
  EXPECT_TRUE(re.FindAllIndex("aaaa", 0).empty());
}

// Entry 0 of each Submatches is the whole match and the groups follow; a group that took no part
// is an empty entry whose matched() is false. The second match reports [2,3], an offset in the
// original bytes, even though \xff is searched as the three-byte U+FFFD.
TEST(RegexpFind, Submatches) {
  const Regexp re = MustCompile("(a)|(b)");
  ASSERT_EQ(re.NumGroups(), 2);
  const auto m = re.FindAllSubmatchIndex(
      "a\xff"
      "b");
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0], (Submatches{{0, 1}, {0, 1}, {}}));
  EXPECT_EQ(m[1], (Submatches{{2, 3}, {}, {2, 3}}));
  EXPECT_FALSE(m[1][1].matched());
}

// "$name" takes the longest run of name characters, so "$1x" names a group "1x" that does not
// exist and expands to nothing, while "${1}x" ends the name at the brace. "$$" gives one literal
// "$", and a lone "$" or an unclosed "${" is kept as it stands. Empty matches are replaced too, as
// "XbX" shows, and an invalid byte outside a match is copied unchanged.
TEST(RegexpReplaceAll, Templates) {
  struct Case {
    std::string pattern, text, tmpl, want;
  };
  const std::vector<Case> cases = {
      {"(\\d{3})\\d{4}(\\d{4})", "tel 13812345678.", "$1****$2", "tel 138****5678."},
      {"(a)", "a", "$1x", ""},  // "1x" is one (unknown) name
      {"(a)", "a", "${1}x", "ax"},
      {"(a)", "a", "$$1", "$1"},
      {"(a)", "a", "$", "$"},
      {"(a)", "a", "${1", "${1"},
      {"(a)", "a", "$2.", "."},  // a group that does not exist expands to nothing
      {"(a)", "a", "$01", ""},
      {"(?P<first>\\w+) (?P<last>\\w+)", "John Smith", "$last, ${first}", "Smith, John"},
      {"a*", "baaa", "X", "XbX"},
      {"", "abc", "-", "-a-b-c-"},
      {"b",
       "a\xff"
       "b",
       "X",
       "a\xff"
       "X"},
      {"(x)?b", "ab", "[$1]", "a[]"},
      {"中", "中文中", "", "文"},
  };
  for (const Case& c : cases) {
    const Regexp re = MustCompile(c.pattern);
    EXPECT_EQ(re.ReplaceAll(c.text, c.tmpl), c.want) << c.pattern << " / " << c.tmpl;
  }
}

// The text repeats "ab中文12\xff " 2000 times, and each repeat yields one Han match and one digit
// match, hence 4000. Each thread's result is compared with the single-threaded one.
TEST(RegexpConcurrency, SharedObjectGivesSameResults) {
  const Regexp re = MustCompile("\\p{Han}+|\\d+");
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "ab中文12\xff ";
  const auto want = re.FindAllIndex(text);
  std::vector<std::thread> threads;
  std::vector<bool> same(4, false);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] { same[t] = re.FindAllIndex(text) == want; });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 4; ++t) EXPECT_TRUE(same[t]) << t;
  EXPECT_EQ(want.size(), 4000u);
}

// Matching returns the indices of all patterns that match anywhere in the text, in ascending
// order. "z+" finds nothing and "^q" fails because q is not at the start. The \xff byte is matched
// by "\x{FFFD}". One bad pattern makes the whole set fail to compile.
TEST(RegexpSet, TellsWhichPatternsMatch) {
  auto set = RegexpSet::Compile({"abc", "中文", "\\x{FFFD}", "z+", "^q"});
  ASSERT_TRUE(set.has_value());
  const SanitizedText text("xxabc 中文 \xff q");
  EXPECT_EQ(set->Matching(text), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(set->Matching(SanitizedText("")), (std::vector<int>{}));
  EXPECT_FALSE(RegexpSet::Compile({"(abc"}).has_value());
  EXPECT_FALSE(RegexpSet::Compile({"\\C"}).has_value());
}

// In the copy, \xff becomes three bytes (EF BF BD), so "a\xffb" grows from 3 to 5 bytes. Copy
// offset 4 maps to 4-2=2 and 5 maps to 3; offset 2, inside the replacement, maps to 1, where the
// bad byte starts. Valid text is not copied at all.
TEST(Utf8, DecodeAndSanitise) {
  EXPECT_TRUE(IsValidUtf8("abc中文\xef\xbf\xbd"));
  EXPECT_FALSE(IsValidUtf8("abcdefgh\xc0\x80"));  // overlong
  EXPECT_FALSE(IsValidUtf8("\xf4\x90\x80\x80"));  // above U+10FFFF
  SanitizedText s(
      "a\xff"
      "b");
  EXPECT_TRUE(s.copied());
  EXPECT_EQ(s.text(),
            "a\xef\xbf\xbd"
            "b");
  EXPECT_EQ(s.ToOriginal(0), 0u);
  EXPECT_EQ(s.ToOriginal(1), 1u);
  EXPECT_EQ(s.ToOriginal(2), 1u);  // inside the replacement
  EXPECT_EQ(s.ToOriginal(4), 2u);
  EXPECT_EQ(s.ToOriginal(5), 3u);
  SanitizedText v("中");
  EXPECT_FALSE(v.copied());
}

// The byte-by-byte decoding that defines validity.
bool DecodesWhole(std::string_view text) {
  // A width-1 U+FFFD is what the decoder returns for an invalid byte; a real U+FFFD in the text
  // decodes with width 3 and counts as valid.
  for (size_t i = 0; i < text.size();) {
    const DecodedRune r = DecodeRune(text, i);
    if (r.rune == kReplacementChar && r.width == 1) return false;
    i += r.width;
  }
  return true;
}

// A fixed seed makes every round reproducible. Each text is made of up to 79 valid characters, up
// to 5 bytes from the alphabet, and up to 69 more valid characters. Most texts are therefore
// longer than 64 bytes, so IsValidUtf8 takes its vector path, and the varying prefix moves the
// faults across the offsets of each 32-byte block.
TEST(Utf8, VectorAndByteWiseTestsAgreeWithTheDecoder) {
  // Bytes that make every kind of fault likely: leads of each length, the edge leads of
  // overlong, surrogate and too-large forms, continuations of each range, ASCII.
  const unsigned char alphabet[] = {'a',  '\n', 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF,
                                    0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xEC, 0xED, 0xEE,
                                    0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xF8, 0xFF};
  const std::string valid_chars[] = {"a",      "\u00e9",     "\u4e2d", "\U0001F600",
                                     "\uFFFD", "\U0010FFFF", "\uD7FF"};
  std::mt19937 rng(11);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    // A valid run of varying length, so that faults fall at every offset of a block.
    for (int i = 0, n = static_cast<int>(rng() % 80); i < n; ++i) text += valid_chars[rng() % 7];
    for (int i = 0, n = static_cast<int>(rng() % 6); i < n; ++i) {
      text += static_cast<char>(alphabet[rng() % sizeof alphabet]);
    }
    for (int i = 0, n = static_cast<int>(rng() % 70); i < n; ++i) text += valid_chars[rng() % 7];
    const bool want = DecodesWhole(text);
    ASSERT_EQ(detail::IsValidUtf8Scalar(text), want) << ::testing::PrintToString(text);
    ASSERT_EQ(detail::IsValidUtf8Vector(text), want) << ::testing::PrintToString(text);
    ASSERT_EQ(IsValidUtf8(text), want) << ::testing::PrintToString(text);
  }
}

// sanitized() must return the same object on every call, and for valid text its view must point
// into the original's own bytes rather than into a copy.
TEST(Utf8, ScanTextSanitisesOnceOnDemand) {
  const std::string bad =
      "ab\xFF"
      "cd";
  const ScanText t(bad);
  EXPECT_EQ(t.original(), bad);
  EXPECT_FALSE(t.valid());
  EXPECT_EQ(&t.sanitized(), &t.sanitized());
  EXPECT_EQ(t.sanitized().text(),
            "ab\xEF\xBF\xBD"
            "cd");
  const ScanText good("\u4e2d\u6587");
  EXPECT_TRUE(good.valid());
  EXPECT_EQ(good.sanitized().text().data(), good.original().data());
}

// Validity near a range looks only at the 4 KiB stretches that hold it; a character cut by a
// stretch's edge is read whole.
TEST(Utf8, ValidAroundLooksOnlyNearTheRange) {
  // kB is 4096. A \xFF placed at 2*kB+100 lies in block 2, so any range that touches block 2 is
  // false, even a range of plain 'a' bytes such as [2*kB+500, 3*kB).
  constexpr size_t kB = ScanText::kValidityBlock;
  auto text_with = [](size_t at, const std::string& piece) {
    std::string t(3 * kB, 'a');
    t.replace(at, piece.size(), piece);
    return t;
  };
  struct Case {
    std::string text;
    size_t from, to;
    bool want;
  };
  const std::string han = "\u4e2d";  // three bytes
  // With the lead byte E4 at kB-2, block 0 is widened to kB+1, which takes in the 'a' at kB as a
  // would-be third byte, so the range [0,10) is false. Block 1 starts at that 'a' and is valid. A
  // 0x80 at kB follows an 'a', so block 1 cannot be widened back past it and is invalid. An empty
  // range is true, and a range's end is clipped to the text's size.
  const Case cases[] = {
      {std::string(3 * kB, 'a'), 0, 3 * kB, true},
      {text_with(2 * kB + 100, "\xFF"), 0, 2 * kB, true},
      {text_with(2 * kB + 100, "\xFF"), 2 * kB + 90, 2 * kB + 110, false},
      {text_with(2 * kB + 100, "\xFF"), 2 * kB + 500, 3 * kB, false},
      {text_with(2 * kB + 100, "\xFF"), 0, 3 * kB, false},
      // A character across the first edge, and ranges that begin inside it.
      {text_with(kB - 1, han), kB, kB + 1, true},
      {text_with(kB - 2, han), 0, 2 * kB, true},
      // A stray continuation byte at a stretch's start, a cut character at one's end.
      {text_with(kB, "\x80"), kB, kB + 1, false},
      {text_with(kB, "\x80"), 0, kB - 10, true},
      {text_with(kB - 2, "\xE4\xB8"), kB, 2 * kB, true},
      {text_with(kB - 2, "\xE4\xB8"), 0, 10, false},
      // Empty ranges, and ranges past the end.
      {text_with(10, "\xFF"), 20, 20, true},
      {std::string(100, 'a'), 50, 1000, true},
  };
  for (const Case& c : cases) {
    const ScanText t(c.text);
    EXPECT_EQ(t.ValidAround(c.from, c.to), c.want) << c.from << ".." << c.to;
  }
  // Once the whole text has been validated, that answer serves every range.
  const std::string bad_text = text_with(2 * kB + 100, "\xFF");
  const ScanText bad(bad_text);
  EXPECT_FALSE(bad.valid());
  EXPECT_FALSE(bad.ValidAround(0, 10));
  const std::string good_text = std::string(kB, 'a') + han;
  const ScanText good(good_text);
  EXPECT_TRUE(good.valid());
  EXPECT_TRUE(good.ValidAround(0, kB + 3));
}

}  // namespace
}  // namespace sarvo::regexp
