// The document formats: the factory table, the callback shape and the failure messages.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <typeinfo>
#include <vector>

#include "content-extract-engine/contenttotext/docextractor/docextractor.h"
#include "content-extract-engine/contenttotext/docreaders/testdata/reader_fixtures.h"
#include "content-extract-engine/contenttotext/extractor_interface/extract_test_support.h"
#include "office-parse/doc-parse/testing/office_builder.h"
#include "office-parse/xls/testdata/biff_builder.h"
#include "utils/utilfunc/belowroot.h"

namespace sarvo::docextractor {
namespace {

using extract_test::LogCapture;
using extract_test::Recorder;

// Each table entry is checked by dynamic type. The test then checks that surrounding ASCII and
// Unicode whitespace is trimmed, and that a change of case, a missing or different charset, or a
// missing space after the semicolon all fall to UnknownType.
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
    // Applied to the returned reference, typeid gives the dynamic type, so the check sees which
    // extractor object was picked rather than the TextExtractor base.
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
  // Each extractor is built locally. The cases pair it with the error prefix expected on its file
  // road and on its buffer road.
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
  // A path that does not exist makes every file road fail.
  const std::string missing = "/nonexistent/dir/doc.bin";
  // Bytes that no reader accepts (DOCX would pass other content through, so it gets a
  // broken zip).
  std::string broken("PK\x03\x04\x14\0\0\0\x08\0\0\0\0\0\0\0\0\0\x40\0\0\0\0\x02\0\0\x11\0\0\0",
                     30);
  // The member name and filler follow the header bytes so that the buffer fails in every reader,
  // the word-processing reader included.
  broken += "word/document.xml";
  broken += std::string(80, '\x7f');
  for (const auto& c : cases) {
    for (bool file : {true, false}) {
      Recorder rec;
      rec.stop_at = 1;
      // The handler's code, 5, must come back as the operation's result, which shows that Deliver
      // copies the handler code even after a failed parse.
      rec.code = 5;
      LogCapture logs;
      const auto r =
          file ? c.x->GetTextFromFileWithCallback(missing, 77, " t ", 1, rec.Bytes(), {})
               : c.x->GetTextFromBufferWithCallback(missing, broken, 77, " t ", 1, rec.Bytes(), {});
      // A failed parse yields empty text and an empty elapsed time, and the handler still receives
      // exactly one empty delivery.
      EXPECT_EQ(r.result, 5) << c.file_msg;
      EXPECT_EQ(r.text, "");
      EXPECT_EQ(r.elapsed, "");
      ASSERT_EQ(rec.deliveries.size(), 1u) << c.file_msg;
      EXPECT_EQ(rec.deliveries[0].text, "");
      EXPECT_EQ(rec.deliveries[0].text_length, 0);
      EXPECT_EQ(rec.deliveries[0].file_size, 77);
      EXPECT_EQ(rec.deliveries[0].content_type, " t ");
      // Exactly one line with the road's prefix must appear: the failure is logged once.
      EXPECT_EQ(logs.Count(file ? c.file_msg : c.buffer_msg), 1)
          << c.file_msg << " " << file << logs.Text();
    }
  }
}

// The string family's file road logs a PPTX package that cannot be opened at info level, and
// writes none of the error lines the other roads use.
TEST(DocumentCallbackTest, PptxStringFileFailureIsInfo) {
  const DocPptX pptx;
  LogCapture logs;
  const auto r = pptx.GetStringTextFromFile("/nonexistent/x.pptx", 1, "t", 1);
  EXPECT_EQ(r.text, "");
  EXPECT_EQ(logs.Count("level=info msg=\"End opening pptx file: "), 1) << logs.Text();
  EXPECT_EQ(logs.Count("Error opening pptx file:"), 0);
}

// Content that is not a package comes back unchanged, counts as a success with an elapsed time,
// and logs the DOCX buffer start line once.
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

namespace sarvo::docextractor {
namespace {

namespace fs = std::filesystem;

using FormatsFixtureTest = reader_fixtures::ReaderFixturesTest;

TEST_F(FormatsFixtureTest, WholeDocumentReachesHandlerOnce) {
  struct Case {
    const char* file;
    const char* type;
    const char* want;
  } cases[] = {
      {"abc.xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
       "a\tb\nc\n"},
      {"hello.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
       "Hello world\n客户姓名：张三\na\tb\ncell 1\n"},
      {"hello.odt", "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
       "Title 标题\none   two\tthree\n身份证 110101\n"},
  };
  // Both roads must hand the handler the same text once. hello.odt goes through the DOCX content
  // type because the word-processing reader picks the format from the bytes.
  for (const auto& c : cases) {
    const TextExtractor& x = TextExtractorFactory(c.type);
    const std::string bytes = Bytes(c.file);
    for (bool file : {true, false}) {
      Recorder rec;
      LogCapture logs;
      const auto r =
          file ? x.GetTextFromFileWithCallback(Path(c.file), 9, c.type, 1, rec.Bytes(), {})
               : x.GetTextFromBufferWithCallback("/archive.zip", bytes, 9, c.type, 1, rec.Bytes(),
                                                 {});
      EXPECT_EQ(r.text, c.want) << c.file;
      EXPECT_FALSE(r.elapsed.empty());
      ASSERT_EQ(rec.deliveries.size(), 1u);
      EXPECT_EQ(rec.deliveries[0].text, c.want);
      // On the buffer road the handler receives the archive name given by the caller, not a
      // fixture path.
      EXPECT_EQ(rec.deliveries[0].path, file ? Path(c.file) : "/archive.zip");
    }
  }
}

TEST_F(FormatsFixtureTest, PdfRoads) {
  const DocPdf pdf;
  {
    LogCapture logs;
    // The string family's file road must keep page order and the text of the last page.
    const auto r = pdf.GetStringTextFromFile(Path("hello.pdf"), 1, "application/pdf", 1);
    EXPECT_NE(r.text.find("身份证号码"), std::string::npos) << r.text;
    EXPECT_NE(r.text.find("Page three end"), std::string::npos);
    // Comparing the find positions checks that page one's text comes before page two's.
    EXPECT_LT(r.text.find("Page one"), r.text.find("Page two"));
    EXPECT_EQ(logs.Count("提取文本: 正在解析pdf(file)文档..."), 1);
  }
  {
    LogCapture logs;
    const std::string bytes = Bytes("encrypted_empty_user.pdf");
    // The fixture named encrypted_empty_user.pdf must yield text on the buffer road.
    const auto r = pdf.GetTextFromBuffer("/a.zip", bytes, 1, "application/pdf", 1);
    EXPECT_NE(r.text.find("身份证号码"), std::string::npos);
  }
  for (const char* locked : {"encrypted_user.pdf", "notapdf.pdf"}) {
    Recorder rec;
    LogCapture logs;
    const auto r =
        pdf.GetTextFromFileWithCallback(Path(locked), 1, "application/pdf", 1, rec.Bytes(), {});
    EXPECT_EQ(r.text, "");
    EXPECT_EQ(r.elapsed, "");
    ASSERT_EQ(rec.deliveries.size(), 1u);
    // These are open errors, not reader faults, so PdfFailure lets them through to the error
    // prefix.
    EXPECT_EQ(logs.Count("Error opening pdf file: "), 1) << logs.Text();
  }
}

TEST_F(FormatsFixtureTest, PptxSlidesAndParagraphsEndWithALineEndOnBothRoads) {
  const DocPptX pptx;
  const std::string type =
      "application/vnd.openxmlformats-officedocument.presentationml.presentation";
  {
    LogCapture logs;
    const auto r = pptx.GetTextFromFile(Path("hello.pptx"), 1, type, 1);
    EXPECT_EQ(r.text, "First slide\n第一页\n\nSecond & more\n\n");
    // Each of the two cleanly decoded slides logs one EOF info line.
    EXPECT_EQ(logs.Count("level=info msg=\"End decoding pptx file: EOF\""), 2) << logs.Text();
  }
  {
    const std::string bytes = Bytes("hello.pptx");
    LogCapture logs;
    const auto r = pptx.GetTextFromBuffer("/a.zip", bytes, 1, type, 1);
    EXPECT_EQ(r.text, "First slide\n第一页\n\nSecond & more\n\n");
  }
  {
    // A package without slides yields empty text on both roads, and the file road still succeeds
    // with an elapsed time.
    const std::string bytes = Bytes("noslides.pptx");
    LogCapture logs;
    EXPECT_EQ(pptx.GetTextFromBuffer("/a.zip", bytes, 1, type, 1).text, "");
    const auto r = pptx.GetTextFromFile(Path("noslides.pptx"), 1, type, 1);
    EXPECT_EQ(r.text, "");
    EXPECT_FALSE(r.elapsed.empty());
  }
  {
    // A slide that breaks off keeps its text before the error; the operation goes on.
    LogCapture logs;
    const auto r = pptx.GetTextFromFile(Path("badslide.pptx"), 1, type, 1);
    // An rfind at position 0 tests for a prefix: the text must start with what was read before the
    // decode error.
    EXPECT_EQ(r.text.rfind("good\n\nkept", 0), 0u) << r.text;
    EXPECT_FALSE(r.elapsed.empty());
    // The reader's line is a diagnostic of the file being read, as the worker's are.
    EXPECT_EQ(logs.Count("level=warning msg=\"Error decoding pptx file: XML syntax error"), 1)
        << logs.Text();
    // The warning line ends with the file's path, which the diagnostic sink that Plain installs
    // adds.
    EXPECT_EQ(logs.Count(" " + Path("badslide.pptx") + "\" func="), 1) << logs.Text();
  }
}

// Each damaged fixture must fail on the DOCX file road with one error line and still reach the
// handler once with empty text. The XLSX buffer road must reject the corrupt DOCX with its
// reader-creation prefix.
TEST_F(FormatsFixtureTest, HostileDocumentsFailCleanly) {
  const DocWordX docx;
  const std::string type =
      "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
  for (const char* file :
       {"bomb.docx", "deep.docx", "entities.docx", "corrupt.docx", "truncated.docx", "deep.rtf"}) {
    Recorder rec;
    LogCapture logs;
    const auto r = docx.GetTextFromFileWithCallback(Path(file), 1, type, 1, rec.Bytes(), {});
    EXPECT_EQ(r.text, "") << file;
    ASSERT_EQ(rec.deliveries.size(), 1u);
    EXPECT_EQ(logs.Count("Error opening docx file: "), 1) << file << logs.Text();
  }
  const DocExcelX xlsx;
  LogCapture logs;
  const std::string bytes = Bytes("corrupt.docx");
  EXPECT_EQ(xlsx.GetTextFromBuffer("/a", bytes, 1, "x", 1).text, "");
  EXPECT_EQ(logs.Count("Error creating xlsx reader: "), 1);
}

// The extractors keep no state: many file tasks at once get the same texts as one alone.
TEST_F(FormatsFixtureTest, ConcurrentCallsAgree) {
  struct Job {
    std::string file;
    std::string type;
  };
  const std::vector<Job> jobs = {
      {"hello.pdf", "application/pdf"},
      {"hello.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"hello.rtf", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"hello.xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"hello.pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
  };
  LogCapture logs;
  std::vector<std::string> want;
  for (const auto& j : jobs) {
    // The single-threaded results are the reference. Each must be non-empty so that two empty
    // texts cannot hide a mismatch.
    want.push_back(TextExtractorFactory(j.type).GetTextFromFile(Path(j.file), 1, j.type, 1).text);
    ASSERT_FALSE(want.back().empty()) << j.file;
  }
  std::vector<std::string> bytes;
  for (const auto& j : jobs) bytes.push_back(Bytes(j.file));
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 10; ++round) {
        // Spreading the jobs lets the 8 threads work on different formats at once. For example,
        // thread 3 in round 4 takes job (3 + 4) % 5 = 2.
        const size_t i = static_cast<size_t>(t + round) % jobs.size();
        const TextExtractor& x = TextExtractorFactory(jobs[i].type);
        const auto r = x.GetTextFromBuffer("/a", bytes[i], 1, jobs[i].type, 1);
        // The PPTX buffer road ends each slide with a line end; the file road does not.
        const auto f = x.GetTextFromFile(Path(jobs[i].file), 1, jobs[i].type, 1);
        if (f.text != want[i]) ++mismatches;
        // The PPTX buffer text is left out of the comparison, while every job's file text, PPTX
        // included, must match.
        if (jobs[i].file != "hello.pptx" && r.text != want[i]) ++mismatches;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

// The in-process DOC, XLS and PPT readers open a scanned file below its scan root: with a
// directory of the tree swapped for a link to an outside directory after the listing, they
// give no text of the files out there, while the same files inside the root are read.
TEST(InProcessReadersTest, ADirectorySwappedForALinkGivesNoTextOfOutsideFiles) {
  // The test needs the in-process readers, so it stops if multiprocess mode is on.
  ASSERT_FALSE(multiprocessMode.load());
  namespace ot = office_testing;
  namespace bt = biff_testing;
  struct Reader {
    const char* name;
    const char* type;
    std::string (*make)(const std::string& text);
  };
  // Each builder writes a small document of its format that holds the given text.
  const std::vector<Reader> readers = {
      {"a.doc", "application/x-ole-storage",
       [](const std::string& text) {
         return ot::MakeDoc({{text, true}});
       }},
      {"b.xls", "application/vnd.ms-excel",
       [](const std::string& text) {
         const std::u16string cell(text.begin(), text.end());
         return bt::Xls(bt::Workbook(bt::Sst({cell}), {{u"S", bt::LabelSst(0, 0, 0)}}));
       }},
      {"c.ppt", "application/vnd.ms-powerpoint",
       [](const std::string& text) {
         return ot::PptFile(ot::Slide(ot::TextShape(ot::CharsAtom(text))));
       }},
  };
  // A per-process directory name keeps parallel runs apart. It is removed first in case an earlier
  // run left it behind.
  const fs::path dir = fs::temp_directory_path() / ("sarvo-inprocess-" + std::to_string(getpid()));
  fs::remove_all(dir);
  const fs::path root = dir / "root";
  const fs::path outside = dir / "outside";
  fs::create_directories(root / "sub");
  fs::create_directories(outside);
  for (const Reader& r : readers) {
    // The same file names hold different marker texts inside the root and outside it, so the text
    // shows which file was opened.
    std::ofstream(root / "sub" / r.name, std::ios::binary) << r.make("inside 13800138000");
    std::ofstream(outside / r.name, std::ios::binary) << r.make("outside 13912345678");
  }
  // Its destructor clears the scan roots and removes the tree even when an assertion ends the test
  // early.
  struct Cleanup {
    fs::path dir;
    ~Cleanup() {
      utilfunc::SetScanRoots({});
      fs::remove_all(dir);
    }
  } cleanup{dir};
  LogCapture logs;
  auto text_of = [&](const Reader& r, const fs::path& path) {
    // Standard output is captured and dropped around each read, so reader output stays out of the
    // test's output.
    testing::internal::CaptureStdout();
    const std::string text = TextExtractorFactory(r.type).GetTextFromFile(path, 1, r.type, 1).text;
    testing::internal::GetCapturedStdout();
    return text;
  };

  utilfunc::SetScanRoots({root.string()});
  for (const Reader& r : readers) {
    EXPECT_NE(text_of(r, root / "sub" / r.name).find("inside 13800138000"), std::string::npos)
        << r.name;
  }
  // The listed directory is renamed and a link to the outside directory takes its name, so the
  // same path now leads out of the root.
  fs::rename(root / "sub", root / "sub.listed");
  fs::create_directory_symlink(outside, root / "sub");
  for (const Reader& r : readers) {
    const std::string text = text_of(r, root / "sub" / r.name);
    EXPECT_EQ(text.find("13912345678"), std::string::npos) << r.name << ": " << text;
    // The swapped path gives no text at all, while the renamed directory inside the root is still
    // read.
    EXPECT_EQ(text, "") << r.name;
    EXPECT_NE(text_of(r, root / "sub.listed" / r.name).find("inside 13800138000"),
              std::string::npos)
        << r.name;
  }
  // Without scan roots (a caller that scans nothing) the path is opened as named, so the
  // files out there are readable documents.
  utilfunc::SetScanRoots({});
  // Without roots the linked path is followed, so the outside markers are read.
  for (const Reader& r : readers) {
    EXPECT_NE(text_of(r, root / "sub" / r.name).find("outside 13912345678"), std::string::npos)
        << r.name;
  }
}

// In process the DOC, XLS and PPT readers' diagnostic lines go to the log with the file's name,
// never to the console or into the text, and a failed read is logged with the name too.
TEST(InProcessReadersTest, DiagnosticsAndFailuresNameTheFile) {
  // Each case is a buffer that fails. Standard output must stay empty, the handler gets empty text
  // once, and each expected line appears once followed by the path.
  ASSERT_FALSE(multiprocessMode.load());
  namespace ot = office_testing;
  ot::DocOptions encrypted;
  encrypted.encrypted = true;
  const struct {
    const char* type;
    std::string document;
    std::vector<std::string> logged;  // each followed by the path on its line
  } cases[] = {
      {"application/x-ole-storage",
       ot::MakeDoc({{"secret", true}}, encrypted),
       {"加密文档", "Error parsing ole buffer: 获取FIB失败"}},
      {"application/vnd.ms-excel",
       "not a workbook",
       {"Error creating xls reader: not an excel file",
        "Error parsing xls buffer: not an excel file"}},
      {"application/vnd.ms-excel",
       cfb_testing::BuildStreams({{u"WordDocument", std::string(600, 'w')}}),
       {"Error creating xls reader: no Workbook or Book stream",
        "Error parsing xls buffer: no Workbook or Book stream"}},
      {"application/vnd.ms-powerpoint",
       "not a presentation",
       {"Error reading ppt file: 非OLE格式文件", "Error parsing ppt buffer: 非OLE格式文件"}},
  };
  // An archive name is used so the test can show that buffer failures are logged with the path the
  // caller gave.
  const std::string path = "/scan/archive.zip";
  for (const auto& c : cases) {
    // Each case's failures are labelled by its first expected line.
    SCOPED_TRACE(c.logged.front());
    Recorder rec;
    LogCapture logs;
    testing::internal::CaptureStdout();
    const auto r = TextExtractorFactory(c.type).GetTextFromBufferWithCallback(
        path, c.document, 1, c.type, 1, rec.Bytes(), {});
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(r.text, "");
    ASSERT_EQ(rec.deliveries.size(), 1u);
    EXPECT_EQ(rec.deliveries[0].text, "");
    for (const std::string& line : c.logged) {
      EXPECT_EQ(logs.Count(line + " " + path), 1) << logs.Text();
    }
  }
}

}  // namespace
}  // namespace sarvo::docextractor
