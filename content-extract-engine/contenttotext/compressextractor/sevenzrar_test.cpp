// The 7z and RAR extractors over generated archives (7z made by the 7z program, RAR 4 and 5
// written byte by byte with stored members) and the shared corpus: member kinds and names,
// nesting, encryption, damaged and cut archives, volumes, the member filters, the handler's
// stop and the accumulating walks.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "content-extract-engine/contenttotext/compressextractor/compressextractor.h"
#include "content-extract-engine/contenttotext/compressextractor/libarchive_reader.h"
#include "content-extract-engine/contenttotext/compressextractor/testdata/archive_fixtures.h"
#include "content-extract-engine/contenttotext/contenttotext.h"
#include "content-extract-engine/contenttotext/extractor_interface/extract_test_support.h"
#include "content-extract-engine/contenttotext/extractor_interface/readrecord.h"
#include "tests/testing/testing.h"
#include "utils/utilfunc/belowroot.h"

namespace sarvo::compressextractor {
namespace {

using archive_fixtures::PolicyContext;
using extract_test::LogCapture;
using extract_test::Recorder;

constexpr char k7zType[] = "application/x-7z-compressed";
constexpr char kRarType[] = "application/x-rar-compressed";
constexpr char kAscii[] = "ascii member 110101199003077777\n";
constexpr char kChinese[] = "中文成员：身份证号码 110101199003077777\n";

class SevenZipRarTest : public archive_fixtures::ArchiveFixturesTest {
 protected:
  static void SetUpTestSuite() {
    ArchiveFixturesTest::SetUpTestSuite();
    const std::string cmd = std::string("python3 '") + SARVO_SOURCE_DIR +
                            "/content-extract-engine/contenttotext/compressextractor/testdata/"
                            "make_7z_rar.py' '" +
                            Path("") + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }

  static const TextExtractor& For(const std::string& name) {
    return TextExtractorFactory(name.ends_with(".7z") ? k7zType : kRarType);
  }
  static std::string TypeOf(const std::string& name) {
    return name.ends_with(".7z") ? k7zType : kRarType;
  }
  static std::string Word(const std::string& name) { return name.ends_with(".7z") ? "7z" : "rar"; }

  // Walks a fixture (a name under the fixture directory or an absolute path) through the file
  // road or the buffer road at depth 1.
  static CallbackResult Walk(const std::string& name, bool file, Recorder& rec,
                             const Context& context = {}) {
    const std::string path = name.starts_with("/") ? name : Path(name);
    const TextExtractor& x = For(name);
    if (file) return x.GetTextFromFileWithCallback(path, 0, TypeOf(name), 1, rec.Bytes(), context);
    const std::string bytes = ReadAll(path);
    return x.GetTextFromBufferWithCallback(path, bytes, 0, TypeOf(name), 1, rec.Bytes(), context);
  }
  static std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static std::vector<std::string> Texts(const Recorder& rec) {
    std::vector<std::string> v;
    for (const auto& d : rec.deliveries) v.push_back(d.text);
    return v;
  }
  static std::string Corpus(const std::string& rel) {
    return std::string(SARVO_SHARED_DIR) + "/corpus/" + rel;
  }
  static bool HaveCorpus() { return std::filesystem::exists(Corpus("MANIFEST.tsv")); }
};

TEST_F(SevenZipRarTest, FactoryNamesTheFormats) {
  auto word = [](const char* type) {
    const auto* x = dynamic_cast<const detail::ArchiveExtractor*>(&TextExtractorFactory(type));
    return x != nullptr ? std::string(x->FormatWord()) : std::string();
  };
  EXPECT_EQ(word(k7zType), "7z");
  for (const char* t : {"application/rar", "application/x-rar", " application/x-rar-compressed "})
    EXPECT_EQ(word(t), "rar") << t;
}

TEST_F(SevenZipRarTest, MembersWithChineseAndAsciiNames) {
  for (const std::string name : {"mixed.7z", "mixed4.rar", "mixed5.rar"}) {
    for (bool file : {true, false}) {
      Recorder rec;
      LogCapture logs;
      const auto r = Walk(name, file, rec);
      EXPECT_EQ(r.result, 0) << name;
      EXPECT_EQ(r.text, "");
      EXPECT_FALSE(r.elapsed.empty());
      const std::string word = Word(name);
      EXPECT_EQ(
          logs.Count("提取文本: 正在解析" + word + (file ? "(file)" : "(buffer)") + "文档..."), 1)
          << name;
      EXPECT_EQ(logs.Count("[" + word + "] End reading sub file: EOF"), 1) << logs.Text();
      // The directory and the empty member yield nothing; the two texts arrive whole.
      std::vector<std::string> texts = Texts(rec);
      std::sort(texts.begin(), texts.end());
      EXPECT_EQ(texts, (std::vector<std::string>{kAscii, kChinese})) << name << file;
      for (const auto& d : rec.deliveries) EXPECT_EQ(d.path, Path(name));
    }
  }
}

TEST_F(SevenZipRarTest, NamesArriveAsUtf8ForTheFilters) {
  // A path exception on the Chinese directory name works only if the name came out as UTF-8.
  for (const std::string name : {"mixed.7z", "mixed4.rar", "mixed5.rar"}) {
    PolicyContext ctx({archive_fixtures::PathExceptionPolicy("docs/中文")});
    Recorder rec;
    LogCapture logs;
    EXPECT_EQ(Walk(name, true, rec, ctx.get()).result, 0);
    EXPECT_EQ(Texts(rec), std::vector<std::string>{kAscii}) << name;
  }
}

TEST_F(SevenZipRarTest, NestedArchivesAgainstTheDepthLimit) {
  const struct {
    std::string name;
    std::string inner_word;  // the nested archive of the same format
    std::string inner_text;
  } cases[] = {
      {"nested.7z", "7z", "7z inside 7z\n"},
      {"nested4.rar", "rar", "rar inside rar\n"},
      {"nested5.rar", "rar", "rar inside rar\n"},
  };
  for (const auto& c : cases) {
    {
      archive_fixtures::UseDepthLimit(5);
      Recorder rec;
      LogCapture logs;
      EXPECT_EQ(Walk(c.name, true, rec).result, 0);
      std::vector<std::string> texts = Texts(rec);
      std::sort(texts.begin(), texts.end());
      std::vector<std::string> want = {"after the nested ones\n", c.inner_text, "zip inside 7z\n"};
      std::sort(want.begin(), want.end());
      EXPECT_EQ(texts, want) << c.name << logs.Text();
    }
    {
      archive_fixtures::UseDepthLimit(1);
      Recorder rec;
      LogCapture logs;
      EXPECT_EQ(Walk(c.name, false, rec).result, 0);
      EXPECT_EQ(Texts(rec), std::vector<std::string>{"after the nested ones\n"}) << c.name;
      EXPECT_EQ(logs.Count("解析zip文档，达到最大解压层数: 1"), 1) << logs.Text();
      EXPECT_EQ(logs.Count("解析" + c.inner_word + "文档，达到最大解压层数: 1"), 1) << logs.Text();
    }
  }
  archive_fixtures::UseDepthLimit(0);
  for (const std::string name : {"mixed.7z", "mixed5.rar"}) {
    Recorder rec;
    LogCapture logs;
    const auto r = Walk(name, true, rec);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.elapsed, "");
    EXPECT_TRUE(rec.deliveries.empty());
    EXPECT_EQ(logs.Count("解析" + Word(name) + "文档，达到最大解压层数: 0"), 1) << logs.Text();
  }
}

TEST_F(SevenZipRarTest, ArchivesThatCannotBeOpened) {
  Write("garbage.7z", "7z\xbc\xaf\x27\x1c but nothing after the signature");
  Write("garbage.rar", "Rar!\x1a\x07\x01\x00 and then nonsense bytes");
  std::vector<std::string> names = {"garbage.7z", "garbage.rar", "encrypted_names.7z",
                                    "truncated.7z"};
  if (HaveCorpus()) {
    names.push_back(Corpus("rar/rar5-hpsw.rar"));
    names.push_back(Corpus("7z/test_read_format_7zip_malformed.7z"));
    names.push_back(Corpus("7z/test_read_format_7zip_encryption_header.7z"));
  }
  for (const auto& name : names) {
    for (bool file : {true, false}) {
      Recorder rec;
      LogCapture logs;
      const auto r = Walk(name, file, rec);
      EXPECT_EQ(r.result, 0) << name;
      EXPECT_EQ(r.elapsed, "") << name;
      EXPECT_TRUE(rec.deliveries.empty()) << name;
      EXPECT_EQ(logs.Count("Failed to create " + Word(name) + " reader: "), 1)
          << name << logs.Text();
    }
  }
  Recorder rec;
  LogCapture logs;
  EXPECT_EQ(Walk("missing.7z", true, rec).result, 0);
  EXPECT_EQ(logs.Count("Error opening 7z file: "), 1) << logs.Text();
}

// An encrypted 7z member (no password is ever given) is passed over with its log line, as an
// encrypted zip member is, and the walk goes on with the next member.
TEST_F(SevenZipRarTest, EncryptedSevenZipMembersArePassedOver) {
  const struct {
    std::string name;
    std::vector<std::string> texts;
  } cases[] = {
      {"encrypted.7z", {}},
      {"encrypted_first.7z", {"plain after secret\n"}},
  };
  for (const auto& c : cases) {
    for (bool file : {true, false}) {
      Recorder rec;
      LogCapture logs;
      EXPECT_EQ(Walk(c.name, file, rec).result, 0) << c.name << logs.Text();
      EXPECT_EQ(Texts(rec), c.texts) << c.name;
      EXPECT_EQ(logs.Count("分块读取压缩包的子文件出错: the member is encrypted and no password is "
                           "given"),
                1)
          << c.name << logs.Text();
      EXPECT_EQ(logs.Count("[7z] End reading sub file: EOF"), 1) << c.name << logs.Text();
    }
  }
  if (!HaveCorpus()) GTEST_SKIP() << "no shared corpus";
  Recorder rec;
  LogCapture logs;
  EXPECT_EQ(Walk(Corpus("7z/test7Z_protected_passTika.7z"), true, rec).result, 0) << logs.Text();
  EXPECT_TRUE(rec.deliveries.empty());
}

// A member that cannot be read (an encrypted RAR member, no password being given, cut short,
// continuing in another volume) ends its own read after the members before it were
// delivered; the archive cannot be read past it, so the walk ends there with result 0.
TEST_F(SevenZipRarTest, UnreadableMembersEndTheWalk) {
  const struct {
    std::string name;
    std::vector<std::string> before;
  } cases[] = {
      {"truncated4.rar", {"first member\n"}},
      {"truncated5.rar", {"first member\n"}},
      {"volume.part1.rar", {"whole member in the first volume\n"}},
  };
  for (const auto& c : cases) {
    for (bool file : {true, false}) {
      Recorder rec;
      LogCapture logs;
      EXPECT_EQ(Walk(c.name, file, rec).result, 0) << c.name << logs.Text();
      EXPECT_EQ(Texts(rec), c.before) << c.name;
    }
  }
  if (!HaveCorpus()) GTEST_SKIP() << "no shared corpus";
  for (const char* rel : {"rar/rar3-comment-psw.rar", "rar/rar5-psw.rar"}) {
    Recorder rec;
    LogCapture logs;
    EXPECT_EQ(Walk(Corpus(rel), true, rec).result, 0) << rel << logs.Text();
    EXPECT_TRUE(rec.deliveries.empty()) << rel;
  }
}

// An encrypted member between two text members, in RAR 4 and RAR 5 (whose encryption record
// libarchive does not flag), and a 7z member of a coder libarchive cannot decode (Deflate64)
// first or between two members of other folders: each is said with the scanned file's path,
// the file is noted as not read whole, and the members after it are read.
TEST_F(SevenZipRarTest, UnreadMembersAreSaidAndTheMembersAfterThemRead) {
  const std::string encrypted =
      std::string("分块读取压缩包的子文件出错: ") + detail::kEncryptedMember + " ";
  const std::string undecodable = "分块读取压缩包的子文件出错: Unknown codec ID: 40109 ";
  const struct {
    std::string name;
    std::string line;
    std::vector<std::string> texts;
  } cases[] = {
      {"encrypted_middle4.rar", encrypted, {"text before the secret\n", "text after the secret\n"}},
      {"encrypted_middle5.rar", encrypted, {"text before the secret\n", "text after the secret\n"}},
      {"deflate64_then_lzma2.7z", undecodable, {"lzma2 text after deflate64\n"}},
      {"lzma2_deflate64_lzma2.7z",
       undecodable,
       {"lzma2 text before deflate64\n", "lzma2 text after deflate64\n"}},
  };
  for (const auto& c : cases) {
    for (bool file : {true, false}) {
      SCOPED_TRACE(c.name + (file ? " file" : " buffer"));
      Recorder rec;
      LogCapture logs;
      extractor_interface::ScopedReadRecord record;
      EXPECT_EQ(Walk(c.name, file, rec).result, 0);
      EXPECT_EQ(Texts(rec), c.texts) << logs.Text();
      EXPECT_EQ(logs.Count(c.line + Path(c.name)), 1) << logs.Text();
      EXPECT_EQ(logs.Count("level=error"), 1) << logs.Text();
      EXPECT_EQ(logs.Count("End reading sub file: EOF"), 1) << logs.Text();
      EXPECT_EQ(record.outcome(), extractor_interface::ReadOutcome::kPartial);
    }
  }
}

// Every error line of a 7z or RAR walk, on each of the four roads, ends with the scanned file.
TEST_F(SevenZipRarTest, EveryErrorLineEndsWithTheScannedFile) {
  Write("garbage.7z", "7z\xbc\xaf\x27\x1c but nothing after the signature");
  const char* names[] = {"garbage.7z",         "truncated.7z",   "encrypted.7z",
                         "encrypted_first.7z", "truncated4.rar", "truncated5.rar",
                         "volume.part1.rar",   "alloc.7z",       "missing.7z"};
  for (const std::string name : names) {
    archive_fixtures::ExpectEveryErrorLineNamesTheFile(For(name), Path(name), ReadAll(Path(name)),
                                                       TypeOf(name));
  }
}

// An encrypted member passed over, a member that cannot be read or an archive that cannot be
// opened leaves the open read record not whole; a whole walk leaves it whole.
TEST_F(SevenZipRarTest, ReadRecordIsWholeOnlyAfterAWholeRead) {
  Write("garbage.7z", "7z\xbc\xaf\x27\x1c but nothing after the signature");
  const struct {
    const char* name;
    bool whole;
  } cases[] = {
      {"mixed.7z", true},        {"mixed5.rar", true},    {"encrypted_first.7z", false},
      {"truncated5.rar", false}, {"truncated.7z", false}, {"garbage.7z", false},
  };
  for (const auto& c : cases) {
    for (bool file : {true, false}) {
      Recorder rec;
      LogCapture logs;
      extractor_interface::ScopedReadRecord record;
      Walk(c.name, file, rec);
      EXPECT_EQ(record.whole(), c.whole) << c.name << " " << file << "\n" << logs.Text();
    }
  }
}

TEST_F(SevenZipRarTest, MemberFilters) {
  // Path exceptions apply to both formats; the size exception only to RAR members, with
  // their recorded size and never when the rule names a content type.
  const struct {
    std::string name;
    policydefinition::Policy policy;
    std::vector<std::string> texts;
  } cases[] = {
      {"notes_skip.7z", archive_fixtures::PathExceptionPolicy("skip/"), {"kept member\n"}},
      {"notes_skip.7z",
       archive_fixtures::SizeExceptionPolicy("1", 3),
       {"kept member\n", "skipped member\n"}},
      {"filters4.rar",
       archive_fixtures::PathExceptionPolicy("skip/"),
       {std::string(5000, 'b') + "\n", "kept member\n"}},
      {"filters5.rar",
       archive_fixtures::SizeExceptionPolicy("4096", 3),
       {"skipped member\n", "kept member\n"}},
      {"filters5.rar",
       archive_fixtures::SizeExceptionPolicy("4096", 3, "text/plain; charset=utf-8"),
       {"skipped member\n", std::string(5000, 'b') + "\n", "kept member\n"}},
  };
  for (const auto& c : cases) {
    PolicyContext ctx({c.policy});
    Recorder rec;
    LogCapture logs;
    EXPECT_EQ(Walk(c.name, true, rec, ctx.get()).result, 0);
    std::vector<std::string> texts = Texts(rec);
    std::vector<std::string> want = c.texts;
    std::sort(texts.begin(), texts.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(texts, want) << c.name << logs.Text();
  }
}

TEST_F(SevenZipRarTest, HandlerStopEndsTheWalk) {
  for (const std::string name : {"nonsolid.7z", "solid.7z", "filters4.rar", "filters5.rar"}) {
    Recorder rec;
    rec.stop_at = 1;
    rec.code = 7;
    LogCapture logs;
    EXPECT_EQ(Walk(name, true, rec).result, 7) << name;
    EXPECT_EQ(rec.deliveries.size(), 1u) << name;
    EXPECT_EQ(logs.Count("End reading sub file"), 0) << name;
  }
}

TEST_F(SevenZipRarTest, ArchivesWithoutContent) {
  for (const std::string name : {"dirs_only.7z", "empty4.rar", "empty5.rar"}) {
    Recorder rec;
    LogCapture logs;
    const auto r = Walk(name, false, rec);
    EXPECT_EQ(r.result, 0);
    EXPECT_FALSE(r.elapsed.empty());
    EXPECT_TRUE(rec.deliveries.empty()) << name;
    EXPECT_EQ(logs.Count("[" + Word(name) + "] End reading sub file: EOF"), 1) << logs.Text();
  }
}

TEST_F(SevenZipRarTest, AccumulatingWalks) {
  for (const std::string name : {"nested.7z", "nested4.rar", "nested5.rar"}) {
    const TextExtractor& x = For(name);
    for (const auto& r :
         {x.GetTextFromFile(Path(name), 0, TypeOf(name), 1),
          x.GetStringTextFromBuffer(Path(name), ReadAll(Path(name)), 0, TypeOf(name), 1)}) {
      EXPECT_NE(r.text.find("after the nested ones\n"), std::string::npos) << name;
      EXPECT_NE(r.text.find("zip inside 7z\n"), std::string::npos) << name << r.text;
      EXPECT_FALSE(r.elapsed.empty());
    }
  }
  for (const std::string name : {"truncated4.rar", "truncated5.rar"}) {
    LogCapture logs;
    const auto r = For(name).GetTextFromFile(Path(name), 0, kRarType, 1);
    EXPECT_EQ(r.text, "first member\n");
    EXPECT_EQ(logs.Count("[rar] Error reading content of sub file: "), 1) << logs.Text();
  }
}

TEST_F(SevenZipRarTest, DispatcherRoutesToTheArchiveExtractors) {
  for (const std::string name : {"mixed.7z", "mixed5.rar"}) {
    Recorder rec;
    LogCapture logs;
    const auto r = contenttotext::ExtractTextFromFileWithCallback(Path(name), 0, TypeOf(name),
                                                                  rec.Bytes(), {});
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(rec.deliveries.size(), 2u) << name << logs.Text();
  }
}

// Every corpus 7z and RAR file is walked to its end without a crash; the document sets
// yield the text of their documents.
TEST_F(SevenZipRarTest, CorpusArchives) {
  if (!HaveCorpus()) GTEST_SKIP() << "no shared corpus";
  for (const char* dir : {"7z", "rar"}) {
    for (const auto& e : std::filesystem::directory_iterator(Corpus(dir))) {
      Recorder rec;
      LogCapture logs;
      const auto r = Walk(e.path().string(), true, rec);
      EXPECT_TRUE(r.result == 0 || r.result == -1) << e.path();
    }
  }
  for (const char* rel : {"7z/test-documents.7z", "rar/test-documents.rar"}) {
    Recorder rec;
    LogCapture logs;
    EXPECT_EQ(Walk(Corpus(rel), true, rec).result, 0) << logs.Text();
    EXPECT_NE(rec.Joined().find("Apache Tika"), std::string::npos) << rel;
  }
  {
    // Members of RAR 5 archives with non-ASCII names and a symbolic link: the link is passed
    // over, the files are read.
    Recorder rec;
    LogCapture logs;
    EXPECT_EQ(Walk(Corpus("rar/rar5-evil-symlink-traversal.rar"), true, rec).result, 0);
    EXPECT_EQ(rec.deliveries.size(), 1u);
  }
}

// 7z headers that ask libarchive for more than they could hold: the fuzzer's find as found
// and with its checksums made right, the same folder count inside a header packed by LZMA or
// stored, archive properties (which libarchive's releases read differently), and
// counts of packed streams, unpacked streams and files far beyond their header's bytes, an LZMA
// dictionary and a PPMd model of 4 GiB for a folder of 37 bytes, the fuzzer's header stored
// bzip2-encoded or packed by coders the check does not decode (PPMd, BCJ over LZMA), and BCJ2
// folders whose call and jump streams, which libarchive holds whole, ask for 3 and 4 GiB.
// Each is refused as damaged, with the file's path, before libarchive reads it.
TEST_F(SevenZipRarTest, HeadersThatAskForMoreThanTheyHoldAreRefusedAsDamaged) {
  const std::string found = std::string(SARVO_SOURCE_DIR) +
                            "/content-extract-engine/contenttotext/compressextractor/testdata/"
                            "alloc.7z";
  const struct {
    std::string name;
    std::string reason;
  } cases[] = {
      {found, "36960424 folders in 100 header bytes"},
      {Path("alloc_crc.7z"), "36960424 folders in 100 header bytes"},
      {Path("alloc_encoded.7z"), "36960424 folders in 9 header bytes"},
      {Path("alloc_encoded_copy.7z"), "36960424 folders in 9 header bytes"},
      {Path("alloc_properties.7z"), "it holds archive properties"},
      {Path("alloc_packs.7z"), "50000000 packed streams in 9 header bytes"},
      {Path("alloc_substreams.7z"), "90000000 unpacked streams in 2 header bytes"},
      {Path("alloc_files.7z"), "90000000 files in 8 header bytes"},
      {Path("alloc_dictionary.7z"),
       "a coder asks for 4294967295 bytes of memory for a folder of 37 bytes"},
      {Path("alloc_ppmd.7z"),
       "a coder asks for 4294967259 bytes of memory for a folder of 37 bytes"},
      {Path("alloc_encoded_bzip2.7z"), "36960424 folders in 100 header bytes"},
      {Path("alloc_encoded_ppmd.7z"), "its header is coded by coders the check does not decode"},
      {Path("alloc_encoded_bcj.7z"), "its header is coded by coders the check does not decode"},
      {Path("alloc_bcj2_calls.7z"), "a BCJ2 coder's streams ask for 4294967296 bytes"},
      {Path("alloc_bcj2_jumps.7z"), "a BCJ2 coder's streams ask for 3221225472 bytes"},
      // A start header whose checksum does not hold, which libarchive reads all the same.
      {Path("header-3gib.7z"), "a BCJ2 coder's streams ask for 3221225472 bytes"},
  };
  for (const auto& c : cases) {
    for (bool file : {true, false}) {
      SCOPED_TRACE(c.name + (file ? " file" : " buffer"));
      Recorder rec;
      LogCapture logs;
      const auto r = Walk(c.name, file, rec);
      EXPECT_EQ(r.result, 0);
      EXPECT_EQ(r.elapsed, "");
      EXPECT_TRUE(rec.deliveries.empty());
      EXPECT_EQ(logs.Count("Failed to create 7z reader: Damaged 7-Zip archive: " + c.reason + " " +
                           c.name),
                1)
          << logs.Text();
    }
    EXPECT_EQ(For(c.name).GetTextFromFile(c.name, 0, k7zType, 1).text, "");
  }
}

// The helper of the memory test below, run only in a child process that names its archives.
TEST(SevenZipHeaderChild, DISABLED_WalksTheArchivesNamedInItsEnvironment) {
  const char* names = std::getenv("SARVO_7Z_WALK");
  ASSERT_NE(names, nullptr);
  archive_fixtures::UseDepthLimit(5);
  // With a cap, an allocation that the headers could make libarchive ask for fails, and would
  // be noted as a memory fault.
  if (const char* cap = std::getenv("SARVO_7Z_AS_HEADROOM_MIB"))
    sarvo::testing::CapAddressSpace(std::atol(cap));
  std::stringstream list(names);
  for (std::string name; std::getline(list, name, ':');) {
    const std::string type = name.ends_with(".rar") ? kRarType : k7zType;
    Recorder rec;
    extractor_interface::ScopedReadRecord record;
    (void)TextExtractorFactory(type).GetTextFromFileWithCallback(name, 0, type, 1, rec.Bytes(), {});
    std::ifstream in(name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    (void)TextExtractorFactory(type).GetTextFromBufferWithCallback(name, ss.str(), 0, type, 1,
                                                                   rec.Bytes(), {});
    if (record.out_of_memory()) _exit(3);
  }
}

// The outcome of a walk of the tar in the environment, under an address space that leaves
// the given headroom above what the process holds; run only in a child process.
TEST(SevenZipHeaderChild, DISABLED_WalksTheTarUnderACap) {
  const char* name = std::getenv("SARVO_7Z_WALK");
  const char* cap = std::getenv("SARVO_7Z_AS_HEADROOM_MIB");
  ASSERT_NE(name, nullptr);
  ASSERT_NE(cap, nullptr);
  archive_fixtures::UseDepthLimit(5);
  sarvo::testing::CapAddressSpace(std::atol(cap));
  Recorder rec;
  extractor_interface::ScopedReadRecord record;
  (void)TextExtractorFactory("application/x-tar")
      .GetTextFromFileWithCallback(name, 0, "application/x-tar", 1, rec.Bytes(), {});
  // The text before the 7z is read all the same.
  if (rec.Joined().find("text before the 7z") == std::string::npos) _exit(20);
  _exit(10 + static_cast<int>(record.outcome()));
}

struct ChildEnd {
  int status = -1;  // the exit status, -1 when it did not exit within the hang guard
  long peak_kib = -1;
};

// Runs the child test `filter` with the archives and the address-space headroom (none when 0)
// in its environment.
ChildEnd RunChild(const char* filter, const std::vector<std::string>& names, long headroom_mib) {
  std::string list;
  for (const auto& n : names) list += (list.empty() ? "" : ":") + n;
  const std::string gtest_filter = std::string("--gtest_filter=") + filter;
  // Everything the child needs is made before the fork: it only execs.
  std::vector<std::string> env = {"SARVO_7Z_WALK=" + list};
  if (headroom_mib > 0) env.push_back("SARVO_7Z_AS_HEADROOM_MIB=" + std::to_string(headroom_mib));
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    execle("/proc/self/exe", "sevenzrar_child", gtest_filter.c_str(),
           "--gtest_also_run_disabled_tests", static_cast<char*>(nullptr), envp.data());
    _exit(127);
  }
  if (pid < 0) return {};
  const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  for (;;) {
    int status = 0;
    rusage usage{};
    const pid_t done = wait4(pid, &status, WNOHANG, &usage);
    if (done == pid) {
      if (!WIFEXITED(status)) return {};
      return {WEXITSTATUS(status), usage.ru_maxrss};
    }
    if (std::chrono::steady_clock::now() > guard) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return {};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// The peak memory of a child process that walks the archives, in KiB; -1 when it does not end
// within the hang guard or fails (a memory fault noted in a walk included).
long ChildPeakKiB(const std::vector<std::string>& names, long headroom_mib = 0) {
  const ChildEnd end = RunChild(
      "SevenZipHeaderChild.DISABLED_WalksTheArchivesNamedInItsEnvironment", names, headroom_mib);
  return end.status == 0 ? end.peak_kib : -1;
}

// What the refused headers make the process touch stays near what a sound small archive does
// (before, libarchive touched 3.7 GB for the fuzzer's find).
TEST_F(SevenZipRarTest, RefusedHeadersTouchLittleMemory) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's own memory hides the walk's";
#endif
  const std::string found = std::string(SARVO_SOURCE_DIR) +
                            "/content-extract-engine/contenttotext/compressextractor/testdata/"
                            "alloc.7z";
  const long base = ChildPeakKiB({Path("sound_lzma_on_tiny.7z")});
  const long hostile = ChildPeakKiB({found, Path("alloc_crc.7z"), Path("alloc_encoded.7z"),
                                     Path("alloc_substreams.7z"), Path("alloc_files.7z"),
                                     Path("alloc_packs.7z"), Path("alloc_encoded_bzip2.7z"),
                                     Path("alloc_bcj2_calls.7z"), Path("alloc_bcj2_jumps.7z")});
  ASSERT_GT(base, 0);
  ASSERT_GT(hostile, 0) << "the walk did not end within its guard";
  EXPECT_LT(hostile - base, 64 * 1024) << "KiB: " << base << " then " << hostile;
  // The fuzzers' later finds, which asked libarchive for 3 GiB and for 2^64 - 3 bytes, are
  // read as damaged under an address space with 1 GiB of headroom: no allocation of theirs
  // fails and none is noted as a memory fault.
  const long finds = ChildPeakKiB({Path("header-3gib.7z"), Path("header-2e64.rar")}, 1024);
  ASSERT_GT(finds, 0) << "the walk failed, or noted a memory fault";
  EXPECT_LT(finds - base, 64 * 1024) << "KiB: " << base << " then " << finds;
}

// The fuzzer's RAR 5 find: its compressed member's data ends where libarchive, short of the
// member's size, takes the next header's bytes for one more block and then asks for 2^64 - 3
// bytes. The member is refused as damaged with the file's path; nothing is noted as a memory
// fault.
TEST_F(SevenZipRarTest, RarDataThatLeadsPastItsEndIsDamaged) {
  const std::string name = "header-2e64.rar";
  for (bool file : {true, false}) {
    SCOPED_TRACE(file ? "file" : "buffer");
    Recorder rec;
    LogCapture logs;
    extractor_interface::ScopedReadRecord record;
    EXPECT_EQ(Walk(name, file, rec).result, 0);
    EXPECT_EQ(logs.Count(std::string("分块读取压缩包的子文件出错: ") + detail::kRarReadPast + " " +
                         Path(name)),
              1)
        << logs.Text();
    EXPECT_EQ(record.outcome(), extractor_interface::ReadOutcome::kPartial);
  }
}

// A sound RAR 5 archive whose first member's data happens to be followed by bytes that read
// as a block header (once in some hundreds of members) is read whole: the corpus's solid
// archive with the second header's attributes changed until its checksum's bytes read so.
TEST_F(SevenZipRarTest, SoundRarDataFollowedByBlockLikeBytesIsRead) {
  if (!HaveCorpus()) GTEST_SKIP() << "no shared corpus";
  std::string bytes = ReadAll(Corpus("rar/rar5-solid.rar"));
  constexpr size_t kSecond = 0x73;  // the second file header
  ASSERT_GT(bytes.size(), kSecond + 40);
  const size_t size = static_cast<uint8_t>(bytes[kSecond + 4]);
  const size_t attributes = bytes.find("\xb6\x83\x02", kSecond + 5);
  ASSERT_LT(attributes, kSecond + 5 + size);
  bool found = false;
  for (unsigned low = 0; low < 512 && !found; ++low) {
    const unsigned mode = (0100000 | low);
    bytes[attributes] = static_cast<char>(0x80 | (mode & 0x7F));
    bytes[attributes + 1] = static_cast<char>(0x80 | ((mode >> 7) & 0x7F));
    bytes[attributes + 2] = static_cast<char>(mode >> 14);
    const uint32_t crc = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(bytes.data() + kSecond + 4), size + 1));
    for (int i = 0; i < 4; ++i) bytes[kSecond + i] = static_cast<char>(crc >> (8 * i));
    const auto b = [&](size_t i) { return static_cast<uint8_t>(bytes[kSecond + i]); };
    const unsigned width = ((b(0) >> 3) & 3) + 1;
    if (width > 3) continue;
    uint32_t block = 0;
    for (unsigned i = 0; i < width; ++i) block |= uint32_t{b(2 + i)} << (8 * i);
    found = (0x5A ^ b(0) ^ (block & 0xFF) ^ ((block >> 8) & 0xFF) ^ (block >> 16)) == b(1);
  }
  ASSERT_TRUE(found);
  Write("sound_block_like.rar", bytes);
  for (bool file : {true, false}) {
    SCOPED_TRACE(file ? "file" : "buffer");
    Recorder rec;
    LogCapture logs;
    extractor_interface::ScopedReadRecord record;
    EXPECT_EQ(Walk("sound_block_like.rar", file, rec).result, 0);
    EXPECT_EQ(rec.deliveries.size(), 2u) << logs.Text();
    EXPECT_TRUE(record.whole()) << logs.Text();
  }
}

// Memory that a decoder below libarchive cannot allocate (liblzma's 384 MiB dictionary of a 7z
// inside a tar, under an address space that cannot hold it) is the file's memory fault, not
// a damaged member; the tar's text before it is read.
TEST_F(SevenZipRarTest, AllocationFailuresBelowLibarchiveAreMemoryFaults) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer reserves more address space than the cap leaves";
#endif
  const ChildEnd end = RunChild("SevenZipHeaderChild.DISABLED_WalksTheTarUnderACap",
                                {Path("big_dictionary.tar")}, 256);
  EXPECT_EQ(end.status, 10 + static_cast<int>(extractor_interface::ReadOutcome::kOutOfMemory));
  // Without the cap the same tar is read whole.
  Recorder rec;
  LogCapture logs;
  extractor_interface::ScopedReadRecord record;
  (void)TextExtractorFactory("application/x-tar")
      .GetTextFromFileWithCallback(Path("big_dictionary.tar"), 0, "application/x-tar", 1,
                                   rec.Bytes(), {});
  EXPECT_EQ(rec.deliveries.size(), 3u) << logs.Text();
  EXPECT_TRUE(record.whole()) << logs.Text();
}

// Sound archives of every coder 7-Zip writes, solid and not, small and of several text
// blocks, with a plain header, a header packed by bzip2, a program packed with BCJ2, and an
// LZMA dictionary of 64 MiB recorded for a few bytes (as
// writers that do not shrink it to the data record it) are read whole on both roads.
TEST_F(SevenZipRarTest, SoundArchivesOfEveryCoderAreRead) {
  std::string tiny = std::string("sound tiny ") + "110101199003077777\n";
  std::string big;
  for (int i = 0; i < 48000; ++i) {
    char line[96];
    std::snprintf(line, sizeof(line), "line %07d of a sound member 110101199003077777\n", i);
    big += line;
  }
  auto reversed = [](std::string s) {
    std::reverse(s.begin(), s.end());
    return s;
  };
  std::string bcj2_text;
  for (int i = 0; i < 2000; ++i) bcj2_text += "花草 110101199003077777\n";
  std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"sound_bigdict.7z", {"hostile neighbour 110101199003077777\n"}},
      {"sound_plain_header.7z", {tiny}},
      {"sound_bzip2_header.7z", {tiny, reversed(tiny)}},
      {"sound_bcj2.7z", {bcj2_text}},
  };
  for (const char* coder : {"lzma", "lzma2", "ppmd", "bzip2", "deflate"}) {
    for (const char* solid : {"on", "off"}) {
      for (const auto& [size, text] : {std::pair<std::string, std::string>{"tiny", tiny},
                                       std::pair<std::string, std::string>{"2mib", big}}) {
        cases.push_back({std::string("sound_") + coder + "_" + solid + "_" + size + ".7z",
                         {text, reversed(text)}});
      }
    }
  }
  for (const auto& [name, texts] : cases) {
    for (bool file : {true, false}) {
      SCOPED_TRACE(name + (file ? " file" : " buffer"));
      Recorder rec;
      LogCapture logs;
      EXPECT_EQ(Walk(name, file, rec).result, 0);
      EXPECT_EQ(logs.Count("Damaged"), 0) << logs.Text();
      std::string want;
      for (const auto& t : texts) want += t;
      std::string got = rec.Joined();
      // The two members may come in either order.
      if (texts.size() == 2 && got != want) want = texts[1] + texts[0];
      EXPECT_EQ(got.size(), want.size());
      EXPECT_TRUE(got == want);
    }
  }
}

// A directory below the scan root swapped for a link after the listing is never followed:
// every archive road opens its file below the root, 7z and RAR as zip, tar and gzip do.
TEST_F(SevenZipRarTest, NoArchiveIsOpenedThroughALinkBelowTheScanRoot) {
  namespace fs = std::filesystem;
  const fs::path root = Path("linkroot");
  const struct {
    const char* name;
    const char* type;
    const char* word;
  } cases[] = {
      {"mixed.7z", k7zType, "7z"},
      {"mixed4.rar", kRarType, "rar"},
      {"mixed5.rar", kRarType, "rar"},
      {"mixed.zip", "application/zip", "zip"},
      {"ustar.tar", "application/x-tar", "tar"},
      {"text.gz", "application/gzip", "gz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root);
    fs::create_directories(root / "real");
    fs::copy_file(Path(c.name), root / "real" / c.name);
    fs::create_directory(root / "sub");
    fs::copy_file(Path(c.name), root / "sub" / c.name);
    utilfunc::SetScanRoots({root.string()});
    const std::string path = (root / "sub" / c.name).string();
    const TextExtractor& x = TextExtractorFactory(c.type);
    {
      Recorder rec;
      LogCapture logs;
      EXPECT_EQ(x.GetTextFromFileWithCallback(path, 0, c.type, 1, rec.Bytes(), {}).result, 0);
      EXPECT_FALSE(rec.deliveries.empty()) << logs.Text();
    }
    // Swapped after the listing: the same name now leads through a link to another copy.
    fs::remove_all(root / "sub");
    fs::create_directory_symlink(root / "real", root / "sub");
    {
      Recorder rec;
      LogCapture logs;
      const auto walked = x.GetTextFromFileWithCallback(path, 0, c.type, 1, rec.Bytes(), {});
      EXPECT_EQ(walked.result, 0);
      EXPECT_TRUE(rec.deliveries.empty());
      const auto collected = x.GetTextFromFile(path, 0, c.type, 1);
      EXPECT_EQ(collected.text, "");
      EXPECT_EQ(logs.Count(std::string("Error opening ") + c.word + " file: open " + path +
                           ": Too many levels of symbolic links"),
                std::string(c.word) == "zip" ? 1 : 2)
          << logs.Text();
      EXPECT_EQ(logs.Count(path + ": Too many levels of symbolic links"), 2) << logs.Text();
    }
    utilfunc::SetScanRoots({});
  }
  fs::remove_all(root);
}

}  // namespace
}  // namespace sarvo::compressextractor
