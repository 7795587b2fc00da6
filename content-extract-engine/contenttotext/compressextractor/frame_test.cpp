// The archive frame over scripted member streams: text blocks and their cut points, the
// first-read and tail identification, read failures, the handler's stop, the factory and the
// member routing table, and the depth checks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <typeinfo>
#include <vector>

#include "content-extract-engine/contenttotext/compressextractor/compressextractor.h"
#include "content-extract-engine/contenttotext/compressextractor/testdata/archive_fixtures.h"
#include "content-extract-engine/contenttotext/compressextractor/testdata/large_archives.h"
#include "content-extract-engine/contenttotext/contenttotext.h"
#include "content-extract-engine/contenttotext/extractor_interface/extract_test_support.h"
#include "content-extract-engine/contenttotext/extractor_interface/readrecord.h"
#include "utils/utilfunc/limits.h"

namespace sarvo::compressextractor {
namespace {

using archive_fixtures::PolicyContext;
using extract_test::LogCapture;
using extract_test::Recorder;
using extractor_interface::UnknownType;

constexpr size_t kMiB = 1024 * 1024;
constexpr size_t kRead = 32768;

// A member stream that answers each read from a script: a piece of data (with or without
// the end of the stream) or a failure. Counts the reads made.
class ScriptedStream final : public MemberStream {
 public:
  struct Step {
    std::string data;
    bool end = false;
    bool fail = false;
  };
  explicit ScriptedStream(std::deque<Step> steps, int64_t declared = -1)
      : steps_(std::move(steps)), declared_(declared) {}

  // The content cut into full reads, the end reported by a read of its own.
  static ScriptedStream Chunked(const std::string& content, bool end_alone = true) {
    std::deque<Step> steps;
    for (size_t at = 0; at < content.size(); at += kRead) {
      steps.push_back({content.substr(at, kRead), false, false});
    }
    if (end_alone || steps.empty()) {
      steps.push_back({"", true, false});
    } else {
      steps.back().end = true;
    }
    return ScriptedStream(std::move(steps));
  }

  Result<Chunk> Read(std::span<char> buffer) override {
    ++reads;
    if (steps_.empty()) return Chunk{0, true};
    Step s = std::move(steps_.front());
    steps_.pop_front();
    if (s.fail) return Fail("boom");
    EXPECT_LE(s.data.size(), buffer.size());
    std::copy(s.data.begin(), s.data.end(), buffer.begin());
    return Chunk{s.data.size(), s.end};
  }
  int64_t DeclaredSize() const override { return declared_; }

  int reads = 0;

 private:
  std::deque<Step> steps_;
  int64_t declared_;
};

int Stream(ScriptedStream& stream, Recorder& rec, const Context& context = {}) {
  return ExtractTextWithCallback("/scan/a.zip", stream, 1, rec.Bytes(), context);
}

std::string Lines(size_t size) {
  std::string s;
  for (int i = 0; s.size() < size; ++i) s += "line " + std::to_string(i) + " of text\n";
  s.resize(size);
  return s;
}

class FrameTest : public ::testing::Test {
 protected:
  void SetUp() override { archive_fixtures::UseDepthLimit(5); }
  void TearDown() override { archive_fixtures::UseDepthLimit(0); }
};

TEST_F(FrameTest, ExactMebibyteEndingInALineFeedIsOneBlock) {
  std::string content = Lines(kMiB - 1) + "\n";
  auto stream = ScriptedStream::Chunked(content);
  Recorder rec;
  LogCapture logs;
  EXPECT_EQ(Stream(stream, rec), 0);
  EXPECT_EQ(stream.reads, 33);
  ASSERT_EQ(rec.deliveries.size(), 1u);
  EXPECT_EQ(rec.deliveries[0].text, content);
  EXPECT_EQ(rec.deliveries[0].file_size, static_cast<int64_t>(kMiB));
  EXPECT_EQ(rec.deliveries[0].path, "/scan/a.zip");
}

TEST_F(FrameTest, BlockEndsAfterTheLastLineEnd) {
  // 1.5 MiB whose only line end in the first MiB is byte 1000000.
  std::string content(kMiB + kMiB / 2, 'a');
  content[999999] = '\n';
  content[kMiB + 1000] = '\r';
  auto stream = ScriptedStream::Chunked(content);
  Recorder rec;
  LogCapture logs;
  EXPECT_EQ(Stream(stream, rec), 0);
  ASSERT_GE(rec.deliveries.size(), 2u);
  EXPECT_EQ(rec.deliveries[0].text, content.substr(0, 1000000));
  EXPECT_EQ(rec.Joined(), content);
}

TEST_F(FrameTest, RunWithoutLineEndIsCarriedAndHandedOnOnce) {
  const std::string content(2 * kMiB, 'z');
  auto stream = ScriptedStream::Chunked(content);
  Recorder rec;
  LogCapture logs;
  EXPECT_EQ(Stream(stream, rec), 0);
  EXPECT_EQ(logs.Count("当前文本块不存在行结束符!"), 2);
  EXPECT_EQ(rec.Joined(), content);
  for (const auto& d : rec.deliveries) EXPECT_EQ(d.file_size, static_cast<int64_t>(2 * kMiB));
}

TEST_F(FrameTest, TheFirstBytesAloneAreFiltered) {
  const std::string no_rules = "未配置文件类型检测规则，将对所有类型进行内容检测！";
  PolicyContext ctx;
  {
    // End reported by a second read: identified and judged on the first read only, the tail
    // handed on as the text that the first read was.
    auto stream = ScriptedStream::Chunked("short text\n", true);
    Recorder rec;
    LogCapture logs;
    EXPECT_EQ(Stream(stream, rec, ctx.get()), 0);
    EXPECT_EQ(logs.Count(no_rules), 1);
    EXPECT_EQ(rec.Joined(), "short text\n");
  }
  {
    // Data and end in one read: only the tail is judged.
    auto stream = ScriptedStream::Chunked("short text\n", false);
    Recorder rec;
    LogCapture logs;
    EXPECT_EQ(Stream(stream, rec, ctx.get()), 0);
    EXPECT_EQ(logs.Count(no_rules), 1);
    EXPECT_EQ(rec.Joined(), "short text\n");
  }
  {
    // A type rule without plain text skips the member at its first read.
    PolicyContext pdf_only({archive_fixtures::TypePolicy({{"application/pdf", ".pdf"}})});
    auto stream = ScriptedStream::Chunked(Lines(3 * kMiB));
    Recorder rec;
    LogCapture logs;
    EXPECT_EQ(Stream(stream, rec, pdf_only.get()), 0);
    EXPECT_EQ(stream.reads, 1);
    EXPECT_TRUE(rec.deliveries.empty());
  }
}

// A member whose data fails ends only its own read: the failure names the scanned file, the
// file is noted as not read whole, the text read before it is still handed on, and the walk
// may go on (result 0). A member read whole that fails is not handed on.
TEST_F(FrameTest, ReadFailuresEndOnlyTheMember) {
  {
    const std::string text = Lines(kRead);
    ScriptedStream stream({{text, false, false}, {"", false, true}});
    Recorder rec;
    LogCapture logs;
    extractor_interface::ScopedReadRecord record;
    EXPECT_EQ(Stream(stream, rec), 0);
    EXPECT_EQ(logs.Count("分块读取压缩包的子文件出错: boom /scan/a.zip"), 1) << logs.Text();
    EXPECT_EQ(rec.Joined(), text);
    EXPECT_FALSE(record.whole());
  }
  {
    // The first read fails: nothing to hand on.
    ScriptedStream stream({{"", false, true}});
    Recorder rec;
    LogCapture logs;
    extractor_interface::ScopedReadRecord record;
    EXPECT_EQ(Stream(stream, rec), 0);
    EXPECT_EQ(logs.Count("分块读取压缩包的子文件出错: boom /scan/a.zip"), 1) << logs.Text();
    EXPECT_TRUE(rec.deliveries.empty());
    EXPECT_FALSE(record.whole());
  }
  {
    // A binary member whose rest cannot be read.
    ScriptedStream stream(
        {{std::string("\x89PNG\r\n\x1a\n") + std::string(kRead - 8, '\0'), false, false},
         {"", false, true}});
    Recorder rec;
    LogCapture logs;
    extractor_interface::ScopedReadRecord record;
    EXPECT_EQ(Stream(stream, rec), 0);
    EXPECT_EQ(logs.Count("一次性读取压缩包的子文件出错: boom /scan/a.zip"), 1) << logs.Text();
    EXPECT_TRUE(rec.deliveries.empty());
    EXPECT_FALSE(record.whole());
  }
}

// A member that is no text and declares the limit is passed over with one line before it is
// read whole, whether an extractor would read it or not; its walk goes on (result 0).
TEST_F(FrameTest, MemberTooLargeToReadWholeIsPassedOver) {
  for (const std::string& head :
       {std::string(kRead, '\x01'), "%PDF-1.4\n" + std::string(kRead - 9, 'p')}) {
    ScriptedStream stream({{head, false, false}}, 524288000);
    Recorder rec;
    LogCapture logs;
    EXPECT_EQ(Stream(stream, rec), 0);
    EXPECT_EQ(stream.reads, 1);
    EXPECT_TRUE(rec.deliveries.empty());
    EXPECT_EQ(logs.Count("/scan/a.zip Archive member is larger then limit 524288000"), 1)
        << logs.Text();
    EXPECT_EQ(logs.Count("一次性读取压缩包的子文件出错:"), 0) << logs.Text();
  }
}

TEST_F(FrameTest, HandlerStopReadsNoFurther) {
  auto stream = ScriptedStream::Chunked(Lines(3 * kMiB));
  Recorder rec;
  rec.stop_at = 1;
  rec.code = 9;
  LogCapture logs;
  EXPECT_EQ(Stream(stream, rec), 9);
  EXPECT_EQ(rec.deliveries.size(), 1u);
  EXPECT_EQ(stream.reads, 32);
}

// Text whose last piece, on its own, would look like no text: a log with a run of NUL bytes
// (as a crash leaves one) just after a line end in its last MiB. The piece after the run is
// handed on as text like the blocks before it.
TEST_F(FrameTest, TextStaysTextToItsEnd) {
  std::string content = Lines(1000000);
  content.back() = '\n';
  content += std::string(64 * 1024, '\0') + Lines(150000) + "\nvalue after the run\n";
  for (bool end_alone : {true, false}) {
    auto stream = ScriptedStream::Chunked(content, end_alone);
    Recorder rec;
    LogCapture logs;
    EXPECT_EQ(Stream(stream, rec), 0);
    ASSERT_GE(rec.deliveries.size(), 2u);
    EXPECT_EQ(rec.Joined(), content);
    for (const auto& d : rec.deliveries) EXPECT_EQ(d.content_type, "text/plain; charset=utf-8");
    EXPECT_EQ(logs.Count("未知文档忽略"), 0) << logs.Text();
  }
}

TEST_F(FrameTest, EmptyMemberHandsNothingOn) {
  ScriptedStream stream({{"", true, false}});
  Recorder rec;
  EXPECT_EQ(Stream(stream, rec), 0);
  EXPECT_TRUE(rec.deliveries.empty());
}

TEST_F(FrameTest, StringTwinRoutesThroughStringOperations) {
  auto stream = ScriptedStream::Chunked("string text\n");
  Recorder rec;
  EXPECT_EQ(ExtractStringTextWithCallback("/scan/a.zip", stream, 1, rec.Strings(), {}), 0);
  EXPECT_EQ(rec.Joined(), "string text\n");
}

TEST_F(FrameTest, FactoryTable) {
  const struct {
    const char* type;
    const std::type_info& extractor;
  } cases[] = {
      {"application/zip", typeid(CompressZip)},
      {" application/zip\n", typeid(CompressZip)},
      {"application/gzip", typeid(CompressGz)},
      {"application/x-tar", typeid(CompressTar)},
      {"Application/Zip", typeid(UnknownType)},
      {"application/pdf", typeid(UnknownType)},
      {"", typeid(UnknownType)},
  };
  for (const auto& c : cases) {
    const TextExtractor& x = TextExtractorFactory(c.type);
    EXPECT_EQ(typeid(x), c.extractor) << c.type;
  }
}

TEST_F(FrameTest, MemberRoutingTable) {
  const struct {
    const char* type;
    const char* content;
    bool delivered;
    int ignored;  // "未知文档忽略" lines
  } cases[] = {
      {"text/plain; charset=utf-8", "plain\n", true, 0},
      {" text/plain; charset=utf-8\t", "plain\n", true, 0},
      {"text/html; charset=utf-8", "<p>x</p>\n", true, 0},
      {"application/json", "{\"a\":1}\n", true, 0},
      {"image/png", "png", false, 1},
      {"text/plain; charset=utf-16le", "x", false, 1},
      {"application/octet-stream", "x", false, 1},
      {"application/zip", "not a zip", false, 0},
  };
  for (const auto& c : cases) {
    Recorder rec;
    LogCapture logs;
    const auto r = RunTextExtractorFactory("/scan/a.zip", c.content,
                                           static_cast<int64_t>(std::strlen(c.content)), c.type, 1,
                                           rec.Bytes(), {});
    EXPECT_EQ(r.result, 0) << c.type;
    EXPECT_EQ(rec.deliveries.size(), c.delivered ? 1u : 0u) << c.type;
    if (c.delivered) {
      EXPECT_EQ(rec.deliveries[0].content_type, c.type);
    }
    EXPECT_EQ(logs.Count("未知文档忽略"), c.ignored) << c.type;
  }
}

TEST_F(FrameTest, NestedArchiveIsOneLevelDeeper) {
  archive_fixtures::UseDepthLimit(2);
  Recorder rec;
  LogCapture logs;
  RunTextExtractorFactory("/scan/a.zip", "PK\x05\x06", 4, "application/zip", 2, rec.Bytes(), {});
  EXPECT_EQ(logs.Count("解析zip文档，达到最大解压层数: 2"), 1) << logs.Text();
}

TEST_F(FrameTest, DepthCeiling) {
  archive_fixtures::UseDepthLimit(1000);
  const CompressZip zip;
  Recorder rec;
  LogCapture logs;
  EXPECT_EQ(zip.GetTextFromBufferWithCallback("/scan/a.zip", "x", 1, "application/zip", 33,
                                              rec.Bytes(), {})
                .result,
            0);
  EXPECT_EQ(logs.Count("解析zip文档，达到最大解压层数: 32"), 1) << logs.Text();
}

// ---- Text streamed through each archive format ----

using large_archives::Pieces;

std::string Flat(const Pieces& pieces) {
  std::string out;
  for (const auto& p : pieces) {
    for (uint64_t i = 0; i < p.repeat; ++i) out += p.data;
  }
  return out;
}

// `content` as each container holds it: a single gzip stream, a tar member, a tar.gz member
// and a zip member.
struct Container {
  const char* name;
  const char* type;
  std::string bytes;
};

std::vector<Container> Containers(const std::string& member, const std::string& content) {
  const std::string tar = large_archives::TarHeader(member, content.size()) + content +
                          large_archives::TarPadding(content.size()) + std::string(1024, '\0');
  return {
      {"single.gz", "application/gzip", Flat(large_archives::Gzip({{content, 1}}))},
      {"member.tar", "application/x-tar", tar},
      {"member.tar.gz", "application/gzip", Flat(large_archives::Gzip({{tar, 1}}))},
      {"member.zip", "application/zip",
       Flat(large_archives::Zip({{member, {{content, 1}}, true}}))},
  };
}

class StreamedTextTest : public FrameTest {
 protected:
  void SetUp() override {
    FrameTest::SetUp();
    dir_ = std::filesystem::temp_directory_path() /
           ("sarvo-streamed-text-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    detail::SetMemberLimitForTesting(limits::kArchiveMemberLimit);
    std::filesystem::remove_all(dir_);
    FrameTest::TearDown();
  }
  std::string Write(const std::string& name, const std::string& bytes) {
    const std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  // Walks the container from its file and from its bytes, as a scan gives it (with a
  // detection context); checks that every byte of `content` is handed on once, in order, as
  // `type`, and that nothing is passed over.
  void ExpectWholeText(const std::string& member, const std::string& content,
                       const std::string& type) {
    for (const Container& c : Containers(member, content)) {
      const std::string path = Write(c.name, c.bytes);
      for (bool file : {true, false}) {
        const TextExtractor& x = TextExtractorFactory(c.type);
        PolicyContext ctx;
        Recorder rec;
        LogCapture logs;
        const auto r =
            file ? x.GetTextFromFileWithCallback(path, 0, c.type, 1, rec.Bytes(), ctx.get())
                 : x.GetTextFromBufferWithCallback(path, c.bytes, 0, c.type, 1, rec.Bytes(),
                                                   ctx.get());
        EXPECT_EQ(r.result, 0) << c.name;
        EXPECT_GE(rec.deliveries.size(), 2u) << c.name;
        EXPECT_TRUE(rec.Joined() == content)
            << c.name << " file " << file << ": " << rec.Joined().size() << " of " << content.size()
            << " bytes\n"
            << logs.Text().substr(0, 4096);
        for (const auto& d : rec.deliveries) {
          EXPECT_EQ(d.content_type, type) << c.name;
          EXPECT_EQ(d.path, path) << c.name;
        }
        EXPECT_EQ(logs.Count("larger then limit"), 0) << c.name << logs.Text().substr(0, 4096);
        EXPECT_EQ(logs.Count("未知文档忽略"), 0) << c.name << logs.Text().substr(0, 4096);
      }
    }
  }

  std::filesystem::path dir_;
};

constexpr char kBeforeValue[] = "110101199003077777";
constexpr char kAfterValue[] = "440301198808088888";

// A log of 1.2 MB with a 64 KiB run of NUL bytes at 1 MB, a value before the run and one
// after it: both are handed on from every container, as from the log on disk.
TEST_F(StreamedTextTest, LogWithANulRunInItsLastBlockKeepsTheValueAfterIt) {
  std::string log = std::string("boot id ") + kBeforeValue + "\n";
  while (log.size() < 1000000) log += "service started, nothing to report\n";
  log += std::string(64 * 1024, '\0');
  while (log.size() < 1100000) log += "service restarted after a crash\n";
  log += std::string("restart id ") + kAfterValue + "\n";
  while (log.size() < 1200000) log += "service running again\n";

  // The log on disk.
  {
    const std::string path = Write("app.log", log);
    Recorder rec;
    LogCapture logs;
    EXPECT_EQ(
        contenttotext::ExtractTextFromFileWithCallback(path, static_cast<int64_t>(log.size()),
                                                       "text/plain; charset=utf-8", rec.Bytes(), {})
            .result,
        0);
    EXPECT_TRUE(rec.Joined() == log);
  }
  ExpectWholeText("app.log", log, "text/plain; charset=utf-8");
}

// JSON, XML and HTML are read as stored: larger than a block and than the member limit
// (lowered here), each is streamed in blocks of its own type from every container.
TEST_F(StreamedTextTest, TextReadAsStoredStreamsPastTheMemberLimit) {
  constexpr size_t kSize = 3 << 20;
  detail::SetMemberLimitForTesting(2 << 20);
  const struct {
    const char* member;
    const char* type;
    std::string open, row, close;
  } cases[] = {
      {"export.json", "application/json", "[\n", "{\"name\": \"row\", \"id\": \"%s\"},\n",
       "{\"end\": true}\n]\n"},
      {"export.xml", "text/xml; charset=utf-8",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<rows>\n", "<row><id>%s</id></row>\n",
       "</rows>\n"},
      {"export.html", "text/html; charset=utf-8", "<!DOCTYPE html>\n<html><body><table>\n",
       "<tr><td>%s</td></tr>\n", "</table></body></html>\n"},
  };
  for (const auto& c : cases) {
    const auto row = [&](const std::string& value) {
      std::string r = c.row;
      r.replace(r.find("%s"), 2, value);
      return r;
    };
    std::string content = c.open + row(kBeforeValue);
    while (content.size() < kSize) content += row("no value here");
    content += row(kAfterValue) + c.close;
    ExpectWholeText(c.member, content, c.type);
  }
}

}  // namespace
}  // namespace sarvo::compressextractor
