// The content-type dispatcher: the routing table, untrimmed types passed on, depth 1, the
// handler's stop, and the start of the engine.
#include "content-extract-engine/contenttotext/contenttotext.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <typeinfo>

#include "content-extract-engine/contenttotext/compressextractor/compressextractor.h"
#include "content-extract-engine/contenttotext/docextractor/docextractor.h"
#include "content-extract-engine/contenttotext/extractor_interface/extract_test_support.h"

namespace sarvo::contenttotext {
namespace {

namespace fs = std::filesystem;
using extract_test::LogCapture;
using extract_test::Recorder;
using extractor_interface::UnknownType;

TEST(RouteTest, Table) {
  // Each row pairs a raw type with its expected route and the dynamic type of the chosen
  // extractor. The rows show that parameters are part of the key: plain "text/plain" and a changed
  // charset or case route nowhere.
  struct Case {
    const char* type;
    Route route;
    // Kept as a reference because std::type_info cannot be copied; typeid on the returned
    // polymorphic reference yields the concrete extractor class.
    const std::type_info& extractor;
  } cases[] = {
      {"image/bmp", Route::kImage, typeid(UnknownType)},
      {"image/gif", Route::kImage, typeid(UnknownType)},
      {"image/png", Route::kImage, typeid(UnknownType)},
      {"image/jpeg", Route::kImage, typeid(UnknownType)},
      {"image/tiff", Route::kImage, typeid(UnknownType)},
      {"application/pdf", Route::kDocument, typeid(docextractor::DocPdf)},
      {"application/json", Route::kDocument, typeid(docextractor::DocJson)},
      {"text/xml; charset=utf-8", Route::kDocument, typeid(docextractor::DocXml)},
      {"application/vnd.ms-excel", Route::kDocument, typeid(docextractor::DocExcel)},
      {"text/html; charset=utf-8", Route::kDocument, typeid(docextractor::DocHtml)},
      {"application/x-ole-storage", Route::kDocument, typeid(docextractor::DocOleStorage)},
      {"text/plain; charset=utf-8", Route::kDocument, typeid(docextractor::DocText)},
      {"application/vnd.ms-powerpoint", Route::kDocument, typeid(docextractor::DocPpt)},
      {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", Route::kDocument,
       typeid(docextractor::DocExcelX)},
      {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", Route::kDocument,
       typeid(docextractor::DocWordX)},
      {"application/vnd.openxmlformats-officedocument.presentationml.presentation",
       Route::kDocument, typeid(docextractor::DocPptX)},
      {"text/rtf", Route::kDocument, typeid(docextractor::DocWordX)},
      {"application/vnd.oasis.opendocument.text", Route::kDocument, typeid(docextractor::DocWordX)},
      // Archives go to their own extractor.
      {"application/zip", Route::kArchive, typeid(compressextractor::CompressZip)},
      {"application/gzip", Route::kArchive, typeid(compressextractor::CompressGz)},
      {"application/x-tar", Route::kArchive, typeid(compressextractor::CompressTar)},
      {"application/x-7z-compressed", Route::kArchive, typeid(compressextractor::Compress7z)},
      {"application/rar", Route::kArchive, typeid(compressextractor::CompressRar)},
      {"application/x-rar", Route::kArchive, typeid(compressextractor::CompressRar)},
      {"application/x-rar-compressed", Route::kArchive, typeid(compressextractor::CompressRar)},
      // Trimmed, but otherwise exact.
      {" application/pdf\n", Route::kDocument, typeid(docextractor::DocPdf)},
      {"\xE3\x80\x80image/png\t", Route::kImage, typeid(UnknownType)},
      {" application/x-rar ", Route::kArchive, typeid(compressextractor::CompressRar)},
      {"Application/PDF", Route::kNone, typeid(UnknownType)},
      {"IMAGE/PNG", Route::kNone, typeid(UnknownType)},
      {"text/plain", Route::kNone, typeid(UnknownType)},
      {"text/plain; charset=utf-16le", Route::kNone, typeid(UnknownType)},
      {"text/plain; charset=UTF-8", Route::kNone, typeid(UnknownType)},
      {"application/octet-stream", Route::kNone, typeid(UnknownType)},
      {"application/x-rar-compressed; v=5", Route::kNone, typeid(UnknownType)},
      {"", Route::kNone, typeid(UnknownType)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RouteOf(c.type), c.route) << c.type;
    const TextExtractor& x = ExtractorFor(c.type);
    EXPECT_EQ(typeid(x), c.extractor) << c.type;
  }
}

class DispatchTest : public extract_test::FilesTest {
 protected:
  // Passes the name prefix to the FilesTest fixture, whose Write puts the test files in place.
  DispatchTest() : FilesTest("sarvo-dispatch-") {}
};

TEST_F(DispatchTest, ContentTypeIsPassedOnUntrimmed) {
  const std::string content = "line one\nline two\n";
  const std::string path = Write("a.txt", content);
  // The leading space and trailing newline are trimmed for routing, but deliveries must carry the
  // type exactly as given.
  const std::string type = " text/plain; charset=utf-8\n";
  // The marker's address is the context, so the delivery must show the same pointer, passed
  // through both dispatchers unchanged.
  const int marker = 1;
  for (bool file : {true, false}) {
    Recorder rec;
    LogCapture logs;
    // 18 is the content length: two lines of nine bytes each.
    const auto r =
        file ? ExtractTextFromFileWithCallback(path, 18, type, rec.Bytes(), &marker)
             : ExtractTextFromBufferWithCallback(path, content, 18, type, rec.Bytes(), &marker);
    EXPECT_EQ(r.result, 0);
    ASSERT_EQ(rec.deliveries.size(), 1u);
    EXPECT_EQ(rec.deliveries[0].content_type, type);
    EXPECT_EQ(rec.deliveries[0].text, content);
    EXPECT_EQ(rec.deliveries[0].path, path);
    EXPECT_EQ(rec.deliveries[0].context_marker, &marker);
  }
}

TEST_F(DispatchTest, UnroutedTypesYieldNothing) {
  const std::string path = Write("a.bin", "PNG data\n");
  // image/png is included because it routes to kImage, yet this dispatcher still gives it no
  // extractor.
  for (const char* type : {"Application/PDF", "text/plain", "text/plain; charset=gbk",
                           "application/octet-stream", "image/png"}) {
    for (bool file : {true, false}) {
      Recorder rec;
      LogCapture logs;
      const auto r =
          file ? ExtractTextFromFileWithCallback(path, 9, type, rec.Bytes(), {})
               : ExtractTextFromBufferWithCallback(path, "data", 4, type, rec.Bytes(), {});
      EXPECT_EQ(r.result, 0) << type;
      EXPECT_EQ(r.text, "");
      // Empty text and elapsed show that no extraction ran at all.
      EXPECT_EQ(r.elapsed, "");
      EXPECT_TRUE(rec.deliveries.empty()) << type;
      // A fresh LogCapture in each iteration makes the expected count exactly one ignore message
      // per call.
      EXPECT_EQ(logs.Count("未知文档忽略"), 1) << logs.Text();
    }
  }
}

// RTF files are named "text/rtf" by the identification; they must still be searched.
TEST_F(DispatchTest, RtfIsExtracted) {
  // Set before Init, which reads it; the init test confirms that "off" leaves multiprocessMode
  // false.
  setenv("USE_MULTIPROCESS_MODE", "off", 1);
  policydefinition::SystemConfig config;
  // A default SystemConfig is enough; the Status converts to bool for ASSERT_TRUE.
  ASSERT_TRUE(Init(config));
  const std::string rtf =
      "{\\rtf1\\ansi\\deff0 {\\fonttbl {\\f0 Arial;}}\\f0 secret 110101199003077777\\par}";
  const std::string path = Write("a.rtf", rtf);
  Recorder rec;
  LogCapture logs;
  // "text/rtf" routes as a document whose extractor is DocWordX, as the routing table shows.
  const auto r = ExtractTextFromFileWithCallback(path, static_cast<int64_t>(rtf.size()), "text/rtf",
                                                 rec.Bytes(), {});
  EXPECT_EQ(r.result, 0);
  ASSERT_EQ(rec.deliveries.size(), 1u) << logs.Text();
  EXPECT_NE(rec.deliveries[0].text.find("secret 110101199003077777"), std::string::npos)
      << rec.deliveries[0].text;
  Destroy();
  unsetenv("USE_MULTIPROCESS_MODE");
}

// With multiprocess mode off, Word, Excel and PowerPoint documents are read in this process.
TEST_F(DispatchTest, OfficeBinaryDocumentsInProcess) {
  setenv("USE_MULTIPROCESS_MODE", "off", 1);
  policydefinition::SystemConfig config;
  ASSERT_TRUE(Init(config));
  // SARVO_SOURCE_DIR comes from the build and points at the office-parse test data.
  const fs::path office = fs::path(SARVO_SOURCE_DIR) / "office-parse";
  struct Case {
    fs::path file;
    const char* type;
    const char* contains;
  } cases[] = {
      {office / "doc-parse/testdata/lo_writer.doc", "application/x-ole-storage",
       "证件号码\t110101199003077777\tok"},
      {office / "ppt-parse/testdata/lo_slides.ppt", "application/vnd.ms-powerpoint",
       "身份证 110101199003077777\n"},
      {office / "xls-parse/testdata/lo_biff8.xls", "application/vnd.ms-excel",
       "110101199003071234\t"},
  };
  for (const auto& c : cases) {
    // The whole fixture is read into memory so that the buffer pass sees the same bytes as the
    // file pass.
    std::ifstream in(c.file, std::ios::binary);
    std::stringstream read;
    read << in.rdbuf();
    const std::string bytes = read.str();
    // An empty read means the fixture is missing, which fails here instead of in extraction.
    ASSERT_FALSE(bytes.empty()) << c.file;
    for (bool file : {true, false}) {
      Recorder rec;
      LogCapture logs;
      const int64_t size = static_cast<int64_t>(bytes.size());
      const auto r =
          file ? ExtractTextFromFileWithCallback(c.file.string(), size, c.type, rec.Bytes(), {})
               : ExtractTextFromBufferWithCallback(c.file.string(), bytes, size, c.type,
                                                   rec.Bytes(), {});
      EXPECT_EQ(r.result, 0);
      ASSERT_EQ(rec.deliveries.size(), 1u) << logs.Text();
      EXPECT_NE(rec.deliveries[0].text.find(c.contains), std::string::npos)
          << c.file << " " << file << ": " << rec.deliveries[0].text;
      // The returned text must match the single delivery, so the result carries what the handler
      // saw.
      EXPECT_EQ(rec.deliveries[0].text, r.text);
      EXPECT_EQ(logs.Count("Error parsing"), 0) << logs.Text();
    }
  }
  Destroy();
  unsetenv("USE_MULTIPROCESS_MODE");
}

TEST_F(DispatchTest, HandlerStopIsReturned) {
  std::string content;
  while (content.size() < 3 * 1024 * 1024) content += "0123456789 abcdefghij\n";
  const std::string path = Write("big.txt", content);
  Recorder rec;
  // The recorder stops at its first delivery and answers with code -3.
  rec.stop_at = 1;
  rec.code = -3;
  LogCapture logs;
  const auto r = ExtractTextFromFileWithCallback(path, static_cast<int64_t>(content.size()),
                                                 "text/plain; charset=utf-8", rec.Bytes(), {});
  // The dispatcher returns the handler's stop code as the result, and no delivery follows the
  // stop.
  EXPECT_EQ(r.result, -3);
  EXPECT_EQ(rec.deliveries.size(), 1u);
}

TEST(InitTest, SetsDepthLimitAndMode) {
  setenv("USE_MULTIPROCESS_MODE", "off", 1);
  policydefinition::SystemConfig config;
  config.MaxUncompressDepth = 3;
  // A field that Init does not read, set only to show that it has no effect.
  config.IncidentServerDomain = "ignored.example";
  ArchiveMemberFilter filter;
  // The filter applies only to non-empty contexts; the checks below call it directly on both
  // kinds.
  filter.applies = [](const Context& context) { return context.has_value(); };
  ASSERT_TRUE(Init(config, filter));
  // The archive extractors got the depth limit, the dispatcher's routing and the filter.
  const auto& environment = compressextractor::Environment();
  EXPECT_EQ(environment.depth_limit, 3);
  ASSERT_TRUE(environment.member_extractor);
  // Compared by address, because the environment's member extractor must be the document factory
  // itself, returning the same instances.
  EXPECT_EQ(&environment.member_extractor("application/pdf"),
            &docextractor::TextExtractorFactory("application/pdf"));
  // Members of image type get no document extractor inside archives either.
  EXPECT_EQ(&environment.member_extractor("image/png"),
            &extractor_interface::UnknownType::Instance());
  ASSERT_TRUE(environment.member_filter.applies);
  EXPECT_TRUE(environment.member_filter.applies(Context(1)));
  EXPECT_FALSE(environment.member_filter.applies(Context()));
  // The resource throttle is installed as the per-member pace.
  EXPECT_TRUE(environment.pace);
  // "off" from the environment leaves the document extractors in single-process mode.
  EXPECT_FALSE(docextractor::multiprocessMode.load());
  Destroy();
  unsetenv("USE_MULTIPROCESS_MODE");
}

}  // namespace
}  // namespace sarvo::contenttotext
