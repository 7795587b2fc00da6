// The gzip extractor over generated data: plain members of every kind, the member's FNAME in
// the path filter, several members decompressed whole, damaged and lying data, tar.gz walked
// at the gzip data's own depth, the size limits and a bomb that stays within bounded memory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "content-extract-engine/contenttotext/compressextractor/compressextractor.h"
#include "content-extract-engine/contenttotext/compressextractor/testdata/archive_fixtures.h"
#include "content-extract-engine/contenttotext/compressextractor/testdata/large_archives.h"
#include "content-extract-engine/contenttotext/contenttotext.h"
#include "content-extract-engine/contenttotext/extractor_interface/extract_test_support.h"
#include "content-extract-engine/contenttotext/extractor_interface/readrecord.h"
#include "utils/ctrlledprint/ctrlledprint.h"
#include "utils/utilfunc/limits.h"

namespace sarvo::compressextractor {
namespace {

using archive_fixtures::PolicyContext;
using extract_test::LogCapture;
using extract_test::Recorder;

constexpr char kGzType[] = "application/gzip";
constexpr char kReadError[] = "[gz] Error reading content of sub file:";

class GzTest : public archive_fixtures::ArchiveFixturesTest {
 protected:
  static CallbackResult Walk(const std::string& name, bool file, Recorder& rec,
                             const Context& context = {}) {
    const CompressGz gz;
    if (file)
      return gz.GetTextFromFileWithCallback(Path(name), 0, kGzType, 1, rec.Bytes(), context);
    const std::string bytes = Bytes(name);
    return gz.GetTextFromBufferWithCallback(Path(name), bytes, 0, kGzType, 1, rec.Bytes(), context);
  }
  static std::vector<std::string> Texts(const Recorder& rec) {
    std::vector<std::string> out;
    for (const auto& d : rec.deliveries) out.push_back(d.text);
    return out;
  }
};

TEST_F(GzTest, PlainMembersOfEveryKind) {
  for (bool file : {true, false}) {
    {
      Recorder rec;
      LogCapture logs;
      const auto r = Walk("text.gz", file, rec);
      EXPECT_EQ(r.result, 0);
      EXPECT_FALSE(r.elapsed.empty());
      EXPECT_EQ(logs.Count(file ? "提取文本: 正在解析gz(file)文档..."
                                : "提取文本: 正在解析gz(buffer)文档..."),
                1);
      EXPECT_EQ(logs.Count(Path("text.gz") + " 这是一个纯.gz压缩文件!"), 1) << logs.Text();
      ASSERT_EQ(rec.deliveries.size(), 1u);
      EXPECT_EQ(rec.deliveries[0].text, "gzip text member 110101199003077777\n");
      EXPECT_EQ(rec.deliveries[0].path, Path("text.gz"));
    }
    const struct {
      const char* name;
      const char* type;
      const char* needle;
    } cases[] = {
        {"chinese.gz", "text/plain; charset=utf-8", "客户姓名：张三"},
        {"pdf.gz", "application/pdf", "Page one ASCII"},
        {"docx.gz", "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
         "客户姓名：张三"},
    };
    for (const auto& c : cases) {
      Recorder rec;
      LogCapture logs;
      EXPECT_EQ(Walk(c.name, file, rec).result, 0);
      ASSERT_EQ(rec.deliveries.size(), 1u) << c.name << logs.Text();
      EXPECT_EQ(rec.deliveries[0].content_type, c.type);
      EXPECT_NE(rec.deliveries[0].text.find(c.needle), std::string::npos) << c.name;
    }
  }
}

TEST_F(GzTest, FnameAndCompressedSizeDriveTheFilters) {
  {
    PolicyContext ctx({archive_fixtures::PathExceptionPolicy("notes")});
    Recorder rec;
    LogCapture logs;
    const auto r = Walk("text.gz", true, rec, ctx.get());
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.elapsed, "");
    EXPECT_TRUE(rec.deliveries.empty());
  }
  {
    const auto compressed = static_cast<int64_t>(Bytes("text.gz").size());
    PolicyContext ctx({archive_fixtures::SizeExceptionPolicy(std::to_string(compressed), 1)});
    Recorder rec;
    LogCapture logs;
    EXPECT_EQ(Walk("text.gz", true, rec, ctx.get()).result, 0);
    EXPECT_TRUE(rec.deliveries.empty());
  }
  {
    PolicyContext ctx({archive_fixtures::TypePolicy({{"application/pdf", ".pdf"}})});
    Recorder rec;
    LogCapture logs;
    const auto r = Walk("text.gz", false, rec, ctx.get());
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.elapsed, "0s");
    EXPECT_TRUE(rec.deliveries.empty());
  }
}

TEST_F(GzTest, SeveralMembersAreDecompressedWhole) {
  for (bool file : {true, false}) {
    Recorder rec;
    LogCapture logs;
    EXPECT_EQ(Walk("multi.gz", file, rec).result, 0);
    EXPECT_EQ(rec.Joined(), "first part\nsecond part\n") << logs.Text();
  }
  const CompressGz gz;
  EXPECT_EQ(gz.GetTextFromFile(Path("multi.gz"), 0, kGzType, 1).text, "first part\nsecond part\n");
}

// What `gzip -dc` writes of a file on its standard output; nullopt when gzip cannot be run.
std::optional<std::string> GzipDc(const std::string& path) {
  return extract_test::CommandOutput("gzip -dc '" + path + "'",
                                     [](int status) { return status <= 2; });
}

// Damage in a single gzip file ends only its own read: the text inflated before a cut, a
// trailer that does not hold or a member that cannot be read is searched, with the line
// naming the file, and the file is noted as not read whole. Zero bytes and other bytes after
// the last whole member are passed over as gzip passes them, with a warning naming the file.
// The text is what `gzip -dc` writes (where it stops at the damage, at least that).
TEST_F(GzTest, DamageEndsOnlyItsOwnRead) {
  const std::string id = "110101199003077774";
  const std::string short_text = "编号 110101199003077774 记录\n";
  const struct {
    const char* name;
    std::string line;  // the read error or the warning, before the path
    bool whole;        // the read outcome
    const char* text;  // the text that the walk gives all of (nullptr: the ID number in it)
  } cases[] = {
      {"id_short_zeros.gz", "[gz] decompression OK, trailing zero bytes ignored", true, nullptr},
      {"id_long_zeros.gz", "[gz] decompression OK, trailing zero bytes ignored", true, nullptr},
      {"id_short_garbage.gz", "[gz] decompression OK, trailing garbage ignored", true, nullptr},
      {"id_long_garbage.gz", "[gz] decompression OK, trailing garbage ignored", true, nullptr},
      {"id_short_cut.gz", std::string(kReadError) + " unexpected EOF", false, nullptr},
      {"id_long_cut.gz", std::string(kReadError) + " unexpected EOF", false, nullptr},
      {"id_midcut.gz", std::string(kReadError) + " unexpected EOF", false, nullptr},
      {"id_short_badcrc.gz", std::string(kReadError) + " gzip: incorrect data check", false,
       nullptr},
      {"id_long_badcrc.gz", std::string(kReadError) + " gzip: incorrect data check", false,
       nullptr},
      {"id_short_badlength.gz", std::string(kReadError) + " gzip: incorrect length check", false,
       nullptr},
      {"id_long_badlength.gz", std::string(kReadError) + " gzip: incorrect length check", false,
       nullptr},
      {"id_short_badmember.gz", std::string(kReadError) + " gzip: unknown compression method",
       false, nullptr},
      {"id_long_badmember.gz", std::string(kReadError) + " gzip: unknown compression method", false,
       nullptr},
      {"liar.gz", std::string(kReadError) + " gzip: incorrect length check", false,
       "a text whose trailer lies about its size\n"},
      {"badcrc.gz", std::string(kReadError) + " gzip: incorrect data check", false,
       "a text whose checksum is wrong\n"},
      {"trailing_zeros.gz", "[gz] decompression OK, trailing zero bytes ignored", true,
       "member followed by zeros\n"},
      {"cut.gz", std::string(kReadError) + " unexpected EOF", false, nullptr},
  };
  for (const auto& c : cases) {
    const std::string path = Path(c.name);
    const std::optional<std::string> gzip = GzipDc(path);
    for (bool file : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (file ? " file" : " buffer"));
      Recorder rec;
      LogCapture logs;
      extractor_interface::ScopedReadRecord record;
      const auto r = Walk(c.name, file, rec);
      EXPECT_EQ(r.result, 0);
      const std::string text = rec.Joined();
      if (c.text != nullptr) {
        EXPECT_EQ(text, c.text);
      } else if (std::string_view(c.name).starts_with("id_")) {
        EXPECT_NE(text.find(id), std::string::npos) << logs.Text();
      } else {
        EXPECT_FALSE(text.empty()) << logs.Text();
      }
      if (gzip) {
        if (c.whole) {
          EXPECT_EQ(text, *gzip);
        } else {
          EXPECT_TRUE(text.starts_with(*gzip)) << text.size() << " " << gzip->size();
        }
      }
      EXPECT_EQ(logs.Count(c.line + " " + path + "\""), 1) << logs.Text();
      EXPECT_EQ(record.whole(), c.whole);
      EXPECT_EQ(logs.Count("invalid header"), 0) << logs.Text();
    }
    // The accumulating walk keeps the same text; its read error is written on the console.
    ctrlledprint::setDebugMode(true);
    testing::internal::CaptureStdout();
    extractor_interface::ScopedReadRecord record;
    const CompressGz gz;
    const std::string collected = gz.GetTextFromFile(path, 0, kGzType, 1).text;
    const std::string out = testing::internal::GetCapturedStdout();
    ctrlledprint::setDebugMode(false);
    if (gzip) {
      EXPECT_TRUE(collected.starts_with(*gzip)) << c.name;
    }
    EXPECT_FALSE(collected.empty()) << c.name;
    EXPECT_NE(out.find(c.line + " " + path + "\n"), std::string::npos) << c.name << out;
    EXPECT_EQ(record.whole(), c.whole) << c.name;
  }
  // Data that begins no gzip member is not read at all.
  for (bool file : {true, false}) {
    Recorder rec;
    LogCapture logs;
    extractor_interface::ScopedReadRecord record;
    EXPECT_EQ(Walk("notgzip.gz", file, rec).result, 0);
    EXPECT_TRUE(rec.deliveries.empty());
    EXPECT_EQ(logs.Count("Error creating gz reader: gzip: invalid header " + Path("notgzip.gz")), 1)
        << logs.Text();
    EXPECT_FALSE(record.whole());
  }
}

TEST_F(GzTest, EmptyStreamAndEmptyFile) {
  Recorder rec;
  LogCapture logs;
  EXPECT_EQ(Walk("empty.gz", true, rec).result, 0);
  const std::string empty = Write("zero.gz", "");
  const CompressGz gz;
  EXPECT_EQ(gz.GetTextFromFileWithCallback(empty, 0, kGzType, 1, rec.Bytes(), {}).result, 0);
  EXPECT_EQ(logs.Count("Get file size failed:"), 1) << logs.Text();
  EXPECT_TRUE(rec.deliveries.empty());
}

TEST_F(GzTest, TarGzIsWalkedAtItsOwnDepth) {
  const struct {
    int64_t limit;
    std::vector<std::string> texts;
    int zip_warnings;
  } cases[] = {
      {1, {"tgz first member\n", "tgz second member\n"}, 1},
      {2, {"tgz first member\n", "zip in tgz\n", "tgz second member\n"}, 0},
  };
  for (const auto& c : cases) {
    for (bool file : {true, false}) {
      archive_fixtures::UseDepthLimit(c.limit);
      Recorder rec;
      LogCapture logs;
      EXPECT_EQ(Walk("tgz.tgz", file, rec).result, 0);
      EXPECT_EQ(Texts(rec), c.texts);
      EXPECT_EQ(logs.Count(Path("tgz.tgz") + " 是一个.tar.gz压缩文件!"), 1);
      EXPECT_EQ(logs.Count("解析zip文档，达到最大解压层数: 1"), c.zip_warnings);
    }
  }
  archive_fixtures::UseDepthLimit(0);
  Recorder rec;
  LogCapture logs;
  EXPECT_EQ(Walk("tgz.tgz", true, rec).result, 0);
  EXPECT_EQ(logs.Count("解析gz文档，达到最大解压层数: 0"), 1);
}

TEST_F(GzTest, TarGzMembers) {
  {
    Recorder rec;
    LogCapture logs;
    EXPECT_EQ(Walk("paxfirst.tgz", true, rec).result, 0);
    EXPECT_EQ(Texts(rec),
              (std::vector<std::string>{"pax first member of tgz\n", "ok member of tgz\n"}));
  }
  {
    Recorder rec;
    LogCapture logs;
    EXPECT_EQ(Walk("lines.tgz", false, rec).result, 0);
    EXPECT_GE(rec.deliveries.size(), 3u);
    EXPECT_EQ(rec.Joined().size(), 90000u * 32u);
  }
  {
    Recorder rec;
    rec.stop_at = 1;
    rec.code = 4;
    LogCapture logs;
    EXPECT_EQ(Walk("tgz.tgz", true, rec).result, 4);
    EXPECT_EQ(rec.deliveries.size(), 1u);
  }
  {
    // A member that declares 600000000 bytes and ends after 400 is cut short: its 400 bytes
    // are handed on, the line names the file, and the walk ends with the data (result 0).
    Recorder rec;
    LogCapture logs;
    EXPECT_EQ(contenttotext::ExtractTextFromFileWithCallback(Path("bigmember.tgz"), 0, kGzType,
                                                             rec.Bytes(), {})
                  .result,
              0);
    std::string tiny;
    for (int i = 0; i < 100; ++i) tiny += "tiny";
    EXPECT_EQ(rec.Joined(), tiny);
    EXPECT_EQ(logs.Count("分块读取压缩包的子文件出错: unexpected EOF " + Path("bigmember.tgz")), 1)
        << logs.Text();
  }
}

// A damaged header inside a tar.gz ends only its own entry: the walk goes on at the next
// valid header, and the line names the file.
TEST_F(GzTest, TarGzHeaderThatFailsItsChecksumEndsOnlyItsEntry) {
  for (bool file : {true, false}) {
    Recorder rec;
    LogCapture logs;
    extractor_interface::ScopedReadRecord record;
    EXPECT_EQ(Walk("badsum.tgz", file, rec).result, 0);
    EXPECT_EQ(Texts(rec), (std::vector<std::string>{"first tar member\n", "third tar member\n"}))
        << logs.Text();
    EXPECT_EQ(logs.Count("[tar] Error reading sub file: invalid tar header: checksum mismatch " +
                         Path("badsum.tgz")),
              1)
        << logs.Text();
    EXPECT_FALSE(record.whole());
  }
}

// A tar.gz that ends inside a text member gives all of the member's text up to the cut, as
// `gzip -dc | tar -xO` does; the line names the file.
TEST_F(GzTest, TarGzCutInsideATextMemberGivesItsText) {
  const std::string expected = Bytes("cut_text.tgz.expected");
  ASSERT_GT(expected.size(), 200000u);
  for (bool file : {true, false}) {
    Recorder rec;
    LogCapture logs;
    extractor_interface::ScopedReadRecord record;
    EXPECT_EQ(Walk("cut_text.tgz", file, rec).result, 0);
    EXPECT_EQ(rec.Joined(), expected);
    EXPECT_EQ(logs.Count("分块读取压缩包的子文件出错: unexpected EOF " + Path("cut_text.tgz")), 1)
        << logs.Text();
    EXPECT_FALSE(record.whole());
  }
}

TEST_F(GzTest, NestedInOtherArchives) {
  archive_fixtures::UseDepthLimit(4);
  {
    Recorder rec;
    LogCapture logs;
    EXPECT_EQ(Walk("zip.gz", true, rec).result, 0);
    EXPECT_EQ(rec.Joined(), "level one text\nlevel two text\nlevel three text\nlevel one after\n");
  }
  {
    // A plain gzip member of a tar, read with its own trailer.
    const CompressTar tar;
    Recorder rec;
    LogCapture logs;
    EXPECT_EQ(tar.GetTextFromFileWithCallback(Path("gz_in_tar.tar"), 0, "application/x-tar", 1,
                                              rec.Bytes(), {})
                  .result,
              0);
    EXPECT_EQ(Texts(rec), (std::vector<std::string>{"gz inside tar\n", "after gz\n"}));
    EXPECT_EQ(logs.Count("提取文本: 正在解析gz(buffer)文档..."), 1);
  }
}

// One gzip member holding `text`.
std::string GzipMember(const std::string& text) {
  z_stream zs{};
  if (deflateInit2(&zs, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  std::string out(deflateBound(&zs, text.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// The trailer's size is a hint: data far beyond it (here the last member announces a few
// bytes after a first member of some MiB) grows the buffer step by step and is read whole.
TEST_F(GzTest, DataBeyondTheAnnouncedSizeIsReadWhole) {
  std::string first;
  for (int i = 0; first.size() < (9u << 20); ++i) first += "line " + std::to_string(i) + "\n";
  const std::string last = "the last member\n";
  const std::string data = GzipMember(first) + GzipMember(last);
  const CompressGz gz;
  Recorder rec;
  LogCapture logs;
  const auto r =
      gz.GetTextFromBufferWithCallback("/scan/multi.gz", data, 0, kGzType, 1, rec.Bytes(), {});
  EXPECT_EQ(r.result, 0) << logs.Text();
  EXPECT_EQ(rec.Joined(), first + last);
}

// A text stream is handed on in blocks as it is decompressed; damage found at its end (here a
// wrong CRC-32) is logged, the text before it stays handed on, and the file is noted as not
// read whole.
TEST_F(GzTest, DamagedTextStreamKeepsTheBlocksBeforeTheDamage) {
  std::string text;
  for (int i = 0; text.size() < (3u << 20); ++i) text += "text line " + std::to_string(i) + "\n";
  std::string data = GzipMember(text);
  ASSERT_GT(data.size(), 8u);
  data[data.size() - 8] = static_cast<char>(data[data.size() - 8] ^ 0x5A);
  for (bool file : {true, false}) {
    const std::string path = Write("damaged_text.gz", data);
    const CompressGz gz;
    Recorder rec;
    LogCapture logs;
    extractor_interface::ScopedReadRecord record;
    const auto r =
        file ? gz.GetTextFromFileWithCallback(path, 0, kGzType, 1, rec.Bytes(), {})
             : gz.GetTextFromBufferWithCallback(path, data, 0, kGzType, 1, rec.Bytes(), {});
    EXPECT_EQ(r.result, 0);
    EXPECT_GE(rec.deliveries.size(), 3u);
    // The read that meets the damage gives nothing: what came before it is handed on.
    const std::string joined = rec.Joined();
    EXPECT_TRUE(text.starts_with(joined));
    EXPECT_GE(joined.size() + 2 * limits::kArchiveReadChunk, text.size()) << joined.size();
    EXPECT_EQ(logs.Count(std::string(kReadError) + " gzip: incorrect data check " + path + "\""), 1)
        << logs.Text();
    EXPECT_FALSE(record.whole());
  }
}

// Content that no extractor reads is passed over with the one warning that the same content
// gives as a file on disk, naming the scanned file, whether it fills the head or not.
TEST_F(GzTest, ContentThatNoExtractorReadsIsPassedOverWithALineNamingTheFile) {
  for (size_t size : {size_t{200}, size_t{256 * 1024}}) {
    const std::string data = GzipMember(large_archives::NoiseBytes(size));
    const std::string path = Write("noise.gz", data);
    for (bool file : {true, false}) {
      const CompressGz gz;
      Recorder rec;
      LogCapture logs;
      const auto r =
          file ? gz.GetTextFromFileWithCallback(path, 0, kGzType, 1, rec.Bytes(), {})
               : gz.GetTextFromBufferWithCallback(path, data, 0, kGzType, 1, rec.Bytes(), {});
      EXPECT_EQ(r.result, 0);
      EXPECT_TRUE(rec.deliveries.empty());
      EXPECT_EQ(logs.Count("level=warning msg=\"" + path + " 未知文档忽略\""), 1)
          << size << logs.Text();
      EXPECT_EQ(logs.Count("未知文档忽略"), 1) << size << logs.Text();
    }
  }
}

// Content that is no text and whose trailer announces the limit or more is passed over before
// it is decompressed further than its head, with a warning naming the file.
TEST_F(GzTest, OtherContentAnnouncingTheLimitIsPassedOverUnread) {
  std::string data = GzipMember(large_archives::NoiseBytes(256 * 1024));
  const uint32_t announced = 524288000;
  for (int i = 0; i < 4; ++i) {
    data[data.size() - 4 + i] = static_cast<char>((announced >> (8 * i)) & 0xFF);
  }
  const std::string path = Write("announced.gz", data);
  Recorder rec;
  LogCapture logs;
  extractor_interface::ScopedReadRecord record;
  const CompressGz gz;
  EXPECT_EQ(gz.GetTextFromFileWithCallback(path, 0, kGzType, 1, rec.Bytes(), {}).result, 0);
  EXPECT_EQ(logs.Count("level=warning msg=\"" + path + " Gz file is larger then limit 524288000\""),
            1)
      << logs.Text();
  // Read on, the stream would have failed its length check.
  EXPECT_EQ(logs.Count(kReadError), 0) << logs.Text();
  EXPECT_TRUE(rec.deliveries.empty());
  EXPECT_FALSE(record.whole());
}

// A stream of 600 MiB of zeros: decompressed no further than the limit, never held.
TEST_F(GzTest, BombEndsAtTheLimitWithBoundedMemory) {
  struct rusage before {};
  getrusage(RUSAGE_SELF, &before);
  Recorder rec;
  LogCapture logs;
  EXPECT_EQ(Walk("bomb.gz", true, rec).result, 0);
  struct rusage after {};
  getrusage(RUSAGE_SELF, &after);
  EXPECT_EQ(logs.Count("level=warning msg=\"" + Path("bomb.gz") +
                       " Gz file is larger then limit 524288000\""),
            1)
      << logs.Text();
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024);
  RecordProperty("bomb_peak_rss_growth_kib", std::to_string(after.ru_maxrss - before.ru_maxrss));
}

// Sparse files of zeros: no compressed size is refused, each is opened (and is no gzip data).
TEST_F(GzTest, FileSizeIsNoLimit) {
  const struct { off_t size; } cases[] = {{524287999}, {524288000}};
  for (const auto& c : cases) {
    const std::string path = Path("sparse.gz");
    const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, c.size), 0);
    ::close(fd);
    ctrlledprint::setDebugMode(true);
    testing::internal::CaptureStdout();
    Recorder rec;
    LogCapture logs;
    const CompressGz gz;
    EXPECT_EQ(gz.GetTextFromFileWithCallback(path, 0, kGzType, 1, rec.Bytes(), {}).result, 0);
    const std::string out = testing::internal::GetCapturedStdout();
    ctrlledprint::setDebugMode(false);
    EXPECT_EQ(out.find("larger then limit"), std::string::npos) << out;
    EXPECT_EQ(logs.Count("larger then limit"), 0) << logs.Text();
    EXPECT_EQ(logs.Count("Error creating gz reader:"), 1);
    ::unlink(path.c_str());
  }
}

TEST_F(GzTest, AccumulatingAndStringWalks) {
  archive_fixtures::UseDepthLimit(3);
  const CompressGz gz;
  LogCapture logs;
  EXPECT_EQ(gz.GetTextFromFile(Path("text.gz"), 0, kGzType, 1).text,
            "gzip text member 110101199003077777\n");
  // The tar inside is routed as an archive one level deeper.
  const std::string tgz = Bytes("tgz.tgz");
  EXPECT_EQ(gz.GetStringTextFromBuffer(Path("tgz.tgz"), tgz, 0, kGzType, 1).text,
            "tgz first member\nzip in tgz\ntgz second member\n");
  // The text of a member whose checksum does not hold is kept all the same.
  EXPECT_EQ(gz.GetTextFromFile(Path("badcrc.gz"), 0, kGzType, 1).text,
            "a text whose checksum is wrong\n");
  Recorder rec;
  EXPECT_EQ(gz.GetStringTextFromFileWithCallback(Path("tgz.tgz"), 0, kGzType, 1, rec.Strings(), {})
                .result,
            0);
  EXPECT_EQ(rec.Joined(), "tgz first member\nzip in tgz\ntgz second member\n");
}

}  // namespace
}  // namespace sarvo::compressextractor
