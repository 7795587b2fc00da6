#include "utils/utilfunc/growingtext.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace sarvo::utilfunc {
namespace {

// A text of `n` bytes that shows where each byte came from.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

// The text comes back whole and in order, however its pieces fall on the head and the
// blocks: within the head, just past it, across a block's end, over several blocks.
TEST(GrowingTextTest, TakeGivesTheWholeTextInOrder) {
  constexpr size_t kHead = GrowingText::kHeadSize;
  constexpr size_t kBlock = GrowingText::kBlockSize;
  const struct {
    size_t total;
    size_t piece;
  } cases[] = {
      {0, 1},
      {100, 7},
      {kHead, 4096},
      {kHead + 1, 4096},
      {kHead + kBlock + 3, 1 << 20},
      {kHead + 2 * kBlock + 5, kBlock + 11},  // pieces larger than a block
      {3 * kBlock, 3 * kBlock},               // one piece past the head at once
  };
  for (const auto& c : cases) {
    const std::string want = Pattern(c.total);
    GrowingText text;
    for (size_t at = 0; at < want.size(); at += c.piece) {
      text.Append(std::string_view(want).substr(at, c.piece));
    }
    EXPECT_EQ(text.size(), want.size()) << c.total;
    const std::string got = text.Take();
    EXPECT_TRUE(got == want) << c.total << " bytes in pieces of " << c.piece;
    // Past the head, the string is made at the text's size, with no room to spare.
    if (c.total > kHead) {
      EXPECT_EQ(got.capacity(), got.size());
    }
    EXPECT_TRUE(text.empty());
    EXPECT_EQ(text.Take(), "");
  }
}

TEST(GrowingTextTest, LastByteIsReadAndReplacedInTheHeadAndInABlock) {
  for (size_t total : {size_t{10}, GrowingText::kHeadSize + 10}) {
    GrowingText text;
    text.Append(Pattern(total - 1));
    text.Append('\t');
    EXPECT_EQ(text.back(), '\t');
    text.ReplaceBack('\n');
    EXPECT_EQ(text.back(), '\n');
    const std::string got = text.Take();
    ASSERT_EQ(got.size(), total);
    EXPECT_EQ(got.back(), '\n');
    EXPECT_TRUE(got.substr(0, total - 1) == Pattern(total - 1));
  }
}

TEST(GrowingTextTest, MovedTextKeepsItsBlocks) {
  const std::string want = Pattern(GrowingText::kHeadSize + GrowingText::kBlockSize + 1);
  GrowingText a;
  a.Append(want);
  GrowingText b(std::move(a));
  GrowingText c;
  c.Append("gone");
  c = std::move(b);
  EXPECT_TRUE(c.Take() == want);
}

}  // namespace
}  // namespace sarvo::utilfunc
