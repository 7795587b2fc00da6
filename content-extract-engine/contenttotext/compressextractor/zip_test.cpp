// The zip extractor over generated archives: member kinds and names, nesting against the
// depth limit, the size limits, damaged and lying members, the member filters, the handler's
// stop and the accumulating walks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <any>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "content-extract-engine/contenttotext/compressextractor/archiveframe.h"
#include "content-extract-engine/contenttotext/compressextractor/compressextractor.h"
#include "content-extract-engine/contenttotext/compressextractor/testdata/archive_fixtures.h"
#include "content-extract-engine/contenttotext/contenttotext.h"
#include "content-extract-engine/contenttotext/extractor_interface/extract_test_support.h"
#include "content-extract-engine/contenttotext/extractor_interface/readrecord.h"
#include "utils/utilfunc/limits.h"

namespace sarvo::compressextractor {
namespace {

using archive_fixtures::PolicyContext;
using extract_test::LogCapture;
using extract_test::Recorder;

constexpr char kZipType[] = "application/zip";
constexpr char kDepthWarning[] = "解析zip文档，达到最大解压层数:";
constexpr char kMemberFailure[] = "分块读取压缩包的子文件出错:";

// One member of a zip written byte by byte, so that its headers and data may lie.
struct RawMember {
  RawMember(std::string name_, std::string data_, bool deflated_ = true,
            std::optional<uint32_t> crc_ = {}, std::optional<uint32_t> declared_ = {},
            std::optional<size_t> intact_ = {})
      : name(std::move(name_)),
        data(std::move(data_)),
        deflated(deflated_),
        crc(crc_),
        declared(declared_),
        intact(intact_) {}
  std::string name;
  std::string data;
  bool deflated = true;
  std::optional<uint32_t> crc;       // recorded instead of the data's CRC-32
  std::optional<uint32_t> declared;  // recorded instead of the data's size
  // When set, only the first `intact` bytes of the data are deflated, followed by a block of
  // the reserved type, which no inflater accepts.
  std::optional<size_t> intact;
};

void Put16(std::string& out, uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
void Put32(std::string& out, uint32_t v) {
  Put16(out, v & 0xFFFF);
  Put16(out, v >> 16);
}

// Raw deflate of `data`, ended with a final block (or, with `flush_only`, a full flush).
std::string Deflate(std::string_view data, bool flush_only) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&zs, data.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, flush_only ? Z_FULL_FLUSH : Z_FINISH), flush_only ? Z_OK : Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

std::string RawZip(const std::vector<RawMember>& members) {
  std::string out;
  std::string central;
  for (const auto& m : members) {
    std::string comp = m.data;
    if (m.deflated) {
      comp = m.intact ? Deflate(std::string_view(m.data).substr(0, *m.intact), true) + "\xff\xff"
                      : Deflate(m.data, false);
    }
    const auto crc = m.crc.value_or(static_cast<uint32_t>(::crc32(
        0, reinterpret_cast<const Bytef*>(m.data.data()), static_cast<uInt>(m.data.size()))));
    const uint32_t size = m.declared.value_or(static_cast<uint32_t>(m.data.size()));
    const auto offset = static_cast<uint32_t>(out.size());
    const uint32_t method = m.deflated ? 8 : 0;
    // Local header: version, flags, method, time, date, CRC, sizes, name length, extra length.
    Put32(out, 0x04034B50);
    for (uint32_t v : {20u, 0u, method, 0u, 0u}) Put16(out, v);
    for (uint32_t v : {crc, static_cast<uint32_t>(comp.size()), size}) Put32(out, v);
    Put16(out, static_cast<uint32_t>(m.name.size()));
    Put16(out, 0);
    out += m.name;
    out += comp;
    // Central entry: made by, version, flags, method, time, date, CRC, sizes, name, extra and
    // comment lengths, disk, internal and external attributes, local header offset.
    Put32(central, 0x02014B50);
    for (uint32_t v : {20u, 20u, 0u, method, 0u, 0u}) Put16(central, v);
    for (uint32_t v : {crc, static_cast<uint32_t>(comp.size()), size}) Put32(central, v);
    for (uint32_t v : {static_cast<uint32_t>(m.name.size()), 0u, 0u, 0u, 0u}) Put16(central, v);
    Put32(central, 0);
    Put32(central, offset);
    central += m.name;
  }
  const auto at = static_cast<uint32_t>(out.size());
  out += central;
  Put32(out, 0x06054B50);
  for (uint32_t v :
       {0u, 0u, static_cast<uint32_t>(members.size()), static_cast<uint32_t>(members.size())})
    Put16(out, v);
  Put32(out, static_cast<uint32_t>(central.size()));
  Put32(out, at);
  Put16(out, 0);
  return out;
}

// How many log entries hold both `a` and `b`.
int EntriesWith(LogCapture& logs, const std::string& a, const std::string& b) {
  std::istringstream in(logs.Text());
  int n = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.find(a) != std::string::npos && line.find(b) != std::string::npos) ++n;
  }
  return n;
}

class ZipTest : public archive_fixtures::ArchiveFixturesTest {
 protected:
  // Walks a fixture through the file road or the buffer road.
  static CallbackResult Walk(const std::string& name, bool file, Recorder& rec,
                             const Context& context = {}) {
    const CompressZip zip;
    if (file)
      return zip.GetTextFromFileWithCallback(Path(name), 0, kZipType, 1, rec.Bytes(), context);
    const std::string bytes = Bytes(name);
    return zip.GetTextFromBufferWithCallback(Path(name), bytes, 0, kZipType, 1, rec.Bytes(),
                                             context);
  }
  static bool Has(const Recorder& rec, const std::string& needle) {
    return rec.Joined().find(needle) != std::string::npos;
  }
};

TEST_F(ZipTest, EveryMemberKindReachesItsExtractor) {
  for (bool file : {true, false}) {
    Recorder rec;
    LogCapture logs;
    const auto r = Walk("mixed.zip", file, rec);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.text, "");
    EXPECT_FALSE(r.elapsed.empty());
    EXPECT_EQ(logs.Count(file ? "提取文本: 正在解析zip(file)文档..."
                              : "提取文本: 正在解析zip(buffer)文档..."),
              1);
    for (const auto& d : rec.deliveries) EXPECT_EQ(d.path, Path("mixed.zip"));
    EXPECT_TRUE(Has(rec, "hello ascii member 110101199003077777\n"));
    EXPECT_TRUE(Has(rec, "客户姓名：张三，身份证号码 110101199003077777\n"));
    EXPECT_TRUE(Has(rec, "Page one ASCII")) << rec.Joined();  // PDF
    EXPECT_TRUE(Has(rec, "客户姓名：张三")) << rec.Joined();  // DOCX
    EXPECT_TRUE(Has(rec, "内联")) << rec.Joined();            // XLSX
    // ascii, Chinese, pdf, docx, xlsx and the symbolic link's target text; no directory.
    ASSERT_EQ(rec.deliveries.size(), 6u) << logs.Text();
    EXPECT_EQ(rec.deliveries[0].content_type, "text/plain; charset=utf-8");
    EXPECT_EQ(rec.deliveries[2].content_type, "application/pdf");
    EXPECT_EQ(rec.deliveries[5].text, "ascii.txt");
  }
}

// A walk knows of the engine only what its environment gives: the extractor for a member's
// type, the member filter over the handler's context, and the pacing before each member.
TEST_F(ZipTest, MembersGoThroughTheEnvironment) {
  std::vector<std::string> asked;
  int paced = 0;
  extractor_interface::ArchiveEnvironment env;
  env.depth_limit = 5;
  env.member_extractor = [](std::string_view type) -> const TextExtractor& {
    return contenttotext::ExtractorFor(type);
  };
  // Only a context that holds an int filters; it drops the PDF by name and the Office
  // packages by type.
  env.member_filter.applies = [](const Context& c) { return std::any_cast<int>(&c) != nullptr; };
  env.member_filter.may_read = [&](const Context&, std::string_view name, int64_t, bool) {
    asked.emplace_back(name);
    return !name.ends_with(".pdf");
  };
  env.member_filter.may_route = [](const Context&, std::string_view mime, std::string_view) {
    return !mime.starts_with("application/vnd.openxmlformats");
  };
  env.pace = [&] { ++paced; };
  SetEnvironment(env);

  const struct {
    Context context;
    size_t asked, paced, delivered;
  } cases[] = {
      {Context(1), 6, 5, 3},
      {Context(), 0, 6, 6},
  };
  for (const auto& c : cases) {
    asked.clear();
    paced = 0;
    Recorder rec;
    LogCapture logs;
    EXPECT_EQ(Walk("mixed.zip", true, rec, c.context).result, 0);
    EXPECT_EQ(asked.size(), c.asked) << logs.Text();
    EXPECT_EQ(static_cast<size_t>(paced), c.paced);
    EXPECT_EQ(rec.deliveries.size(), c.delivered) << rec.Joined();
    EXPECT_TRUE(Has(rec, "hello ascii member 110101199003077777\n"));
    EXPECT_EQ(Has(rec, "Page one ASCII"), c.delivered == 6);
  }
  EXPECT_EQ(asked[0], "ascii.txt");

  // With no extractor named for any type, every member goes to UnknownType.
  extractor_interface::ArchiveEnvironment bare;
  bare.depth_limit = 5;
  SetEnvironment(bare);
  Recorder rec;
  LogCapture logs;
  EXPECT_EQ(Walk("mixed.zip", false, rec).result, 0);
  EXPECT_TRUE(rec.deliveries.empty()) << rec.Joined();
  EXPECT_EQ(logs.Count("未知文档忽略"), 6) << logs.Text();
  // Each line names the scanned file, never a member.
  EXPECT_EQ(logs.Count("msg=\"" + Path("mixed.zip") + " 未知文档忽略\""), 6) << logs.Text();
}

TEST_F(ZipTest, NestingAgainstTheDepthLimit) {
  const struct {
    int64_t limit;
    std::vector<std::string> texts;
    int warnings;
  } cases[] = {
      {0, {}, 1},
      {1, {"level one text\n", "level one after\n"}, 1},
      {2, {"level one text\n", "level two text\n", "level one after\n"}, 1},
      {3, {"level one text\n", "level two text\n", "level three text\n", "level one after\n"}, 0},
  };
  for (const auto& c : cases) {
    for (bool file : {true, false}) {
      archive_fixtures::UseDepthLimit(c.limit);
      Recorder rec;
      LogCapture logs;
      const auto r = Walk("nest3.zip", file, rec);
      EXPECT_EQ(r.result, 0);
      std::vector<std::string> got;
      for (const auto& d : rec.deliveries) got.push_back(d.text);
      EXPECT_EQ(got, c.texts) << "limit " << c.limit;
      EXPECT_EQ(logs.Count(std::string(kDepthWarning) + " " + std::to_string(c.limit)), c.warnings)
          << "limit " << c.limit << "\n"
          << logs.Text();
      // Accumulating walks stop at the same level.
      const CompressZip zip;
      const std::string bytes = Bytes("nest3.zip");
      const auto t = file ? zip.GetTextFromFile(Path("nest3.zip"),
                                                static_cast<int64_t>(bytes.size()), kZipType, 1)
                          : zip.GetTextFromBuffer(Path("nest3.zip"), bytes, 0, kZipType, 1);
      std::string joined;
      for (const auto& s : c.texts) joined += s;
      EXPECT_EQ(t.text, joined) << "limit " << c.limit;
    }
  }
}

TEST_F(ZipTest, NamesThatAreNotUtf8OrHoldANewline) {
  Recorder rec;
  LogCapture logs;
  EXPECT_EQ(Walk("names.zip", true, rec).result, 0);
  EXPECT_EQ(rec.Joined(), "invalid utf-8 name\nnewline name\ngbk name\n");
  // The path filter sees the name as stored.
  PolicyContext ctx({archive_fixtures::PathExceptionPolicy("bad\xff")});
  Recorder filtered;
  EXPECT_EQ(Walk("names.zip", true, filtered, ctx.get()).result, 0);
  EXPECT_EQ(filtered.Joined(), "newline name\ngbk name\n");
}

TEST_F(ZipTest, EncryptedAndUnsupportedMembersAreSkipped) {
  for (const char* name : {"encrypted.zip", "method.zip"}) {
    Recorder rec;
    LogCapture logs;
    EXPECT_EQ(Walk(name, true, rec).result, 0);
    EXPECT_EQ(logs.Count("Error opening of sub file:"), 1) << logs.Text();
    ASSERT_EQ(rec.deliveries.size(), 1u) << name;
  }
  {
    Recorder rec;
    LogCapture logs;
    Walk("encrypted.zip", true, rec);
    EXPECT_EQ(logs.Count("Error opening of sub file: No password provided"), 1) << logs.Text();
  }
  {
    Recorder rec;
    LogCapture logs;
    Walk("method.zip", true, rec);
    EXPECT_EQ(logs.Count("Error opening of sub file: Compression method not supported"), 1)
        << logs.Text();
  }
}

// A member that declares 600000000 bytes is judged by its first bytes, with a detection
// context or without: text is streamed (here its data ends far short of what it declares: the
// text it holds is searched and the walk goes on), other content is passed over with a
// warning and the walk goes on.
TEST_F(ZipTest, OversizedMemberIsJudgedByItsContent) {
  for (bool with_context : {true, false}) {
    PolicyContext ctx;
    const Context context = with_context ? Context(ctx.get()) : Context();
    {
      Recorder rec;
      LogCapture logs;
      EXPECT_EQ(Walk("oversize.zip", true, rec, context).result, 0);
      EXPECT_EQ(
          EntriesWith(logs,
                      std::string(kMemberFailure) + " member data ends after 27 of 600000000 bytes",
                      Path("oversize.zip")),
          1)
          << logs.Text();
      EXPECT_EQ(logs.Count("larger then limit"), 0) << logs.Text();
      EXPECT_EQ(rec.Joined(), "tiny data of a huge member\nmember after the big one\n");
    }
    {
      Recorder rec;
      LogCapture logs;
      EXPECT_EQ(Walk("oversize_binary.zip", true, rec, context).result, 0);
      EXPECT_EQ(logs.Count("level=warning msg=\"" + Path("oversize_binary.zip") +
                           " Archive member is larger then limit 524288000\""),
                1)
          << logs.Text();
      EXPECT_EQ(rec.Joined(), "member after the big one\n");
    }
  }
}

TEST_F(ZipTest, MemberLimitIsExclusive) {
  PolicyContext ctx;
  Recorder rec;
  LogCapture logs;
  // at.bin (524288000) is refused; below.bin (524287999) is read whole, and ends short.
  EXPECT_EQ(Walk("limits.zip", false, rec, ctx.get()).result, 0);
  EXPECT_EQ(logs.Count("Archive member is larger then limit 524288000"), 1) << logs.Text();
  EXPECT_EQ(logs.Count(std::string(kMemberFailure) +
                       " member data ends after 65536 of 524287999 bytes " + Path("limits.zip")),
            1)
      << logs.Text();
}

// A deflated member whose data runs past its recorded size is read to the end of its deflate
// stream, as unzip reads it; when its CRC-32 holds for all of it, no line is written.
TEST_F(ZipTest, DataPastTheRecordedSizeIsReadToTheStreamsEnd) {
  for (bool file : {true, false}) {
    Recorder rec;
    LogCapture logs;
    extractor_interface::ScopedReadRecord record;
    EXPECT_EQ(Walk("longer.zip", file, rec).result, 0) << logs.Text();
    std::string tail;
    for (int i = 0; i < 40; ++i) tail += "past the recorded size 110101199003078888\n";
    EXPECT_EQ(rec.Joined(),
              "recorded part 110101199003077777\n" + tail + "member after the longer one\n");
    EXPECT_EQ(logs.Count(kMemberFailure), 0) << logs.Text();
    EXPECT_TRUE(record.whole());
  }
  // Its CRC-32 is that of the recorded part only: all of it is still searched, and the
  // failed check is logged with the file.
  Recorder rec;
  LogCapture logs;
  extractor_interface::ScopedReadRecord record;
  EXPECT_EQ(Walk("exceeds.zip", true, rec).result, 0) << logs.Text();
  std::string hidden;
  for (int i = 0; i < 100; ++i) hidden += "HIDDEN TAIL\n";
  EXPECT_EQ(rec.Joined(), "declared part\n" + hidden + "second member\n");
  EXPECT_EQ(logs.Count(std::string(kMemberFailure) + " CRC error " + Path("exceeds.zip")), 1)
      << logs.Text();
  EXPECT_FALSE(record.whole());
}

// A member of method 99 without the extra field that describes it makes libzip refuse the
// archive; the other members are read, and the member alone is logged with the file.
TEST_F(ZipTest, BareAesMemberLeavesTheOthersReadable) {
  for (bool file : {true, false}) {
    Recorder rec;
    LogCapture logs;
    extractor_interface::ScopedReadRecord record;
    EXPECT_EQ(Walk("aes_bare.zip", file, rec).result, 0) << logs.Text();
    EXPECT_EQ(rec.Joined(),
              "member before the bare aes one 110101199003077777\n"
              "member after the bare aes one 110101199003078888\n")
        << logs.Text();
    EXPECT_EQ(logs.Count("Error opening of sub file:"), 1) << logs.Text();
    EXPECT_EQ(logs.Count(Path("aes_bare.zip") + "\""), 1) << logs.Text();
    EXPECT_FALSE(record.whole());
  }
  const CompressZip zip;
  LogCapture logs;
  EXPECT_EQ(zip.GetTextFromFile(Path("aes_bare.zip"), 0, kZipType, 1).text,
            "member before the bare aes one 110101199003077777\n"
            "member after the bare aes one 110101199003078888\n");
}

// The text of a damaged zip holds every text member that python's zipfile reads of it.
TEST_F(ZipTest, DamagedZipsGiveAllThatPythonsZipfileGives) {
  for (const char* name : {"aes_bare.zip", "longer.zip", "exceeds.zip", "badcrc.zip",
                           "cut_tgz_first.zip", "encrypted.zip", "method.zip"}) {
    const std::string parts = Bytes(std::string(name) + ".zipfile");
    ASSERT_FALSE(parts.empty()) << name;
    for (bool file : {true, false}) {
      Recorder rec;
      LogCapture logs;
      Walk(name, file, rec);
      const std::string ours = rec.Joined();
      std::istringstream in(parts);
      for (std::string part; std::getline(in, part, '\0');) {
        EXPECT_NE(ours.find(part), std::string::npos) << name << ": " << part;
      }
    }
  }
}

// A damaged archive inside a zip ends its own walk only: the zip's next member is read.
TEST_F(ZipTest, DamagedNestedArchiveEndsOnlyItsOwnWalk) {
  for (bool file : {true, false}) {
    Recorder rec;
    LogCapture logs;
    extractor_interface::ScopedReadRecord record;
    EXPECT_EQ(Walk("cut_tgz_first.zip", file, rec).result, 0);
    EXPECT_EQ(rec.Joined(), Bytes("cut_tgz_first.expected")) << logs.Text();
    EXPECT_EQ(logs.Count("分块读取压缩包的子文件出错: unexpected EOF " + Path("cut_tgz_first.zip")),
              1)
        << logs.Text();
    EXPECT_FALSE(record.whole());
  }
}

// Zip members are independent: a member whose data fails (short of its recorded size, a
// CRC-32 that does not hold, data that cannot be inflated) is logged with the scanned file and
// noted as unread, the text it gave before the failure is searched, and the walk goes on.
TEST_F(ZipTest, DamagedMemberEndsNoWalk) {
  const std::string kept = "damaged member 110101199003077777\n";
  const std::string rest = "lost after the damage\n";
  // 96 KiB of lines with a value in the last read before the damage.
  std::string lines;
  for (int i = 0; lines.size() < (96u << 10); ++i)
    lines += "filler line " + std::to_string(i) + "\n";
  lines += "late value 440524188001010014\n";
  for (int i = 0; i < 20; ++i) lines += "more filler after the value\n";
  const std::string good = "good member 440524188001010014\n";
  const RawMember after("after.txt", good);
  const struct {
    const char* name;
    RawMember damaged;
    std::string searched;  // what the damaged member hands on
    std::string error;     // the reader's error
    // How much of `searched` may be left unread just before data that cannot be inflated (the
    // inflater may drop the last byte of a block that is followed by a damaged one).
    size_t slack = 0;
  } cases[] = {
      {"short.zip",
       {"short.txt", kept, true, {}, static_cast<uint32_t>(kept.size() + 4096)},
       kept,
       "member data ends after 34 of 4130 bytes"},
      {"lying.zip", {"lying.txt", kept, false, {}, 600000000u}, kept, "Zip archive inconsistent"},
      {"crc.zip", {"crc.txt", kept, true, 0x12345678u}, kept, "CRC error"},
      {"inflate.zip",
       {"inflate.txt", kept + rest, true, {}, {}, kept.size()},
       kept,
       "Zlib error: data error",
       1},
      {"inflate_late.zip",
       {"inflate.txt", lines + rest, true, {}, {}, lines.size()},
       lines,
       "Zlib error: data error",
       1},
  };
  for (const auto& c : cases) {
    const std::string path = Write(c.name, RawZip({c.damaged, after}));
    for (bool file : {true, false}) {
      Recorder rec;
      LogCapture logs;
      extractor_interface::ScopedReadRecord record;
      const auto r = Walk(c.name, file, rec);
      EXPECT_EQ(r.result, 0) << c.name;
      const std::string all = rec.Joined();
      ASSERT_TRUE(all.ends_with(good)) << c.name << "\n" << logs.Text();
      const std::string searched = all.substr(0, all.size() - good.size());
      EXPECT_TRUE(c.searched.starts_with(searched)) << c.name;
      EXPECT_GE(searched.size() + c.slack, c.searched.size()) << c.name;
      EXPECT_NE(searched.find(c.name == std::string("inflate_late.zip") ? "440524188001010014"
                                                                        : "110101199003077777"),
                std::string::npos)
          << c.name;
      for (const auto& d : rec.deliveries) {
        EXPECT_EQ(d.path, path);
      }
      EXPECT_FALSE(record.whole()) << c.name;
      EXPECT_EQ(logs.Count(kMemberFailure), 1) << logs.Text();
      EXPECT_EQ(EntriesWith(logs, std::string(kMemberFailure) + " " + c.error, path + "\""), 1)
          << c.name << "\n"
          << logs.Text();
    }
  }
  // The same member of other content: what it gave is routed whole (here, all of a PDF whose
  // CRC-32 does not hold), and the walk goes on.
  for (bool file : {true, false}) {
    Recorder rec;
    LogCapture logs;
    extractor_interface::ScopedReadRecord record;
    EXPECT_EQ(Walk("badcrc_binary.zip", file, rec).result, 0);
    EXPECT_EQ(logs.Count(std::string(kMemberFailure) + " CRC error " + Path("badcrc_binary.zip")),
              1)
        << logs.Text();
    EXPECT_TRUE(Has(rec, "Page one ASCII")) << rec.Joined();
    EXPECT_TRUE(Has(rec, "never reached\n")) << rec.Joined();
    EXPECT_FALSE(record.whole());
  }
  Recorder all;
  LogCapture logs;
  Walk("badcrc.zip", true, all);
  EXPECT_EQ(all.Joined(), "first good member\ndamaged member text\nnever reached\n");
}

// A damaged member inside a nested zip ends neither walk.
TEST_F(ZipTest, DamagedMemberOfANestedZipEndsNoWalk) {
  Recorder rec;
  LogCapture logs;
  extractor_interface::ScopedReadRecord record;
  const auto r = contenttotext::ExtractTextFromFileWithCallback(Path("nested_badcrc.zip"), 0,
                                                                kZipType, rec.Bytes(), {});
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(rec.Joined(), "damaged\nouter member after the damaged zip\n");
  EXPECT_EQ(logs.Count("提取文本: 正在解析zip(buffer)文档..."), 1);
  EXPECT_EQ(logs.Count(std::string(kMemberFailure) + " CRC error " + Path("nested_badcrc.zip")), 1)
      << logs.Text();
  EXPECT_FALSE(record.whole());
}

TEST_F(ZipTest, TruncatedArchiveIsNotOpened) {
  for (bool file : {true, false}) {
    Recorder rec;
    LogCapture logs;
    const auto r = Walk("truncated.zip", file, rec);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.elapsed, "");
    EXPECT_EQ(logs.Count("Error creating zip reader:"), 1) << logs.Text();
    EXPECT_TRUE(rec.deliveries.empty());
  }
}

// Every error line of a zip walk names the scanned file after its own text, so that a log of
// many damaged files tells which one failed.
TEST_F(ZipTest, ErrorLinesNameTheScannedFile) {
  const CompressZip zip;
  const std::string truncated = Path("truncated.zip");
  const std::string bytes = Bytes("truncated.zip");
  const std::string encrypted = Path("encrypted.zip");
  const std::string missing = Path("nope.zip");
  Recorder rec;
  const struct {
    std::function<void()> walk;
    std::string message;
    std::string path;
  } cases[] = {
      {[&] { zip.GetTextFromFileWithCallback(truncated, 0, kZipType, 1, rec.Bytes(), {}); },
       "Error creating zip reader:", truncated},
      {[&] {
         zip.GetTextFromBufferWithCallback(truncated, bytes, 0, kZipType, 1, rec.Bytes(), {});
       },
       "Error creating zip reader:", truncated},
      {[&] { zip.GetTextFromFile(truncated, 0, kZipType, 1); },
       "Error creating zip reader:", truncated},
      {[&] { zip.GetStringTextFromBuffer(truncated, bytes, 0, kZipType, 1); },
       "Error creating zip reader:", truncated},
      {[&] { zip.GetTextFromFileWithCallback(encrypted, 0, kZipType, 1, rec.Bytes(), {}); },
       "Error opening of sub file:", encrypted},
      {[&] { zip.GetTextFromFileWithCallback(missing, 0, kZipType, 1, rec.Bytes(), {}); },
       "Error opening zip file:", missing},
      {[&] { zip.GetTextFromFile(Path("badcrc.zip"), 0, kZipType, 1); },
       "Error reading content of sub file: CRC error", Path("badcrc.zip")},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    c.walk();
    EXPECT_EQ(logs.Count("level=error msg=\"" + c.message), 1) << logs.Text();
    EXPECT_EQ(EntriesWith(logs, "level=error msg=\"" + c.message, " " + c.path + "\""), 1)
        << logs.Text();
  }
}

// Every error line that a damaged archive of any format gives, on the file and the buffer
// road, through the callback and the accumulating walks, ends with the scanned file's path.
TEST_F(ZipTest, EveryErrorLineOfEveryFormatEndsWithTheScannedFile) {
  constexpr char kTar[] = "application/x-tar";
  constexpr char kGz[] = "application/gzip";
  const struct {
    const char* name;
    const char* type;
  } cases[] = {
      {"truncated.zip", kZipType},
      {"encrypted.zip", kZipType},
      {"badcrc.zip", kZipType},
      {"exceeds.zip", kZipType},
      {"aes_bare.zip", kZipType},
      {"cut_tgz_first.zip", kZipType},
      {"nested_badcrc.zip", kZipType},
      {"method.zip", kZipType},
      {"cut_data.tar", kTar},
      {"cut_header.tar", kTar},
      {"badsum.tar", kTar},
      {"badsums.tar", kTar},
      {"zero_then_data.tar", kTar},
      {"short.tar", kTar},
      {"paxbig.tar", kTar},
      {"cut_tgz_first.tar", kTar},
      {"notgzip.gz", kGz},
      {"cut.gz", kGz},
      {"badcrc.gz", kGz},
      {"liar.gz", kGz},
      {"badsum.tgz", kGz},
      {"cut_text.tgz", kGz},
      {"bigmember.tgz", kGz},
      {"nope.tar", kTar},
      {"nope.gz", kGz},
  };
  for (const auto& c : cases) {
    archive_fixtures::ExpectEveryErrorLineNamesTheFile(TextExtractorFactory(c.type), Path(c.name),
                                                       Bytes(c.name), c.type);
  }
}

TEST_F(ZipTest, MissingFileAndFifo) {
  Recorder rec;
  LogCapture logs;
  const CompressZip zip;
  EXPECT_EQ(
      zip.GetTextFromFileWithCallback(Path("nope.zip"), 0, kZipType, 1, rec.Bytes(), {}).result, 0);
  const std::string fifo = Path("fifo.zip");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(zip.GetTextFromFileWithCallback(fifo, 0, kZipType, 1, rec.Bytes(), {}).result, 0);
  EXPECT_EQ(logs.Count("Error opening zip file:"), 2) << logs.Text();
  ::unlink(fifo.c_str());
}

// Sparse files of zeros: a zip file of any size is opened from the file (and these are no
// zip); bytes held in memory are refused from the limit on, with a warning, never opened.
TEST_F(ZipTest, ArchiveSizeLimit) {
  const struct {
    off_t size;
    bool refused_in_memory;
  } cases[] = {{524287999, false}, {524288000, true}, {(off_t{4} << 30) + 7, true}};
  for (const auto& c : cases) {
    const std::string path = Path("sparse.zip");
    const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_RDWR, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, c.size), 0);
    const CompressZip zip;
    {
      Recorder rec;
      LogCapture logs;
      EXPECT_EQ(zip.GetTextFromFileWithCallback(path, 0, kZipType, 1, rec.Bytes(), {}).result, 0);
      EXPECT_EQ(logs.Count("larger then limit"), 0) << c.size;
      EXPECT_EQ(logs.Count("Error creating zip reader:"), 1) << c.size;
    }
    {
      // The bytes are mapped, not read: only what libzip looks at is touched.
      const auto size = static_cast<size_t>(c.size);
      void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
      ASSERT_NE(mapped, MAP_FAILED);
      Recorder rec;
      LogCapture logs;
      const std::string_view bytes(static_cast<const char*>(mapped), size);
      EXPECT_EQ(
          zip.GetTextFromBufferWithCallback(path, bytes, 0, kZipType, 1, rec.Bytes(), {}).result,
          0);
      EXPECT_EQ(
          logs.Count("level=warning msg=\"" + path + " Zip file is larger then limit 524288000\""),
          c.refused_in_memory ? 1 : 0)
          << c.size << logs.Text();
      EXPECT_EQ(logs.Count("Error creating zip reader:"), c.refused_in_memory ? 0 : 1) << c.size;
      ::munmap(mapped, size);
    }
    ::close(fd);
    ::unlink(path.c_str());
  }
}

TEST_F(ZipTest, PlainTextComesInLineAlignedBlocks) {
  Recorder rec;
  LogCapture logs;
  EXPECT_EQ(Walk("lines.zip", true, rec).result, 0);
  std::string want;
  for (int i = 0; i < 90000; ++i) {
    char line[64];
    std::snprintf(line, sizeof line, "line %07d of the long member\n", i);
    want += line;
  }
  EXPECT_EQ(rec.Joined(), want);
  ASSERT_GE(rec.deliveries.size(), 3u);
  for (const auto& d : rec.deliveries) {
    EXPECT_EQ(d.text.back(), '\n');
    EXPECT_LE(d.text.size(), 1024u * 1024u + 32768u);
  }
}

TEST_F(ZipTest, TextWithoutLineEndIsCarried) {
  Recorder rec;
  LogCapture logs;
  EXPECT_EQ(Walk("noend.zip", true, rec).result, 0);
  EXPECT_EQ(logs.Count("当前文本块不存在行结束符!"), 2);
  EXPECT_EQ(rec.Joined(), std::string(2 * 1024 * 1024, 'x'));
}

TEST_F(ZipTest, OtherEncodingsAndMarkup) {
  Recorder rec;
  LogCapture logs;
  EXPECT_EQ(Walk("utf16.zip", true, rec).result, 0);
  EXPECT_TRUE(rec.deliveries.empty());
  EXPECT_EQ(logs.Count("msg=\"" + Path("utf16.zip") + " 未知文档忽略\""), 1) << logs.Text();
  Recorder html;
  EXPECT_EQ(Walk("html.zip", true, html).result, 0);
  ASSERT_EQ(html.deliveries.size(), 1u);
  EXPECT_EQ(html.deliveries[0].content_type, "text/html; charset=utf-8");
}

TEST_F(ZipTest, HandlerStopEndsTheWalk) {
  Recorder rec;
  rec.stop_at = 1;
  rec.code = 7;
  LogCapture logs;
  const auto stopped = Walk("many.zip", true, rec);
  EXPECT_EQ(stopped.result, 7);
  // The walk's time is given whatever its result, as by the other formats.
  EXPECT_FALSE(stopped.elapsed.empty());
  EXPECT_EQ(rec.deliveries.size(), 1u);
  Recorder all;
  EXPECT_EQ(Walk("many.zip", false, all).result, 0);
  EXPECT_EQ(all.deliveries.size(), 300u);
}

// A zip of zips of text stops at the content budget of its scanned file: one warning, the
// text handed on before it kept, result 0; the next scanned file has a budget of its own.
TEST_F(ZipTest, NestedTextBombStopsAtTheBudget) {
  EXPECT_EQ(limits::kArchiveContentBudget, 4194304000u);
  constexpr uint64_t kBudget = 16 << 20;
  detail::SetContentBudget(kBudget);
  for (bool file : {true, false}) {
    int64_t delivered = 0;
    std::string first;
    const OnTextDetectHandler handler = [&](const std::string& path, int64_t, const std::string&,
                                            std::string_view text, int64_t, const Context&) {
      EXPECT_EQ(path, Path("textbomb.zip"));
      if (delivered == 0) first = std::string(text.substr(0, 64));
      delivered += static_cast<int64_t>(text.size());
      return extractor_interface::HandlerResult{};
    };
    LogCapture logs;
    const CompressZip zip;
    const std::string bytes = Bytes("textbomb.zip");
    const auto r =
        file ? zip.GetTextFromFileWithCallback(Path("textbomb.zip"), 0, kZipType, 1, handler, {})
             : zip.GetTextFromBufferWithCallback(Path("textbomb.zip"), bytes, 0, kZipType, 1,
                                                 handler, {});
    EXPECT_EQ(r.result, 0);
    EXPECT_FALSE(r.elapsed.empty());
    EXPECT_TRUE(first.starts_with("bomb member 110101199003077777\n")) << first;
    // The text of the nested zips read whole counts too; at most the budget is handed on.
    EXPECT_LE(delivered, static_cast<int64_t>(kBudget));
    EXPECT_GE(delivered, static_cast<int64_t>(kBudget) - (2 << 20));
    EXPECT_EQ(logs.Count(Path("textbomb.zip") + " Archive walk ended at the content budget of " +
                         std::to_string(kBudget) + " bytes"),
              1)
        << logs.Text();
  }
  detail::SetContentBudget(limits::kArchiveContentBudget);
}

// The accumulating walks read the same zip of zips within the same budget: the text they
// gather (held at every level until its walk returns) is bounded by it, not by the member
// limit.
TEST_F(ZipTest, AccumulatingWalksStopAtTheBudget) {
  constexpr uint64_t kBudget = 4 << 20;
  detail::SetContentBudget(kBudget);
  const CompressZip zip;
  const std::string path = Path("textbomb.zip");
  const std::string bytes = Bytes("textbomb.zip");
  for (int road = 0; road < 3; ++road) {
    LogCapture logs;
    extractor_interface::ScopedReadRecord record;
    const auto t = road == 0   ? zip.GetTextFromFile(path, 0, kZipType, 1)
                   : road == 1 ? zip.GetTextFromBuffer(path, bytes, 0, kZipType, 1)
                               : zip.GetStringTextFromBuffer(path, bytes, 0, kZipType, 1);
    EXPECT_TRUE(t.text.starts_with("bomb member 110101199003077777\n")) << road;
    EXPECT_LE(t.text.size(), kBudget) << road;
    EXPECT_GE(t.text.size(), kBudget - (2 << 20)) << road;
    EXPECT_EQ(logs.Count(path + " Archive walk ended at the content budget of " +
                         std::to_string(kBudget) + " bytes"),
              1)
        << logs.Text();
    EXPECT_FALSE(record.whole());
  }
  detail::SetContentBudget(limits::kArchiveContentBudget);
}

// A walk that leaves part of the file unread (a member that cannot be read or is passed over
// for its size, a damaged archive or stream, the content budget) notes it on the open read
// record; a whole read, and members declined by the depth limit, leave the record whole.
TEST_F(ZipTest, ReadRecordIsWholeOnlyAfterAWholeRead) {
  constexpr char kTar[] = "application/x-tar";
  constexpr char kGz[] = "application/gzip";
  const struct {
    const char* name;
    const char* type;
    bool whole;
    int64_t depth_limit = 5;
  } cases[] = {
      {"nest3.zip", kZipType, true},
      {"names.zip", kZipType, true},
      {"nest3.zip", kZipType, true, 1},  // the nested zips are declined by design
      {"badcrc.zip", kZipType, false},
      {"nested_badcrc.zip", kZipType, false},
      {"encrypted.zip", kZipType, false},
      {"method.zip", kZipType, false},
      {"oversize_binary.zip", kZipType, false},
      {"truncated.zip", kZipType, false},
      {"text.gz", kGz, true},
      {"tgz.tgz", kGz, true},
      {"badcrc.gz", kGz, false},
      {"bigmember.tgz", kGz, false},
      {"badsum.tar", kTar, false},
      {"cut_data.tar", kTar, false},
  };
  for (const auto& c : cases) {
    archive_fixtures::UseDepthLimit(c.depth_limit);
    Recorder rec;
    LogCapture logs;
    extractor_interface::ScopedReadRecord record;
    contenttotext::ExtractTextFromFileWithCallback(Path(c.name), 0, c.type, rec.Bytes(), {});
    EXPECT_EQ(record.whole(), c.whole) << c.name << " " << c.depth_limit << "\n" << logs.Text();
  }
  // The content budget reached.
  archive_fixtures::UseDepthLimit(5);
  detail::SetContentBudget(4 << 20);
  {
    Recorder rec;
    LogCapture logs;
    extractor_interface::ScopedReadRecord record;
    contenttotext::ExtractTextFromFileWithCallback(Path("textbomb.zip"), 0, kZipType, rec.Bytes(),
                                                   {});
    EXPECT_FALSE(record.whole());
  }
  detail::SetContentBudget(limits::kArchiveContentBudget);
}

TEST_F(ZipTest, MemberFilters) {
  const auto texts = [](const Recorder& rec) {
    std::vector<std::string> out;
    for (const auto& d : rec.deliveries) out.push_back(d.text);
    return out;
  };
  {
    PolicyContext ctx({archive_fixtures::PathExceptionPolicy("m00")});
    Recorder rec;
    LogCapture logs;
    Walk("many.zip", true, rec, ctx.get());
    EXPECT_EQ(rec.deliveries.size(), 200u);
  }
  {
    // Sizes of "small member N\n" are 15 (N < 10), 16, 17; exempt 15 and 16.
    PolicyContext ctx({archive_fixtures::SizeExceptionPolicy("16", 6)});
    Recorder rec;
    LogCapture logs;
    Walk("many.zip", true, rec, ctx.get());
    EXPECT_EQ(rec.deliveries.size(), 200u);
  }
  {
    // A size rule that names a type never exempts a member.
    PolicyContext ctx(
        {archive_fixtures::SizeExceptionPolicy("16", 6, "text/plain; charset=utf-8")});
    Recorder rec;
    LogCapture logs;
    Walk("many.zip", true, rec, ctx.get());
    EXPECT_EQ(rec.deliveries.size(), 300u);
  }
  {
    // Only PDF is searched.
    PolicyContext ctx({archive_fixtures::TypePolicy({{"application/pdf", ".pdf"}})});
    Recorder rec;
    LogCapture logs;
    Walk("mixed.zip", true, rec, ctx.get());
    ASSERT_EQ(rec.deliveries.size(), 1u) << logs.Text();
    EXPECT_EQ(rec.deliveries[0].content_type, "application/pdf");
  }
  {
    // Without a detection context nothing is filtered.
    PolicyContext ctx({archive_fixtures::PathExceptionPolicy("")});
    Recorder rec;
    LogCapture logs;
    Walk("many.zip", true, rec, 42);
    EXPECT_EQ(texts(rec).size(), 300u);
  }
}

TEST_F(ZipTest, StringTwinsAndAccumulatingWalks) {
  const CompressZip zip;
  Recorder rec;
  LogCapture logs;
  const auto r =
      zip.GetStringTextFromFileWithCallback(Path("nest3.zip"), 0, kZipType, 1, rec.Strings(), {});
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(rec.Joined(), "level one text\nlevel two text\nlevel three text\nlevel one after\n");
  const std::string bytes = Bytes("mixed.zip");
  const auto t = zip.GetStringTextFromBuffer(Path("mixed.zip"), bytes, 0, kZipType, 1);
  EXPECT_NE(t.text.find("hello ascii member"), std::string::npos);
  EXPECT_NE(t.text.find("Page one ASCII"), std::string::npos);
  EXPECT_NE(t.text.find("内联"), std::string::npos);
  EXPECT_FALSE(t.elapsed.empty());
  const auto damaged = zip.GetTextFromFile(Path("badcrc.zip"), 100, kZipType, 1);
  EXPECT_EQ(damaged.text, "first good member\nnever reached\n");
  EXPECT_EQ(logs.Count("Error reading content of sub file:"), 1);
  const auto truncated = zip.GetTextFromFile(Path("truncated.zip"), 100, kZipType, 1);
  EXPECT_EQ(truncated.text, "");
  EXPECT_EQ(truncated.elapsed, "");
}

// What `unzip -p` writes of an archive; nullopt when unzip cannot be run.
std::optional<std::string> UnzipP(const std::string& path) {
  return extract_test::CommandOutput("unzip -p '" + path + "'",
                                     [](int status) { return status != 127; });
}

// A text member of an archive that libzip refuses is read in blocks to its recorded end, also
// past the limit of what is held whole, as on the libzip road.
TEST_F(ZipTest, LongTextMemberOfARefusedArchiveIsReadToItsEnd) {
  // The first member's size, which a limit of its own size holds exactly.
  const uint64_t first = std::string("plain line of a long text member\n").size() * 95326 +
                         std::string("末尾 110101199003077774 end\n").size();
  for (const auto& [limit, file] : {std::pair<uint64_t, bool>{1 << 20, true},
                                    {1 << 20, false},
                                    {first, true},
                                    {first, false}}) {
    SCOPED_TRACE(std::to_string(limit) + (file ? " file" : " buffer"));
    detail::SetMemberLimitForTesting(limit);
    Recorder rec;
    LogCapture logs;
    extractor_interface::ScopedReadRecord record;
    EXPECT_EQ(Walk("badextra_long.zip", file, rec).result, 0);
    const std::string text = rec.Joined();
    EXPECT_NE(text.find("末尾 110101199003077774 end\n"), std::string::npos) << logs.Text();
    EXPECT_NE(text.find("middle member 13800138000"), std::string::npos);
    EXPECT_EQ(logs.Count("Archive member is larger then limit"), 0) << logs.Text();
    EXPECT_TRUE(record.whole()) << logs.Text();
  }
  detail::SetMemberLimitForTesting(limits::kArchiveMemberLimit);
}

// An archive that libzip refuses as a whole (one member's extra field that does not parse) is
// read member by member from its local headers, as unzip reads it: stored and deflated
// members, members whose sizes follow their data, and past a member of a method that no
// reader supports, which is logged with the file and noted.
TEST_F(ZipTest, ArchiveThatLibzipRefusesIsReadByItsLocalHeaders) {
  const std::string all =
      "第一 110101199003077774 first member\nmiddle member 13800138000\n"
      "最后 6222020200112233446 last member\n";
  const struct {
    const char* name;
    std::string text;
    const char* line;  // the line of a member that is not read, before the path
  } cases[] = {
      {"badextra.zip", all, nullptr},
      {"badextra_stored.zip", all, nullptr},
      {"badextra_streamed.zip", all, nullptr},
      {"badextra_method.zip",
       "第一 110101199003077774 first member\n最后 6222020200112233446 last member\n",
       "Error opening of sub file: Compression method not supported: 12"},
  };
  for (const auto& c : cases) {
    const std::string path = Path(c.name);
    for (bool file : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (file ? " file" : " buffer"));
      Recorder rec;
      LogCapture logs;
      extractor_interface::ScopedReadRecord record;
      EXPECT_EQ(Walk(c.name, file, rec).result, 0);
      EXPECT_EQ(rec.Joined(), c.text) << logs.Text();
      EXPECT_EQ(logs.Count("Error creating zip reader: Zip archive inconsistent (members read by "
                           "their local headers) " +
                           path),
                1)
          << logs.Text();
      if (c.line != nullptr) {
        EXPECT_EQ(logs.Count(std::string(c.line) + " " + path + "\""), 1) << logs.Text();
      }
      EXPECT_EQ(record.whole(), c.line == nullptr) << logs.Text();
      for (const auto& d : rec.deliveries) {
        EXPECT_EQ(d.path, path);
      }
    }
    if (c.line == nullptr) {
      if (const std::optional<std::string> unzip = UnzipP(path)) {
        EXPECT_EQ(*unzip, c.text);
      }
    }
    const CompressZip zip;
    LogCapture logs;
    EXPECT_EQ(zip.GetTextFromFile(path, 0, kZipType, 1).text, c.text) << c.name << logs.Text();
    const std::string bytes = Bytes(c.name);
    EXPECT_EQ(zip.GetTextFromBuffer(path, bytes, 0, kZipType, 1).text, c.text) << c.name;
  }
}

}  // namespace
}  // namespace sarvo::compressextractor
