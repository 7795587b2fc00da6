// Tests of the code-page decoding of 8-bit office text.
#include "office-parse/ole2/codepage.h"

#include <gtest/gtest.h>
#include <unicode/uclean.h>
#include <unistd.h>

#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace sarvo::ole2 {
namespace {

// ICU's allocations, which fail while `icu_memory_fails` is set.
bool icu_memory_fails = false;
void* IcuAlloc(const void*, size_t size) { return icu_memory_fails ? nullptr : std::malloc(size); }
void* IcuRealloc(const void*, void* mem, size_t size) {
  return icu_memory_fails ? nullptr : std::realloc(mem, size);
}
void IcuFree(const void*, void* mem) { std::free(mem); }

// ICU out of memory as a code page is opened is a memory fault (std::bad_alloc), never a code
// page that falls back to Windows-1252. ICU takes its allocator only before its first use, so
// the case runs in a process of its own.
TEST(CodePageDeathTest, IcuOutOfMemoryIsAMemoryFault) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const uint32_t codepage : {932u, 1251u}) {
    EXPECT_EXIT(
        {
          UErrorCode status = U_ZERO_ERROR;
          u_setMemoryFunctions(nullptr, IcuAlloc, IcuRealloc, IcuFree, &status);
          if (U_FAILURE(status)) ::_exit(2);
          icu_memory_fails = true;
          try {
            const CodePage page(codepage);
            ::_exit(page.known() ? 3 : 4);
          } catch (const std::bad_alloc&) {
            ::_exit(0);
          }
        },
        ::testing::ExitedWithCode(0), "")
        << codepage;
  }
}

TEST(CodePageTest, DecodesEachCodePage) {
  struct Case {
    uint32_t codepage;
    std::string bytes;
    std::string want;
    bool known;
  } cases[] = {
      {1252, "\x93q\x94 \x96 \xE7 \x80 \x85", "“q” – ç € …", true},
      {1252, "plain \x01\t\r text", "plain \x01\t\r text", true},
      {1252, std::string("a\0b", 3), std::string("a\0b", 3), true},
      {1251, "\xCF\xF0\xE8\xE2\xE5\xF2", "Привет", true},
      {1250, "\x8A\xE8", "Šč", true},
      {1253, "\xC1\xE8\xDE\xED\xE1", "Αθήνα", true},
      {874, "\xA1", "ก", true},
      {437, "\x82\xB3", "é│", true},
      {866, "\x8F\xE0", "Пр", true},
      {10000, "\x8E", "é", true},
      {32768, "\x8E", "é", true},
      {32769, "\x93", "“", true},
      {936,
       "\xD6\xD0\xCE\xC4"
       "abc",
       "中文abc", true},
      // Trail bytes in the ASCII range: "丂" in GBK, "表" in Shift-JIS.
      {936, "\x81\x40", "丂", true},
      {932, "\x95\x5C\x8E\xA6", "表示", true},
      {949, "\xC7\xD1\xB1\xDB", "한글", true},
      {950, "\xA4\xA4\xA4\xE5", "中文", true},
      {367, "a\x80", "a\xEF\xBF\xBD", true},
      {0, "\xE9", "é", false},
      {1200, "\xE9", "é", false},
      {4242, "\xE9", "é", false},
  };
  for (const auto& c : cases) {
    const CodePage page(c.codepage);
    EXPECT_EQ(page.known(), c.known) << c.codepage;
    EXPECT_EQ(page.Decode(c.bytes), c.want) << c.codepage << " " << c.want;
  }
}

TEST(CodePageTest, AppendsAndKeepsWhatIsThere) {
  std::string out = "kept ";
  CodePage::Windows1252().Append("caf\xE9", out);
  CodePage(936).Append("\xD6\xD0", out);
  EXPECT_EQ(out, "kept café中");
  // A lead byte with nothing after it, and bytes no character begins with, are no text.
  EXPECT_EQ(CodePage(936).Decode("a\xD6"), "a\xEF\xBF\xBD");
  // Every byte of Windows-1252 gives a character: the five it leaves out stand for the
  // controls of the same number.
  std::string all;
  for (int b = 1; b < 256; ++b) all.push_back(static_cast<char>(b));
  const std::string text = CodePage::Windows1252().Decode(all);
  EXPECT_NE(text.find("\xC2\x81"), std::string::npos);
  EXPECT_EQ(text.find("\xEF\xBF\xBD"), std::string::npos);
}

TEST(CodePageTest, TheSharedWindows1252DecoderServesManyThreads) {
  std::vector<std::thread> threads;
  std::vector<std::string> got(8);
  for (size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&got, i] {
      for (int k = 0; k < 1000; ++k)
        got[i] = CodePage::Windows1252().Decode(
            "\x93"
            "x\x94");
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g, "“x”");
}

}  // namespace
}  // namespace sarvo::ole2
