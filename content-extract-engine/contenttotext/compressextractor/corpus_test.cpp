// The archive extractors over the shared corpus, bombs and damaged archives included: each
// walk ends with its expected result, within bounded work and memory. Skipped when the
// corpus is absent.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "content-extract-engine/contenttotext/compressextractor/compressextractor.h"
#include "content-extract-engine/contenttotext/compressextractor/testdata/archive_fixtures.h"
#include "content-extract-engine/contenttotext/contenttotext.h"
#include "content-extract-engine/contenttotext/extractor_interface/extract_test_support.h"
#include "file-identify-engine/fileidentify/fileidentify.h"

namespace sarvo::compressextractor {
namespace {

using extract_test::LogCapture;
using extract_test::Recorder;

// The process's peak resident set so far, in KiB.
long PeakRssKiB() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

constexpr char kTarEnd[] = "[tar] End reading sub file: EOF";

struct CorpusCase {
  const char* file;        // under the corpus directory
  const char* type;        // what identification must name
  int result;              // the walk's result
  const char* needle;      // a text that must be delivered ("" for none)
  const char* log_needle;  // a message that must be logged ("" for none)
  size_t min_deliveries;   // at least this many handler calls
};

const CorpusCase kCases[] = {
    {"zip/test-documents.zip", "application/zip", 0, "Apache Tika is a toolkit", "", 5},
    {"zip/test-documents.zip", "application/zip", 0, "Test d'indexation de Txt", "", 5},
    {"zip/test-zip-of-zip.zip", "application/zip", 0, "", "提取文本: 正在解析zip(buffer)文档...",
     1},
    {"zip/droste.zip", "application/zip", 0, "", "解析zip文档，达到最大解压层数: 4", 0},
    {"zip/gbk.zip", "application/zip", 0, "", "", 0},
    {"zip/test_read_format_zip_filename_utf8_jp.zip", "application/zip", 0, "", "", 2},
    {"zip/test_read_format_zip_traditional_encryption_data.zip", "application/zip", 0, "",
     "Error opening of sub file: No password provided", 0},
    {"zip/test_read_format_zip_winzip_aes256.zip", "application/zip", 0, "",
     "Error opening of sub file:", 0},
    {"zip/test_read_format_zip_zip64a.zip", "application/zip", 0, "", "", 0},
    {"zip/test_read_format_zip_7z_lzma.zip", "application/zip", 0, "", "", 0},
    {"zip/testZIP_corrupted_oom.zip", "application/zip", 0, "", "", 0},
    {"tar/test-documents.tar", "application/x-tar", 0, "Apache Tika is a toolkit", kTarEnd, 5},
    {"tar/test-nested-tarball.tar", "application/x-tar", 0, "", "是一个.tar.gz压缩文件!", 0},
    {"tar/test_compat_gtar_1.tar", "application/x-tar", 0, "", kTarEnd, 0},
    {"tar/test_pax_filename_encoding.tar", "application/x-tar", 0, "", kTarEnd, 0},
    {"gzip/bob.gz", "application/gzip", 0, "hello world", "这是一个纯.gz压缩文件!", 1},
    {"gzip/multiple.gz", "application/gzip", 0, "ab", "", 1},
    {"gzip/quine.gz", "application/gzip", 0, "", "解析gz文档，达到最大解压层数: 4", 0},
    {"gzip/test-documents.tgz", "application/gzip", 0, "Apache Tika is a toolkit",
     "是一个.tar.gz压缩文件!", 5},
    {"gzip/TIKA-216.tgz", "application/gzip", 0, "", "是一个.tar.gz压缩文件!", 0},
};

// The most handler calls, and text bytes delivered, of one archive of the corpus.
constexpr size_t kMostDeliveries = 256;
constexpr size_t kMostDeliveredBytes = 64u << 20;

TEST(CorpusTest, EveryArchiveEndsBounded) {
  const std::filesystem::path corpus = std::filesystem::path(SARVO_SHARED_DIR) / "corpus";
  if (!std::filesystem::exists(corpus)) GTEST_SKIP() << "no shared corpus";
  archive_fixtures::UseDepthLimit(4);
  for (const auto& c : kCases) {
    const std::string path = (corpus / c.file).string();
    const auto id = fileidentify::IdentifyFromFile(path);
    EXPECT_EQ(id.mime_type, c.type) << c.file;
    Recorder rec;
    LogCapture logs;
    const long rss_before = PeakRssKiB();
    const auto r =
        contenttotext::ExtractTextFromFileWithCallback(path, 0, id.mime_type, rec.Bytes(), {});
    const long grown_kib = PeakRssKiB() - rss_before;
    EXPECT_EQ(r.result, c.result) << c.file << "\n" << logs.Text();
    if (*c.needle != '\0') {
      EXPECT_NE(rec.Joined().find(c.needle), std::string::npos) << c.file;
    }
    if (*c.log_needle != '\0') {
      EXPECT_GE(logs.Count(c.log_needle), 1) << c.file << logs.Text();
    }
    EXPECT_GE(rec.deliveries.size(), c.min_deliveries) << c.file << "\n" << logs.Text();
    for (const auto& d : rec.deliveries) EXPECT_EQ(d.path, path);
    // Bounded by the work done, not by the time it took on this host: no archive of the
    // corpus, bombs included, makes more than a few hundred deliveries or 64 MiB of text (the
    // most is TIKA-216.tgz: 72 deliveries, 22.5 MiB from 1270 bytes).
    size_t delivered = 0;
    for (const auto& d : rec.deliveries) delivered += d.text.size();
    EXPECT_LE(rec.deliveries.size(), kMostDeliveries) << c.file;
    EXPECT_LE(delivered, kMostDeliveredBytes) << c.file;
    EXPECT_LT(grown_kib, 256 * 1024) << c.file;
    RecordProperty(std::string(c.file) + ".peak_rss_growth_kib", std::to_string(grown_kib));
  }
  archive_fixtures::UseDepthLimit(0);
}

// Identification does not call this damaged file a tar; the tar walk itself stops at its
// header.
TEST(CorpusTest, NegativeSizeHeader) {
  const std::filesystem::path corpus = std::filesystem::path(SARVO_SHARED_DIR) / "corpus";
  if (!std::filesystem::exists(corpus)) GTEST_SKIP() << "no shared corpus";
  archive_fixtures::UseDepthLimit(4);
  const std::string path = (corpus / "tar/test_read_format_tar_V_negative_size.tar").string();
  Recorder rec;
  LogCapture logs;
  const auto r = TextExtractorFactory("application/x-tar")
                     .GetTextFromFileWithCallback(path, 0, "application/x-tar", 1, rec.Bytes(), {});
  EXPECT_EQ(r.result, 0);
  EXPECT_TRUE(rec.deliveries.empty());
  EXPECT_EQ(logs.Count("[tar] Error reading sub file: invalid tar header:"), 1) << logs.Text();
  archive_fixtures::UseDepthLimit(0);
}

// LibreOffice-made presentations and workbooks of the corpus, whose compound-file directory
// lies at their end, give inside a zip the text they give on their own.
TEST(CorpusTest, OfficeFilesInsideAZip) {
  const std::filesystem::path corpus = std::filesystem::path(SARVO_SHARED_DIR) / "corpus";
  if (!std::filesystem::exists(corpus)) GTEST_SKIP() << "no shared corpus";
  archive_fixtures::UseDepthLimit(4);
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("sarvo-office-zip-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string zip = (dir / "office.zip").string();
  const char* members[] = {"ppt/54880_chinese.ppt", "xls/raw_text.xls"};
  std::string cmd =
      "python3 -c 'import sys, zipfile\n"
      "with zipfile.ZipFile(sys.argv[1], \"w\", zipfile.ZIP_DEFLATED) as z:\n"
      "    [z.write(p, p.split(\"/\")[-1]) for p in sys.argv[2:]]' '" +
      zip + "'";
  for (const char* m : members) cmd += " '" + (corpus / m).string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;

  Recorder in_zip;
  LogCapture logs;
  EXPECT_EQ(
      contenttotext::ExtractTextFromFileWithCallback(zip, 0, "application/zip", in_zip.Bytes(), {})
          .result,
      0);
  for (const char* m : members) {
    const std::string path = (corpus / m).string();
    const auto id = fileidentify::IdentifyFromFile(path);
    Recorder alone;
    contenttotext::ExtractTextFromFileWithCallback(path, 0, id.mime_type, alone.Bytes(), {});
    ASSERT_GT(alone.Joined().size(), 50u) << m;
    EXPECT_NE(in_zip.Joined().find(alone.Joined()), std::string::npos) << m << "\n" << logs.Text();
  }
  EXPECT_EQ(logs.Count("Error parsing ole buffer"), 0) << logs.Text();
  std::filesystem::remove_all(dir);
  archive_fixtures::UseDepthLimit(0);
}

}  // namespace
}  // namespace sarvo::compressextractor
