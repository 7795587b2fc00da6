// Tests of the data-identifier engine: normalisers, list filters and the identification of
// values (normalised for validation and filtering, raw for offsets and masking).
#include "content-detect-engine/sensitivedetect/basicdetector/dataidentifier/di.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "content-detect-engine/sensitivedetect/basicdetector/dataidentifier/di_masking.h"

namespace sarvo::dataidentifier {
namespace {

// Each case runs one normaliser, looked up by id, on mixed input. The invalid byte \xff is kept by
// id 1, dropped by id 2, and turned into the three bytes EF BF BD by id 8. An existing U+FFFD
// passes id 8 unchanged.
TEST(Normalizers, ByIdAndByCharacter) {
  struct Case {
    int64_t id;
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {1, "Ab 1-2\xff", "Ab 1-2\xff"},
      {2, "Ab 1-2_z\xff", "Ab12z"},
      {2, "Ａ１é9", "9"},  // full-width and accented letters are dropped
      {4, "4111 1111-1111\t1111", "4111111111111111"},
      {4, "１２3", "3"},
      {8, "ÀBC", "àbc"},
      {8, "ΣΑΣ", "σασ"},  // simple mapping: no final-sigma rule
      {8, "İ", "i"},
      {8,
       "a\xff"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {8, "\xEF\xBF\xBD", "\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    const DataIdentifierNormalizer* n = FindNormalizer(c.id);
    ASSERT_NE(n, nullptr) << c.id;
    EXPECT_EQ(n->Normalize(c.in), c.want) << c.id << " " << c.in;
  }
  // Only the exact ids 1, 2, 4 and 8 resolve. Sums of them, other powers of two and negatives all
  // give nullptr.
  for (int64_t id : {0, 3, 5, 6, 7, 9, 12, 16, -1}) EXPECT_EQ(FindNormalizer(id), nullptr) << id;
}

// Unchanged is checked in one direction only. Whenever it answers true, Normalize must return the
// input exactly; a false answer is always allowed.
TEST(Normalizers, UnchangedOnlyWhereNormalizingChangesNothing) {
  const std::vector<std::string> pieces = {"0", "7", "a", "Z", " ", "-", "中", "\xff", "X"};
  std::mt19937 rng(8);
  for (int round = 0; round < 2000; ++round) {
    std::string v;
    // Each value has 0 to 11 pieces, so the empty string is covered. Even rounds draw only from
    // "0", "7", "a" and "Z", which often leaves the alnum and digit normalisers unchanged. Odd
    // rounds add blanks, dashes, CJK text, an invalid byte and 'X'.
    for (int i = 0, n = static_cast<int>(rng() % 12); i < n; ++i)
      v += pieces[rng() % (round % 2 ? 9 : 4)];
    for (int64_t id : {1, 2, 4, 8}) {
      const DataIdentifierNormalizer* n = FindNormalizer(id);
      ASSERT_NE(n, nullptr);
      if (n->Unchanged(v)) {
        ASSERT_EQ(n->Normalize(v), v) << id << " " << ::testing::PrintToString(v);
      }
    }
  }
  EXPECT_TRUE(FindNormalizer(4)->Unchanged("123"));
  EXPECT_FALSE(FindNormalizer(4)->Unchanged("12a"));
  EXPECT_TRUE(FindNormalizer(2)->Unchanged("12a"));
}

// An empty list yields one empty entry, and n semicolons yield n+1 entries. Entries are never
// trimmed.
TEST(FilterSplitter, CutsAtEverySemicolonWithoutTrimming) {
  struct Case {
    std::string_view list;
    std::vector<std::string> want;
  } cases[] = {
      {"", {""}},        {"a", {"a"}},      {"a;b", {"a", "b"}},      {"a; b", {"a", " b"}},
      {"a;", {"a", ""}}, {";a", {"", "a"}}, {"a;;b", {"a", "", "b"}}, {";", {"", ""}},
  };
  for (const Case& c : cases) EXPECT_EQ(FilterSplitter().Split(c.list), c.want) << c.list;
}

// Every filter kind is checked with entries that are empty or carry blanks. An empty entry matches
// an empty value exactly and is a prefix or suffix of every value. That makes an include list pass
// everything and an exclude list reject everything.
TEST(Filters, IncludeAndExcludeWithEmptyEntries) {
  struct Case {
    int key;
    std::string_view list;
    std::string_view value;
    bool want;
  } cases[] = {
      {kFilterIncludeAll, "abc;def", "abc", true},
      {kFilterIncludeAll, "abc;def", "ab", false},
      {kFilterIncludeAll, "abc;def", "ABC", false},   // case-sensitive
      {kFilterIncludeAll, "abc; def", "def", false},  // the blank belongs to the entry
      {kFilterIncludeAll, "abc;", "", true},
      {kFilterIncludePrefix, "62;4", "6222", true},
      {kFilterIncludePrefix, "62;4", "5222", false},
      {kFilterIncludePrefix, "62;", "5222", true},  // an empty entry prefixes every value
      {kFilterIncludeSuffix, "00;99", "1299", true},
      {kFilterIncludeSuffix, "00;99", "1298", false},
      {kFilterExcludeAll, "a;;b", "a", false},
      {kFilterExcludeAll, "a;;b", "b", false},
      {kFilterExcludeAll, "a;;b", "", false},
      {kFilterExcludeAll, "a;;b", "c", true},
      {kFilterExcludePrefix, "62", "6222", false},
      {kFilterExcludePrefix, "62", "4222", true},
      {kFilterExcludePrefix, "62;", "4222", false},
      {kFilterExcludeSuffix, ";x", "abc", false},  // an empty entry suffixes every value
      {kFilterExcludeSuffix, "x", "abc", true},
      {kFilterExcludeSuffix, "x", "abx", false},
  };
  for (const Case& c : cases) {
    auto f = MakeFilter(c.key);
    ASSERT_NE(f, nullptr);
    // Slice must load the list before Filtering is asked about a value.
    f->Slice(c.list);
    EXPECT_EQ(f->Filtering(c.value), c.want)
        << "key " << c.key << " list \"" << c.list << "\" value \"" << c.value << "\"";
  }
  // Key 3 names no filter kind, so MakeFilter returns nullptr.
  EXPECT_EQ(MakeFilter(3), nullptr);
}

// The raw texts of the accepted values.
std::vector<std::string> Values(const DataIdentifier& di, std::string_view text) {
  std::vector<std::string> out;
  for (auto [start, end] : di.Identify(text)) {
    out.emplace_back(text.substr(static_cast<size_t>(start), static_cast<size_t>(end - start)));
  }
  return out;
}

// A single blank or dash may sit between the groups of four digits, so a match is 16 to 19 bytes
// long.
constexpr char kCardPattern[] = R"(\d{4}[ -]?\d{4}[ -]?\d{4}[ -]?\d{4})";
constexpr int64_t kKeepOnlyDigit = 4;
constexpr int64_t kBankCard = 51;

TEST(DataIdentifier, FiltersTheNormalisedValueButReportsTheRawOne) {
  DataIdentifier di;
  FilterLists lists;
  lists.include_prefix = "411111";
  // The prefix filter sees the digits-only form "4111111111111111", so the match with blanks
  // passes. "5555555555554444" fails the prefix 411111.
  ASSERT_TRUE(di.Init(kCardPattern, kKeepOnlyDigit, kBankCard, lists));
  const std::string text = "pay 4111 1111 1111 1111 or 5555555555554444 now";
  std::vector<IndexPair> got = di.Identify(text);
  ASSERT_EQ(got.size(), 1u);
  // "pay " is 4 bytes and the raw match with blanks is 19 bytes, giving the range [4, 23).
  EXPECT_EQ(got[0], IndexPair(4, 23));
  EXPECT_EQ(Values(di, text), std::vector<std::string>{"4111 1111 1111 1111"});
  // The raw value keeps its blanks; it is masked as the same number without them.
  EXPECT_EQ(di.DataMasking("4111 1111 1111 1111"), "4111******1111");
  EXPECT_EQ(di.DataMasking("4111111111111111"), "4111******1111");
}

// Judging by the case names, the six fields in order are include-all, include-prefix,
// include-suffix, exclude-all, exclude-prefix and exclude-suffix. In the last case, include-suffix
// keeps the values ending in 4444 and 1117, and exclude-prefix 60 then drops 6011111111111117. So
// all the lists apply together.
TEST(DataIdentifier, ListsDecideOnValidValues) {
  struct Case {
    const char* name;
    FilterLists lists;
    std::vector<std::string> want;
  } cases[] = {
      {"no lists", {}, {"4111111111111111", "5555555555554444", "6011111111111117"}},
      {"include-prefix ending in ;",
       {"", "999;", "", "", "", ""},
       {"4111111111111111", "5555555555554444", "6011111111111117"}},
      {"exclude-suffix beginning with ;", {"", "", "", "", "", ";999"}, {}},
      {"exclude-all with ;;",
       {"", "", "", "4111111111111111;;6011111111111117", "", ""},
       {"5555555555554444"}},
      {"include-all", {"5555555555554444", "", "", "", "", ""}, {"5555555555554444"}},
      {"include-suffix and exclude-prefix",
       {"", "", "4444;1117", "", "60", ""},
       {"5555555555554444"}},
  };
  // 4111111111111112 matches the pattern but fails the Luhn test.
  const std::string text = "4111111111111111 5555555555554444 4111111111111112 6011111111111117";
  for (const Case& c : cases) {
    DataIdentifier di;
    ASSERT_TRUE(di.Init(R"(\d{16})", kKeepOnlyDigit, kBankCard, c.lists)) << c.name;
    EXPECT_EQ(Values(di, text), c.want) << c.name;
  }
}

// A filter is made only for a non-empty list. filters() is keyed by the filter kind, so a single
// exclude-all list gives exactly one entry.
TEST(DataIdentifier, EmptyListsMakeNoFilter) {
  DataIdentifier di;
  FilterLists lists;
  lists.exclude_all = "x";
  ASSERT_TRUE(di.Init(R"(\d+)", 1, 1, lists));
  EXPECT_EQ(di.filters().size(), 1u);
  EXPECT_EQ(di.filters().count(kFilterExcludeAll), 1u);
  DataIdentifier none;
  ASSERT_TRUE(none.Init(R"(\d+)", 1, 1, {}));
  EXPECT_TRUE(none.filters().empty());
}

// No validator is registered under id 20, because Build jumps from 19 to 21. Every pattern match
// is then accepted, even one that fails the Luhn test, and DataMasking returns the value unmasked.
TEST(DataIdentifier, UnknownValidatorAcceptsAndDoesNotMask) {
  DataIdentifier di;
  ASSERT_TRUE(di.Init(R"(\d{16})", kKeepOnlyDigit, 20, {}));
  EXPECT_EQ(di.validator(), nullptr);
  EXPECT_EQ(Values(di, "4111111111111112"), std::vector<std::string>{"4111111111111112"});
  EXPECT_EQ(di.DataMasking("4111111111111112"), "4111111111111112");
}

// FindNormalizer knows none of the ids 0, 3 and 6. The validator therefore sees each match exactly
// as it stands in the text.
TEST(DataIdentifier, UnknownNormaliserValidatesRawValues) {
  for (int64_t id : {0, 3, 6}) {
    DataIdentifier di;
    ASSERT_TRUE(di.Init(kCardPattern, id, kBankCard, {}));
    EXPECT_EQ(di.normalizer(), nullptr);
    // The raw value with blanks is 19 bytes and fails the brand rule of its length.
    EXPECT_TRUE(di.Identify("4111 1111 1111 1111").empty()) << id;
    EXPECT_EQ(Values(di, "4111111111111111"), std::vector<std::string>{"4111111111111111"});
  }
}

TEST(DataIdentifier, BadPatternFailsInit) {
  DataIdentifier di;
  Status s = di.Init("(\\d", 1, 1, {});
  ASSERT_FALSE(s);
  // Init returns a Status that tests false on failure; its error text carries the
  // regular-expression layer's message.
  EXPECT_NE(s.error().text().find("missing )"), std::string::npos) << s.error().text();
}

// Offsets are byte offsets even around invalid UTF-8. The two leading bytes, " id " and the lone
// \xc3 each count their bytes, which puts the 18-character matches at [6, 24) and [27, 45).
TEST(DataIdentifier, OffsetsOfTextThatIsNotUtf8) {
  DataIdentifier di;
  ASSERT_TRUE(di.Init(R"(\d{18}|\d{17}[Xx])", 2, 2, {}));
  const std::string text = "\xff\xfe id 11010519491231002X \xc3 110105194912310011";
  std::vector<IndexPair> got = di.Identify(text);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], IndexPair(6, 24));
  EXPECT_EQ(got[1], IndexPair(27, 45));
  EXPECT_EQ(text.substr(27, 18), "110105194912310011");
}

// Four threads call the same const Identify on one DataIdentifier with no locking. Each thread
// writes only its own slot of counts.
TEST(DataIdentifier, ConcurrentIdentify) {
  DataIdentifier di;
  ASSERT_TRUE(di.Init(R"(\d{16})", kKeepOnlyDigit, kBankCard, {}));
  std::string text;
  for (int i = 0; i < 200; ++i) text += "4111111111111111 x ";
  std::vector<std::thread> threads;
  std::vector<size_t> counts(4);
  for (size_t t = 0; t < counts.size(); ++t) {
    threads.emplace_back([&, t] { counts[t] = di.Identify(text).size(); });
  }
  for (auto& th : threads) th.join();
  for (size_t c : counts) EXPECT_EQ(c, 200u);
}

// Over 3000 random strings of up to 29 pieces, every kind's positional rewrite must equal its
// pattern rewrite. The pieces include digit runs, separators, X and x, '@', CJK text and an
// invalid byte.
TEST(Masking, PositionalRewritesEqualThePatterns) {
  using detail::MaskKind;
  const std::vector<std::string> pieces = {"0", "1", "5", "9", "12345", "-",    "--",        " ",
                                           "X", "x", "a", "@", "中",    "\xff", "0123456789"};
  std::mt19937 rng(3);
  for (int round = 0; round < 3000; ++round) {
    std::string v;
    for (int i = 0, n = static_cast<int>(rng() % 30); i < n; ++i)
      v += pieces[rng() % pieces.size()];
    for (MaskKind kind :
         {MaskKind::kIdCard15, MaskKind::kIdCard18, MaskKind::kMobile, MaskKind::kLandline,
          MaskKind::kAddress, MaskKind::kEmail, MaskKind::kCard}) {
      ASSERT_EQ(detail::ApplyMask(kind, v), detail::ApplyMaskByPattern(kind, v))
          << static_cast<int>(kind) << " " << ::testing::PrintToString(v);
    }
    // The card masking differs from its pattern only where digits are joined by separators.
    if (v.find_first_of(" -") == std::string::npos) {
      // Only for values without blanks or dashes; elsewhere the grouped-number rule may mask
      // differently.
      ASSERT_EQ(detail::MaskCardNumber(v), detail::ApplyMaskByPattern(MaskKind::kCard, v))
          << ::testing::PrintToString(v);
    }
  }
}

}  // namespace
}  // namespace sarvo::dataidentifier
