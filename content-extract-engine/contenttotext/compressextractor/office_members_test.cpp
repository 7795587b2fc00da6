// Workbooks and presentations made by LibreOffice as archive members: their compound-file
// directory lies in their last sectors, so they are told from Word documents only on their
// whole content. Each gives, as a member of every format, the text it gives on its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "content-extract-engine/contenttotext/compressextractor/compressextractor.h"
#include "content-extract-engine/contenttotext/compressextractor/testdata/archive_fixtures.h"
#include "content-extract-engine/contenttotext/docextractor/docextractor.h"
#include "content-extract-engine/contenttotext/extractor_interface/extract_test_support.h"
#include "file-identify-engine/fileidentify/fileidentify.h"

namespace sarvo::compressextractor {
namespace {

using archive_fixtures::PolicyContext;
using extract_test::LogCapture;
using extract_test::Recorder;

constexpr char kXlsType[] = "application/vnd.ms-excel";
constexpr char kPptType[] = "application/vnd.ms-powerpoint";

class OfficeMembersTest : public archive_fixtures::ArchiveFixturesTest {
 protected:
  // The text of a document read on its own by its document extractor.
  static std::string AloneText(const std::string& bytes, const std::string& type) {
    Recorder rec;
    LogCapture logs;
    docextractor::TextExtractorFactory(type).GetTextFromBufferWithCallback(
        "/alone", bytes, static_cast<int64_t>(bytes.size()), type, 1, rec.Bytes(), {});
    return rec.Joined();
  }
  static std::string XlsBytes() {
    return ReadFile(std::string(SARVO_SOURCE_DIR) +
                    "/content-extract-engine/contenttotext/compressextractor/testdata/"
                    "lo_large.xls");
  }
  static std::string PptBytes() {
    return ReadFile(std::string(SARVO_SOURCE_DIR) +
                    "/office-parse/ppt-parse/testdata/lo_slides.ppt");
  }
  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};

// What the tests rely on: the directory lies past the first read of a member (32 KiB) and past
// the head that a single gzip member is first identified on (3 KiB + 64 KiB).
TEST_F(OfficeMembersTest, FixturesKeepTheirDirectoryAtTheEnd) {
  for (const std::string& bytes : {XlsBytes(), PptBytes()}) {
    ASSERT_GT(bytes.size(), 512u);
    const auto b = reinterpret_cast<const unsigned char*>(bytes.data());
    const uint32_t dir_sector = b[48] | (b[49] << 8) | (b[50] << 16) | (uint32_t{b[51]} << 24);
    EXPECT_GT((dir_sector + 1) * 512u, 3072u + 65536u);
  }
  EXPECT_EQ(fileidentify::IdentifyFromBuffer(XlsBytes()).mime_type, kXlsType);
  EXPECT_EQ(fileidentify::IdentifyFromBuffer(PptBytes()).mime_type, kPptType);
  EXPECT_EQ(fileidentify::IdentifyFromBuffer(XlsBytes().substr(0, 32768)).mime_type,
            "application/x-ole-storage");
}

TEST_F(OfficeMembersTest, EveryFormatGivesTheMembersTheirOwnText) {
  const std::string xls_text = AloneText(XlsBytes(), kXlsType);
  const std::string ppt_text = AloneText(PptBytes(), kPptType);
  ASSERT_NE(xls_text.find("xls member needle"), std::string::npos);
  ASSERT_NE(ppt_text.find("zhang.san@example.com"), std::string::npos);
  const struct {
    const char* name;
    const char* type;
    bool xls, ppt;
  } cases[] = {
      {"office.zip", "application/zip", true, true},
      {"office.tar", "application/x-tar", true, true},
      {"office.tgz", "application/gzip", true, true},
      {"office.7z", "application/x-7z-compressed", true, true},
      {"lo_large.xls.gz", "application/gzip", true, false},
      {"lo_slides.ppt.gz", "application/gzip", false, true},
  };
  for (const auto& c : cases) {
    const TextExtractor& archive = TextExtractorFactory(c.type);
    for (bool file : {true, false}) {
      Recorder rec;
      LogCapture logs;
      const std::string bytes = Bytes(c.name);
      const auto r =
          file ? archive.GetTextFromFileWithCallback(Path(c.name), 0, c.type, 1, rec.Bytes(), {})
               : archive.GetTextFromBufferWithCallback(Path(c.name), bytes, 0, c.type, 1,
                                                       rec.Bytes(), {});
      EXPECT_EQ(r.result, 0) << c.name;
      std::vector<std::string> types;
      for (const auto& d : rec.deliveries) types.push_back(d.content_type);
      const std::string all = rec.Joined();
      if (c.xls) {
        EXPECT_NE(all.find(xls_text), std::string::npos) << c.name << file << logs.Text();
        EXPECT_NE(std::find(types.begin(), types.end(), kXlsType), types.end()) << c.name;
      }
      if (c.ppt) {
        EXPECT_NE(all.find(ppt_text), std::string::npos) << c.name << file << logs.Text();
        EXPECT_NE(std::find(types.begin(), types.end(), kPptType), types.end()) << c.name;
      }
      EXPECT_EQ(logs.Count("Error parsing ole buffer"), 0) << c.name << logs.Text();
    }
  }
}

// The file type rule judges a compound member by its whole content: a rule that searches only
// workbooks and presentations takes both, one that searches only Word documents neither.
TEST_F(OfficeMembersTest, TypeRuleSeesTheWholeMembersType) {
  const struct {
    std::vector<std::pair<std::string, std::string>> types;
    size_t deliveries_min, deliveries_max;
  } cases[] = {
      {{{kXlsType, ".xls"}, {kPptType, ".ppt"}}, 2, 1000},
      {{{"application/x-ole-storage", ".doc"}}, 0, 0},
  };
  for (const auto& c : cases) {
    for (const char* name : {"office.zip", "office.tar", "office.7z"}) {
      PolicyContext ctx({archive_fixtures::TypePolicy(c.types)});
      Recorder rec;
      LogCapture logs;
      const std::string type = fileidentify::IdentifyFromFile(Path(name)).mime_type;
      TextExtractorFactory(type).GetTextFromFileWithCallback(Path(name), 0, type, 1, rec.Bytes(),
                                                             ctx.get());
      EXPECT_GE(rec.deliveries.size(), c.deliveries_min) << name << logs.Text();
      EXPECT_LE(rec.deliveries.size(), c.deliveries_max) << name << logs.Text();
    }
  }
}

}  // namespace
}  // namespace sarvo::compressextractor
