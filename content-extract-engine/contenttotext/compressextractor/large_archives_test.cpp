// Archives of 500 MiB and more, written at test time into a temporary directory and removed
// after each test: a gzip stream of text, a zip file, a tar.gz, and zip members at the member
// limit. Each walk runs in a child process that reports the values it found and the growth of
// its peak memory.
#include "content-extract-engine/contenttotext/compressextractor/testdata/large_archives.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "content-extract-engine/contenttotext/compressextractor/compressextractor.h"
#include "content-extract-engine/contenttotext/compressextractor/testdata/archive_fixtures.h"
#include "content-extract-engine/contenttotext/extractor_interface/extract_test_support.h"
#include "utils/utilfunc/limits.h"

namespace sarvo::compressextractor {
namespace {

using archive_fixtures::PolicyContext;
using extract_test::LogCapture;
using large_archives::ChildReport;
using large_archives::FillerText;
using large_archives::Length;
using large_archives::Pieces;

constexpr uint64_t kMiB = 1 << 20;
// Memory that a walk may grow by, whatever the size of what it reads: a text block, the
// decompressor's and the readers' buffers, and the allocator's slack.
constexpr int64_t kFlatMemoryKiB = 48 * 1024;

constexpr char kStartValue[] = "110101199003077777";
constexpr char kEndValue[] = "440301198808088888";
constexpr char kSmallValue[] = "310101199901011234";
constexpr char kSecondValue[] = "320102198512120019";

class LargeArchivesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    archive_fixtures::UseDepthLimit(5);
    dir_ = std::filesystem::temp_directory_path() /
           ("sarvo-large-archives-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    archive_fixtures::UseDepthLimit(0);
  }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  // Walks the file at `path` in a child, with a detection context as a scan gives it.
  static ChildReport WalkInChild(const TextExtractor& extractor, const std::string& path,
                                 const std::string& type, const std::vector<std::string>& values) {
    return large_archives::RunInChild(values, [&](const OnTextDetectHandler& handler) {
      PolicyContext ctx;
      return extractor.GetTextFromFileWithCallback(path, 0, type, 1, handler, ctx.get()).result;
    });
  }

  // Text of about `mib` MiB: a line with `first` at its start, one with `last` at its end.
  static Pieces Text(uint64_t mib, const std::string& first, const std::string& last) {
    const std::string filler = FillerText(kMiB);
    return {{"start value " + first + "\n" + filler, 1},
            {filler, mib - 2},
            {filler + "end value " + last + "\n", 1}};
  }

  std::filesystem::path dir_;
};

// One gzip stream of 600 MiB of text, a value at its start and one at its end: read in text
// blocks, every byte handed on, memory flat.
TEST_F(LargeArchivesTest, GzipTextOf600MiBIsStreamed) {
  const Pieces text = Text(600, kStartValue, kEndValue);
  ASSERT_GE(Length(text), 600 * kMiB);
  const std::string path = Path("export.txt.gz");
  large_archives::WriteFile(path, large_archives::Gzip(text));
  LogCapture logs;
  const ChildReport r =
      WalkInChild(CompressGz(), path, "application/gzip", {kStartValue, kEndValue});
  ASSERT_TRUE(r.ok) << logs.Text().substr(0, 4096);
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(r.found, 0b11u);
  EXPECT_EQ(static_cast<uint64_t>(r.delivered), Length(text));
  EXPECT_LT(r.rss_growth_kib, kFlatMemoryKiB);
  RecordProperty("gzip_text_peak_rss_growth_kib", std::to_string(r.rss_growth_kib));
  EXPECT_EQ(logs.Count(path + " 这是一个纯.gz压缩文件!"), 1);
  EXPECT_EQ(logs.Count("level=error"), 0) << logs.Text().substr(0, 4096);
  EXPECT_EQ(logs.Count("larger then limit"), 0);
}

// A zip file of 600 MiB (two stored text members of 300 MiB and a small one) is walked from
// the file: every member's values are found.
TEST_F(LargeArchivesTest, ZipFileOf600MiBIsWalked) {
  const Pieces first = Text(300, kStartValue, kEndValue);
  const Pieces second = Text(300, kSecondValue, kSecondValue);
  const Pieces small = {{std::string("客户身份证号码 ") + kSmallValue + "\n", 1}};
  const std::string path = Path("backup.zip");
  large_archives::WriteFile(path, large_archives::Zip({{"export/first.txt", first, false},
                                                       {"export/second.txt", second, false},
                                                       {"notes.txt", small, true}}));
  ASSERT_GE(std::filesystem::file_size(path), 600 * kMiB);
  LogCapture logs;
  const ChildReport r = WalkInChild(CompressZip(), path, "application/zip",
                                    {kStartValue, kEndValue, kSecondValue, kSmallValue});
  ASSERT_TRUE(r.ok) << logs.Text().substr(0, 4096);
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(r.found, 0b1111u);
  EXPECT_EQ(static_cast<uint64_t>(r.delivered), Length(first) + Length(second) + Length(small));
  EXPECT_LT(r.rss_growth_kib, kFlatMemoryKiB);
  RecordProperty("zip_file_peak_rss_growth_kib", std::to_string(r.rss_growth_kib));
  EXPECT_EQ(logs.Count("larger then limit"), 0) << logs.Text().substr(0, 4096);
}

// A tar.gz of 600 MiB: a small text member, a member of 600 MiB of bytes that no extractor
// reads (passed over with a warning), and a text member after it.
TEST_F(LargeArchivesTest, TarGzOf600MiBIsWalked) {
  const std::string first = std::string("first member ") + kStartValue + "\n";
  const std::string last = std::string("last member ") + kSmallValue + "\n";
  const uint64_t noise_size = 600 * kMiB;
  const Pieces tar = {
      {large_archives::TarHeader("first.txt", first.size()) + first +
           large_archives::TarPadding(first.size()),
       1},
      {large_archives::TarHeader("disk.img", noise_size), 1},
      {large_archives::NoiseBytes(kMiB), 600},
      {large_archives::TarHeader("last.txt", last.size()) + last +
           large_archives::TarPadding(last.size()) + std::string(1024, '\0'),
       1},
  };
  const std::string path = Path("backup.tar.gz");
  large_archives::WriteFile(path, large_archives::Gzip(tar));
  ASSERT_GE(std::filesystem::file_size(path), 600 * kMiB);
  LogCapture logs;
  const ChildReport r =
      WalkInChild(CompressGz(), path, "application/gzip", {kStartValue, kSmallValue});
  ASSERT_TRUE(r.ok) << logs.Text().substr(0, 4096);
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(r.found, 0b11u);
  EXPECT_EQ(static_cast<uint64_t>(r.delivered), first.size() + last.size());
  EXPECT_LT(r.rss_growth_kib, kFlatMemoryKiB);
  RecordProperty("tar_gz_peak_rss_growth_kib", std::to_string(r.rss_growth_kib));
  EXPECT_EQ(logs.Count(path + " 是一个.tar.gz压缩文件!"), 1) << logs.Text().substr(0, 4096);
  EXPECT_EQ(logs.Count("level=warning msg=\"" + path +
                       " Archive member is larger then limit 524288000\""),
            1)
      << logs.Text().substr(0, 4096);
}

// Zip members of the member limit or more: one of text is streamed in blocks (its values
// found), one of other content is passed over with a warning, and the walk goes on.
TEST_F(LargeArchivesTest, ZipMembersOfTheLimitAreJudgedByTheirContent) {
  const Pieces text = Text(512, kStartValue, kEndValue);
  ASSERT_GE(Length(text), limits::kArchiveMemberLimit);
  const Pieces zeros = {{std::string(kMiB, '\0'), 512}};
  const Pieces small = {{std::string("small member ") + kSmallValue + "\n", 1}};
  const std::string path = Path("members.zip");
  large_archives::WriteFile(path, large_archives::Zip({{"disk.img", zeros, true},
                                                       {"export.txt", text, true},
                                                       {"notes.txt", small, true}}));
  LogCapture logs;
  const ChildReport r =
      WalkInChild(CompressZip(), path, "application/zip", {kStartValue, kEndValue, kSmallValue});
  ASSERT_TRUE(r.ok) << logs.Text().substr(0, 4096);
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(r.found, 0b111u);
  EXPECT_EQ(static_cast<uint64_t>(r.delivered), Length(text) + Length(small));
  EXPECT_LT(r.rss_growth_kib, kFlatMemoryKiB);
  RecordProperty("zip_members_peak_rss_growth_kib", std::to_string(r.rss_growth_kib));
  EXPECT_EQ(logs.Count("level=warning msg=\"" + path +
                       " Archive member is larger then limit 524288000\""),
            1)
      << logs.Text().substr(0, 4096);
}

// A JSON export of 560 MiB in one gzip stream and an XML export of 560 MiB as a tar.gz member:
// both are read as stored, so both are streamed in blocks like plain text, every byte handed
// on and memory flat, instead of being passed over at the member limit.
TEST_F(LargeArchivesTest, JsonAndXmlOf560MiBAreStreamed) {
  const auto rows = [](const std::string& row) {
    std::string s;
    while (s.size() < kMiB) s += row;
    return s;
  };
  const std::string json_rows = rows("{\"note\": \"plain filler row of a large export\"},\n");
  const Pieces json = {
      {std::string("[\n{\"id\": \"") + kStartValue + "\"},\n" + json_rows, 1},
      {json_rows, 558},
      {json_rows + "{\"id\": \"" + kEndValue + "\"}\n]\n", 1},
  };
  const std::string xml_rows = rows("<row><note>plain filler row of a large export</note></row>\n");
  const Pieces xml = {
      {std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<rows>\n<row><id>") + kStartValue +
           "</id></row>\n" + xml_rows,
       1},
      {xml_rows, 558},
      {xml_rows + "<row><id>" + kEndValue + "</id></row>\n</rows>\n", 1},
  };
  ASSERT_GE(Length(json), 560 * kMiB);
  ASSERT_GE(Length(xml), 560 * kMiB);
  Pieces tar = {{large_archives::TarHeader("export.xml", Length(xml)), 1}};
  tar.insert(tar.end(), xml.begin(), xml.end());
  tar.push_back({large_archives::TarPadding(Length(xml)) + std::string(1024, '\0'), 1});
  const struct {
    const char* name;
    const Pieces* data;
    uint64_t text;
  } cases[] = {
      {"export.json.gz", &json, Length(json)},
      {"export.tar.gz", &tar, Length(xml)},
  };
  for (const auto& c : cases) {
    const std::string path = Path(c.name);
    large_archives::WriteFile(path, large_archives::Gzip(*c.data));
    LogCapture logs;
    const ChildReport r =
        WalkInChild(CompressGz(), path, "application/gzip", {kStartValue, kEndValue});
    ASSERT_TRUE(r.ok) << c.name << logs.Text().substr(0, 4096);
    EXPECT_EQ(r.result, 0) << c.name;
    EXPECT_EQ(r.found, 0b11u) << c.name;
    EXPECT_EQ(static_cast<uint64_t>(r.delivered), c.text) << c.name;
    EXPECT_LT(r.rss_growth_kib, kFlatMemoryKiB) << c.name;
    EXPECT_EQ(logs.Count("larger then limit"), 0) << c.name << logs.Text().substr(0, 4096);
    EXPECT_EQ(logs.Count("level=error"), 0) << c.name << logs.Text().substr(0, 4096);
    std::filesystem::remove(path);
  }
}

}  // namespace
}  // namespace sarvo::compressextractor
