// Tests of the XLS text: the layout of rows and cells, the opening lines among the diagnostics,
// the LibreOffice workbooks and the shared corpus.
#include "office-parse/xls-parse/xlsparse.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "office-parse/ole2/testdata/peer.h"
#include "office-parse/xls/testdata/biff_builder.h"
#include "office-parse/xls/xls.h"
#include "utils/utilfunc/uniquefd.h"

namespace sarvo::xlsparse {
namespace {

namespace fs = std::filesystem;
using namespace biff_testing;  // NOLINT: the record helpers

// One call's result as the tests compare it: ok mirrors has_value(), text holds the text on
// success or the error's message on failure, and out holds whatever the call wrote to standard
// error, where its diagnostic line goes.
struct Outcome {
  bool ok = false;
  std::string text;  // the text, or the error
  std::string out;   // the diagnostic lines, on standard error
};

// Standard error is captured only around ProcessBuffer, so out holds just this call's diagnostic
// line, or nothing when the call reports nothing, as with an empty buffer.
Outcome Buffer(const std::string& data) {
  testing::internal::CaptureStderr();
  auto r = ProcessBuffer(data);
  Outcome o;
  o.out = testing::internal::GetCapturedStderr();
  o.ok = r.has_value();
  o.text = r ? *r : r.error().message;
  return o;
}

// Like Buffer, but through ProcessFile, whose diagnostics start with "Error opening xls file:"
// rather than "Error creating xls reader:".
Outcome File(const std::string& path) {
  testing::internal::CaptureStderr();
  auto r = ProcessFile(path);
  Outcome o;
  o.out = testing::internal::GetCapturedStderr();
  o.ok = r.has_value();
  o.text = r ? *r : r.error().message;
  return o;
}

// The whole file as bytes. A file that cannot be opened gives an empty string, so a comparison
// against it fails rather than aborting.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A named input and the Outcome it must give; what labels each failed expectation.
struct TextCase {
  std::string what;
  std::string file;
  Outcome want;
};

TEST(XlsTextTest, BuffersGiveRowsOfTabSeparatedCells) {
  const std::string doc = cfb_testing::BuildStreams({{u"WordDocument", std::string(600, 'w')}});
  // Expected texts follow the tab rule: a cell at place p after one at q gets p - q tabs. In "gaps
  // keep the columns apart", d at place 3 after a at place 0 gets three tabs. In the hyperlink
  // case, b at place 3 after the link text at place 1 gets two.
  const std::vector<TextCase> cases = {
      {"cells and rows",
       Xls(Workbook(Sst({u"ab", u"cd", u"ef"}),
                    {{u"S", LabelSst(0, 0, 0) + LabelSst(0, 1, 1) + LabelSst(1, 0, 2)}})),
       {true, "ab\tcd\nef\n", ""}},
      {"an empty sheet between two",
       Xls(Workbook(Sst({u"one", u"three"}),
                    {{u"1", LabelSst(0, 0, 0)}, {u"2", ""}, {u"3", LabelSst(0, 1, 1)}})),
       {true, "one\n\tthree\n", ""}},
      {"gaps keep the columns apart",
       Xls(Workbook(Sst({u"a", u"d"}),
                    {{u"S", RowRec(1) + LabelSst(2, 0, 0) + LabelSst(2, 3, 1)}})),
       {true, "\n\na\t\t\td\n", ""}},
      {"trailing empty cells add nothing",
       Xls(Workbook(Sst({u"a"}), {{u"S", LabelSst(0, 0, 0) + MulBlank(0, 1, 200)}})),
       {true, "a\n", ""}},
      {"numbers only, no shared strings",
       Xls(Workbook("", {{u"S", Number(0, 0, 7) + Rk(0, 1, 0x0F) + Number(1, 0, 1e21)}})),
       {true, "7\t0.03\n1000000000000000000000\n", ""}},
      {"a hyperlink's text stands apart from the cell it follows",
       Xls(Workbook(Sst({u"a", u"b"}), {{u"S", LabelSst(0, 0, 0) + LabelSst(0, 2, 1) +
                                                   UrlLink(0, 0, 0, 2, u"d", u"u")}})),
       {true, "a\td(u)\t\tb\n", ""}},
      {"a hyperlink over no cell is a row of its own",
       Xls(Workbook("", {{u"S", Number(0, 0, 1) + UrlLink(0, 0, 3, 3, u"d", u"u") +
                                    UrlLink(1, 1, 0, 0, u"e", u"v")}})),
       {true, "1\nd(u)\ne(v)\n", ""}},
      {"an encrypted workbook",
       Xls(Bof() + Rec(0x002F, std::string(54, 'x')) + Eof()),
       {false, "加密文档", "Error creating xls reader: 加密文档\n"}},
      {"an encrypted workbook with a cell",
       EncryptedWorkbook(u"secret"),
       {false, "加密文档", "Error creating xls reader: 加密文档\n"}},
      {"a compound file without a workbook stream",
       doc,
       {false, "no Workbook or Book stream",
        "Error creating xls reader: no Workbook or Book stream\n"}},
      {"not a compound file",
       "just some text",
       {false, "not an excel file", "Error creating xls reader: not an excel file\n"}},
      {"no data", "", {false, "No data", ""}},
  };
  // Every case runs even after one fails, since EXPECT continues; the case name tells which one
  // broke.
  for (const auto& c : cases) {
    const Outcome got = Buffer(c.file);
    EXPECT_EQ(got.ok, c.want.ok) << c.what;
    EXPECT_EQ(got.text, c.want.text) << c.what;
    EXPECT_EQ(got.out, c.want.out) << c.what;
  }
}

TEST(XlsTextTest, Files) {
  // The directory name carries the pid, so parallel runs of this test do not share files.
  const fs::path dir = fs::temp_directory_path() / ("sarvo-xlsparse-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string book = (dir / "a.xls").string();
  const std::string doc = (dir / "a.doc").string();
  std::ofstream(book, std::ios::binary)
      << Xls(Workbook(Sst({u"ab", u"cd"}), {{u"S", LabelSst(0, 0, 0) + LabelSst(0, 1, 1)}}));
  std::ofstream(doc, std::ios::binary)
      << cfb_testing::BuildStreams({{u"WordDocument", std::string(5000, 'w')}});
  // Opening must refuse a symbolic link even when it points at a good workbook. The expected error
  // below is the one the operating system reports for a refused link.
  fs::create_symlink(book, dir / "link.xls");
  const std::string missing = (dir / "none.xls").string();
  const std::string link = (dir / "link.xls").string();
  const std::vector<std::pair<std::string, Outcome>> cases = {
      {book, {true, "ab\tcd\n", ""}},
      {doc,
       {false, "no Workbook or Book stream",
        "Error opening xls file: no Workbook or Book stream\n"}},
      {missing,
       {false, "open " + missing + ": no such file or directory",
        "Error opening xls file: open " + missing + ": no such file or directory\n"}},
      {link,
       {false, "open " + link + ": too many levels of symbolic links",
        "Error opening xls file: open " + link + ": too many levels of symbolic links\n"}},
  };
  // Each path is checked for success, text or error, and the exact diagnostic line.
  for (const auto& [path, want] : cases) {
    const Outcome got = File(path);
    EXPECT_EQ(got.ok, want.ok) << path;
    EXPECT_EQ(got.text, want.text) << path;
    EXPECT_EQ(got.out, want.out) << path;
  }
  // The worker is given its file as an inherited descriptor.
  const utilfunc::UniqueFd fd(::open(book.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  // /dev/fd/N names the descriptor opened above, so the workbook is reached through that
  // descriptor rather than by its own name.
  const Outcome inherited = File("/dev/fd/" + std::to_string(fd.get()));
  EXPECT_TRUE(inherited.ok) << inherited.text;
  EXPECT_EQ(inherited.text, "ab\tcd\n");
  fs::remove_all(dir);
}

// The full text is 21 bytes: 6 + tab + 6 + newline + 6 + newline.
TEST(XlsTextTest, TextStopsAtTheLimit) {
  auto wb = xls::WorkBook::OpenReader(
      ole2::OwnedMemorySource(Xls(Workbook(
          Sst({u"abcdef"}), {{u"S", LabelSst(0, 0, 0) + LabelSst(0, 1, 0) + LabelSst(1, 0, 0)}}))),
      "");
  // Both the Result and the pointer it holds must be set before dereferencing the workbook.
  ASSERT_TRUE(wb.has_value() && *wb);
  // Each expected text traces the fit check in put. At limit 20, only the last newline fails to
  // fit. At 19, the third "abcdef" would end at 20. At 12, the second cell's tab and text are
  // appended together, 13 bytes, so neither goes in.
  const std::vector<std::pair<uint64_t, std::string>> cases = {
      {100, "abcdef\tabcdef\nabcdef\n"},
      {21, "abcdef\tabcdef\nabcdef\n"},
      {20, "abcdef\tabcdef\nabcdef"},
      {19, "abcdef\tabcdef\n"},
      {13, "abcdef\tabcdef"},
      {12, "abcdef"},
      {0, ""},
  };
  for (const auto& [limit, want] : cases) {
    bool cut = false;
    EXPECT_EQ(detail::WorkbookText(**wb, limit, &cut), want) << limit;
    // cut is set exactly when something was left out, which here means a limit below the full 21
    // bytes.
    EXPECT_EQ(cut, limit < 21) << limit;
  }
}

TEST(XlsTextTest, LibreOfficeWorkbook) {
  // An empty out means the workbook opened with no diagnostic; the text must equal the committed
  // expected file byte for byte.
  const Outcome got = File(SARVO_SOURCE_DIR "/office-parse/xls-parse/testdata/lo_biff8.xls");
  ASSERT_TRUE(got.ok) << got.text;
  EXPECT_EQ(got.out, "");
  const std::string want =
      ReadAll(SARVO_SOURCE_DIR "/office-parse/xls-parse/testdata/lo_biff8.expected.txt");
  EXPECT_EQ(got.text, want);
  // The same bytes read from memory.
  const Outcome buffer =
      Buffer(ReadAll(SARVO_SOURCE_DIR "/office-parse/xls-parse/testdata/lo_biff8.xls"));
  // Reading the same bytes from memory must give the same text as reading the file.
  EXPECT_EQ(buffer.text, want);
}

// A workbook of a few KB whose hyperlink covers every row but the last and every column, with
// cells in its first and third rows and one in the sheet's last cell (IV65536).
std::string LinkOverTheWholeSheet() {
  // The link spans rows 0 to 65534 and columns 0 to 255. The cells sit at row 0 column 0, at row 2
  // column 3, and at row 65535 column 255, just outside the link.
  const std::string cells =
      LabelSst(0, 0, 0) + Number(2, 3, 6222020200112233) + LabelSst(65535, 255, 1) +
      UrlLink(0, 65534, 0, 255, u"邮箱 zhang.san@example.com", u"mailto:zhang.san@example.com");
  return Xls(Workbook(Sst({u"身份证 110101199003077777", u"手机 13800138000"}), {{u"S", cells}}));
}

const std::string kLinkFixture =
    SARVO_SOURCE_DIR "/office-parse/xls-parse/testdata/link_whole_sheet.xls";

// The link's text follows the first cell under it, once; both cells under it keep their own
// values, and the rows without records give nothing but their newlines.
TEST(XlsTextTest, HyperlinkOverTheWholeSheet) {
  // The committed file, which the worker's tests and the fuzz seeds read, is this workbook;
  // SARVO_WRITE_FIXTURES=1 writes it again.
  const std::string made = LinkOverTheWholeSheet();
  // Setting the variable rewrites the committed fixture from the builder before the comparison
  // below.
  if (std::getenv("SARVO_WRITE_FIXTURES") != nullptr) {
    std::ofstream(kLinkFixture, std::ios::binary) << made;
  }
  // The fixture on disk must equal the freshly built bytes, so the file and buffer checks read the
  // same workbook.
  EXPECT_EQ(ReadAll(kLinkFixture), made) << "run with SARVO_WRITE_FIXTURES=1 to write it again";
  const std::string link = "邮箱 zhang.san@example.com(mailto:zhang.san@example.com)";
  // Row 0 gives the cell and then the link text at place 1. Row 1 gives only its newline. Row 2
  // gives three tabs, then the number at place 3.
  std::string want = "身份证 110101199003077777\t" + link + "\n\n\t\t\t6222020200112233\n";
  // Rows 3 through 65534 give one newline each: 65532 newlines, which is 65535 - 3.
  want.append(65535 - 3, '\n');
  // The last row puts its cell at place 255, so 255 tabs come before it.
  want += std::string(255, '\t') + "手机 13800138000\n";
  // The committed file and the in-memory bytes must give the same text with no diagnostic.
  for (const Outcome& got : {File(kLinkFixture), Buffer(made)}) {
    ASSERT_TRUE(got.ok) << got.text;
    EXPECT_EQ(got.out, "");
    // The bound holds because the link's text is given once, not repeated for each of the roughly
    // 16.7 million cells of its range.
    EXPECT_LT(got.text.size(), size_t{16} << 20);
    EXPECT_EQ(got.text, want);
  }
}

// Every corpus workbook gives its text without a failure; the known contents are there.
TEST(XlsTextTest, CorpusWorkbooks) {
  const fs::path corpus = fs::path(cfb_testing::SharedDir()) / "corpus" / "xls";
  // Machines without the shared corpus skip this test instead of failing it.
  if (!fs::exists(corpus)) GTEST_SKIP() << "no shared corpus";
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"testEXCEL.xls", {"Sample Excel Worksheet - Numbers and their Squares", "Number\tSquare"}},
      {"testEXCEL_5.xls", {"Sample Excel Worksheet - Numbers and their Squares"}},
      {"chinese-provinces.xls", {"安徽省", "北京市", "重庆市"}},
      {"standardized_text.xls", {"the\tquick\tbrown\tfox\njumps\tover the\nlazy\n\tdog\n"}},
      // The second column holds formulas: their cached results are read.
      {"testEXCEL_big_numbers.xls",
       {"123456789012345\t123456789012346\n1234567890123450\t1234567890123451\n"}},
      {"testEXCEL_dateFormats.xls", {"date"}},
  };
  for (const auto& [name, needles] : cases) {
    const Outcome got = File((corpus / name).string());
    // ASSERT stops at the first workbook that fails, and its error message is shown.
    ASSERT_TRUE(got.ok) << name << ": " << got.text;
    for (const auto& n : needles)
      EXPECT_NE(got.text.find(n), std::string::npos) << name << ": " << n;
  }
  // Encrypted workbooks (RC4, CryptoAPI RC4 and XOR obfuscation) fail, saying so.
  for (const char* name : {"password.xls", "35897-type4.xls", "xor-encryption-abc.xls"}) {
    const Outcome got = File((corpus / name).string());
    EXPECT_FALSE(got.ok) << name;
    EXPECT_EQ(got.text, "加密文档") << name;
    // These go through ProcessFile, so the diagnostic carries the file prefix rather than the
    // reader prefix seen in the buffer cases.
    EXPECT_EQ(got.out, "Error opening xls file: 加密文档\n") << name;
  }
}

}  // namespace
}  // namespace sarvo::xlsparse
