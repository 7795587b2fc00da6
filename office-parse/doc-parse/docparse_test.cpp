// The Word text reader: the piece table, the text of 8-bit and 16-bit pieces, every error of
// the stream lookup over generated and damaged documents, and the corpus and LibreOffice
// documents against their expected texts.
#include "office-parse/doc-parse/docparse.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "office-parse/doc-parse/testing/expected_text.h"
#include "office-parse/doc-parse/testing/office_builder.h"
#include "utils/utilfunc/uniquefd.h"

namespace sarvo::docparse {
namespace {

namespace fs = std::filesystem;
using cfb_testing::Put16;
using cfb_testing::Put32;
using office_testing::DocOptions;
using office_testing::DocPiece;
using office_testing::MakeDoc;
using office_testing::U16;
using office_testing::U32;

// A PlcPcd of the given character positions and FcCompressed words.
std::string Plc(const std::vector<uint32_t>& cps, const std::vector<uint32_t>& fcs) {
  std::string plc;
  for (uint32_t cp : cps) plc += U32(cp);
  for (uint32_t fc : fcs) plc += U16(0) + U32(fc) + U16(0);
  return plc;
}

std::string Pcdt(const std::string& plc) {
  return "\x02" + U32(static_cast<uint32_t>(plc.size())) + plc;
}

std::string ErrorOf(const Result<std::string>& r) { return r ? "<ok>" : r.error().message; }

TEST(ParseClxTest, PieceCountsFromTableLength) {
  struct Case {
    size_t plc_len;
    size_t pieces;  // or the error below
    const char* error;
  } cases[] = {
      {0, 0, "plc too short"},
      {11, 0, "plc too short"},
      {12, 0, "cannot determine cpCount"},
      {14, 0, "cannot determine cpCount"},
      {15, 0, "cannot determine cpCount"},
      {16, 1, nullptr},
      {40, 3, nullptr},
      {41, 3, nullptr},
  };
  for (const auto& c : cases) {
    std::string plc(c.plc_len, '\0');
    for (size_t i = 0; i + 4 <= plc.size(); i += 4) Put32(plc, i, static_cast<uint32_t>(i));
    auto got = ParseCLX(Pcdt(plc));
    if (c.error != nullptr) {
      ASSERT_FALSE(got) << c.plc_len;
      EXPECT_EQ(got.error().message, c.error) << c.plc_len;
    } else {
      ASSERT_TRUE(got) << c.plc_len << " " << got.error().message;
      EXPECT_EQ(got->size(), c.pieces) << c.plc_len;
    }
  }
}

TEST(ParseClxTest, Errors) {
  struct Case {
    std::string clx;
    const char* error;
  } cases[] = {
      {"", "empty clx"},
      {"\x02\x10\x00", "clx too short for pcdt header"},
      {std::string("\x02\x10\x00\x00", 4), "clx too short for pcdt header"},
      {"\x01" + U16(0xFFFF) + Pcdt(Plc({0, 5}, {0x40001000})), "clx prc has a negative size"},
      {"\x01" + U16(40) + "abc", "clx prc runs past the end"},
      {"\x01\x05", "clx prc runs past the end"},
  };
  for (const auto& c : cases) {
    auto got = ParseCLX(c.clx);
    ASSERT_FALSE(got) << c.error;
    EXPECT_EQ(got.error().message, c.error);
  }
}

TEST(ParseClxTest, PieceFields) {
  auto got = ParseCLX(Pcdt(Plc({0, 5, 9, 12}, {0x40001000, 0x00000C00, 0x40000801})));
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 3u);
  const Piece& a = (*got)[0];
  EXPECT_EQ(a.CPStart, 0u);
  EXPECT_EQ(a.CPEnd, 5u);
  EXPECT_EQ(a.RawFc, 0x40001000u);
  EXPECT_TRUE(a.FCompressed);
  EXPECT_EQ(a.FC, 2048u);
  EXPECT_EQ(a.ByteOffset, 2048u);
  EXPECT_EQ(a.ByteLen, 5u);
  EXPECT_EQ(a.PRM, 0u);
  const Piece& b = (*got)[1];
  EXPECT_FALSE(b.FCompressed);
  EXPECT_EQ(b.FC, 1536u);
  EXPECT_EQ(b.ByteOffset, 3072u);
  EXPECT_EQ(b.ByteLen, 8u);
  EXPECT_EQ((*got)[2].FC, 1024u);
  EXPECT_EQ((*got)[2].ByteOffset, 1024u);
}

TEST(ParseClxTest, PropertyEntriesAreSkipped) {
  const std::string table = Pcdt(Plc({0, 5, 9}, {0x40001000, 0x00000C00}));
  auto plain = ParseCLX(table);
  auto with_prc = ParseCLX("\x01" + U16(3) + "xyz" + "\x01" + U16(0) + table);
  ASSERT_TRUE(plain);
  ASSERT_TRUE(with_prc);
  ASSERT_EQ(plain->size(), with_prc->size());
  for (size_t i = 0; i < plain->size(); ++i) {
    EXPECT_EQ((*plain)[i].ByteOffset, (*with_prc)[i].ByteOffset);
    EXPECT_EQ((*plain)[i].ByteLen, (*with_prc)[i].ByteLen);
  }
  // A table without the 0x02 marker is read from where the entries end; a Pcdt whose length
  // runs past the CLX takes what is there.
  auto bare = ParseCLX(Plc({0, 5}, {0x40001000}));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->size(), 1u);
  auto long_lcb = ParseCLX("\x02" + U32(1000) + Plc({0, 5}, {0x40001000}));
  ASSERT_TRUE(long_lcb);
  EXPECT_EQ(long_lcb->size(), 1u);
}

// The text of one piece over `bytes` placed at offset 0 of the WordDocument data.
Result<std::string> PieceText(std::string_view bytes, bool compressed) {
  Piece p;
  p.FCompressed = compressed;
  p.ByteOffset = 0;
  p.ByteLen = static_cast<uint32_t>(bytes.size());
  std::string out;
  auto st = BuildText({p}, bytes, out);
  if (!st) return tl::unexpected(st.error());
  return out;
}

TEST(BuildTextTest, PieceTexts) {
  using office_testing::Utf16;
  struct Case {
    std::string bytes;
    bool compressed;
    std::string want;
  } cases[] = {
      {"\x93quoted\x94\r", true,
       "\xE2\x80\x9Cquoted\xE2\x80\x9D\n"},  // Windows-1252, the paragraph mark a line end
      {"\x93 \x96 \xE7 \x80", true, "\xE2\x80\x9C \xE2\x80\x93 \xC3\xA7 \xE2\x82\xAC"},  // “ – ç €
      {"plain ASCII\x01", true, "plain ASCII\x01"},
      {Utf16("中文\r词语"), false, "中文\n词语"},  // marks part words
      {Utf16("alpha\tbeta\x0B"
             "gamma\x0C"
             "delta"),
       false, "alpha\tbeta\ngamma\ndelta"},
      {Utf16("a\xC2\xA0"
             "b\xE3\x80\x80"
             "c d"),
       false, "a b c d"},                          // other spaces become U+0020
      {Utf16("x\xF0\xA0\xAE\x9Fy"), false, "xy"},  // surrogate halves go
      {Utf16("cell\x07"
             "field\x13\x14\x15"
             "end\x07\x07"),
       false, "cell\tfieldend\t\t"},  // cell and row marks part cells; field marks go
      {Utf16("\xE2\x80\x8B\xEE\x80\x80z"), false, "z"},  // format and private-use characters
      {Utf16("Ωé١") + "\x41", false, "Ωé١"},             // an odd last byte is ignored
  };
  for (const auto& c : cases) {
    auto got = PieceText(c.bytes, c.compressed);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want) << c.want;
  }
}

TEST(BuildTextTest, PieceOutsideTheStreamFails) {
  Piece p;
  p.FCompressed = true;
  p.ByteOffset = 10;
  p.ByteLen = 7;
  std::string out = "kept";
  auto st = BuildText({p}, std::string(16, 'a'), out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "piece 0 out of range: offset=10, len=7, wordDocumentLen=16");
  EXPECT_EQ(out, "kept");
  p.ByteLen = 6;
  ASSERT_TRUE(BuildText({p}, std::string(16, 'a'), out));
  EXPECT_EQ(out, "keptaaaaaa");
  // A wrapped length never reads before or past the data.
  p.ByteOffset = 0xFFFFFFF0u;
  p.ByteLen = 0x20;
  EXPECT_FALSE(BuildText({p}, std::string(16, 'a'), out));
}

// ---- Whole documents ----

// A table in an 8-bit piece gives the text that the same table in a 16-bit piece gives: the
// cell and row marks a tab, the paragraph mark and the breaks a line end.
TEST(ProcessBufferTest, EightBitMarksGiveTheSeparatorsOfUtf16Pieces) {
  const std::string table =
      "Name\x07ID\x07\x07"
      "Li Lei\x07"
      "110101\x07\x07"
      "after\x0B"
      "page\x0C"
      "end\r";
  const std::string want = "Name\tID\t\tLi Lei\t110101\t\tafter\npage\nend\n";
  for (const bool compressed : {true, false}) {
    SCOPED_TRACE(compressed ? "8-bit" : "16-bit");
    auto text = ProcessBuffer(MakeDoc({{table, compressed}}));
    ASSERT_TRUE(text) << text.error().message;
    EXPECT_EQ(*text, want);
  }
  // Other control bytes of an 8-bit piece are kept as they are.
  const std::string fields = std::string("a\x13") + "b\x15\x01";
  auto kept = ProcessBuffer(MakeDoc({{fields, true}}));
  ASSERT_TRUE(kept) << kept.error().message;
  EXPECT_EQ(*kept, fields);
}

TEST(ProcessBufferTest, MixedPiecesInTableOrder) {
  const std::string doc =
      MakeDoc({{"ASCII \x93one\x94 ", true}, {"身份证\r110101", false}, {" tail", true}});
  auto text = ProcessBuffer(doc);
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text, "ASCII \xE2\x80\x9Cone\xE2\x80\x9D 身份证\n110101 tail");
}

TEST(ProcessBufferTest, FragmentedStreamsReadThroughTheirChains) {
  // Large enough that both streams live in sectors of their own, written back to front.
  const std::string body(9000, 'q');
  DocOptions opt;
  opt.table_pad = 5000;
  opt.cfb.reverse = true;
  const std::string doc = MakeDoc({{"start ", true}, {body, true}, {"中文 end", false}}, opt);
  auto text = ProcessBuffer(doc);
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text, "start " + body + "中文 end");
}

TEST(ProcessBufferTest, TableStreamInTheMiniStreamOrItsOwnSectors) {
  for (size_t table_size : {4095u, 4096u}) {
    DocOptions opt;
    auto streams = office_testing::MakeDocStreams({{"text ok", true}}, opt);
    // Pad before the CLX so the table stream has exactly table_size bytes.
    const size_t clx = streams.table.size();
    opt.table_pad = table_size - clx;
    streams = office_testing::MakeDocStreams({{"text ok", true}}, opt);
    ASSERT_EQ(streams.table.size(), table_size);
    auto text = ProcessBuffer(office_testing::DocFile(streams));
    ASSERT_TRUE(text) << table_size << " " << text.error().message;
    EXPECT_EQ(*text, "text ok");
  }
}

TEST(ProcessBufferTest, ZeroTableChooses0Table) {
  DocOptions opt;
  opt.which_table_1 = false;
  opt.table_name = u"0Table";
  auto text = ProcessBuffer(MakeDoc({{"zero", true}}, opt));
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text, "zero");
}

// Where the directory of a generated file begins: at the sector that the header names.
size_t DirectoryOffset(const std::string& doc) {
  return 512 * (1 + size_t{cfb_testing::Get32(doc, 48)});
}

// The entry name at `index` (0 is the root) renamed in place.
std::string RenameEntry(std::string doc, int index, std::string_view name) {
  const size_t dir = DirectoryOffset(doc);
  const std::string u = office_testing::Utf16(name);
  std::string field(64, '\0');
  field.replace(0, u.size(), u);
  doc.replace(dir + 128 * index, 64, field);
  return doc;
}

// The entry at `index` given another type in place.
std::string SetEntryType(std::string doc, int index, uint8_t type) {
  doc[DirectoryOffset(doc) + 128 * index + 66] = static_cast<char>(type);
  return doc;
}

TEST(ProcessBufferTest, Errors) {
  const std::string good = MakeDoc({{"hello", true}});
  const size_t dir = DirectoryOffset(good);  // three entries: one directory sector
  DocOptions only_zero;
  only_zero.table_name = u"0Table";  // fWhichTblStm still set
  DocOptions encrypted;
  encrypted.encrypted = true;
  auto streams = office_testing::MakeDocStreams({{"hello", true}});
  auto clx_past = streams;
  Put32(clx_past.word, 422, static_cast<uint32_t>(streams.lcb_clx + 1));
  auto clx_at_end = streams;
  clx_at_end.table += "";  // exactly at the end: fine
  auto piece_out = office_testing::MakeDocStreams({{"hello", true}});
  // The first piece's FcCompressed word points far past the WordDocument stream.
  Put32(piece_out.table, piece_out.fc_clx + 5 + 8 + 2, 0x40000000u | (60000u * 2));
  auto prc_past = streams;
  prc_past.table = "\x01" + U16(200) + "abc";
  Put32(prc_past.word, 418, 0);
  Put32(prc_past.word, 422, 6);
  auto fib_zero = streams;
  Put16(fib_zero.word, 2, 0);
  std::string header_only = good.substr(0, 50);
  std::string dir_gone = good;
  Put32(dir_gone, 48, 4000);  // a directory sector far past the end
  struct Case {
    const char* name;
    std::string data;
    const char* error;
  } cases[] = {
      {"empty", "", "非OLE格式文件"},
      {"seven bytes", good.substr(0, 7), "非OLE格式文件"},
      {"zip", "PK\x03\x04" + std::string(600, '\0'), "非OLE格式文件"},
      {"pdf", "%PDF-1.4\n" + std::string(600, ' '), "非OLE格式文件"},
      {"header to 48", good.substr(0, 48), "目录定位失败: EOF"},
      {"header to 50", header_only, "目录定位失败: unexpected EOF"},
      {"directory past the end", dir_gone, "流查找失败3: EOF"},
      {"directory cut at its first entry", good.substr(0, dir), "流查找失败3: EOF"},
      {"directory cut inside an entry", good.substr(0, dir + 200), "流查找失败2: unexpected EOF"},
      {"first entry no root", SetEntryType(good, 0, 1), "root流查找失败: EOF"},
      {"root renamed", RenameEntry(good, 0, "Root"), "<ok>"},
      {"no word document", RenameEntry(good, 1, "Word"), "流查找失败3: EOF"},
      {"encrypted", MakeDoc({{"secret", true}}, encrypted), "获取FIB失败"},
      {"nFib 0", office_testing::DocFile(fib_zero), "获取FIB失败"},
      {"only 0Table", MakeDoc({{"x", true}}, only_zero), "未找到 tableStream"},
      {"clx one past", office_testing::DocFile(clx_past),
       "CLXOffset 越界: CLXOffset=0, tableDataLen=21"},
      {"piece outside the stream", office_testing::DocFile(piece_out),
       "piece 0 out of range: offset=60000, len=5, wordDocumentLen=1029"},
      {"prc past the clx", office_testing::DocFile(prc_past),
       "piece table unreadable: clx prc runs past the end"},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    auto got = ProcessBuffer(c.data);
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ErrorOf(got), c.error) << c.name;
    if (got) continue;
    EXPECT_EQ(out, std::string(c.name) == "encrypted" ? "加密文档\n" : "") << c.name;
  }
  auto at_end = ProcessBuffer(office_testing::DocFile(clx_at_end));
  EXPECT_EQ(ErrorOf(at_end), "<ok>");
}

TEST(ProcessBufferTest, TruncatedDocumentsNeverReadPastTheirData) {
  const std::string doc = MakeDoc({{std::string(6000, 'a'), true}, {"中文", false}});
  for (size_t n = 0; n < doc.size(); n += 97) {
    testing::internal::CaptureStderr();
    auto got = ProcessBuffer(doc.substr(0, n));
    testing::internal::GetCapturedStderr();
    if (got) {
      EXPECT_LE(got->size(), 6006u) << n;
    }
  }
  EXPECT_TRUE(ProcessBuffer(doc));
}

TEST(ProcessBufferTest, WpsFibAtFixedOffset) {
  // The WordDocument entry leads nowhere useful, but the document has a WpsCustomData stream
  // and a FIB at byte 7680, from which every piece offset counts.
  auto s = office_testing::MakeDocStreams({{"wps text", true}});
  std::string broken_word = s.word;
  Put16(broken_word, 0, 0x1234);
  std::string doc = cfb_testing::BuildStreams(
      {{u"WordDocument", broken_word}, {u"1Table", s.table}, {u"WpsCustomData", "wps"}});
  if (doc.size() < 7680 + s.word.size()) doc.resize(7680 + s.word.size(), '\0');
  doc.replace(7680, s.word.size(), s.word);
  auto text = ProcessBuffer(doc);
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text, "wps text");
  // Without WpsCustomData the second place is not tried.
  std::string no_wps =
      cfb_testing::BuildStreams({{u"WordDocument", broken_word}, {u"1Table", s.table}});
  no_wps.resize(7680 + s.word.size(), '\0');
  no_wps.replace(7680, s.word.size(), s.word);
  EXPECT_EQ(ErrorOf(ProcessBuffer(no_wps)), "获取FIB失败");
}

// The document's streams are the root storage's own: an embedded Word document (its streams in
// a storage of the object pool) gives none of its text in place of the document's, wherever its
// entries lie in the directory.
TEST(ProcessBufferTest, AnEmbeddedDocumentIsNotTakenForTheDocument) {
  const auto main_doc = office_testing::MakeDocStreams({{"main text", true}});
  const auto embedded = office_testing::MakeDocStreams({{"embedded text", true}});
  for (const bool embedded_first : {false, true}) {
    const std::string doc = cfb_testing::BuildEmbedded(
        {{u"WordDocument", main_doc.word}, {u"1Table", main_doc.table}},
        {u"ObjectPool", u"_1234567890"},
        {{u"WordDocument", embedded.word}, {u"1Table", embedded.table}}, embedded_first);
    auto text = ProcessBuffer(doc);
    ASSERT_TRUE(text) << text.error().message;
    EXPECT_EQ(*text, "main text") << embedded_first;
  }
  // Only embedded streams: the document has none of its own.
  const std::string only_embedded =
      cfb_testing::BuildEmbedded({{u"Data", "x"}}, {u"ObjectPool", u"_1"},
                                 {{u"WordDocument", embedded.word}, {u"1Table", embedded.table}});
  EXPECT_EQ(ErrorOf(ProcessBuffer(only_embedded)), "流查找失败3: EOF");
}

// Stream names compare without case, as in the compound-file format.
TEST(ProcessBufferTest, StreamNamesCompareWithoutCase) {
  const auto s = office_testing::MakeDocStreams({{"any case", true}});
  for (const auto& [word, table] :
       std::vector<std::pair<std::u16string, std::u16string>>{{u"WORDDOCUMENT", u"1TABLE"},
                                                              {u"worddocument", u"1table"},
                                                              {u"WordDocument", u"1Table"}}) {
    auto text = ProcessBuffer(cfb_testing::BuildStreams({{word, s.word}, {table, s.table}}));
    ASSERT_TRUE(text) << text.error().message;
    EXPECT_EQ(*text, "any case");
  }
}

// A directory of any size is searched whole, and the directory and the streams are read through
// their sector chains wherever their sectors lie.
TEST(ProcessBufferTest, LargeAndScatteredDirectories) {
  const std::string body(5000, 'w');
  const auto s = office_testing::MakeDocStreams({{"begin ", true}, {body, true}, {" end", true}});
  cfb_testing::Streams many;
  for (int i = 0; i < 147; ++i) {
    const std::string name = "Stream" + std::to_string(i);
    many.push_back({std::u16string(name.begin(), name.end()), "data " + name});
  }
  many.push_back({u"1Table", s.table});
  many.push_back({u"WordDocument", s.word});
  cfb_testing::BuildOptions reversed;
  reversed.reverse = true;
  cfb_testing::BuildOptions interleaved;
  interleaved.interleave = true;
  struct Case {
    const char* name;
    std::string doc;
  } cases[] = {
      {"150 entries", cfb_testing::BuildStreams(many)},
      {"150 entries in sectors written back to front", cfb_testing::BuildStreams(many, reversed)},
      {"streams in interleaved sectors",
       cfb_testing::BuildStreams({{u"WordDocument", s.word}, {u"1Table", s.table + body}},
                                 interleaved)},
  };
  for (const auto& c : cases) {
    auto text = ProcessBuffer(c.doc);
    ASSERT_TRUE(text) << c.name << ": " << text.error().message;
    EXPECT_EQ(*text, "begin " + body + " end") << c.name;
  }
  // The reversed directory does span sectors that do not follow one another: its first
  // sector's link in the FAT (the file's first sector) points backwards.
  const std::string& scattered = cases[1].doc;
  const uint32_t dir = cfb_testing::Get32(scattered, 48);
  ASSERT_LT(dir, 128u);
  EXPECT_EQ(cfb_testing::Get32(scattered, 512 + 4 * size_t{dir}), dir - 1);
}

TEST(ProcessFileTest, ReadsFilesAndReportsReadFailures) {
  const fs::path dir = fs::temp_directory_path() / ("docparse_test." + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path file = dir / "a.doc";
  std::ofstream(file, std::ios::binary) << MakeDoc({{"from a file", true}});
  auto text = ProcessFile(file.string());
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text, "from a file");
  testing::internal::CaptureStderr();
  auto missing = ProcessFile((dir / "none.doc").string());
  fs::create_symlink(file, dir / "link.doc");
  auto link = ProcessFile((dir / "link.doc").string());
  auto directory = ProcessFile(dir.string());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(ErrorOf(missing),
            "open " + (dir / "none.doc").string() + ": No such file or directory");
  EXPECT_EQ(ErrorOf(link),
            "open " + (dir / "link.doc").string() + ": Too many levels of symbolic links");
  EXPECT_EQ(ErrorOf(directory), "open " + dir.string() + ": not a regular file");
  // A descriptor handed down by the engine is read from its start and stays open.
  const utilfunc::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  ASSERT_EQ(::lseek(fd.get(), 100, SEEK_SET), 100);
  auto inherited = ProcessFile("/dev/fd/" + std::to_string(fd.get()));
  EXPECT_EQ(ErrorOf(inherited), "<ok>");
  if (inherited) {
    EXPECT_EQ(*inherited, "from a file");
  }
  EXPECT_EQ(::fcntl(fd.get(), F_GETFD) >= 0, true);
  fs::remove_all(dir);
}

// ---- Real documents ----

TEST(RealDocumentsTest, ExpectedTexts) {
  const auto cases = expected_text::Load(fs::path(SARVO_SOURCE_DIR) /
                                         "office-parse/doc-parse/testdata/expected.tsv");
  ASSERT_FALSE(cases.empty());
  int checked = 0;
  for (const auto& c : cases) {
    const fs::path path = expected_text::Resolve(c);
    if (path.empty()) continue;  // the shared corpus is not here
    testing::internal::CaptureStderr();
    auto text = ProcessFile(path.string());
    const std::string out = testing::internal::GetCapturedStderr();
    expected_text::Check(c, text ? *text : std::string(), text ? "" : text.error().message, out);
    ++checked;
  }
  EXPECT_GT(checked, 0);
}

}  // namespace
}  // namespace sarvo::docparse
