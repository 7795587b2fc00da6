// The tar extractor over generated archives: ustar, GNU and PAX headers, global headers,
// entries that are not files, nesting, damaged and cut archives, the member limit, the
// filters, the handler's stop and the accumulating walks; python's tarfile as a second reader;
// members of the archive limit in an archive generated while it is read.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "content-extract-engine/contenttotext/compressextractor/compressextractor.h"
#include "content-extract-engine/contenttotext/compressextractor/tarreader.h"
#include "content-extract-engine/contenttotext/compressextractor/testdata/archive_fixtures.h"
#include "content-extract-engine/contenttotext/compressextractor/testdata/large_archives.h"
#include "content-extract-engine/contenttotext/contenttotext.h"
#include "content-extract-engine/contenttotext/extractor_interface/extract_test_support.h"
#include "content-extract-engine/contenttotext/extractor_interface/readrecord.h"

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

// A member whose header records more data than the archive holds is cut short at the end of
// the archive: its read ends there, the walk with it (result 0), and the line names the file.
TEST_F(TarTest, MemberLongerThanTheArchiveIsCutShort) {
  for (bool file : {true, false}) {
    Recorder rec;
    LogCapture logs;
    extractor_interface::ScopedReadRecord record;
    EXPECT_EQ(Walk("paxbig.tar", file, rec).result, 0);
    EXPECT_EQ(logs.Count("分块读取压缩包的子文件出错: unexpected EOF " + Path("paxbig.tar")), 1)
        << logs.Text();
    EXPECT_FALSE(record.whole());
  }
  // Exempted by its PAX path, it is never looked at.
  PolicyContext ctx({archive_fixtures::PathExceptionPolicy("big/")});
  Recorder rec;
  LogCapture logs;
  EXPECT_EQ(Walk("paxbig.tar", true, rec, ctx.get()).result, 0);
}

// A tar archive made while it is read, so that nothing of it is ever on disk or held whole:
// a member of `big_size` bytes (`head`, then numbered 32-byte lines, or letters without any
// line end when not `lines`), then a small member.
class GeneratedTar final : public detail::ByteSource {
 public:
  GeneratedTar(int64_t big_size, std::string head, const std::string& small, bool lines = true)
      : big_size_(big_size), head_(std::move(head)) {
    for (int i = 0; pattern_.size() < (1u << 20); ++i) {
      char line[33];
      std::snprintf(line, sizeof line, "line %010d of the big text\n", i);
      pattern_.append(line, 32);
      if (!lines) pattern_.back() = ' ';
    }
    const auto pad = [](int64_t n) { return std::string((512 - n % 512) % 512, '\0'); };
    before_ = large_archives::TarHeader("big.txt", big_size);
    after_ = pad(big_size) +
             large_archives::TarHeader("small.txt", static_cast<int64_t>(small.size())) + small +
             pad(static_cast<int64_t>(small.size())) + std::string(1024, '\0');
  }

  Result<size_t> Read(std::span<char> buffer) override {
    const int64_t end_of_big = static_cast<int64_t>(before_.size()) + big_size_;
    const int64_t total = end_of_big + static_cast<int64_t>(after_.size());
    size_t n = 0;
    while (n < buffer.size() && at_ < total) {
      char* out = buffer.data() + n;
      size_t step;
      if (at_ < static_cast<int64_t>(before_.size())) {
        step = std::min(buffer.size() - n, before_.size() - static_cast<size_t>(at_));
        std::memcpy(out, before_.data() + at_, step);
      } else if (at_ < end_of_big) {
        const int64_t off = at_ - static_cast<int64_t>(before_.size());
        const size_t in_pattern = static_cast<size_t>(off % static_cast<int64_t>(pattern_.size()));
        step = std::min({buffer.size() - n, pattern_.size() - in_pattern,
                         static_cast<size_t>(end_of_big - at_)});
        std::memcpy(out, pattern_.data() + in_pattern, step);
        if (off < static_cast<int64_t>(head_.size())) {
          const size_t k = std::min(step, head_.size() - static_cast<size_t>(off));
          std::memcpy(out, head_.data() + off, k);
        }
      } else {
        const size_t off = static_cast<size_t>(at_ - end_of_big);
        step = std::min(buffer.size() - n, after_.size() - off);
        std::memcpy(out, after_.data() + off, step);
      }
      n += step;
      at_ += static_cast<int64_t>(step);
    }
    return n;
  }

 private:
  int64_t big_size_;
  std::string head_;
  std::string pattern_;
  std::string before_;
  std::string after_;
  int64_t at_ = 0;
};

// No single member ends the walk: a text member of 524288000 bytes is streamed in text blocks,
// and a member too large to read whole that is no text is passed over with one line; the
// member after it is scanned either way.
TEST_F(TarTest, MemberOfTheArchiveLimitDoesNotEndTheWalk) {
  constexpr int64_t kBig = 524288000;
  const std::string small = "after the big member 110101199003077777\n";
  const struct {
    const char* head;
    int64_t big_bytes_delivered;
    int passed_over_lines;
  } cases[] = {
      {"", kBig, 0},
      {"%PDF-1.4\n", 0, 1},
  };
  for (const auto& c : cases) {
    GeneratedTar source(kBig, c.head, small);
    detail::TarReader reader(source);
    int64_t delivered = 0;
    std::string last;
    const OnTextDetectHandler handler = [&](const std::string&, int64_t, const std::string&,
                                            std::string_view text, int64_t, const Context&) {
      delivered += static_cast<int64_t>(text.size());
      last = std::string(text.substr(0, 256));
      return extractor_interface::HandlerResult{};
    };
    LogCapture logs;
    const auto r = detail::tarGetText("/scan/big.tar", reader, std::nullopt, 1,
                                      MemberHandler{&handler, nullptr}, {});
    EXPECT_EQ(r.result, 0) << c.head;
    EXPECT_EQ(delivered, c.big_bytes_delivered + static_cast<int64_t>(small.size())) << c.head;
    EXPECT_EQ(last, small) << c.head;
    EXPECT_EQ(logs.Count("/scan/big.tar Archive member is larger then limit 524288000"),
              c.passed_over_lines)
        << c.head;
    EXPECT_EQ(logs.Count(kEnd), 1) << c.head;
  }
}

// A text member without any line end is cut at the member limit and streams on; the member
// after it is still scanned.
TEST_F(TarTest, TextWithoutLineEndPastTheLimitDoesNotEndTheWalk) {
  constexpr int64_t kLimit = 524288000;
  constexpr int64_t kBig = 530 << 20;
  const std::string small = "after the long run 110101199003077777\n";
  GeneratedTar source(kBig, "", small, false);
  detail::TarReader reader(source);
  int64_t delivered = 0;
  bool cut_at_limit = false;
  std::string last;
  const OnTextDetectHandler handler = [&](const std::string&, int64_t, const std::string&,
                                          std::string_view text, int64_t, const Context&) {
    delivered += static_cast<int64_t>(text.size());
    cut_at_limit = cut_at_limit || delivered == kLimit;
    last = std::string(text.substr(0, 256));
    return extractor_interface::HandlerResult{};
  };
  LogCapture logs;
  const auto r = detail::tarGetText("/scan/long.tar", reader, std::nullopt, 1,
                                    MemberHandler{&handler, nullptr}, {});
  EXPECT_EQ(r.result, 0);
  EXPECT_TRUE(cut_at_limit);
  EXPECT_EQ(delivered, kBig + static_cast<int64_t>(small.size()));
  EXPECT_EQ(last, small);
  EXPECT_EQ(logs.Count("分块读取压缩包的子文件出错:"), 0);
  EXPECT_EQ(logs.Count(kEnd), 1);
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
    archive_fixtures::UseDepthLimit(c.limit);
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

// A damaged header ends only its own entry: the walk goes on at the next valid header, as
// GNU tar does; an archive that ends inside a member gives the member's text up to the cut.
// Every error line names the scanned file and the file is noted as not read whole.
TEST_F(TarTest, DamagedArchives) {
  // What the cut archive holds of its second member.
  const std::string second = [] {
    std::string s;
    for (int i = 0; i < 200; ++i) s += "second member ";
    return s.substr(0, 1000);
  }();
  const struct {
    const char* name;
    std::vector<std::string> texts;
    std::string message;  // followed by the path
    int count;
  } cases[] = {
      {"cut_data.tar",
       {"first tar member\n", second},
       "分块读取压缩包的子文件出错: unexpected EOF",
       1},
      {"cut_header.tar", {"first tar member\n"}, std::string(kReadError) + " unexpected EOF", 1},
      {"badsum.tar",
       {"first tar member\n", "third tar member\n"},
       std::string(kReadError) + " invalid tar header: checksum mismatch",
       1},
      {"badsums.tar",
       {"member 0\n", "member 3\n", "member 5\n"},
       std::string(kReadError) + " invalid tar header: checksum mismatch",
       2},
      {"zero_then_data.tar",
       {"first tar member\n"},
       std::string(kReadError) + " invalid tar header: data after a zero block",
       1},
      {"short.tar", {}, std::string(kReadError) + " unexpected EOF", 1},
  };
  for (const auto& c : cases) {
    for (bool file : {true, false}) {
      Recorder rec;
      LogCapture logs;
      extractor_interface::ScopedReadRecord record;
      EXPECT_EQ(Walk(c.name, file, rec).result, 0) << c.name;
      EXPECT_EQ(Texts(rec), c.texts) << c.name;
      EXPECT_EQ(logs.Count(c.message + " " + Path(c.name)), c.count) << c.name << "\n"
                                                                     << logs.Text();
      EXPECT_FALSE(record.whole()) << c.name;
    }
  }
  {
    Recorder rec;
    LogCapture logs;
    extractor_interface::ScopedReadRecord record;
    EXPECT_EQ(Walk("empty.tar", true, rec).result, 0);
    EXPECT_EQ(logs.Count(kEnd), 1);
    EXPECT_TRUE(record.whole());
  }
  const CompressTar tar;
  LogCapture logs;
  EXPECT_EQ(tar.GetTextFromFile(Path("cut_data.tar"), 0, kTarType, 1).text, "first tar member\n");
  EXPECT_EQ(
      logs.Count("[tar] Error reading content of sub file: unexpected EOF " + Path("cut_data.tar")),
      1)
      << logs.Text();
  EXPECT_EQ(tar.GetTextFromFile(Path("badsum.tar"), 0, kTarType, 1).text,
            "first tar member\nthird tar member\n");
}

// What GNU tar writes of every member of an archive (`tar -xOf`), going on after its errors
// as it does; nullopt when GNU tar cannot be run here.
std::optional<std::string> GnuTarOutput(const std::string& path) {
  if (std::system("tar --version >/dev/null 2>&1") != 0) return std::nullopt;
  FILE* out = ::popen(("tar -xOf '" + path + "' 2>/dev/null").c_str(), "r");
  if (out == nullptr) return std::nullopt;
  std::string text;
  char buffer[65536];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, out)) > 0;) text.append(buffer, n);
  ::pclose(out);
  return text;
}

// The text of a damaged archive holds everything that GNU tar extracts from it, in its order:
// the members after a damaged header, and a member cut short up to the cut (GNU tar writes
// whole blocks only, so its text may end a little before ours).
TEST_F(TarTest, DamagedArchivesGiveAllThatGnuTarGives) {
  for (const char* name :
       {"badsum.tar", "badsums.tar", "cut_data.tar", "badsum.tgz", "cut_text.tgz"}) {
    const auto gnu = GnuTarOutput(Path(name));
    if (!gnu) GTEST_SKIP() << "GNU tar cannot be run";
    ASSERT_FALSE(gnu->empty()) << name;
    const std::string type = std::string(name).ends_with(".tgz") ? "application/gzip" : kTarType;
    Recorder rec;
    LogCapture logs;
    contenttotext::ExtractTextFromFileWithCallback(Path(name), 0, type, rec.Bytes(), {});
    EXPECT_TRUE(rec.Joined().starts_with(*gnu))
        << name << ": ours " << rec.Joined().size() << " bytes, GNU tar " << gnu->size();
  }
}

// A damaged archive inside a tar ends its own walk only: the tar's next member is read.
TEST_F(TarTest, DamagedNestedArchiveEndsOnlyItsOwnWalk) {
  for (bool file : {true, false}) {
    Recorder rec;
    LogCapture logs;
    extractor_interface::ScopedReadRecord record;
    EXPECT_EQ(Walk("cut_tgz_first.tar", file, rec).result, 0);
    EXPECT_EQ(rec.Joined(), Bytes("cut_tgz_first.expected")) << logs.Text();
    EXPECT_EQ(logs.Count("分块读取压缩包的子文件出错: unexpected EOF " + Path("cut_tgz_first.tar")),
              1)
        << logs.Text();
    EXPECT_FALSE(record.whole());
  }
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
