// The in-process readers over generated fixtures: PDF (plain, Chinese, encrypted, broken),
// DOCX, ODT, XLSX, PPTX and RTF, and the hostile packages (corrupt, truncated, a member that
// inflates past its declared size, a zip bomb, deep nesting, entity declarations).
#include "content-extract-engine/contenttotext/docreaders/docreaders.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "content-extract-engine/contenttotext/docreaders/scanfile.h"
#include "content-extract-engine/contenttotext/docreaders/testdata/reader_fixtures.h"
#include "content-extract-engine/contenttotext/docreaders/ziperror.h"
#include "content-extract-engine/contenttotext/docreaders/zipxml.h"
#include "utils/utilfunc/belowroot.h"
#include "utils/utilfunc/growingtext.h"
#include "utils/utilfunc/limits.h"

namespace sarvo::docreaders {
namespace {

namespace fs = std::filesystem;

std::string NoSpace(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != ' ' && c != '\n' && c != '\r' && c != '\t' && c != '\f') out += c;
  }
  return out;
}

class ReadersTest : public reader_fixtures::ReaderFixturesTest {
 protected:
  static Result<std::string> Pdf(Result<PdfDocument> doc) {
    if (!doc) return tl::unexpected(doc.error());
    std::string text;
    for (int i = 0; i < doc->PageCount(); ++i) {
      auto page = doc->PageText(i);
      if (!page) return tl::unexpected(page.error());
      if (*page) text += **page;
    }
    return text;
  }
};

TEST_F(ReadersTest, PdfPagesInOrderBothRoads) {
  const std::string want = "PageoneASCII身份证号码PagetwoPagethreeend银行卡";
  auto from_file = Pdf(PdfDocument::OpenFile(Path("hello.pdf")));
  ASSERT_TRUE(from_file) << from_file.error().message;
  EXPECT_EQ(NoSpace(*from_file), want) << *from_file;
  const std::string bytes = Bytes("hello.pdf");
  auto from_buffer = Pdf(PdfDocument::OpenBuffer(bytes));
  ASSERT_TRUE(from_buffer);
  EXPECT_EQ(*from_buffer, *from_file);
}

TEST_F(ReadersTest, PdfPageTextIsTheWholeMediaBoxWhateverTheCropAndRotation) {
  // A 60x9 crop box shows the start of the first line; the page holds five lines in all,
  // one of them in the media box's top left corner, outside the crop box on every side.
  for (const char* name :
       {"cropped_0.pdf", "cropped_90.pdf", "cropped_180.pdf", "cropped_270.pdf"}) {
    SCOPED_TRACE(name);
    auto text = Pdf(PdfDocument::OpenFile(Path(name)));
    ASSERT_TRUE(text) << text.error().message;
    const std::string flat = NoSpace(*text);
    for (const char* want : {"Shown13800138000", "身份证号码", "Hiddenmiddle13900139000",
                             "Hiddencornerwords", "Hiddentopleft"}) {
      EXPECT_NE(flat.find(want), std::string::npos) << want << " in " << *text;
    }
  }
}

TEST_F(ReadersTest, PdfPasswords) {
  // The empty user password opens the document; a real one keeps it locked.
  auto empty = Pdf(PdfDocument::OpenFile(Path("encrypted_empty_user.pdf")));
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_EQ(NoSpace(*empty), "PageoneASCII身份证号码");
  auto locked = PdfDocument::OpenFile(Path("encrypted_user.pdf"));
  ASSERT_FALSE(locked);
  EXPECT_NE(locked.error().message.find("encrypted"), std::string::npos);
  const std::string bytes = Bytes("encrypted_user.pdf");
  EXPECT_FALSE(PdfDocument::OpenBuffer(bytes));
}

TEST_F(ReadersTest, BrokenPdfsFailOrYieldWithoutCrash) {
  for (const char* name : {"notapdf.pdf", "truncated.pdf"}) {
    auto r = Pdf(PdfDocument::OpenFile(Path(name)));
    if (r) {
      EXPECT_EQ(r->find("Page three"), std::string::npos) << name;
    }
  }
  EXPECT_FALSE(PdfDocument::OpenBuffer(""));
  EXPECT_FALSE(PdfDocument::OpenFile(Path("missing.pdf")));
}

TEST_F(ReadersTest, WordProcessingKinds) {
  struct Case {
    const char* file;
    WordKind kind;
    const char* want;
  } cases[] = {
      {"hello.docx", WordKind::kDocx, "Hello world\n客户姓名：张三\na\tb\ncell 1\n"},
      {"renamed.docx", WordKind::kDocx, "elsewhere\n"},
      {"oversized_member.docx", WordKind::kDocx, "declared part\n"},
      {"hello.odt", WordKind::kOdt, "Title 标题\none   two\tthree\n身份证 110101\n"},
      {"hello.rtf", WordKind::kRtf,
       "Hello, bold world.\n中文\n国\n客户\nTab\tend\nx{y}\\z\n\xF0\x9F\x98\x80 emoji\n"},
  };
  for (const auto& c : cases) {
    const std::string bytes = Bytes(c.file);
    EXPECT_EQ(SniffWordKind(bytes), c.kind) << c.file;
    auto text = WordProcessingText(bytes);
    ASSERT_TRUE(text) << c.file << ": " << text.error().message;
    EXPECT_EQ(*text, c.want) << c.file;
  }
  const std::string plain = "plain text 中文, not a package\n";
  EXPECT_EQ(SniffWordKind(plain), WordKind::kOther);
  EXPECT_EQ(WordProcessingText(plain).value(), plain);
}

TEST_F(ReadersTest, HostilePackagesFail) {
  struct Case {
    const char* file;
    const char* error_part;
  } cases[] = {
      {"corrupt.docx", "zip"},     {"truncated.docx", "zip"},
      {"bomb.docx", "too large"},  {"deep.docx", "nested too deeply"},
      {"entities.docx", "entity"}, {"deep.rtf", "nested too deeply"},
  };
  for (const auto& c : cases) {
    auto text = WordProcessingText(Bytes(c.file));
    ASSERT_FALSE(text) << c.file;
    EXPECT_NE(text.error().message.find(c.error_part), std::string::npos)
        << c.file << ": " << text.error().message;
  }
}

TEST_F(ReadersTest, XlsxCellValuesInWorkbookOrder) {
  struct Case {
    const char* file;
    const char* want;
  } cases[] = {
      {"abc.xlsx", "a\tb\nc\n"},
      // Workbook order puts sheet2.xml first; numbers and dates stay as stored; an empty
      // cell keeps its place.
      {"hello.xlsx", "3.50\t45000\t内联\n7\t手机号\t\t1\na\tb\nc\n"},
      // Values of neighbouring cells never run together; an empty row is an empty line.
      {"adjacent.xlsx",
       "1\t11010519491231002X\t2024\n2\t6222021234567890128\t35\n3\t13812345678\t42\n\n"},
  };
  for (const auto& c : cases) {
    auto file = XlsxTextFromFile(Path(c.file));
    ASSERT_TRUE(file) << file.error().message;
    EXPECT_EQ(*file, c.want);
    const std::string bytes = Bytes(c.file);
    auto buffer = XlsxTextFromBuffer(bytes);
    ASSERT_TRUE(buffer);
    EXPECT_EQ(*buffer, c.want);
  }
  EXPECT_FALSE(XlsxTextFromFile(Path("corrupt.docx")));
  EXPECT_FALSE(XlsxTextFromBuffer("not a zip"));
}

TEST_F(ReadersTest, PptxSlides) {
  auto slides = PptxSlidesFromFile(Path("hello.pptx"));
  ASSERT_TRUE(slides) << slides.error().message;
  ASSERT_EQ(slides->size(), 2u);  // the .rels member is not a slide
  EXPECT_EQ((*slides)[0].name, "ppt/slides/slide1.xml");
  EXPECT_EQ(CharacterData((*slides)[0].content).text, "First slide第一页");
  EXPECT_EQ(CharacterData((*slides)[1].content).text, "Second & more");
  const std::string bytes = Bytes("hello.pptx");
  auto from_buffer = PptxSlidesFromBuffer(bytes);
  ASSERT_TRUE(from_buffer);
  EXPECT_EQ(from_buffer->size(), 2u);

  auto none = PptxSlidesFromFile(Path("noslides.pptx"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  auto bad = PptxSlidesFromFile(Path("badslide.pptx"));
  ASSERT_TRUE(bad);
  ASSERT_EQ(bad->size(), 2u);
  const XmlCharacterData broken = CharacterData((*bad)[1].content);
  ASSERT_TRUE(broken.error);
  EXPECT_EQ(broken.text.rfind("kept", 0), 0u) << broken.text;
}

// Every fixture cut short at many lengths and with bytes overwritten at many places: each
// reader fails or yields, and never crashes or reads out of bounds.
TEST_F(ReadersTest, DamagedFixturesNeverCrash) {
  const std::vector<std::pair<std::string, std::function<void(std::string_view)>>> readers = {
      {"hello.docx", [](std::string_view b) { (void)WordProcessingText(b); }},
      {"hello.odt", [](std::string_view b) { (void)WordProcessingText(b); }},
      {"hello.rtf", [](std::string_view b) { (void)WordProcessingText(b); }},
      {"hello.xlsx", [](std::string_view b) { (void)XlsxTextFromBuffer(b); }},
      {"hello.pptx",
       [](std::string_view b) {
         auto slides = PptxSlidesFromBuffer(b);
         if (slides) {
           for (const auto& s : *slides) (void)CharacterData(s.content);
         }
       }},
      {"hello.pdf", [](std::string_view b) { (void)Pdf(PdfDocument::OpenBuffer(b)); }},
  };
  uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 8;
  };
  for (const auto& [file, read] : readers) {
    const std::string good = Bytes(file);
    ASSERT_FALSE(good.empty()) << file;
    for (size_t cut = 0; cut < good.size(); cut += std::max<size_t>(1, good.size() / 40)) {
      const std::string shorter = good.substr(0, cut);
      read(shorter);
    }
    for (int round = 0; round < 60; ++round) {
      std::string damaged = good;
      for (int k = 0; k < 4; ++k) damaged[next() % damaged.size()] = static_cast<char>(next());
      read(damaged);
    }
  }
}

TEST(ZipXmlTest, PartNames) {
  struct Case {
    const char* source;
    const char* target;
    const char* want;
  } cases[] = {
      {"xl/workbook.xml", "worksheets/sheet1.xml", "xl/worksheets/sheet1.xml"},
      {"xl/workbook.xml", "/xl/worksheets/s.xml", "xl/worksheets/s.xml"},
      {"xl/workbook.xml", "../customXml/item1.xml", "customXml/item1.xml"},
      {"xl/workbook.xml", "../../../etc/x", "etc/x"},
      {"", "word/document.xml", "word/document.xml"},
      {"a/b.xml", "./c.xml", "a/c.xml"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::ResolvePartName(c.source, c.target), c.want) << c.target;
  }
}

// libzip's failures: memory that ran out, in libzip or in zlib below it, and a failure that
// recorded no cause (libzip records none only where its own allocation failed) are memory
// faults; any other failure is its text.
TEST(ZipErrorTest, MemoryFaultsAreThrownAndOtherFailuresGiveTheirText) {
  struct Case {
    int zip_code;
    int system_code;
    bool memory;
  };
  const Case cases[] = {
      {ZIP_ER_MEMORY, 0, true},  {ZIP_ER_ZLIB, Z_MEM_ERROR, true},
      {ZIP_ER_OK, 0, true},      {ZIP_ER_ZLIB, Z_DATA_ERROR, false},
      {ZIP_ER_INCONS, 0, false}, {ZIP_ER_COMPNOTSUPP, 0, false},
  };
  for (const Case& c : cases) {
    zip_error_t error;
    zip_error_init(&error);
    zip_error_set(&error, c.zip_code, c.system_code);
    if (c.memory) {
      EXPECT_THROW(detail::ZipErrorText(error), std::bad_alloc) << c.zip_code;
    } else {
      EXPECT_FALSE(detail::ZipErrorText(error).empty()) << c.zip_code;
    }
  }
}

TEST(ScanFileTest, RefusesWhatIsNotARegularFile) {
  const fs::path dir = fs::temp_directory_path() / ("sarvo-scanfile-" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "f") << "x";
  fs::create_symlink(dir / "f", dir / "link");
  EXPECT_TRUE(OpenScannedFile((dir / "f").string()));
  auto link = OpenScannedFile((dir / "link").string());
  ASSERT_FALSE(link);
  auto d = OpenScannedFile(dir.string());
  ASSERT_FALSE(d);
  EXPECT_NE(d.error().message.find("not a regular file"), std::string::npos);
  fs::remove_all(dir);
}

// Below a scan root no link is followed on the way to the file, so a directory swapped for a
// link after the listing cannot lead a read elsewhere.
TEST(ScanFileTest, NoLinkBelowTheScanRootIsFollowed) {
  const fs::path root = fs::temp_directory_path() / ("sarvo-scanroot-" + std::to_string(getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "real");
  std::ofstream(root / "real" / "f") << "x";
  fs::create_directory_symlink(root / "real", root / "sub");
  utilfunc::SetScanRoots({root.string()});
  EXPECT_TRUE(OpenScannedFile((root / "real" / "f").string()));
  auto linked = OpenScannedFile((root / "sub" / "f").string());
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message,
            "open " + (root / "sub" / "f").string() + ": Too many levels of symbolic links");
  utilfunc::SetScanRoots({});
  fs::remove_all(root);
}

// The same text stored for two renderers is read once, from the first branch.
TEST_F(ReadersTest, AlternateContentIsReadOnce) {
  auto docx = DocxText(Bytes("textbox.docx"));
  ASSERT_TRUE(docx) << docx.error().message;
  EXPECT_EQ(*docx, "before\nbox 13812345678\n\nafter\n");
  auto slides = PptxSlidesFromBuffer(Bytes("table.pptx"));
  ASSERT_TRUE(slides);
  ASSERT_EQ(slides->size(), 1u);
  // Paragraphs on lines of their own, a tab between cells, a line per table row, a blank
  // between the paragraphs of one cell.
  EXPECT_EQ(SlideText((*slides)[0].content).text,
            "2024\n11010519491231002X\n1\t13812345678 two\n2\t42\nonce\n");
}

// Text kept apart: line breaks inside a paragraph, note citations and a comment's author and
// date, and the column places of cells that a row leaves out.
TEST_F(ReadersTest, LineBreaksNotesAndAbsentCellsKeepValuesApart) {
  auto slides = PptxSlidesFromBuffer(Bytes("breaks.pptx"));
  ASSERT_TRUE(slides);
  ASSERT_EQ(slides->size(), 1u);
  EXPECT_EQ(SlideText((*slides)[0].content).text, "电话 13800138000\n13912345678\n");
  struct Case {
    const char* file;
    const char* want;
  } cases[] = {
      {"breaks.docx", "13800138000\n13912345678\n13700000000\n"},
      {"notes.odt",
       "身份证 110101199003077777\n1\n脚注\n 后文\n卡号 6222020200112233445\n2\n尾注\n\n"
       "电话 13912345678\n张三\n2024-01-02T03:04:05\n批注\n\n"},
  };
  for (const auto& c : cases) {
    auto text = WordProcessingText(Bytes(c.file));
    ASSERT_TRUE(text) << c.file << ": " << text.error().message;
    EXPECT_EQ(*text, c.want) << c.file;
  }
  const std::string want =
      "1\t\t\t13800138000\n\t\t2" + std::string(25, '\t') + "3\n\t4\t5\t6\t7\n";
  auto file = XlsxTextFromFile(Path("sparse.xlsx"));
  ASSERT_TRUE(file) << file.error().message;
  EXPECT_EQ(*file, want);
  EXPECT_EQ(XlsxTextFromBuffer(Bytes("sparse.xlsx")).value(), want);
}

// A paragraph's own date and author fields stay in its line (only a comment's are set apart),
// and a cell far out in an empty row adds no more than 256 tabs before it.
TEST_F(ReadersTest, ParagraphFieldsStayInLineAndColumnGapsAreBounded) {
  auto odt = WordProcessingText(Bytes("fields.odt"));
  ASSERT_TRUE(odt) << odt.error().message;
  EXPECT_EQ(*odt, "出生日期：1990-01-01 作者 张三\n");
  auto xlsx = XlsxTextFromFile(Path("far_cell.xlsx"));
  ASSERT_TRUE(xlsx) << xlsx.error().message;
  EXPECT_EQ(*xlsx, std::string(256, '\t') + "9\n8\n");
}

// Text that would grow past the document limit stops there, whatever the package's size.
TEST_F(ReadersTest, AmplifyingSharedStringStopsAtTheTextLimit) {
  constexpr size_t kLimit = 1 << 20;
  SetDocumentTextLimitForTesting(kLimit);
  ::testing::internal::CaptureStderr();
  auto text = XlsxTextFromFile(Path("amplifying.xlsx"));
  const std::string log = ::testing::internal::GetCapturedStderr();
  SetDocumentTextLimitForTesting(limits::kDocumentTextLimit);
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(text->size(), kLimit);
  EXPECT_EQ(text->find_first_not_of("x\t\n"), std::string::npos);
  EXPECT_NE(log.find("文档文本超过上限，其后的内容已截断: 1048576"), std::string::npos) << log;
  EXPECT_LT(fs::file_size(Path("amplifying.xlsx")), 8192u);
}

// A text too large for one plain string is built in blocks: it comes back whole, its last
// byte is read and replaced where it lies, and the document limit cuts it as before, before
// a character, never inside one.
TEST(BoundedTextTest, LargeTextComesBackWholeAndIsCutAtTheLimit) {
  const std::string piece = "客户 13800138000\t";  // a character of 3 bytes at its start
  const size_t pieces =
      (utilfunc::GrowingText::kHeadSize + utilfunc::GrowingText::kBlockSize) / piece.size() + 3;
  BoundedText text;
  std::string want;
  for (size_t i = 0; i < pieces; ++i) {
    EXPECT_TRUE(text.Append(piece));
    want += piece;
  }
  EXPECT_EQ(text.back(), '\t');
  text.ReplaceBack('\n');
  want.back() = '\n';
  EXPECT_FALSE(text.cut());
  EXPECT_TRUE(text.Take() == want);

  // The limit falls one byte into a piece's first character, past the head.
  const size_t limit = (utilfunc::GrowingText::kHeadSize / piece.size() + 10) * piece.size() + 1;
  SetDocumentTextLimitForTesting(limit);
  ::testing::internal::CaptureStderr();
  BoundedText bounded;
  for (size_t i = 0; i < pieces && !bounded.cut(); ++i) bounded.Append(piece);
  ::testing::internal::GetCapturedStderr();
  SetDocumentTextLimitForTesting(limits::kDocumentTextLimit);
  EXPECT_TRUE(bounded.cut());
  EXPECT_TRUE(bounded.Take() == want.substr(0, limit - 1));
}

TEST_F(ReadersTest, EncryptedOdtIsReportedAsEncrypted) {
  auto text = WordProcessingText(Bytes("encrypted.odt"));
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message, "odt: the document is encrypted");
}

// A whole-file read takes the size that the file had when it was opened: what is appended
// afterwards is not followed.
TEST(ScanFileTest, ReadStopsAtTheSizeAtOpen) {
  const fs::path path = fs::temp_directory_path() / ("sarvo-grow-" + std::to_string(getpid()));
  std::ofstream(path, std::ios::binary) << std::string(100000, 'a');
  auto fd = OpenScannedFile(path.string());
  ASSERT_TRUE(fd);
  auto size = FileSize(fd->get());
  ASSERT_TRUE(size);
  std::ofstream(path, std::ios::binary | std::ios::app) << std::string(1 << 20, 'b');
  auto bytes = ReadOpenFile(fd->get(), *size, path.string());
  ASSERT_TRUE(bytes) << bytes.error().message;
  EXPECT_EQ(*bytes, std::string(100000, 'a'));
  // A file that shrank gives what is left.
  auto again = OpenScannedFile(path.string());
  ASSERT_TRUE(again);
  fs::resize_file(path, 10);
  auto shrunk = ReadOpenFile(again->get(), 2000000, path.string());
  ASSERT_TRUE(shrunk);
  EXPECT_EQ(*shrunk, std::string(10, 'a'));
  fs::remove(path);
}

}  // namespace
}  // namespace sarvo::docreaders
