// Tests of file identification: samples made by the standard tools, compound files built
// field by field, the shared corpus, and cut, empty, broken and non-regular inputs.
#include "file-identify-engine/fileidentify/fileidentify.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "file-identify-engine/fileidentify/textscan.h"
#include "utils/utilfunc/belowroot.h"
#include "utils/utilfunc/limits.h"
#include "utils/utilfunc/strings.h"

namespace sarvo::fileidentify {
namespace {

namespace fs = std::filesystem;
using std::string_view_literals::operator""sv;

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteAll(const fs::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// A fresh directory under the temporary directory, removed with the object.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "fileidentify-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

struct Want {
  std::string mime;
  std::string ext;
};

// Identifies a file both ways, from its path and from its bytes, and checks that both agree.
Want IdentifyBothWays(const fs::path& p) {
  const Identification from_file = IdentifyFromFile(p.string());
  const Identification from_buffer = IdentifyFromBuffer(ReadAll(p));
  EXPECT_EQ(from_file.mime_type, from_buffer.mime_type) << p;
  EXPECT_EQ(from_file.extension, from_buffer.extension) << p;
  EXPECT_FALSE(from_file.elapsed.empty());
  return {from_file.mime_type, from_file.extension};
}

// A small compound file with a workbook stream (defined with the compound-file tests).
std::string BuildOleForMutation();

// The shared corpus's directory (defined with the corpus tests).
std::string CorpusDir();

// ---------------------------------------------------------------------------------------
// Samples made by the standard tools (testdata/make_samples.py).

class SampleTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    const std::string cmd = "python3 '" SARVO_SOURCE_DIR
                            "/file-identify-engine/fileidentify/testdata/make_samples.py' '" +
                            dir_->path().string() + "'";
    made_ = std::system(cmd.c_str()) == 0;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(made_) << "the sample generator failed"; }

  static TempDir* dir_;
  static bool made_;
};
TempDir* SampleTest::dir_ = nullptr;
bool SampleTest::made_ = false;

TEST_F(SampleTest, EveryKindIsNamed) {
  const struct {
    const char* file;
    Want want;
  } cases[] = {
      {"sample.pdf", {"application/pdf", ".pdf"}},
      {"sample.rtf", {"text/rtf", ".rtf"}},
      {"python.zip", {"application/zip", ".zip"}},
      {"infozip.zip", {"application/zip", ".zip"}},
      {"streamed.zip", {"application/zip", ".zip"}},
      {"python.docx", {std::string(kMimeDocx), ".docx"}},
      {"infozip.docx", {std::string(kMimeDocx), ".docx"}},
      {"python.xlsx", {std::string(kMimeXlsx), ".xlsx"}},
      {"python.pptx", {std::string(kMimePptx), ".pptx"}},
      // Part names out of the window: the package manifest decides.
      {"thumbnail-first.docx", {std::string(kMimeDocx), ".docx"}},
      {"thumbnail-first.xlsx", {std::string(kMimeXlsx), ".xlsx"}},
      {"thumbnail-first.pptx", {std::string(kMimePptx), ".pptx"}},
      // Packages as their writers lay them out: the manifest first or last, sizes after the
      // data, a large part before any part name (the central directory names the main part).
      {"manifest-last.docx", {std::string(kMimeDocx), ".docx"}},
      {"manifest-last.xlsx", {std::string(kMimeXlsx), ".xlsx"}},
      {"manifest-last.pptx", {std::string(kMimePptx), ".pptx"}},
      {"streamed.docx", {std::string(kMimeDocx), ".docx"}},
      {"streamed.xlsx", {std::string(kMimeXlsx), ".xlsx"}},
      {"streamed.pptx", {std::string(kMimePptx), ".pptx"}},
      {"big-first.docx", {std::string(kMimeDocx), ".docx"}},
      {"big-first.xlsx", {std::string(kMimeXlsx), ".xlsx"}},
      {"big-first.pptx", {std::string(kMimePptx), ".pptx"}},
      {"big-first-streamed.docx", {std::string(kMimeDocx), ".docx"}},
      {"big-first-streamed.xlsx", {std::string(kMimeXlsx), ".xlsx"}},
      {"big-first-streamed.pptx", {std::string(kMimePptx), ".pptx"}},
      // A stored zip of a text and a package is a zip: a member's data is no entry of it.
      {"stored-docx.zip", {"application/zip", ".zip"}},
      {"stored-xlsx.zip", {"application/zip", ".zip"}},
      {"stored-pptx.zip", {"application/zip", ".zip"}},
      {"stored-docx-first.zip", {"application/zip", ".zip"}},
      {"stored-xlsx-first.zip", {"application/zip", ".zip"}},
      {"stored-pptx-first.zip", {"application/zip", ".zip"}},
      {"stored-docx-small.zip", {"application/zip", ".zip"}},
      {"stored-xlsx-small.zip", {"application/zip", ".zip"}},
      {"stored-pptx-small.zip", {"application/zip", ".zip"}},
      {"python.odt", {"application/vnd.oasis.opendocument.text", ".odt"}},
      // Other OpenDocument kinds stay zip archives so that their members are still searched.
      {"python.ods", {"application/zip", ".zip"}},
      {"ustar.tar", {"application/x-tar", ".tar"}},
      {"gnu.tar", {"application/x-tar", ".tar"}},
      {"pax.tar", {"application/x-tar", ".tar"}},
      {"v7.tar", {"application/x-tar", ".tar"}},
      {"gnutar.tar", {"application/x-tar", ".tar"}},
      {"bad-checksum.tar", {"application/octet-stream", ""}},
      {"gzip.gz", {"application/gzip", ".gz"}},
      {"python.tar.gz", {"application/gzip", ".gz"}},
      {"python.bz2", {"application/x-bzip2", ".bz2"}},
      {"python.xz", {"application/x-xz", ".xz"}},
      {"p7zip.7z", {"application/x-7z-compressed", ".7z"}},
      {"rar4.rar", {"application/x-rar-compressed", ".rar"}},
      {"rar5.rar", {"application/x-rar-compressed", ".rar"}},
      {"image.png", {"image/png", ".png"}},
      {"image.gif", {"image/gif", ".gif"}},
      {"image.bmp", {"image/bmp", ".bmp"}},
      {"image.jpg", {"image/jpeg", ".jpg"}},
      {"image.tif", {"image/tiff", ".tiff"}},
      {"ascii.txt", {"text/plain; charset=utf-8", ""}},
      {"utf8.txt", {"text/plain; charset=utf-8", ""}},
      {"utf8-bom.txt", {"text/plain; charset=utf-8", ""}},
      {"latin1.txt", {"text/plain; charset=iso-8859-1", ""}},
      {"cp1252.txt", {"text/plain; charset=windows-1252", ""}},
      {"gbk.txt", {"text/plain; charset=gb18030", ""}},
      {"big5.txt", {"text/plain; charset=big5", ""}},
      {"utf16le-bom.txt", {"text/plain; charset=utf-16le", ""}},
      {"utf16be-bom.txt", {"text/plain; charset=utf-16be", ""}},
      {"utf16le.txt", {"text/plain; charset=utf-16le", ""}},
      {"utf16be.txt", {"text/plain; charset=utf-16be", ""}},
      {"page.html", {"text/html; charset=utf-8", ".html"}},
      {"fragment.html", {"text/html; charset=utf-8", ".html"}},
      {"utf16.html", {"text/html; charset=utf-16le", ".html"}},
      {"latin1.html", {"text/html; charset=iso-8859-1", ".html"}},
      {"data.xml", {"text/xml; charset=utf-8", ".xml"}},
      {"utf16.xml", {"text/xml; charset=utf-16le", ".xml"}},
      {"data.json", {"application/json", ".json"}},
      {"array.json", {"application/json", ".json"}},
      {"random.bin", {"application/octet-stream", ""}},
  };
  for (const auto& c : cases) {
    const Want got = IdentifyBothWays(dir_->path() / c.file);
    EXPECT_EQ(got.mime, c.want.mime) << c.file;
    EXPECT_EQ(got.ext, c.want.ext) << c.file;
  }
}

// Cutting a sample at a few lengths never crashes, and a sample cut after its signature still
// gets the signature's name.
TEST_F(SampleTest, CutSamplesKeepTheirSignature) {
  const struct {
    const char* file;
    size_t length;
    const char* want;
  } cases[] = {
      {"sample.pdf", 5, "application/pdf"},
      {"python.docx", 40, "application/zip"},  // no member name left whole
      {"python.docx", 29, "application/zip"},
      {"p7zip.7z", 6, "application/x-7z-compressed"},
      {"gzip.gz", 3, "application/gzip"},
      {"ustar.tar", 300, "application/x-tar"},  // the magic survives, the block does not
      {"v7.tar", 300, "application/octet-stream"},
      {"image.png", 8, "image/png"},
      {"sample.pdf", 4, "text/plain; charset=utf-8"},  // "%PDF" without its dash
  };
  for (const auto& c : cases) {
    const std::string bytes = ReadAll(dir_->path() / c.file);
    ASSERT_GE(bytes.size(), c.length) << c.file;
    EXPECT_EQ(IdentifyFromBuffer(std::string_view(bytes).substr(0, c.length)).mime_type, c.want)
        << c.file << " cut at " << c.length;
  }
  // Every prefix of every sample: nothing to check but that it returns.
  for (const auto& entry : fs::directory_iterator(dir_->path())) {
    if (!entry.is_regular_file()) continue;
    const std::string bytes = ReadAll(entry.path());
    for (size_t n = 0; n <= std::min<size_t>(bytes.size(), 700); n += 7) {
      EXPECT_FALSE(IdentifyFromBuffer(std::string_view(bytes).substr(0, n)).mime_type.empty());
    }
  }
}

// The first bytes of a zip without its central directory, as an archive walk hands a
// member's first read to identification: the local headers are walked by their sizes, through
// data descriptors, and what they show decides. A stored package's own headers never count,
// and the end record of a stored package that the bytes end with is no end of the archive's.
TEST_F(SampleTest, ZipHeadsAreNamedByTheArchivesOwnEntries) {
  const size_t kDir = SIZE_MAX;  // up to the central directory
  const struct {
    const char* file;
    size_t length;  // 0: up to the end of the first member's data (the stored package)
    const char* want;
  } cases[] = {
      {"streamed.docx", kDir, kMimeDocx.data()},
      {"streamed.xlsx", kDir, kMimeXlsx.data()},
      {"streamed.pptx", kDir, kMimePptx.data()},
      {"manifest-last.xlsx", kDir, kMimeXlsx.data()},
      {"big-first.xlsx", kDir, "application/zip"},  // nothing seen names it
      {"stored-docx.zip", 20000, "application/zip"},
      {"stored-xlsx.zip", 20000, "application/zip"},
      {"stored-pptx.zip", 20000, "application/zip"},
      {"stored-docx-first.zip", 0, "application/zip"},
      {"stored-xlsx-first.zip", 0, "application/zip"},
      {"stored-pptx-first.zip", 0, "application/zip"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string bytes = ReadAll(dir_->path() / c.file);
    size_t length = c.length;
    if (length == kDir) length = bytes.find("PK\x01\x02");
    if (length == 0) {
      // The first member's data is the package: its local header's sizes say where it ends.
      const auto u16 = [&bytes](size_t at) {
        return static_cast<size_t>(static_cast<uint8_t>(bytes[at])) |
               static_cast<size_t>(static_cast<uint8_t>(bytes[at + 1])) << 8;
      };
      const size_t csize = u16(18) | u16(20) << 16;
      length = 30 + u16(26) + u16(28) + csize;
      ASSERT_EQ(std::string_view(bytes).substr(length - 22, 4), "PK\x05\x06"sv);
    }
    ASSERT_LT(length, bytes.size());
    EXPECT_EQ(IdentifyFromBuffer(std::string_view(bytes).substr(0, length)).mime_type, c.want);
  }
}

// Random bytes changed in the structures that the probes read (headers, member names,
// compound-file fields): identification always returns a name and never reads out of bounds.
TEST_F(SampleTest, MutatedInputsAlwaysGetAName) {
  std::vector<std::string> inputs;
  for (const auto& entry : fs::directory_iterator(dir_->path())) {
    if (entry.is_regular_file()) inputs.push_back(ReadAll(entry.path()));
  }
  inputs.push_back(BuildOleForMutation());
  std::mt19937 rng(6);
  for (const std::string& original : inputs) {
    for (int round = 0; round < 40; ++round) {
      std::string bytes = original;
      const size_t span = std::min<size_t>(bytes.size(), 4096);
      if (span == 0) continue;
      const int changes = 1 + static_cast<int>(rng() % 8);
      for (int k = 0; k < changes; ++k) {
        bytes[rng() % span] = static_cast<char>(rng() & 0xFF);
      }
      if (rng() % 4 == 0) bytes.resize(rng() % (bytes.size() + 1));
      EXPECT_FALSE(IdentifyFromBuffer(bytes).mime_type.empty());
    }
  }
}

TEST_F(SampleTest, ConcurrentCallsAgree) {
  const fs::path docx = dir_->path() / "python.docx";
  const fs::path html = dir_->path() / "page.html";
  std::vector<std::thread> threads;
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        if (IdentifyFromFile(docx.string()).mime_type != kMimeDocx) ++wrong[t];
        if (IdentifyFromFile(html.string()).mime_type != kMimeHtmlUtf8) ++wrong[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int w : wrong) EXPECT_EQ(w, 0);
}

// ---------------------------------------------------------------------------------------
// Compound files built field by field.

constexpr uint32_t kFree = 0xFFFFFFFF;
constexpr uint32_t kEnd = 0xFFFFFFFE;
constexpr uint32_t kFatSect = 0xFFFFFFFD;
constexpr uint32_t kNone = 0xFFFFFFFF;
constexpr size_t kSector = 512;

void Put16(std::string& s, size_t off, uint16_t v) {
  s[off] = static_cast<char>(v & 0xFF);
  s[off + 1] = static_cast<char>(v >> 8);
}
void Put32(std::string& s, size_t off, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[off + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

struct DirEntry {
  std::string name;
  uint8_t type;  // 1 storage, 2 stream, 5 root
  uint32_t left = kNone;
  uint32_t right = kNone;
  uint32_t child = kNone;
};

constexpr std::string_view kMsiClsid =
    "\x84\x10\x0C\x00\x00\x00\x00\x00\xC0\x00\x00\x00\x00\x00\x00\x46"sv;

struct OleLayout {
  std::vector<DirEntry> entries;
  std::string root_clsid;
  size_t padding_sectors = 0;  // unused sectors before the directory
  bool looping_chain = false;  // the directory chain's last sector points to its first
  uint16_t sector_shift = 9;
};

// A version 3 compound file: FAT sectors first, then padding, then the directory; every
// stream is empty.
std::string BuildOle(const OleLayout& l) {
  const size_t dir_sectors = (l.entries.size() + 3) / 4;
  size_t fat_sectors = 1;
  while (fat_sectors * (kSector / 4) < fat_sectors + l.padding_sectors + dir_sectors) {
    ++fat_sectors;
  }
  const size_t total = fat_sectors + l.padding_sectors + dir_sectors;
  const uint32_t dir_start = static_cast<uint32_t>(fat_sectors + l.padding_sectors);

  std::string f(kSector * (1 + total), '\0');
  f.replace(0, 8, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1");
  Put16(f, 0x18, 0x3E);
  Put16(f, 0x1A, 3);
  Put16(f, 0x1C, 0xFFFE);
  Put16(f, 0x1E, l.sector_shift);
  Put16(f, 0x20, 6);
  Put32(f, 0x2C, static_cast<uint32_t>(fat_sectors));
  Put32(f, 0x30, dir_start);
  Put32(f, 0x38, 4096);
  Put32(f, 0x3C, kEnd);
  Put32(f, 0x44, kEnd);
  for (size_t i = 0; i < 109; ++i) {
    Put32(f, 0x4C + 4 * i, i < fat_sectors ? static_cast<uint32_t>(i) : kFree);
  }
  std::vector<uint32_t> fat(fat_sectors * (kSector / 4), kFree);
  for (size_t i = 0; i < fat_sectors; ++i) fat[i] = kFatSect;
  for (size_t i = 0; i < dir_sectors; ++i) {
    const bool last = i + 1 == dir_sectors;
    fat[dir_start + i] = last ? (l.looping_chain ? dir_start : kEnd) : dir_start + i + 1;
  }
  for (size_t i = 0; i < fat.size(); ++i) Put32(f, kSector + 4 * i, fat[i]);

  for (size_t i = 0; i < dir_sectors * 4; ++i) {
    const size_t off = kSector * (1 + dir_start) + 128 * i;
    Put32(f, off + 0x44, kNone);
    Put32(f, off + 0x48, kNone);
    Put32(f, off + 0x4C, kNone);
    if (i >= l.entries.size()) continue;
    const DirEntry& e = l.entries[i];
    for (size_t k = 0; k < e.name.size(); ++k) Put16(f, off + 2 * k, uint8_t(e.name[k]));
    Put16(f, off + 0x40, static_cast<uint16_t>(2 * (e.name.size() + 1)));
    f[off + 0x42] = static_cast<char>(e.type);
    f[off + 0x43] = 1;
    Put32(f, off + 0x44, e.left);
    Put32(f, off + 0x48, e.right);
    Put32(f, off + 0x4C, e.child);
    if (i == 0 && !l.root_clsid.empty()) f.replace(off + 0x50, 16, l.root_clsid);
    Put32(f, off + 0x74, kEnd);
  }
  return f;
}

OleLayout Layout(std::vector<DirEntry> entries, std::string clsid = "", size_t padding = 0,
                 bool looping = false, uint16_t shift = 9) {
  return OleLayout{std::move(entries), std::move(clsid), padding, looping, shift};
}

std::vector<DirEntry> RootWith(std::vector<DirEntry> children) {
  // The children as a right-leaning chain of siblings under the root.
  std::vector<DirEntry> out{{"Root Entry", 5, kNone, kNone, 1}};
  for (size_t i = 0; i < children.size(); ++i) {
    DirEntry e = children[i];
    if (i + 1 < children.size()) e.right = static_cast<uint32_t>(i + 2);
    out.push_back(e);
  }
  return out;
}

std::string BuildOleForMutation() {
  return BuildOle(Layout(RootWith({{"CompObj", 2}, {"Workbook", 2}, {"ObjectPool", 1}}), "", 2));
}

TEST(CompoundFileTest, DirectoryNamesTheKind) {
  std::vector<DirEntry> word_with_embedded_workbook =
      RootWith({{"WordDocument", 2}, {"1Table", 2}, {"ObjectPool", 1}});
  word_with_embedded_workbook[3].child = 4;  // ObjectPool holds a storage with a workbook
  word_with_embedded_workbook.push_back({"_1234", 1, kNone, kNone, 5});
  word_with_embedded_workbook.push_back({"Workbook", 2});
  std::vector<DirEntry> only_nested_workbook = RootWith({{"ObjectPool", 1}});
  only_nested_workbook[1].child = 2;
  only_nested_workbook.push_back({"Workbook", 2});
  std::vector<DirEntry> sibling_cycle = RootWith({{"CompObj", 2}, {"Workbook", 2}});
  sibling_cycle[2].left = 1;  // points back at its own sibling
  sibling_cycle[1].left = 1;  // and at itself

  const struct {
    const char* name;
    OleLayout layout;
    Want want;
  } cases[] = {
      {"workbook",
       Layout(RootWith({{"Workbook", 2}, {"\x05SummaryInformation", 2}})),
       {"application/vnd.ms-excel", ".xls"}},
      {"BIFF5 book", Layout(RootWith({{"Book", 2}})), {"application/vnd.ms-excel", ".xls"}},
      {"names ignore case",
       Layout(RootWith({{"WORKBOOK", 2}})),
       {"application/vnd.ms-excel", ".xls"}},
      {"presentation",
       Layout(RootWith({{"Current User", 2}, {"PowerPoint Document", 2}})),
       {"application/vnd.ms-powerpoint", ".ppt"}},
      {"word",
       Layout(RootWith({{"WordDocument", 2}, {"1Table", 2}})),
       {"application/x-ole-storage", ""}},
      {"word with an embedded workbook",
       Layout(word_with_embedded_workbook),
       {"application/x-ole-storage", ""}},
      {"workbook only inside a storage",
       Layout(only_nested_workbook),
       {"application/x-ole-storage", ""}},
      {"a storage named Workbook",
       Layout(RootWith({{"Workbook", 1}})),
       {"application/x-ole-storage", ""}},
      {"installer",
       Layout(RootWith({{"\x05SummaryInformation", 2}}), std::string(kMsiClsid)),
       {"application/x-ole-storage", ".msi"}},
      {"encrypted package",
       Layout(RootWith({{"EncryptionInfo", 2}, {"EncryptedPackage", 2}})),
       {"application/x-ole-storage", ""}},
      {"directory past the window",
       Layout(RootWith({{"Workbook", 2}}), "", 20),
       {"application/vnd.ms-excel", ".xls"}},
      {"directory in a second sector",
       Layout(RootWith({{"a", 2}, {"b", 2}, {"c", 2}, {"d", 2}, {"e", 2}, {"Workbook", 2}}), "", 8),
       {"application/vnd.ms-excel", ".xls"}},
      {"looping directory chain",
       Layout(RootWith({{"Workbook", 2}}), "", 0, true),
       {"application/vnd.ms-excel", ".xls"}},
      {"looping chain past the window",
       Layout(RootWith({{"Workbook", 2}}), "", 30, true),
       {"application/vnd.ms-excel", ".xls"}},
      {"sibling cycle", Layout(sibling_cycle), {"application/vnd.ms-excel", ".xls"}},
      {"bad sector shift",
       Layout(RootWith({{"Workbook", 2}}), "", 0, false, 20),
       {"application/x-ole-storage", ""}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = dir.path() / "compound";
    WriteAll(p, BuildOle(c.layout));
    const Want got = IdentifyBothWays(p);
    EXPECT_EQ(got.mime, c.want.mime) << c.name;
    EXPECT_EQ(got.ext, c.want.ext) << c.name;
  }
}

TEST(CompoundFileTest, ReadsStayBounded) {
  // A directory whose workbook entry lies past the read limit: the walk stops before it.
  std::vector<DirEntry> many;
  const size_t entries_in_limit = limits::kOleDirectoryReadLimit / 128;
  for (size_t i = 0; i < entries_in_limit + 8; ++i) many.push_back({"s" + std::to_string(i), 2});
  many.push_back({"Workbook", 2});
  const std::string long_directory = BuildOle(Layout(RootWith(many), "", 8));
  EXPECT_EQ(IdentifyFromBuffer(long_directory).mime_type, "application/x-ole-storage");
  // The same directory with the workbook first is read far enough.
  many.insert(many.begin(), {"Workbook", 2});
  many.pop_back();
  EXPECT_EQ(IdentifyFromBuffer(BuildOle(Layout(RootWith(many), "", 8))).mime_type,
            "application/vnd.ms-excel");
}

TEST(CompoundFileTest, BrokenHeaders) {
  const std::string good = BuildOle(Layout(RootWith({{"Workbook", 2}})));
  const struct {
    const char* name;
    size_t offset;
    uint32_t value;
    const char* want;
  } breaks[] = {
      {"directory sector beyond the file", 0x30, 5000, "application/x-ole-storage"},
      {"directory sector id special", 0x30, 0xFFFFFFF0, "application/x-ole-storage"},
      {"directory sector id huge", 0x30, 0xFFFFFFF9, "application/x-ole-storage"},
      // The first directory sector is still read; the chain just ends there.
      {"FAT sector beyond the file", 0x4C, 0x7FFFFFF0, "application/vnd.ms-excel"},
      {"FAT sector special", 0x4C, 0xFFFFFFFE, "application/vnd.ms-excel"},
  };
  for (const auto& b : breaks) {
    std::string bad = good;
    Put32(bad, b.offset, b.value);
    EXPECT_EQ(IdentifyFromBuffer(bad).mime_type, b.want) << b.name;
  }
  // Only the header, or only the magic.
  EXPECT_EQ(IdentifyFromBuffer(good.substr(0, 512)).mime_type, "application/x-ole-storage");
  EXPECT_EQ(IdentifyFromBuffer(good.substr(0, 8)).mime_type, "application/x-ole-storage");
}

// ---------------------------------------------------------------------------------------
// Text at the window's edge and in other character sets.

struct TextCase {
  const char* name;
  std::string bytes;
  const char* want;
};

// Text at the window's edges, in the character sets and mark-ups, and bytes that are not text.
std::vector<TextCase> TextCases() {
  const size_t kWin = limits::kIdentifyWindow;
  const std::string han = "\xE4\xB8\xAD";  // U+4E2D in UTF-8
  // The window ends after the first byte of a three-byte character.
  const std::string split_after_one = std::string(kWin - 1, 'a') + han + "tail";
  // The window ends after two of its bytes.
  const std::string split_after_two = std::string(kWin - 2, 'a') + han + "tail";
  // UTF-16LE with a surrogate pair cut by the window's end.
  std::string utf16_split = "\xFF\xFE";
  while (utf16_split.size() < kWin - 2) utf16_split += std::string("a\0", 2);
  utf16_split += "\x3D\xD8\x00\xDE";  // U+1F600, its low half past the window
  // A NUL right after the window is never seen.
  const std::string nul_after_window = std::string(kWin, 'x') + std::string(1, '\0');
  // JSON cut by the window is still JSON; the same text not cut is not.
  std::string long_json = "[";
  while (long_json.size() < kWin + 100) long_json += "\"value\", ";
  long_json += "\"end\"]";
  const std::string invalid_utf8_middle = "abc\xC3\x28 and more text";

  return {
      {"empty", "", "text/plain; charset=utf-8"},
      {"split after one byte", split_after_one, "text/plain; charset=utf-8"},
      {"split after two bytes", split_after_two, "text/plain; charset=utf-8"},
      {"short text ending in a cut character", "abc\xE4\xB8", "text/plain; charset=utf-8"},
      {"utf-16 pair split", utf16_split, "text/plain; charset=utf-16le"},
      {"nul after the window", nul_after_window, "text/plain; charset=utf-8"},
      {"nul inside", std::string("ab\0cd", 5), "application/octet-stream"},
      {"control byte", "text\x01more", "application/octet-stream"},
      {"escape and form feed", "\x1B[1mbold\x1B[0m\f\n", "text/plain; charset=utf-8"},
      {"invalid utf-8", invalid_utf8_middle, "text/plain; charset=iso-8859-1"},
      {"overlong utf-8", "ab\xC0\xAF", "text/plain; charset=iso-8859-1"},
      {"utf-16 surrogate code in utf-8", "ab\xED\xA0\xBF", "text/plain; charset=iso-8859-1"},
      {"C1 byte", "ab\xED\xA0\x80", "text/plain; charset=windows-1252"},
      {"nul-spaced but too short for utf-16", std::string("a\0b\0\x01\0", 6),
       "application/octet-stream"},
      {"cut json", long_json, "application/json"},
      {"short unfinished json", "{\"a\": [1, 2", "text/plain; charset=utf-8"},
      {"json scalar", "\"just a string\"", "text/plain; charset=utf-8"},
      {"json with trailing text", "{} x", "text/plain; charset=utf-8"},
      {"json bad escape", "[\"\\q\"]", "text/plain; charset=utf-8"},
      {"json leading zero", "[01]", "text/plain; charset=utf-8"},
      {"json nested", "{\"a\":[{\"b\":[[],{}]}],\"c\":-1.5E+2}", "application/json"},
      {"html doctype lower case", "<!doctype html><title>x</title>", "text/html; charset=utf-8"},
      {"html comment first", "<!-- note -->\n<p>x", "text/html; charset=utf-8"},
      {"not html: tag prefix", "<abbr>x</abbr>", "text/plain; charset=utf-8"},
      {"xml", "<?xml version=\"1.0\"?><a/>", "text/xml; charset=utf-8"},
      {"not xml: no declaration", "<note>text</note>", "text/plain; charset=utf-8"},
      {"rtf", "{\\rtf1 x}", "text/rtf"},
  };
}

TEST(TextTest, WindowEdgesAndCharsets) {
  std::string long_json;
  for (const TextCase& c : TextCases()) {
    EXPECT_EQ(IdentifyFromBuffer(c.bytes).mime_type, c.want) << c.name;
    if (c.name == "cut json"sv) long_json = c.bytes;
  }
  // The cut JSON again, but only its first part: unfinished and not cut, so plain text.
  ASSERT_FALSE(long_json.empty());
  EXPECT_EQ(IdentifyFromBuffer(std::string_view(long_json).substr(0, 200)).mime_type,
            "text/plain; charset=utf-8");
}

// ---------------------------------------------------------------------------------------
// Text after a leading run of NUL bytes, and UTF-8 text with a few stray bytes.

struct NulRunCase {
  const char* name;
  std::string bytes;
  const char* want;
};

std::vector<NulRunCase> NulRunCases() {
  const std::string log = "2024-05-01 联系 13800138000 login ok\n";
  const size_t kWin = limits::kIdentifyWindow;
  const size_t kMiB = 1024 * 1024;
  auto nuls = [](size_t n) { return std::string(n, '\0'); };
  std::string long_log;
  while (long_log.size() < 2 * kWin) long_log += log;
  return {
      {"16 NUL bytes", nuls(16) + log, "text/plain; charset=utf-8"},
      {"a window of NUL bytes", nuls(kWin) + log, "text/plain; charset=utf-8"},
      {"a window and one", nuls(kWin + 1) + log, "text/plain; charset=utf-8"},
      {"64 KiB and some", nuls(65536 + 77) + long_log, "text/plain; charset=utf-8"},
      {"1 MiB", nuls(kMiB) + log, "text/plain; charset=utf-8"},
      {"1 MiB, a longer text", nuls(kMiB) + long_log, "text/plain; charset=utf-8"},
      {"json after the run", nuls(100) + "{\"phone\": \"13800138000\"}", "application/json"},
      {"1 MiB and one", nuls(kMiB + 1) + log, "text/plain; charset=utf-8"},
      {"1,040 KiB", nuls(1040 * 1024) + log, "text/plain; charset=utf-8"},
      {"4 MiB", nuls(4 * kMiB) + long_log, "text/plain; charset=utf-8"},
      {"64 MiB", nuls(64 * kMiB) + log, "text/plain; charset=utf-8"},
      {"64 MiB, then a control byte", nuls(64 * kMiB) + "\x02" + log, "application/octet-stream"},
      {"4 MiB, then a zip", nuls(4 * kMiB) + "PK\x03\x04" + log, "application/octet-stream"},
      {"NUL bytes only", nuls(5000), "application/octet-stream"},
      {"a NUL after the text", nuls(16) + log + nuls(1) + log, "application/octet-stream"},
      {"a control byte after the run", nuls(16) + "\x01" + log, "application/octet-stream"},
      {"one NUL, then utf-16be", std::string("\0a\0b\0c\0d", 8), "text/plain; charset=utf-16be"},
  };
}

TEST(TextTest, TextAfterALeadingNulRunIsText) {
  TempDir dir;
  for (const NulRunCase& c : NulRunCases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IdentifyFromBuffer(c.bytes).mime_type, c.want);
    const fs::path p = dir.path() / "sample";
    WriteAll(p, c.bytes);
    EXPECT_EQ(IdentifyFromFile(p.string()).mime_type, c.want);
  }
}

TEST(TextTest, HeadSizeCoversTheNulRunAndTheWindowAfterIt) {
  const size_t kWin = limits::kIdentifyWindow;
  EXPECT_EQ(IdentifyHeadSize(""), kWin);
  EXPECT_EQ(IdentifyHeadSize("text"), kWin);
  EXPECT_EQ(IdentifyHeadSize(std::string(10, '\0')), 10 + kWin);
  EXPECT_EQ(IdentifyHeadSize(std::string(10, '\0') + "x" + std::string(10, '\0')), 10 + kWin);
  const size_t kLong = 64 * 1024 * 1024 + 9;
  EXPECT_EQ(IdentifyHeadSize(std::string(kLong, '\0')), kLong + kWin);
}

// A reader may let go of a long run's bytes before its last window: what is left is
// identified as the whole is.
TEST(TextTest, PassableHeadKeepsTheIdentification) {
  const size_t kWin = limits::kIdentifyWindow;
  const std::string log = "2024-05-01 联系 13800138000 login ok\n";
  EXPECT_EQ(IdentifyPassableHead(""), 0u);
  EXPECT_EQ(IdentifyPassableHead("text" + std::string(9000, '\0')), 0u);
  EXPECT_EQ(IdentifyPassableHead(std::string(kWin, '\0') + log), 0u);
  EXPECT_EQ(IdentifyPassableHead(std::string(kWin + 1, '\0')), 1u);
  for (const std::string& after : {log, std::string("\x02") + log, std::string("PK\x03\x04"),
                                   std::string("a\0b\0c\0", 6), std::string()}) {
    for (size_t run : {kWin + 1, size_t{5000}, size_t{1} << 20, (size_t{1} << 20) + 13}) {
      const std::string whole = std::string(run, '\0') + after;
      const size_t drop = IdentifyPassableHead(whole);
      EXPECT_EQ(drop, run - kWin);
      EXPECT_EQ(IdentifyFromBuffer(std::string_view(whole).substr(drop)).mime_type,
                IdentifyFromBuffer(whole).mime_type)
          << run;
    }
  }
}

// A log truncated in place while its writer goes on begins with a hole as long as the old
// log: a sparse file's hole of 1 GiB, alone or after stored zero bytes and before more of
// them, is passed over without being read.
TEST(FileTest, TextAfterASparseHoleIsText) {
  TempDir dir;
  const std::string log = "2024-05-01 编号 110101199003077774 login ok\n";
  const off_t kGiB = off_t{1} << 30;
  const struct {
    const char* name;
    off_t stored_before;  // zero bytes written before the hole
    off_t hole;
    off_t stored_after;  // and after it
    const char* want;
  } cases[] = {
      {"a hole of 1 GiB", 0, kGiB, 0, "text/plain; charset=utf-8"},
      {"zero bytes, a hole, zero bytes", 70000, kGiB, 200000, "text/plain; charset=utf-8"},
      {"a hole only", 0, kGiB, 0, "application/octet-stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = dir.path() / "app.log";
    fs::remove(p);
    const int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    const std::string zeros(static_cast<size_t>(std::max(c.stored_before, c.stored_after)), '\0');
    ASSERT_EQ(::write(fd, zeros.data(), static_cast<size_t>(c.stored_before)), c.stored_before);
    ASSERT_EQ(::ftruncate(fd, c.stored_before + c.hole), 0);
    ASSERT_EQ(::lseek(fd, 0, SEEK_END), c.stored_before + c.hole);
    ASSERT_EQ(::write(fd, zeros.data(), static_cast<size_t>(c.stored_after)), c.stored_after);
    if (std::string_view(c.want) != "application/octet-stream") {
      ASSERT_EQ(::write(fd, log.data(), log.size()), static_cast<ssize_t>(log.size()));
    }
    ::close(fd);
    EXPECT_EQ(IdentifyFromFile(p.string()).mime_type, c.want);
  }
}

TEST(TextTest, Utf8WithAFewStrayBytesIsUtf8) {
  const std::string han = "\xE4\xB8\xAD";  // U+4E2D
  std::string ascii_block;
  while (ascii_block.size() < 3000) ascii_block += "user login from 10.0.0.1 ok\n";
  const struct {
    const char* name;
    std::string bytes;
    const char* want;
  } kCases[] = {
      // One Latin-1 "e acute" among four Chinese characters (31 bytes).
      {"stray after chinese", "联系 13800138000 绝密 caf\xE9\n", "text/plain; charset=utf-8"},
      {"more strays than characters", "caf\xE9 \xC3\xA9t\xE9 ok", "text/plain; charset=iso-8859-1"},
      {"stray among ascii, one in 256 bytes",
       ascii_block.substr(0, 2000) + "\xE9" + ascii_block.substr(0, 900),
       "text/plain; charset=utf-8"},
      {"strays among ascii, more than one in 256", ascii_block.substr(0, 400) + "\xE9\xE8\xE0",
       "text/plain; charset=iso-8859-1"},
      {"a cut lead byte is no stray", "联系 caf\xE9 " + han.substr(0, 2),
       "text/plain; charset=utf-8"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(IdentifyFromBuffer(c.bytes).mime_type, c.want) << c.name;
  }
}

// ---------------------------------------------------------------------------------------
// The word and vector text checks against a plain byte-at-a-time reference.

bool ReferenceHasBinaryByte(std::string_view s) {
  for (char ch : s) {
    const auto b = static_cast<uint8_t>(ch);
    const bool text_control = (b >= 0x08 && b <= 0x0D) || b == 0x1B;
    if ((b < 0x20 && !text_control) || b == 0x7F) return true;
  }
  return false;
}

bool ReferenceIsUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<uint8_t>(s[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint8_t lo = 0x80;
    uint8_t hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    for (size_t k = 1; k < len; ++k) {
      if (i + k >= s.size()) return true;
      const auto c = static_cast<uint8_t>(s[i + k]);
      if (k == 1 ? (c < lo || c > hi) : (c < 0x80 || c > 0xBF)) return false;
    }
    i += len;
  }
  return true;
}

std::string Hex(std::string_view s) {
  std::string out;
  char buf[4];
  for (char c : s) {
    std::snprintf(buf, sizeof buf, "%02x", static_cast<unsigned>(static_cast<uint8_t>(c)));
    out += buf;
  }
  return out;
}

// Holds every built implementation of the text checks to the reference, input by input, and
// counts the answers so that a test can tell that its inputs reach both of them.
class TextCheckDiffer {
 public:
  struct Impl {
    const char* name;
    bool (*has_binary_byte)(std::string_view);
    bool (*is_utf8)(std::string_view);
  };

  TextCheckDiffer() {
    impls_.push_back({"chosen", detail::HasBinaryByte, detail::IsUtf8});
    impls_.push_back(
        {"words", detail::textscan::HasBinaryByteWords, detail::textscan::IsUtf8Words});
#if defined(__SSE2__)
    impls_.push_back({"sse2", detail::textscan::HasBinaryByteSse2, detail::textscan::IsUtf8Sse2});
#endif
  }

  void Check(std::string_view s, std::string_view what) {
    ++inputs_;
    const bool binary = ReferenceHasBinaryByte(s);
    const bool utf8 = ReferenceIsUtf8(s);
    ++(binary ? binary_ : not_binary_);
    ++(utf8 ? utf8_ : not_utf8_);
    for (const Impl& impl : impls_) {
      if (impl.has_binary_byte(s) != binary) Report(impl.name, "HasBinaryByte", binary, s, what);
      if (impl.is_utf8(s) != utf8) Report(impl.name, "IsUtf8", utf8, s, what);
    }
  }

  // Every window of bytes: whole, cut at the end, and shifted against the word boundaries.
  void CheckWindowAndCuts(std::string_view bytes, std::string_view what) {
    const std::string_view w = bytes.substr(0, limits::kIdentifyWindow);
    for (size_t cut = 0; cut <= std::min<size_t>(w.size(), 40); ++cut) {
      Check(w.substr(0, w.size() - cut), what);
    }
    for (size_t shift = 1; shift <= std::min<size_t>(w.size(), 33); ++shift) {
      Check(w.substr(shift), what);
    }
  }

  size_t inputs() const { return inputs_; }
  // How many inputs the reference found to hold a binary byte, to hold none, to be UTF-8
  // and not to be.
  size_t binary() const { return binary_; }
  size_t not_binary() const { return not_binary_; }
  size_t utf8() const { return utf8_; }
  size_t not_utf8() const { return not_utf8_; }

 private:
  void Report(const char* impl, const char* check, bool want, std::string_view s,
              std::string_view what) {
    if (++failures_ > 20) return;  // the first ones tell enough
    ADD_FAILURE() << impl << " " << check << " gave " << !want << ", the reference " << want
                  << ", on " << what << " (" << s.size() << " bytes): " << Hex(s.substr(0, 200));
  }

  std::vector<Impl> impls_;
  size_t inputs_ = 0, failures_ = 0;
  size_t binary_ = 0, not_binary_ = 0, utf8_ = 0, not_utf8_ = 0;
};

// Single bytes and sequences that the checks treat differently: the control bytes on either
// side of the text controls, every class of lead byte, continuation bytes, and characters that
// are whole, cut, overlong, surrogates, above U+10FFFF or broken by an ASCII byte.
const std::vector<std::string>& EdgePieces() {
  static const std::vector<std::string> pieces = [] {
    // Each in hexadecimal, two digits a byte.
    constexpr const char* kHex[] = {
        "00",       "01",          "07",     "08",     "0d",     "0e",       "1a",       "1b",
        "1c",       "1f",          "20",     "7e",     "7f",     "80",       "bf",       "c0",
        "c1",       "c2",          "df",     "e0",     "e1",     "ed",       "ef",       "f0",
        "f4",       "f5",          "f8",     "ff",     "c280",   "dfbf",     "c3a9",     "e0a080",
        "e09fbf",   "e4b8ad",      "ed9fbf", "eda080", "efbfbf", "f0908080", "f08fbfbf", "f09f9880",
        "f48fbfbf", "f4908080",    "c0af",   "e4b8",   "e441",   "e4b841",   "f09f98",   "f09f4180",
        "c3a9a9",   "e4b8ade69687"};
    std::vector<std::string> out;
    for (std::string_view hex : kHex) {
      std::string bytes;
      for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
      }
      out.push_back(bytes);
    }
    return out;
  }();
  return pieces;
}

TEST(TextScanTest, AgreesWithTheByteReferenceOnTheTextTable) {
  TextCheckDiffer differ;
  for (const TextCase& c : TextCases()) differ.CheckWindowAndCuts(c.bytes, c.name);
  EXPECT_GT(differ.binary(), 0u);
  EXPECT_GT(differ.not_utf8(), 0u);
}

TEST(TextScanTest, AgreesWithTheByteReferenceAtEveryOffset) {
  TextCheckDiffer differ;
  // An ASCII line, and one of Chinese characters among ASCII, so that a piece lands both
  // after ASCII and after (or inside) multi-byte characters.
  const std::string ascii = "The quick brown fox jumps over the lazy dog; 0123456789 times, 42.\n";
  const std::string mixed = "报告 report 客户合同 amount 北京 delivery 项目 x";
  for (const std::string& background : {ascii, mixed}) {
    for (size_t len = 0; len <= background.size(); ++len) {
      const std::string_view base = std::string_view(background).substr(0, len);
      for (size_t pos = 0; pos <= len; ++pos) {
        for (const std::string& piece : EdgePieces()) {
          const std::string s =
              std::string(base.substr(0, pos)) + piece + std::string(base.substr(pos));
          differ.Check(s, "a piece inside a line");
          // The same cut inside the piece, as a window's end cuts a character.
          for (size_t k = 1; k < piece.size(); ++k) {
            differ.Check(std::string_view(s).substr(0, pos + k), "a piece cut at the end");
          }
        }
      }
    }
  }
  EXPECT_GT(differ.inputs(), 100000u);
  EXPECT_GT(differ.utf8(), 0u);
  EXPECT_GT(differ.not_utf8(), 0u);
  EXPECT_GT(differ.binary(), 0u);
  EXPECT_GT(differ.not_binary(), 0u);
}

TEST(TextScanTest, AgreesWithTheByteReferenceOnFullWindows) {
  TextCheckDiffer differ;
  const size_t kWin = limits::kIdentifyWindow;
  std::string ascii, chinese;
  while (ascii.size() < kWin) ascii += "plain words of a report, line after line\n";
  while (chinese.size() < kWin) chinese += "客户合同已经签订，项目预算会议记录。\n";
  ascii.resize(kWin);
  chinese.resize(kWin);  // cut inside a character, as a window cuts longer text
  for (const std::string& text : {ascii, chinese}) {
    // A piece at each position near the ends, and in between on either side of the
    // boundaries of the groups of four vectors that the binary check tests at once.
    for (size_t pos = 0; pos < kWin; ++pos) {
      const size_t in_group = pos % 64;
      if (pos >= 80 && pos + 80 < kWin && in_group != 0 && in_group != 15 && in_group != 16 &&
          in_group != 63) {
        continue;
      }
      for (const std::string& piece : EdgePieces()) {
        std::string s = text;
        s.replace(pos, std::min(piece.size(), kWin - pos), piece.substr(0, kWin - pos));
        differ.Check(s, "a piece in a full window");
      }
    }
    // Truncated at every length near the end and the start.
    for (size_t len = 0; len <= kWin; ++len) {
      if (len > 200 && len + 40 < kWin) continue;
      differ.Check(std::string_view(text).substr(0, len), "a window cut short");
    }
  }
  EXPECT_GT(differ.utf8(), 0u);
  EXPECT_GT(differ.not_utf8(), 0u);
  EXPECT_GT(differ.binary(), 0u);
}

TEST(TextScanTest, AgreesWithTheByteReferenceOnRandomInputs) {
  TextCheckDiffer differ;
  std::mt19937 rng(20240601);
  const std::vector<std::string> words = {"a", "word", " ", "\n", "\t", "中", "文字", "é", "😀"};
  for (int n = 0; n < 20000; ++n) {
    std::string s;
    const size_t parts = rng() % 120;
    for (size_t k = 0; k < parts; ++k) {
      switch (rng() % 4) {
        case 0:
          s += EdgePieces()[rng() % EdgePieces().size()];
          break;
        case 1:
          s += static_cast<char>(rng() & 0xFF);
          break;
        default:
          s += words[rng() % words.size()];
      }
    }
    differ.Check(s, "random pieces");
  }
  // One byte of a valid window changed to any value, anywhere.
  std::string text;
  while (text.size() < limits::kIdentifyWindow) text += "报告 report 客户 1380013 合同\n";
  text.resize(limits::kIdentifyWindow);
  for (int n = 0; n < 3000; ++n) {
    std::string s = text;
    s[rng() % s.size()] = static_cast<char>(rng() & 0xFF);
    differ.Check(s, "one byte changed");
  }
  EXPECT_GT(differ.utf8(), 0u);
  EXPECT_GT(differ.not_utf8(), 0u);
  EXPECT_GT(differ.binary(), 0u);
  EXPECT_GT(differ.not_binary(), 0u);
}

TEST_F(SampleTest, TextChecksAgreeWithTheByteReference) {
  TextCheckDiffer differ;
  for (const auto& entry : fs::directory_iterator(dir_->path())) {
    if (!entry.is_regular_file()) continue;
    differ.CheckWindowAndCuts(ReadAll(entry.path()), entry.path().string());
  }
  EXPECT_GT(differ.inputs(), 100u);
}

TEST(TextScanTest, AgreesWithTheByteReferenceOnTheCorpus) {
  if (!fs::exists(CorpusDir())) GTEST_SKIP() << "no corpus at " << CorpusDir();
  TextCheckDiffer differ;
  for (const auto& entry : fs::recursive_directory_iterator(CorpusDir())) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::string window(limits::kIdentifyWindow, '\0');
    in.read(window.data(), static_cast<std::streamsize>(window.size()));
    window.resize(static_cast<size_t>(in.gcount()));
    differ.CheckWindowAndCuts(window, entry.path().string());
  }
  EXPECT_GT(differ.utf8(), 0u);
  EXPECT_GT(differ.not_utf8(), 0u);
}

// ---------------------------------------------------------------------------------------
// Files that cannot be read.

TEST(FileTest, UnreadableFilesGiveAnEmptyType) {
  TempDir dir;
  const fs::path fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path target = dir.path() / "target.txt";
  WriteAll(target, "text\n");
  const fs::path link = dir.path() / "link.txt";
  fs::create_symlink(target, link);
  const fs::path missing = dir.path() / "missing";

  // No writer holds the FIFO open: a blocking open or read would hang here.
  for (const fs::path& p : {fifo, link, missing, dir.path()}) {
    const Identification got = IdentifyFromFile(p.string());
    EXPECT_EQ(got.mime_type, "") << p;
    EXPECT_EQ(got.extension, "") << p;
    EXPECT_FALSE(got.elapsed.empty()) << p;
  }
  EXPECT_EQ(IdentifyFromFile(target.string()).mime_type, "text/plain; charset=utf-8");
}

TEST(FileTest, EmptyAndShortFilesAreIdentifiedFromWhatTheyHold) {
  TempDir dir;
  const fs::path empty = dir.path() / "empty";
  WriteAll(empty, "");
  EXPECT_EQ(IdentifyFromFile(empty.string()).mime_type, "text/plain; charset=utf-8");
  const fs::path pdf = dir.path() / "short.pdf";
  WriteAll(pdf, "%PDF-1.7\n");
  EXPECT_EQ(IdentifyFromFile(pdf.string()).mime_type, "application/pdf");
}

// A directory below a scan root swapped for a link to a tree outside it after the listing:
// identification opens nothing through the link, so neither the PDF's header nor the compound
// file's directory out there shows; files below the root are identified as before.
TEST(FileTest, ADirectorySwappedForALinkShowsNothingOutsideTheRoot) {
  TempDir dir;
  const fs::path root = dir.path() / "root";
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(root / "sub");
  fs::create_directories(outside);
  WriteAll(root / "sub" / "a", "text\n");
  WriteAll(root / "sub" / "b", "text\n");
  WriteAll(root / "real.pdf", "%PDF-1.7\n");
  const std::string pdf = "%PDF-1.7\n";
  const std::string ole = BuildOleForMutation();
  WriteAll(outside / "a", pdf);
  WriteAll(outside / "b", ole);
  const std::string ole_type = IdentifyFromBuffer(ole).mime_type;
  ASSERT_NE(ole_type.find("ms-excel"), std::string::npos) << ole_type;

  struct RootsReset {
    ~RootsReset() { utilfunc::SetScanRoots({}); }
  } reset;
  utilfunc::SetScanRoots({root.string()});
  EXPECT_EQ(IdentifyFromFile((root / "sub" / "a").string()).mime_type, "text/plain; charset=utf-8");
  EXPECT_EQ(IdentifyFromFile((root / "real.pdf").string()).mime_type, "application/pdf");

  fs::rename(root / "sub", root / "sub.listed");
  fs::create_directory_symlink(outside, root / "sub");
  for (const char* name : {"a", "b"}) {
    const Identification got = IdentifyFromFile((root / "sub" / name).string());
    EXPECT_EQ(got.mime_type, "") << name;
    EXPECT_EQ(got.extension, "") << name;
  }
  EXPECT_EQ(IdentifyFromFile((root / "real.pdf").string()).mime_type, "application/pdf");

  // Without scan roots (a caller that scans nothing) the path is opened as named.
  utilfunc::SetScanRoots({});
  EXPECT_EQ(IdentifyFromFile((root / "sub" / "a").string()).mime_type, "application/pdf");
  EXPECT_EQ(IdentifyFromFile((root / "sub" / "b").string()).mime_type, ole_type);
}

// ---------------------------------------------------------------------------------------
// The shared corpus: every input file gets the name that its kind calls for.

std::string CorpusDir() { return std::string(SARVO_SHARED_DIR) + "/corpus"; }

TEST(CorpusTest, EveryFileGetsItsKindsName) {
  const fs::path manifest = fs::path(CorpusDir()) / "MANIFEST.tsv";
  if (!fs::exists(manifest)) GTEST_SKIP() << "no corpus at " << CorpusDir();

  const std::map<std::string, Want> by_kind = {
      {"pdf", {"application/pdf", ".pdf"}},
      {"doc", {"application/x-ole-storage", ""}},
      {"xls", {"application/vnd.ms-excel", ".xls"}},
      {"ppt", {"application/vnd.ms-powerpoint", ".ppt"}},
      {"docx", {std::string(kMimeDocx), ".docx"}},
      {"xlsx", {std::string(kMimeXlsx), ".xlsx"}},
      {"pptx", {std::string(kMimePptx), ".pptx"}},
      {"odt", {"application/vnd.oasis.opendocument.text", ".odt"}},
      {"rtf", {"text/rtf", ".rtf"}},
      {"zip", {"application/zip", ".zip"}},
      {"tar", {"application/x-tar", ".tar"}},
      {"gzip", {"application/gzip", ".gz"}},
      {"7z", {"application/x-7z-compressed", ".7z"}},
      {"rar", {"application/x-rar-compressed", ".rar"}},
  };
  // Files whose name depends on more than their kind: text by its character set, images by
  // their format, encrypted OOXML (a compound file holding the encrypted package) and the
  // files of misc/ (wrong or missing extension).
  const std::map<std::string, Want> by_file = {
      {"docx/testWORD_protected_passtika.docx", {"application/x-ole-storage", ""}},
      {"xlsx/testEXCEL_protected_passtika.xlsx", {"application/x-ole-storage", ""}},
      {"pptx/testPPT_protected_passtika.pptx", {"application/x-ole-storage", ""}},
      {"text/standardized_text.txt", {"text/plain; charset=utf-8", ""}},
      {"text/testTXTNonASCIIUTF8.txt", {"text/plain; charset=utf-8", ""}},
      {"text/candide-utf-16le.txt", {"text/plain; charset=utf-16le", ""}},
      {"text/candide-windows-1252.txt", {"text/plain; charset=iso-8859-1", ""}},
      {"text/sunzi-bingfa-simplified-gbk.txt", {"text/plain; charset=gb18030", ""}},
      {"text/sunzi-bingfa-traditional-big5.txt", {"text/plain; charset=big5", ""}},
      {"html-xml-json/testHTML_charset_utf16le.html", {"text/html; charset=utf-16le", ".html"}},
      {"html-xml-json/standardized_text.html", {"text/html; charset=utf-8", ".html"}},
      {"html-xml-json/testXML.xml", {"text/xml; charset=utf-8", ".xml"}},
      {"html-xml-json/testXXE.xml", {"text/xml; charset=utf-8", ".xml"}},
      {"html-xml-json/standardized_text.json", {"application/json", ".json"}},
      {"html-xml-json/utf16xmlsvg.testfile", {"text/xml; charset=utf-16le", ".xml"}},
      {"image/testPNG.png", {"image/png", ".png"}},
      {"image/testJPEG.jpg", {"image/jpeg", ".jpg"}},
      {"image/testGIF.gif", {"image/gif", ".gif"}},
      {"image/testBMP.bmp", {"image/bmp", ".bmp"}},
      {"image/testTIFF.tif", {"image/tiff", ".tiff"}},
      {"image/standardized_text.png", {"image/png", ".png"}},
      // A fuzzed header with neither a magic nor a checksum: nothing says tar.
      {"tar/test_read_format_tar_V_negative_size.tar", {"application/octet-stream", ""}},
      {"misc/testWordPerfect_42.doc", {"application/octet-stream", ""}},
      {"misc/testIBMDisplayWrite40.doc", {"application/octet-stream", ""}},
      {"misc/testODTnotaZipFile.odt", {"text/plain; charset=utf-8", ""}},
      {"misc/standardized_text.tiff", {"image/png", ".png"}},
      {"misc/docx_paragraphs_and_tables", {std::string(kMimeDocx), ".docx"}},
      {"misc/issue311docx.testfile", {std::string(kMimeDocx), ".docx"}},
  };

  std::ifstream in(manifest);
  std::string line;
  std::getline(in, line);  // header
  std::set<std::string> seen;
  int checked = 0;
  while (std::getline(in, line)) {
    const std::vector<std::string> cols = utilfunc::Split(line, "\t");
    ASSERT_GE(cols.size(), 5u) << line;
    const std::string& rel = cols[0];
    const std::string& kind = cols[4];
    if (rel.ends_with(".expected.txt")) continue;
    Want want;
    if (auto it = by_file.find(rel); it != by_file.end()) {
      want = it->second;
      seen.insert(rel);
    } else if (auto k = by_kind.find(kind); k != by_kind.end()) {
      want = k->second;
    } else {
      ADD_FAILURE() << "no expectation for " << rel << " of kind " << kind;
      continue;
    }
    const Want got = IdentifyBothWays(fs::path(CorpusDir()) / rel);
    EXPECT_EQ(got.mime, want.mime) << rel;
    EXPECT_EQ(got.ext, want.ext) << rel;
    ++checked;
  }
  EXPECT_GT(checked, 100);
  for (const auto& [rel, want] : by_file) EXPECT_TRUE(seen.count(rel)) << rel << " not listed";
}

}  // namespace
}  // namespace sarvo::fileidentify
