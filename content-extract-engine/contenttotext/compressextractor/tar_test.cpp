// The tar extractor over generated archives: ustar, GNU and PAX headers, global headers,
// entries that are not files, nesting, damaged and cut archives, the member limit, the
// filters, the handler's stop and the accumulating walks; python's tarfile as a second reader.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "content-extract-engine/contenttotext/compressextractor/compressextractor.h"
#include "content-extract-engine/contenttotext/compressextractor/testdata/archive_fixtures.h"
#include "content-extract-engine/contenttotext/contenttotext.h"
#include "content-extract-engine/contenttotext/extractor_interface/extract_test_support.h"

namespace sarvo::compressextractor {
namespace {

using archive_fixtures::PolicyContext;
using extract_test::LogCapture;
using extract_test::Recorder;

constexpr char kTarType[] = "application/x-tar";
constexpr char kEnd[] = "[tar] End reading sub file: EOF";
constexpr char kReadError[] = "[tar] Error reading sub file:";

class TarTest : public archive_fixtures::ArchiveFixturesTest {
 protected:
  static CallbackResult Walk(const std::string& name, bool file, Recorder& rec,
                             const Context& context = {}) {
    const CompressTar tar;
    if (file) {
      return tar.GetTextFromFileWithCallback(Path(name), 0, kTarType, 1, rec.Bytes(), context);
    }
    const std::string bytes = Bytes(name);
    return tar.GetTextFromBufferWithCallback(Path(name), bytes, 0, kTarType, 1, rec.Bytes(),
                                             context);
  }
  static std::vector<std::string> Texts(const Recorder& rec) {
    std::vector<std::string> out;
    for (const auto& d : rec.deliveries) out.push_back(d.text);
    return out;
  }
};

TEST_F(TarTest, UstarMembers) {
  for (bool file : {true, false}) {
    Recorder rec;
    LogCapture logs;
    const auto r = Walk("ustar.tar", file, rec);
    EXPECT_EQ(r.result, 0);
    EXPECT_FALSE(r.elapsed.empty());
    EXPECT_EQ(logs.Count(file ? "提取文本: 正在解析tar(file)文档..."
                              : "提取文本: 正在解析tar(buffer)文档..."),
              1);
    EXPECT_EQ(logs.Count(kEnd), 1) << logs.Text();
    ASSERT_EQ(rec.deliveries.size(), 5u) << logs.Text();
    EXPECT_EQ(rec.deliveries[0].text, "hello ascii member 110101199003077777\n");
    EXPECT_EQ(rec.deliveries[1].text, "客户姓名：张三，身份证号码 110101199003077777\n");
    EXPECT_EQ(rec.deliveries[2].content_type, "application/pdf");
    EXPECT_NE(rec.deliveries[3].text.find("客户姓名：张三"), std::string::npos);
    EXPECT_EQ(rec.deliveries[4].text, "prefixed name\n");
    for (const auto& d : rec.deliveries) EXPECT_EQ(d.path, Path("ustar.tar"));
  }
  // The ustar prefix is part of the name that the path filter sees.
  PolicyContext ctx({archive_fixtures::PathExceptionPolicy(std::string(60, 'p') + "/")});
  Recorder rec;
  LogCapture logs;
  Walk("ustar.tar", true, rec, ctx.get());
  EXPECT_EQ(rec.deliveries.size(), 4u);
}

TEST_F(TarTest, SameMembersAsPythonTarfile) {
  for (const char* name : {"gnu.tar", "pax.tar", "global.tar", "many.tar", "good.tar"}) {
    for (bool file : {true, false}) {
      Recorder rec;
      LogCapture logs;
      EXPECT_EQ(Walk(name, file, rec).result, 0) << name;
      EXPECT_EQ(rec.Joined(), Bytes(std::string(name) + ".expected")) << name;
    }
  }
}

TEST_F(TarTest, LongNamesAreFilteredWhole) {
  const std::string long_prefix = "long/" + std::string(150, 'n');
  for (const char* name : {"gnu.tar", "pax.tar"}) {
    PolicyContext ctx({archive_fixtures::PathExceptionPolicy(long_prefix)});
    Recorder rec;
    LogCapture logs;
    EXPECT_EQ(Walk(name, true, rec, ctx.get()).result, 0);
    EXPECT_EQ(rec.Joined().find("long name member"), std::string::npos) << name;
    EXPECT_EQ(logs.Count("[tar] Ignore the pax sub file!"), 0) << name;
  }
  // A non-ASCII PAX path.
  PolicyContext ctx({archive_fixtures::PathExceptionPolicy("路径/")});
  Recorder rec;
  LogCapture logs;
  Walk("pax.tar", true, rec, ctx.get());
  EXPECT_EQ(Texts(rec), (std::vector<std::string>{"pax long name member\n", "pax plain member\n"}));
}

TEST_F(TarTest, GlobalHeaderIsPassedOverWithAWarning) {
  Recorder rec;
  LogCapture logs;
  EXPECT_EQ(Walk("global.tar", true, rec).result, 0);
  EXPECT_EQ(logs.Count("[tar] Ignore the pax sub file!"), 1);
  EXPECT_EQ(Texts(rec), (std::vector<std::string>{"after global one\n", "after global two\n"}));
}

TEST_F(TarTest, PaxSizeApplies) {
  Recorder rec;
  LogCapture logs;
  EXPECT_EQ(Walk("paxsize.tar", true, rec).result, 0) << logs.Text();
  EXPECT_EQ(Texts(rec), (std::vector<std::string>{"hello", "after\n"}));
}

TEST_F(TarTest, MemberAtTheLimitIsUnreadable) {
  for (bool file : {true, false}) {
    Recorder rec;
    LogCapture logs;
    EXPECT_EQ(Walk("paxbig.tar", file, rec).result, -1);
    EXPECT_EQ(logs.Count("分块读取压缩包的子文件出错: member of 600000000 bytes is larger than the "
                         "limit of 524288000 bytes"),
              1)
        << logs.Text();
  }
  // Exempted by its PAX path, it is never looked at.
  PolicyContext ctx({archive_fixtures::PathExceptionPolicy("big/")});
  Recorder rec;
  LogCapture logs;
  EXPECT_EQ(Walk("paxbig.tar", true, rec, ctx.get()).result, 0);
}

TEST_F(TarTest, OnlyRegularFilesAreRead) {
  Recorder rec;
  LogCapture logs;
  EXPECT_EQ(Walk("special.tar", true, rec).result, 0);
  EXPECT_EQ(Texts(rec),
            (std::vector<std::string>{"old regular member\n", "the only real member\n"}));
  EXPECT_EQ(logs.Count("[tar] Ignore the pax sub file!"), 0);
  Recorder none;
  LogCapture logs2;
  EXPECT_EQ(Walk("links_only.tar", false, none).result, 0);
  EXPECT_TRUE(none.deliveries.empty());
  EXPECT_EQ(logs2.Count(kEnd), 1);
}

TEST_F(TarTest, NestingAgainstTheDepthLimit) {
  const struct {
    int64_t limit;
    std::vector<std::string> texts;
    int tar_warnings, zip_warnings;
  } cases[] = {
      {0, {}, 1, 0},
      {1, {"outer tar member\n", "outer last member\n"}, 1, 1},
      {2,
       {"outer tar member\n", "inner tar member\n", "zip in tar member\n", "outer last member\n"},
       0,
       0},
  };
  for (const auto& c : cases) {
    contenttotext::archiveDepthLimit.store(c.limit);
    Recorder rec;
    LogCapture logs;
    EXPECT_EQ(Walk("nested.tar", true, rec).result, 0);
    EXPECT_EQ(Texts(rec), c.texts) << c.limit;
    EXPECT_EQ(logs.Count("解析tar文档，达到最大解压层数: " + std::to_string(c.limit)),
              c.tar_warnings);
    EXPECT_EQ(logs.Count("解析zip文档，达到最大解压层数: " + std::to_string(c.limit)),
              c.zip_warnings);
    const CompressTar tar;
    std::string joined;
    for (const auto& t : c.texts) joined += t;
    EXPECT_EQ(tar.GetTextFromFile(Path("nested.tar"), 0, kTarType, 1).text, joined) << c.limit;
  }
}

TEST_F(TarTest, DamagedArchives) {
  const struct {
    const char* name;
    int result;
    std::vector<std::string> texts;
    std::string message;
  } cases[] = {
      {"cut_data.tar", -1, {"first tar member\n"}, "分块读取压缩包的子文件出错: unexpected EOF"},
      {"cut_header.tar", 0, {"first tar member\n"}, std::string(kReadError) + " unexpected EOF"},
      {"badsum.tar",
       0,
       {"first tar member\n"},
       std::string(kReadError) + " invalid tar header: checksum mismatch"},
      {"zero_then_data.tar",
       0,
       {"first tar member\n"},
       std::string(kReadError) + " invalid tar header: data after a zero block"},
      {"short.tar", 0, {}, std::string(kReadError) + " unexpected EOF"},
      {"empty.tar", 0, {}, kEnd},
  };
  for (const auto& c : cases) {
    for (bool file : {true, false}) {
      Recorder rec;
      LogCapture logs;
      EXPECT_EQ(Walk(c.name, file, rec).result, c.result) << c.name;
      EXPECT_EQ(Texts(rec), c.texts) << c.name;
      EXPECT_EQ(logs.Count(c.message), 1) << c.name << "\n" << logs.Text();
    }
  }
  const CompressTar tar;
  LogCapture logs;
  EXPECT_EQ(tar.GetTextFromFile(Path("cut_data.tar"), 0, kTarType, 1).text, "first tar member\n");
  EXPECT_EQ(logs.Count("[tar] Error reading content of sub file: unexpected EOF"), 1);
}

TEST_F(TarTest, HandlerStopEndsTheWalk) {
  Recorder rec;
  rec.stop_at = 2;
  rec.code = 1;
  LogCapture logs;
  EXPECT_EQ(Walk("many.tar", true, rec).result, 1);
  EXPECT_EQ(rec.deliveries.size(), 2u);
  EXPECT_EQ(logs.Count(kEnd), 0);
}

TEST_F(TarTest, SizeFilterAndTypedSizeRule) {
  {
    // "tar member N\n" is 13 bytes below 10, else 14; exempt up to 13.
    PolicyContext ctx({archive_fixtures::SizeExceptionPolicy("13", 6)});
    Recorder rec;
    LogCapture logs;
    Walk("many.tar", true, rec, ctx.get());
    EXPECT_EQ(rec.deliveries.size(), 40u);
  }
  {
    PolicyContext ctx(
        {archive_fixtures::SizeExceptionPolicy("13", 6, "text/plain; charset=utf-8")});
    Recorder rec;
    LogCapture logs;
    Walk("many.tar", true, rec, ctx.get());
    EXPECT_EQ(rec.deliveries.size(), 50u);
  }
}

TEST_F(TarTest, PlainTextBlocks) {
  Recorder rec;
  LogCapture logs;
  EXPECT_EQ(Walk("lines.tar", true, rec).result, 0);
  ASSERT_GE(rec.deliveries.size(), 3u);
  std::string want;
  for (int i = 0; i < 90000; ++i) {
    char line[64];
    std::snprintf(line, sizeof line, "line %07d of the long member\n", i);
    want += line;
  }
  EXPECT_EQ(rec.Joined(), want);
}

TEST_F(TarTest, StringTwins) {
  const CompressTar tar;
  Recorder rec;
  LogCapture logs;
  EXPECT_EQ(
      tar.GetStringTextFromFileWithCallback(Path("gnu.tar"), 0, kTarType, 1, rec.Strings(), {})
          .result,
      0);
  EXPECT_EQ(rec.Joined(), Bytes("gnu.tar.expected"));
  const std::string bytes = Bytes("pax.tar");
  EXPECT_EQ(tar.GetStringTextFromBuffer(Path("pax.tar"), bytes, 0, kTarType, 1).text,
            Bytes("pax.tar.expected"));
}

}  // namespace
}  // namespace sarvo::compressextractor
