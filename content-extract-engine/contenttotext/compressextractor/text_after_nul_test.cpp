// Text members and gzip streams that begin with a run of NUL bytes, as a log truncated in
// place leaves one: the archive roads identify them as text and hand on the values after the
// run, also when the run is longer than the first read of a member or the gzip head.
#include <gtest/gtest.h>
#include <zip.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "content-extract-engine/contenttotext/compressextractor/compressextractor.h"
#include "content-extract-engine/contenttotext/compressextractor/testdata/archive_fixtures.h"
#include "content-extract-engine/contenttotext/extractor_interface/extract_test_support.h"
#include "utils/utilfunc/limits.h"

namespace sarvo::compressextractor {
namespace {

using extract_test::Recorder;

// The text after the run: 18 lines, each with one value.
std::string LogText() {
  std::string text;
  for (int i = 0; i < 18; ++i) {
    text += "2024-05-01 12:00:" + std::to_string(10 + i) + " 联系 138001380" +
            std::to_string(10 + i) + " login ok\n";
  }
  return text;
}

int CountValues(const std::string& text) {
  int n = 0;
  for (size_t at = text.find("138001380"); at != std::string::npos;
       at = text.find("138001380", at + 1)) {
    ++n;
  }
  return n;
}

std::string Gzip(const std::string& data) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// A zip with one deflated member, written by libzip.
void WriteZip(const std::string& path, const std::string& member) {
  int error = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(z, nullptr);
  zip_source_t* src = zip_source_buffer(z, member.data(), member.size(), 0);
  ASSERT_NE(src, nullptr);
  ASSERT_GE(zip_file_add(z, "app.log", src, ZIP_FL_ENC_UTF_8), 0);
  ASSERT_EQ(zip_close(z), 0);
}

class TextAfterNulRunTest : public archive_fixtures::ArchiveFixturesTest {};

// Runs of 16 bytes, longer than the first read of a member, longer than the gzip head, of
// 1 MiB and past it (a log truncated in place while its writer goes on begins with a run as
// long as the old log): every run is passed over, however long, within the member limit.
constexpr size_t kMiB = size_t{1} << 20;
const size_t kRuns[] = {16,
                        limits::kArchiveReadChunk + 100,
                        limits::kIdentifyWindow + limits::kOleDirectoryReadLimit + 100,
                        kMiB,
                        1040 * 1024,
                        4 * kMiB,
                        64 * kMiB};

TEST_F(TextAfterNulRunTest, GzipStreamGivesTheValuesAfterTheRun) {
  for (size_t run : kRuns) {
    SCOPED_TRACE(run);
    const std::string path = Write("nul.log.gz", Gzip(std::string(run, '\0') + LogText()));
    const CompressGz gz;
    for (bool file : {true, false}) {
      Recorder rec;
      const std::string bytes = Bytes("nul.log.gz");
      const auto r =
          file ? gz.GetTextFromFileWithCallback(path, 0, "application/gzip", 1, rec.Bytes(), {})
               : gz.GetTextFromBufferWithCallback(path, bytes, 0, "application/gzip", 1,
                                                  rec.Bytes(), {});
      EXPECT_EQ(r.result, 0);
      ASSERT_FALSE(rec.deliveries.empty()) << file;
      EXPECT_EQ(rec.deliveries[0].content_type, "text/plain; charset=utf-8");
      EXPECT_EQ(CountValues(rec.Joined()), 18) << file;
    }
  }
}

TEST_F(TextAfterNulRunTest, ZipMemberGivesTheValuesAfterTheRun) {
  for (size_t run : kRuns) {
    SCOPED_TRACE(run);
    const std::string path = Path("nul-log.zip");
    WriteZip(path, std::string(run, '\0') + LogText());
    const CompressZip zip;
    for (bool file : {true, false}) {
      Recorder rec;
      const std::string bytes = Bytes("nul-log.zip");
      const auto r =
          file ? zip.GetTextFromFileWithCallback(path, 0, "application/zip", 1, rec.Bytes(), {})
               : zip.GetTextFromBufferWithCallback(path, bytes, 0, "application/zip", 1,
                                                   rec.Bytes(), {});
      EXPECT_EQ(r.result, 0);
      ASSERT_FALSE(rec.deliveries.empty()) << file;
      EXPECT_EQ(rec.deliveries[0].content_type, "text/plain; charset=utf-8");
      EXPECT_EQ(CountValues(rec.Joined()), 18) << file;
    }
  }
}

// A run is no content held whole: a run past the member limit (lowered here) is passed over
// within the content budget, and the text after it read. A run that reaches the budget ends
// the walk with the budget's warning; a member of zeros only (a bomb) is drained and is then
// binary data that is too large, passed over with the warning.
TEST_F(TextAfterNulRunTest, RunsArePassedOverWithinTheContentBudget) {
  constexpr uint64_t kLimit = 2 * kMiB;
  constexpr uint64_t kBudget = 8 * kMiB;
  detail::SetMemberLimitForTesting(kLimit);
  detail::SetContentBudget(kBudget);
  const std::string budget_line = " Archive walk ended at the content budget of 8388608 bytes";
  const struct {
    size_t run;
    bool text;  // the run is followed by the log text
    int values;
    const char* gz_line;
    const char* zip_line;
  } cases[] = {
      {kLimit - 64 * 1024, true, 18, nullptr, nullptr},
      {kLimit + 64 * 1024, true, 18, nullptr, nullptr},
      {kBudget - 64 * 1024, true, 18, nullptr, nullptr},
      {kBudget + 64 * 1024, true, 0, budget_line.c_str(), budget_line.c_str()},
      {kLimit + 64 * 1024, false, 0, " Gz file is larger then limit",
       " Archive member is larger then limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.run << (c.text ? " and text" : " only"));
    const std::string member = std::string(c.run, '\0') + (c.text ? LogText() : "");
    const std::string gz_path = Write("limit.log.gz", Gzip(member));
    const std::string zip_path = Path("limit-log.zip");
    WriteZip(zip_path, member);
    for (const bool gz : {true, false}) {
      SCOPED_TRACE(gz ? "gz" : "zip");
      const std::string& path = gz ? gz_path : zip_path;
      const char* line = gz ? c.gz_line : c.zip_line;
      Recorder rec;
      extract_test::LogCapture logs;
      const auto r = gz ? CompressGz().GetTextFromFileWithCallback(path, 0, "application/gzip", 1,
                                                                   rec.Bytes(), {})
                        : CompressZip().GetTextFromFileWithCallback(path, 0, "application/zip", 1,
                                                                    rec.Bytes(), {});
      EXPECT_EQ(r.result, 0);
      EXPECT_EQ(CountValues(rec.Joined()), c.values);
      if (line != nullptr) {
        EXPECT_EQ(logs.Count(path + line), 1) << logs.Text();
      }
      EXPECT_EQ(logs.Count("larger then limit"), c.text ? 0 : 1) << logs.Text();
      EXPECT_EQ(logs.Count("content budget"), line == budget_line.c_str() ? 1 : 0) << logs.Text();
    }
  }
  detail::SetContentBudget(limits::kArchiveContentBudget);
  detail::SetMemberLimitForTesting(limits::kArchiveMemberLimit);
}

// A NUL byte after the first text byte still makes the content binary: nothing is handed on
// as text.
TEST_F(TextAfterNulRunTest, NulAfterTheTextIsStillBinary) {
  const std::string member = std::string(16, '\0') + "text" + std::string(1, '\0') + LogText();
  const std::string gz_path = Write("nul-binary.gz", Gzip(member));
  const std::string zip_path = Path("nul-binary.zip");
  WriteZip(zip_path, member);
  Recorder gz_rec;
  CompressGz().GetTextFromFileWithCallback(gz_path, 0, "application/gzip", 1, gz_rec.Bytes(), {});
  EXPECT_EQ(CountValues(gz_rec.Joined()), 0);
  Recorder zip_rec;
  CompressZip().GetTextFromFileWithCallback(zip_path, 0, "application/zip", 1, zip_rec.Bytes(), {});
  EXPECT_EQ(CountValues(zip_rec.Joined()), 0);
}

}  // namespace
}  // namespace sarvo::compressextractor
