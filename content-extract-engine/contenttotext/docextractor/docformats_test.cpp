// The document formats: the factory table, the callback shape and the failure messages.
#include <gtest/gtest.h>

#include <typeinfo>

#include "content-extract-engine/contenttotext/docextractor/docextractor.h"
#include "content-extract-engine/contenttotext/extractor_interface/extract_test_support.h"

namespace sarvo::docextractor {
namespace {

using extract_test::LogCapture;
using extract_test::Recorder;

TEST(FactoryTest, ExactTrimmedCaseSensitiveTable) {
  struct Case {
    const char* type;
    const std::type_info& want;
  } cases[] = {
      {"application/pdf", typeid(DocPdf)},
      {"application/json", typeid(DocJson)},
      {"text/xml; charset=utf-8", typeid(DocXml)},
      {"application/vnd.ms-excel", typeid(DocExcel)},
      {"text/html; charset=utf-8", typeid(DocHtml)},
      {"application/x-ole-storage", typeid(DocOleStorage)},
      {"text/plain; charset=utf-8", typeid(DocText)},
      {"application/vnd.ms-powerpoint", typeid(DocPpt)},
      {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", typeid(DocExcelX)},
      {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", typeid(DocWordX)},
      {"application/vnd.openxmlformats-officedocument.presentationml.presentation",
       typeid(DocPptX)},
      {" application/pdf\n", typeid(DocPdf)},
      {"\t\v\f\rapplication/json \xE3\x80\x80", typeid(DocJson)},
      {"\xC2\xA0text/plain; charset=utf-8\xE2\x80\xA8", typeid(DocText)},
      {"Application/PDF", typeid(extractor_interface::UnknownType)},
      {"text/plain", typeid(extractor_interface::UnknownType)},
      {"text/plain; charset=iso-8859-1", typeid(extractor_interface::UnknownType)},
      {"text/plain;charset=utf-8", typeid(extractor_interface::UnknownType)},
      {"application/zip", typeid(extractor_interface::UnknownType)},
      {"image/png", typeid(extractor_interface::UnknownType)},
      {"", typeid(extractor_interface::UnknownType)},
  };
  for (const auto& c : cases) {
    const TextExtractor& x = TextExtractorFactory(c.type);
    EXPECT_EQ(typeid(x), c.want) << c.type;
  }
}

// A document that fails to parse reaches the handler once with an empty text.
TEST(DocumentCallbackTest, FailedParseStillReachesHandler) {
  struct Case {
    const TextExtractor* x;
    const char* file_msg;
    const char* buffer_msg;
  };
  const DocPdf pdf;
  const DocOleStorage ole;
  const DocWordX docx;
  const DocExcel xls;
  const DocExcelX xlsx;
  const DocPpt ppt;
  const DocPptX pptx;
  const Case cases[] = {
      {&pdf, "Error opening pdf file: ", "Error creating pdf reader: "},
      {&ole, "Error parsing ole file: ", "Error parsing ole buffer: "},
      {&docx, "Error opening docx file: ", "Error opening docx file: "},
      {&xls, "Error parsing xls file: ", "Error parsing xls buffer: "},
      {&xlsx, "Error opening xlsx file: ", "Error creating xlsx reader: "},
      {&ppt, "Error parsing ppt file: ", "Error parsing ppt buffer: "},
      {&pptx, "Error opening pptx file: ", "Error creating pptx reader: "},
  };
  const std::string missing = "/nonexistent/dir/doc.bin";
  // Bytes that no reader accepts (DOCX would pass other content through, so it gets a
  // broken zip).
  const std::string broken = std::string("PK\x03\x04", 4) + "word/ garbage";
  for (const auto& c : cases) {
    for (bool file : {true, false}) {
      Recorder rec;
      rec.stop_at = 1;
      rec.code = 5;
      LogCapture logs;
      const auto r =
          file ? c.x->GetTextFromFileWithCallback(missing, 77, " t ", 1, rec.Bytes(), {})
               : c.x->GetTextFromBufferWithCallback(missing, broken, 77, " t ", 1, rec.Bytes(), {});
      EXPECT_EQ(r.result, 5) << c.file_msg;
      EXPECT_EQ(r.text, "");
      EXPECT_EQ(r.elapsed, "");
      ASSERT_EQ(rec.deliveries.size(), 1u) << c.file_msg;
      EXPECT_EQ(rec.deliveries[0].text, "");
      EXPECT_EQ(rec.deliveries[0].text_length, 0);
      EXPECT_EQ(rec.deliveries[0].file_size, 77);
      EXPECT_EQ(rec.deliveries[0].content_type, " t ");
      EXPECT_EQ(logs.Count(file ? c.file_msg : c.buffer_msg), 1)
          << c.file_msg << " " << file << logs.Text();
    }
  }
}

TEST(DocumentCallbackTest, PptxStringFileFailureIsInfo) {
  const DocPptX pptx;
  LogCapture logs;
  const auto r = pptx.GetStringTextFromFile("/nonexistent/x.pptx", 1, "t", 1);
  EXPECT_EQ(r.text, "");
  EXPECT_EQ(logs.Count("level=info msg=\"End opening pptx file: "), 1) << logs.Text();
  EXPECT_EQ(logs.Count("Error opening pptx file:"), 0);
}

TEST(DocumentCallbackTest, OtherContentPassesThroughWordReader) {
  const DocWordX docx;
  Recorder rec;
  LogCapture logs;
  const std::string plain = "just text, 中文\n";
  const auto r = docx.GetTextFromBufferWithCallback("/a", plain, 1, "t", 1, rec.Bytes(), {});
  EXPECT_EQ(r.text, plain);
  ASSERT_EQ(rec.deliveries.size(), 1u);
  EXPECT_EQ(rec.deliveries[0].text, plain);
  EXPECT_FALSE(r.elapsed.empty());
  EXPECT_EQ(logs.Count("提取文本: 正在解析docx(buffer)文档..."), 1);
}

}  // namespace
}  // namespace sarvo::docextractor
