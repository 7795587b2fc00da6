// The archive frame over scripted member streams: text blocks and their cut points, the
// first-read and tail identification, read failures, the handler's stop, the factory and the
// member routing table, and the depth checks.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <typeinfo>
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

TEST_F(FrameTest, FirstReadAndTailAreEachFiltered) {
  const std::string no_rules = "未配置文件类型检测规则，将对所有类型进行内容检测！";
  PolicyContext ctx;
  {
    // End reported by a second read: identified on the first read and again as the tail.
    auto stream = ScriptedStream::Chunked("short text\n", true);
    Recorder rec;
    LogCapture logs;
    EXPECT_EQ(Stream(stream, rec, ctx.get()), 0);
    EXPECT_EQ(logs.Count(no_rules), 2);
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

TEST_F(FrameTest, ReadFailures) {
  {
    ScriptedStream stream({{Lines(kRead), false, false}, {"", false, true}});
    Recorder rec;
    LogCapture logs;
    EXPECT_EQ(Stream(stream, rec), -1);
    EXPECT_EQ(logs.Count("分块读取压缩包的子文件出错: boom"), 1) << logs.Text();
  }
  {
    // A binary member whose rest cannot be read.
    ScriptedStream stream(
        {{std::string("\x89PNG\r\n\x1a\n") + std::string(kRead - 8, '\0'), false, false},
         {"", false, true}});
    Recorder rec;
    LogCapture logs;
    EXPECT_EQ(Stream(stream, rec), -1);
    EXPECT_EQ(logs.Count("一次性读取压缩包的子文件出错: boom"), 1) << logs.Text();
  }
}

// A member that is no text and declares the limit is passed over with one line before it is
// read whole, whether an extractor would read it or not; its walk goes on (result 0).
TEST_F(FrameTest, MemberTooLargeToReadWholeIsPassedOver) {
  for (const std::string& head :
       {std::string(kRead, '\0'), "%PDF-1.4\n" + std::string(kRead - 9, 'p')}) {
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

}  // namespace
}  // namespace sarvo::compressextractor
