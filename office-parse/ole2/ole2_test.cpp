// Tests of the compound-file reader: built files, hand-made sector images, damaged inputs and
// a differential test against python3-olefile over the shared corpus.
#include "office-parse/ole2/ole2.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "office-parse/ole2/testdata/cfb_builder.h"
#include "office-parse/ole2/testdata/peer.h"
#include "utils/utilfunc/belowroot.h"

namespace sarvo::ole2 {
namespace {

namespace fs = std::filesystem;
using cfb_testing::BuildStreams;
using cfb_testing::Image;
using cfb_testing::kEnd;
using cfb_testing::kFatSect;
using cfb_testing::kFree;
using cfb_testing::Put16;
using cfb_testing::Put32;

std::string Pattern(size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

Ole MustOpen(const std::string& bytes) {
  auto ole = Ole::Open(OwnedMemorySource(bytes));
  EXPECT_TRUE(ole.has_value()) << (ole ? "" : ole.error().message);
  return *ole;
}

// Reads a whole stream through Read calls of `step` bytes.
std::string Drain(StreamReader r, size_t step = 1000) {
  std::string out;
  std::string buf(step, '\0');
  for (int guard = 0; guard < 1000000; ++guard) {
    IoResult got = r.Read(buf.data(), buf.size());
    out.append(buf.data(), got.count);
    if (!got.ok()) {
      EXPECT_EQ(got.error, kEof);
      break;
    }
  }
  return out;
}

TEST(Ole2HeaderTest, RefusesWhatIsNoCompoundFile) {
  std::string good = BuildStreams({{u"A", "x"}});
  std::string bad_sig = good;
  bad_sig[3] = 'X';
  std::string byte_order = good;
  Put16(byte_order, 28, 0xFEFF);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"signature", bad_sig},
      {"byte order 0xFEFF", byte_order},
      {"29 bytes", good.substr(0, 29)},
      {"empty", ""},
      {"text", "This is not a compound file at all, just text."},
  };
  for (const auto& [what, bytes] : cases) {
    auto ole = Ole::Open(OwnedMemorySource(bytes));
    ASSERT_FALSE(ole.has_value()) << what;
    EXPECT_EQ(ole.error().message, "not an excel file") << what;
  }
}

TEST(Ole2HeaderTest, DecodesTheFields) {
  const std::string bytes = BuildStreams({{u"A", Pattern(5000)}});
  auto h = parseHeader(bytes);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->Id[0], 0xE011CFD0u);
  EXPECT_EQ(h->Id[1], 0xE11AB1A1u);
  EXPECT_EQ(h->Verdll, 3);
  EXPECT_EQ(h->Lsectorb, 9);
  EXPECT_EQ(h->Lssectorb, 6);
  EXPECT_EQ(h->Sectorcutoff, 4096u);
  EXPECT_EQ(h->Cfat, 1u);
  EXPECT_EQ(h->Msat[0], 0u);
  EXPECT_EQ(h->Msat[1], kFree);
  EXPECT_EQ(h->Difstart, kEnd);
}

TEST(Ole2StreamTest, StreamsAroundTheCutoffReadWhole) {
  const std::vector<size_t> sizes = {0, 1, 63, 64, 65, 511, 512, 513, 4095, 4096, 4097, 20000};
  std::vector<std::pair<std::u16string, std::string>> streams;
  for (size_t i = 0; i < sizes.size(); ++i) {
    streams.push_back({u"S" + std::u16string(1, static_cast<char16_t>(u'a' + i)),
                       Pattern(sizes[i], static_cast<unsigned>(i + 1))});
  }
  struct Layout {
    const char* name;
    cfb_testing::BuildOptions options;
  };
  const Layout layouts[] = {
      {"in order", {4096, false, false}},
      {"interleaved", {4096, true, false}},
      {"reversed", {4096, false, true}},
  };
  for (const auto& [layout, options] : layouts) {
    const std::string bytes = BuildStreams(streams, options);
    Ole ole = MustOpen(bytes);
    auto dir = ole.ListDir();
    ASSERT_TRUE(dir.has_value());
    ASSERT_EQ(dir->size(), streams.size() + 1);
    const File* root = Ole::RootOf(*dir);
    ASSERT_NE(root, nullptr);
    for (size_t i = 0; i < sizes.size(); ++i) {
      const File& f = (*dir)[i + 1];
      ASSERT_EQ(f.Size, sizes[i]);
      const std::string want = streams[i].second;
      // Read ignores the declared size and runs to the end of the chain.
      const std::string got = Drain(ole.OpenFile(f, root), 77);
      ASSERT_GE(got.size(), want.size()) << sizes[i];
      EXPECT_EQ(got.substr(0, want.size()), want) << sizes[i] << " " << layout;
      const size_t unit = sizes[i] < 4096 ? 64 : 512;
      EXPECT_EQ(got.size(), (sizes[i] + unit - 1) / unit * unit) << sizes[i];
      if (options.reverse && sizes[i] > 4096) {
        // The stream's second sector is written before its first.
        EXPECT_LT(cfb_testing::Get32(bytes, 512 + 4 * size_t{f.Sstart}), f.Sstart) << sizes[i];
      }
      auto whole = ole.ReadStream(f, 1 << 20);
      ASSERT_TRUE(whole.has_value());
      EXPECT_EQ(*whole, want);
    }
  }
}

TEST(Ole2StreamTest, TheCutoffDecidesTheMiniStream) {
  // 4095 bytes live in the mini stream (64-byte units), 4096 in the FAT (512-byte units).
  const std::string bytes = BuildStreams({{u"small", Pattern(4095)}, {u"big", Pattern(4096, 2)}});
  Ole ole = MustOpen(bytes);
  auto dir = ole.ListDir();
  ASSERT_TRUE(dir.has_value());
  const File* root = Ole::RootOf(*dir);
  EXPECT_EQ(ole.OpenFile((*dir)[1], root).ChainBytes(), 4096u);
  EXPECT_EQ(ole.OpenFile((*dir)[2], root).ChainBytes(), 4096u);
  // Without a root entry, a mini-stream stream has no data.
  EXPECT_EQ(ole.OpenFile((*dir)[1], nullptr).ChainBytes(), 0u);
  EXPECT_EQ(ole.OpenFile((*dir)[2], nullptr).ChainBytes(), 4096u);
}

TEST(Ole2StreamTest, SeekMovesForwardAndStopsAtTheSize) {
  const std::string data = Pattern(3000);
  const std::string bytes = BuildStreams({{u"s", data}, {u"tiny", Pattern(50)}}, {0, false});
  Ole ole = MustOpen(bytes);
  auto dir = ole.ListDir();
  ASSERT_TRUE(dir.has_value());
  StreamReader r = ole.OpenFile((*dir)[1], nullptr);
  IoResult s = r.Seek(1000, 0);
  EXPECT_TRUE(s.ok());
  EXPECT_EQ(s.count, 1000u);
  char buf[10];
  ASSERT_EQ(r.Read(buf, 10).count, 10u);
  EXPECT_EQ(std::string(buf, 10), data.substr(1000, 10));
  s = r.Seek(5, 1);
  EXPECT_EQ(s.count, 1015u);
  ASSERT_EQ(r.Read(buf, 10).count, 10u);
  EXPECT_EQ(std::string(buf, 10), data.substr(1015, 10));
  // Whence 0 goes back to the start.
  s = r.Seek(0, 0);
  ASSERT_EQ(r.Read(buf, 10).count, 10u);
  EXPECT_EQ(std::string(buf, 10), data.substr(0, 10));
  // A 50-byte stream (through the FAT, the cutoff being 0): Seek(100, 0) gives 50 and EOF.
  StreamReader tiny = ole.OpenFile((*dir)[2], nullptr);
  s = tiny.Seek(100, 0);
  EXPECT_EQ(s.count, 50u);
  EXPECT_EQ(s.error, "EOF");
  s = r.Seek(1 << 20, 0);
  EXPECT_EQ(s.count, 3000u);
  EXPECT_EQ(s.error, "EOF");
}

TEST(Ole2DirectoryTest, ListStopsAtTheFirstUnusedEntry) {
  Image img;
  const uint32_t fat = img.AddIds({kFatSect, kEnd});
  std::string dir = cfb_testing::DirEntry(u"Root Entry", 5, kEnd, 0) +
                    cfb_testing::DirEntry(u"One", 2, kEnd, 0) + std::string(128, '\0') +
                    cfb_testing::DirEntry(u"Later", 2, kEnd, 0);
  const uint32_t d = img.Add(dir);
  Put32(img.header, 44, 1);
  Put32(img.header, 76, fat);
  Put32(img.header, 48, d);
  Ole ole = MustOpen(img.Bytes());
  auto list = ole.ListDir();
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].Name(), "One");
  // The full directory keeps every entry by id.
  const std::vector<File> all = ole.Entries();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[3].Name(), "Later");
  EXPECT_EQ(all[3].id, 3u);
}

TEST(Ole2DirectoryTest, ListErrors) {
  // A directory chain that starts at ENDOFCHAIN holds no entry: "EOF".
  Image empty;
  Put32(empty.header, 44, 1);
  Put32(empty.header, 76, empty.AddIds({kFatSect}));
  auto list = MustOpen(empty.Bytes()).ListDir();
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().message, "EOF");
  // A file cut inside the second entry: "unexpected EOF".
  Image cut;
  Put32(cut.header, 44, 1);
  Put32(cut.header, 76, cut.AddIds({kFatSect, kEnd}));
  Put32(cut.header, 48,
        cut.Add(cfb_testing::DirEntry(u"Root Entry", 5, kEnd, 0) +
                cfb_testing::DirEntry(u"A", 2, kEnd, 0)));
  std::string bytes = cut.Bytes();
  bytes.resize(1024 + 128 + 60);
  list = MustOpen(bytes).ListDir();
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().message, "unexpected EOF");
}

TEST(Ole2DirectoryTest, Names) {
  File f;
  auto named = [&](std::u16string_view units, uint16_t bsize) {
    f.NameBts.fill(0);
    for (size_t i = 0; i < units.size() && i < 32; ++i) f.NameBts[i] = units[i];
    f.Bsize = bsize;
    return f.Name();
  };
  EXPECT_EQ(named(u"Workbook", 18), "Workbook");
  EXPECT_EQ(named(u"\x05SummaryInformation", 40), "\x05SummaryInformation");
  EXPECT_EQ(named(u"工作簿", 8), "工作簿");
  EXPECT_EQ(named(u"Workbook", 10), "Work");  // the size, not the zero, ends the name
  EXPECT_EQ(named(u"\U0001F600", 6), "\U0001F600");
  EXPECT_EQ(named(std::u16string(1, char16_t{0xD800}) + u"A", 6),
            "\xEF\xBF\xBD"
            "A");
  EXPECT_EQ(named(u"AB", 0), "");
  EXPECT_EQ(named(u"AB", 1), "");
  EXPECT_EQ(named(u"AB", 2), "");
  EXPECT_EQ(named(std::u16string(32, u'x'), 66), std::string(32, 'x'));
  EXPECT_EQ(named(std::u16string(32, u'x'), 68), "");
  EXPECT_EQ(named(std::u16string(32, u'x'), 0xFFFF), "");
}

TEST(Ole2DirectoryTest, FindAndWalkThroughStorages) {
  using cfb_testing::Node;
  std::vector<Node> nodes(1);
  nodes[0].children = {1, 2, 4};
  nodes.push_back(Node{u"WordDocument", Pattern(5000), 2, {}});     // 1
  nodes.push_back(Node{u"ObjectPool", "", 1, {3, 5}});              // 2
  nodes.push_back(Node{u"Inner", Pattern(100, 3), 2, {}});          // 3
  nodes.push_back(Node{u"1Table", Pattern(700, 4), 2, {}});         // 4
  nodes.push_back(Node{u"_123", "", 1, {6}});                       // 5
  nodes.push_back(Node{u"WordDocument", Pattern(9000, 5), 2, {}});  // 6
  Ole ole = MustOpen(cfb_testing::Build(nodes));
  auto found = ole.FindPath("ObjectPool/_123/WordDocument");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(ole.ReadStream(*found, 1 << 20).value(), nodes[6].data);
  found = ole.FindPath("WordDocument");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(ole.ReadStream(*found, 1 << 20).value(), nodes[1].data);
  EXPECT_EQ(ole.ReadStream(*ole.FindPath("ObjectPool/Inner"), 1 << 20).value(), nodes[3].data);
  EXPECT_FALSE(ole.FindPath("Inner").has_value());
  EXPECT_FALSE(ole.FindPath("ObjectPool/Missing").has_value());
  EXPECT_FALSE(ole.FindPath("").has_value());
  EXPECT_EQ(ole.FindStream("1Table")->Size, 700u);
  EXPECT_FALSE(ole.FindStream("ObjectPool").has_value());  // a storage is no stream
  std::vector<std::string> paths;
  for (const auto& [path, f] : ole.Walk()) paths.push_back(path);
  EXPECT_EQ(paths, (std::vector<std::string>{"WordDocument", "ObjectPool", "ObjectPool/Inner",
                                             "ObjectPool/_123", "ObjectPool/_123/WordDocument",
                                             "1Table"}));
  // Reading a stream whose size is above the caller's limit allocates nothing.
  auto refused = ole.ReadStream(*found, 100);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "stream WordDocument declares 5000 bytes, more than 100");
}

// A lookup among the entries of one storage: through its own tree only, names without case
// (each UTF-16 unit upper-cased), of the type asked for.
TEST(Ole2DirectoryTest, FindChildLooksAmongOneStoragesEntries) {
  using cfb_testing::Node;
  std::vector<Node> nodes(1);
  nodes[0].children = {1, 2, 4, 7};
  nodes.push_back(Node{u"Book", Pattern(5000), 2, {}});                    // 1
  nodes.push_back(Node{u"ObjectPool", "", 1, {3, 5}});                     // 2
  nodes.push_back(Node{u"Inner", Pattern(100, 3), 2, {}});                 // 3
  nodes.push_back(Node{u"\u00E9t\u00E9 \u03A9", Pattern(700, 4), 2, {}});  // 4: "été Ω"
  nodes.push_back(Node{u"_123", "", 1, {6}});                              // 5
  nodes.push_back(Node{u"Workbook", Pattern(9000, 5), 2, {}});             // 6
  nodes.push_back(Node{u"Data", "", 1, {}});                               // 7: a storage
  Ole ole = MustOpen(cfb_testing::Build(nodes));
  const Lookup root = ole.Root();
  ASSERT_TRUE(root.entry.has_value());
  EXPECT_EQ(root.entry->id, 0u);
  struct Case {
    const char* name;
    uint8_t type;
    int want;  // the entry id, or -1
  } cases[] = {
      {"Book", kTypeStream, 1},        {"BOOK", kTypeStream, 1},        {"book", kTypeStream, 1},
      {"Workbook", kTypeStream, -1},  // only in a storage below
      {"Inner", kTypeStream, -1},      {"ÉTÉ ω", kTypeStream, 4},       {"été Ω", kTypeStream, 4},
      {"ObjectPool", kTypeStream, -1}, {"objectpool", kTypeStorage, 2}, {"Data", kTypeStorage, 7},
      {"Data", kTypeStream, -1},       {"Boo", kTypeStream, -1},        {"", kTypeStream, -1},
  };
  for (const auto& c : cases) {
    const Lookup got = ole.FindChild(*root.entry, c.name, c.type);
    EXPECT_EQ(got.entry ? static_cast<int>(got.entry->id) : -1, c.want) << c.name;
    if (!got.entry) {
      EXPECT_EQ(got.end, kEof) << c.name;
    }
  }
  const Lookup pool = ole.FindChild(*root.entry, "ObjectPool", kTypeStorage);
  ASSERT_TRUE(pool.entry.has_value());
  const Lookup inner = ole.FindChild(*pool.entry, "_123", kTypeStorage);
  ASSERT_TRUE(inner.entry.has_value());
  const Lookup book = ole.FindChild(*inner.entry, "WORKBOOK", kTypeStream);
  ASSERT_TRUE(book.entry.has_value());
  EXPECT_EQ(book.entry->id, 6u);
  EXPECT_EQ(ole.ReadStream(*book.entry, 1 << 20).value(), nodes[6].data);
}

// A name is found by the search down the storage's tree, so an entry of the same name in
// another branch, which a walk of the tree meets first, is never taken.
TEST(Ole2DirectoryTest, FindChildTakesTheEntryThatTheTreeSearchFinds) {
  for (const std::u16string name : {u"Workbook", u"PowerPoint Document", u"WordDocument"}) {
    const std::string data = Pattern(5000, 7);
    const Ole ole = MustOpen(cfb_testing::BuildWithDecoy(name, data, "decoy"));
    const Lookup root = ole.Root();
    ASSERT_TRUE(root.entry.has_value());
    std::string utf8;
    for (char16_t c : name) utf8.push_back(static_cast<char>(c));
    for (const std::string& asked : {utf8, std::string("x") + utf8.substr(1)}) {
      const Lookup got = ole.FindChild(*root.entry, asked, kTypeStream);
      if (asked == utf8) {
        ASSERT_TRUE(got.entry.has_value()) << utf8;
        EXPECT_EQ(got.entry->id, 4u) << utf8;
        EXPECT_TRUE(ole.ReadStream(*got.entry, 1 << 20).value() == data) << utf8;
      } else {
        EXPECT_FALSE(got.entry.has_value()) << asked;
      }
    }
    // Upper case and lower case alike.
    const Lookup upper = ole.FindChild(*root.entry, "WORKBOOK", kTypeStream);
    if (name == u"Workbook") {
      ASSERT_TRUE(upper.entry.has_value());
      EXPECT_EQ(upper.entry->id, 4u);
    }
  }
}

TEST(Ole2DirectoryTest, RootAndLookupsOfDamagedDirectories) {
  const std::string file = BuildStreams({{u"A", "a"}, {u"B", "b"}, {u"C", "c"}});
  const size_t dir = 512 * (1 + size_t{cfb_testing::Get32(file, 48)});
  // A first entry of another type is no root.
  std::string not_root = file;
  not_root[dir + 66] = 1;
  EXPECT_EQ(MustOpen(not_root).Root().end, kNoRoot);
  // A directory that ends inside its first entry, or before it.
  EXPECT_EQ(MustOpen(file.substr(0, dir + 100)).Root().end, kUnexpectedEof);
  EXPECT_EQ(MustOpen(file.substr(0, dir)).Root().end, kEof);
  // A lookup that reaches an entry cut short says so; one that finds its entry before does not.
  const Ole cut = MustOpen(file.substr(0, dir + 3 * 128 + 50));
  const Lookup root = cut.Root();
  ASSERT_TRUE(root.entry.has_value());
  EXPECT_TRUE(cut.FindChild(*root.entry, "b", kTypeStream).entry.has_value());
  EXPECT_EQ(cut.FindChild(*root.entry, "Z", kTypeStream).end, kUnexpectedEof);
  // Links that loop, point back at the root or past the directory end the walk.
  std::string looped = file;
  Put32(looped, dir + 128 + 72, 1);  // A's right sibling: A itself
  Put32(looped, dir + 128 + 68, 0);  // A's left sibling: the root
  Put32(looped, dir + 2 * 128 + 72, 999999);
  const Ole ole = MustOpen(looped);
  const Lookup r = ole.Root();
  ASSERT_TRUE(r.entry.has_value());
  EXPECT_TRUE(ole.FindChild(*r.entry, "A", kTypeStream).entry.has_value());
  EXPECT_EQ(ole.FindChild(*r.entry, "C", kTypeStream).end, kEof);
}

// ---- Tables ----

TEST(Ole2TablesTest, HeaderShiftDoesNotChangeVersion3Sectors) {
  std::string bytes = BuildStreams({{u"A", Pattern(6000)}});
  Put16(bytes, 30, 12);
  Ole ole = MustOpen(bytes);
  EXPECT_EQ(ole.Lsector(), 512u);
  auto a = ole.FindStream("A");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(ole.ReadStream(*a, 1 << 20).value(), Pattern(6000));
}

TEST(Ole2TablesTest, Version4FilesHave4096ByteSectors) {
  Image img;
  img.sector_size = 4096;
  Put16(img.header, 26, 4);
  Put16(img.header, 30, 12);
  const std::string data = Pattern(9000);
  // Sectors: 0 FAT, 1 directory, 2-4 the stream.
  std::vector<uint32_t> fat = {kFatSect, kEnd, 3, 4, kEnd};
  Put32(img.header, 44, 1);
  Put32(img.header, 76, img.AddIds(fat));
  Put32(img.header, 48,
        img.Add(cfb_testing::DirEntry(u"Root Entry", 5, kEnd, 0, kFree, kFree, 1) +
                cfb_testing::DirEntry(u"Big", 2, 2, 9000)));
  for (int k = 0; k < 3; ++k) img.Add(data.substr(static_cast<size_t>(k) * 4096, 4096));
  Ole ole = MustOpen(img.Bytes());
  EXPECT_EQ(ole.Lsector(), 4096u);
  EXPECT_EQ(ole.SecID().size(), 1024u);
  auto big = ole.FindPath("Big");
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(ole.ReadStream(*big, 1 << 20).value(), data);
}

// A file with Cfat 110: the 109 header slots all name FAT sector 0, the DIF names more.
TEST(Ole2TablesTest, TheDifChainExtendsTheFat) {
  for (uint32_t cut : {0u, 1u, 2u, 126u, 127u}) {
    Image img;
    const uint32_t fat0 = img.AddIds({kFatSect, kFatSect, kFatSect, kEnd, kEnd, kEnd, kEnd});
    const uint32_t fat1 = img.AddIds({}, 0x11111111);
    // The DIF sector lists fat1 `cut` times, then ENDOFCHAIN (none when cut is 127).
    std::vector<uint32_t> dif_ids(cut, fat1);
    if (cut < 127) dif_ids.push_back(kEnd);
    dif_ids.resize(127, 0x22222222);
    dif_ids.push_back(kEnd);  // no next DIF sector
    const uint32_t dif = img.AddIds(dif_ids);
    const uint32_t minifat = img.AddIds({1, kEnd}, 0x33333333);
    const uint32_t dir = img.Add(cfb_testing::DirEntry(u"Root Entry", 5, kEnd, 0));
    Put32(img.header, 44, 110);
    for (int i = 0; i < 109; ++i) Put32(img.header, 76 + 4 * i, fat0);
    Put32(img.header, 68, dif);
    Put32(img.header, 72, 1);
    Put32(img.header, 60, minifat);
    Put32(img.header, 64, 1);
    Put32(img.header, 48, dir);
    // Pad the file so that it holds enough sectors for every FAT sector listed.
    std::string bytes = img.Bytes() + std::string(512 * 300, '\0');
    Ole ole = MustOpen(bytes);
    const uint32_t dif_fat = cut == 127 ? 127 : cut;
    ASSERT_EQ(ole.SecID().size(), (109u + dif_fat) * 128) << cut;
    if (dif_fat) {
      EXPECT_EQ(ole.SecID()[109 * 128], 0x11111111u);
    }
    // The mini-FAT is read after the DIF walk, whatever ended it.
    ASSERT_EQ(ole.SSecID().size(), 128u) << cut;
    EXPECT_EQ(ole.SSecID()[0], 1u);
  }
}

TEST(Ole2TablesTest, MiniFatOfTwoSectorsThroughTheFat) {
  Image img;
  // Sector 0 FAT, 1 and 3 the mini-FAT (chained 1 -> 3), 2 the directory.
  Put32(img.header, 44, 1);
  Put32(img.header, 76, img.AddIds({kFatSect, 3, kEnd, kEnd}));
  const uint32_t m1 = img.AddIds({}, 7);
  Put32(img.header, 48, img.Add(cfb_testing::DirEntry(u"Root Entry", 5, kEnd, 0)));
  img.AddIds({}, 9);
  Put32(img.header, 60, m1);
  Put32(img.header, 64, 2);
  Ole ole = MustOpen(img.Bytes());
  ASSERT_EQ(ole.SSecID().size(), 256u);
  EXPECT_EQ(ole.SSecID()[0], 7u);
  EXPECT_EQ(ole.SSecID()[128], 9u);
}

// ---- Damaged files ----

// The outcome of reading every entry's stream of a damaged file: it must end (ASan and the
// test time limit watch the rest) and never produce more bytes than the file holds.
void ReadEverything(const std::string& bytes, const std::string& what) {
  auto ole = Ole::Open(OwnedMemorySource(bytes));
  if (!ole) return;
  EXPECT_LE(ole->SecID().size() * 4, bytes.size() + 512) << what;
  EXPECT_LE(ole->SSecID().size() * 4, bytes.size() + 512) << what;
  (void)ole->ListDir();
  const std::vector<File> entries = ole->Entries();
  EXPECT_LE(entries.size() * 128, bytes.size()) << what;
  const File* root = Ole::RootOf(entries);
  for (const File& f : entries) {
    StreamReader r = ole->OpenFile(f, root);
    EXPECT_LE(r.ChainBytes(), bytes.size()) << what;
    const std::string got = Drain(r, 4096);
    EXPECT_LE(got.size(), bytes.size()) << what;
    auto whole = ole->ReadStream(f, 1 << 30);
    if (whole) {
      EXPECT_LE(whole->size(), bytes.size()) << what;
    }
    r.Seek(1 << 30, 0);
    r.Seek(-5, 1);
  }
  (void)ole->Walk();
  (void)ole->FindPath("a/b/c");
}

TEST(Ole2DamageTest, LoopsAndWildIdsEnd) {
  const std::string good = BuildStreams(
      {{u"Big", Pattern(20000)}, {u"Small", Pattern(300)}, {u"Other", Pattern(7000, 2)}});
  auto fat_of = [&](std::string bytes, uint32_t sector, uint32_t value) {
    Put32(bytes, 512 + 4 * sector, value);
    return bytes;
  };
  std::vector<std::pair<std::string, std::string>> cases;
  // FAT loops: a stream's sector pointing at itself or back to the first one.
  for (uint32_t s = 0; s < 60; ++s) {
    cases.push_back({"fat self loop " + std::to_string(s), fat_of(good, s, s)});
    cases.push_back({"fat back loop " + std::to_string(s), fat_of(good, s, 1)});
    cases.push_back({"fat wild " + std::to_string(s), fat_of(good, s, 0x7FFFFFFF)});
  }
  // DIF loops: a DIF chain that returns to itself, starts at FREESECT or at sector 0.
  {
    std::string b = good;
    Put32(b, 68, 0);
    cases.push_back({"dif at sector 0", b});
    Put32(b, 68, kFree);
    cases.push_back({"dif at FREESECT", b});
    Image img;
    const uint32_t fat = img.AddIds({kFatSect, 0xFFFFFFFC, kEnd});
    std::vector<uint32_t> dif(127, fat);
    dif.push_back(1);  // the DIF sector names itself as the next one
    img.AddIds(dif);
    Put32(img.header, 48, img.Add(cfb_testing::DirEntry(u"Root Entry", 5, kEnd, 0)));
    Put32(img.header, 44, 5000);
    Put32(img.header, 76, fat);
    Put32(img.header, 68, 1);
    Put32(img.header, 72, 0xFFFFFFFF);
    cases.push_back({"dif self loop", img.Bytes()});
  }
  // A directory that points past the file, a mini-FAT of 2^32 - 1 sectors, a FAT count
  // that would overflow, a huge declared stream.
  {
    std::string b = good;
    Put32(b, 48, 0x00FFFFFF);
    cases.push_back({"directory past the file", b});
    b = good;
    Put32(b, 64, 0xFFFFFFFF);
    cases.push_back({"mini-FAT count", b});
    b = good;
    Put32(b, 44, 0xFFFFFFFF);
    for (int i = 1; i < 109; ++i) Put32(b, 76 + 4 * i, static_cast<uint32_t>(i));
    cases.push_back({"FAT count overflow", b});
    b = good;
    for (size_t off = 0; off + 128 <= 512; off += 128) {
      // Every directory entry of the first directory sector claims 4 GiB.
      const uint32_t dir = cfb_testing::Get32(b, 48);
      Put32(b, 512 * (dir + 1) + off + 120, 0xFFFFFFFF);
    }
    cases.push_back({"huge declared streams", b});
    b = good;
    Put32(b, 56, 0xFFFFFFFF);
    cases.push_back({"cutoff 4 GiB", b});
    b = good;
    Put32(b, 60, 0);
    Put32(b, 64, 1000);
    cases.push_back({"mini-FAT on the FAT", b});
  }
  // Truncations at every 97 bytes.
  for (size_t n = 0; n < good.size(); n += 97) {
    cases.push_back({"truncated at " + std::to_string(n), good.substr(0, n)});
  }
  for (const auto& [what, bytes] : cases) ReadEverything(bytes, what);
}

TEST(Ole2DamageTest, HugeDeclaredStreamReadsOnlyItsChain) {
  std::string bytes = BuildStreams({{u"Big", Pattern(5000)}});
  Ole ole = MustOpen(bytes);
  File big = *ole.FindStream("Big");
  big.Size = 0xFFFFFFFF;
  auto refused = ole.ReadStream(big, 524288000);
  ASSERT_FALSE(refused.has_value());
  auto got = ole.ReadStream(big, 0xFFFFFFFFull);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->size(), 5120u);  // the whole chain, no more
  EXPECT_EQ(got->substr(0, 5000), Pattern(5000));
}

// A file whose first entry is no root and that has no "Root Entry": a small stream has no
// mini stream to be read from. Reading it is an error, never a read through a missing source.
TEST(Ole2DamageTest, SmallStreamWithoutARootEntry) {
  std::string bytes = BuildStreams({{u"small", Pattern(100)}, {u"big", Pattern(5000, 2)}});
  Ole ole = MustOpen(bytes);
  const uint64_t dir = (static_cast<uint64_t>(ole.header().Dirstart) + 1) * 512;
  for (size_t i = 0; i < 64; ++i) bytes[dir + i] = '\0';
  bytes[dir] = 'X';
  Put16(bytes, dir + 64, 4);
  bytes[dir + 66] = 1;  // a storage
  Ole rootless = MustOpen(bytes);
  const std::vector<File> entries = rootless.Entries();
  ASSERT_EQ(Ole::RootOf(entries), nullptr);
  const File small = *rootless.FindStream("small");
  auto refused = rootless.ReadStream(small, 1 << 20);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message,
            "stream small lives in the mini stream and the file has no root entry");
  // A stream of its own sectors needs no root.
  EXPECT_EQ(rootless.ReadStream(*rootless.FindStream("big"), 1 << 20).value(), Pattern(5000, 2));
  // Readers without a source read nothing, seek to nothing and never fail otherwise.
  for (StreamReader r : {rootless.OpenFile(small, nullptr), StreamReader()}) {
    char buf[16];
    IoResult got = r.Read(buf, sizeof buf);
    EXPECT_EQ(got.count, 0u);
    EXPECT_EQ(got.error, kEof);
    EXPECT_EQ(r.Seek(50, 0).error, kEof);
    EXPECT_EQ(r.Read(buf, sizeof buf).count, 0u);
    std::string error;
    EXPECT_EQ(r.ReadAt(3, buf, sizeof buf, &error), 0u);
  }
}

TEST(Ole2DamageTest, ALoopingChainEndsAfterTheFilesSectorCount) {
  std::string bytes = BuildStreams({{u"Big", Pattern(5000)}});
  Ole ole = MustOpen(bytes);
  const File big = *ole.FindStream("Big");
  // Make the stream's last sector point back to its first.
  const uint32_t first = big.Sstart;
  const uint32_t last = first + 9;
  Put32(bytes, 512 + 4 * last, first);
  Ole looped = MustOpen(bytes);
  StreamReader r = looped.OpenFile(big, nullptr);
  const uint64_t sectors = (bytes.size() - 512) / 512;
  EXPECT_EQ(r.ChainBytes(), sectors * 512);
  EXPECT_EQ(Drain(r).size(), sectors * 512);
}

// ---- Sources ----

TEST(Ole2SourceTest, FilesOpenSafely) {
  const fs::path dir = fs::temp_directory_path() / ("sarvo-ole2-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string bytes = BuildStreams({{u"A", Pattern(6000)}});
  { std::ofstream(dir / "a.bin", std::ios::binary) << bytes; }
  auto src = OpenFileSource((dir / "a.bin").string());
  ASSERT_TRUE(src.has_value());
  EXPECT_EQ((*src)->Size(), bytes.size());
  Ole ole = *Ole::Open(*src);
  EXPECT_EQ(ole.ReadStream(*ole.FindStream("A"), 1 << 20).value(), Pattern(6000));

  // A fragmented file read through the file source (with its read-ahead) gives the same
  // bytes as from memory, for reads of every size.
  std::vector<std::pair<std::u16string, std::string>> streams;
  for (unsigned i = 0; i < 5; ++i) {
    streams.push_back({u"s" + std::u16string(1, static_cast<char16_t>(u'0' + i)),
                       Pattern(30000 + 7000 * i, i + 3)});
  }
  streams.push_back({u"mini", Pattern(3000, 9)});
  const std::string fragmented = BuildStreams(streams, {4096, true});
  { std::ofstream(dir / "f.bin", std::ios::binary) << fragmented; }
  Ole from_file = *Ole::Open(*OpenFileSource((dir / "f.bin").string()));
  for (const auto& [name, data] : streams) {
    const std::string n(name.begin(), name.end());
    const File f = *from_file.FindStream(n);
    EXPECT_EQ(from_file.ReadStream(f, 1 << 20).value(), data) << n;
    for (size_t step : {1, 4, 511, 512, 513, 70000}) {
      const std::string got = Drain(from_file.OpenFile(f, Ole::RootOf(from_file.Entries())), step);
      EXPECT_EQ(got.substr(0, data.size()), data) << n << " step " << step;
    }
  }

  // An inherited descriptor, read from its start whatever its offset, and left open.
  const int held = ::open((dir / "a.bin").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::lseek(held, 700, SEEK_SET), 700);
  {
    auto inherited = OpenFileSource("/dev/fd/" + std::to_string(held));
    ASSERT_TRUE(inherited.has_value()) << inherited.error().message;
    Ole via_fd = *Ole::Open(*inherited);
    EXPECT_EQ(via_fd.ReadStream(*via_fd.FindStream("A"), 1 << 20).value(), Pattern(6000));
  }
  EXPECT_EQ(::fcntl(held, F_GETFD), FD_CLOEXEC);
  ::close(held);
  auto closed = OpenFileSource("/dev/fd/" + std::to_string(held));
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().message,
            "open /dev/fd/" + std::to_string(held) + ": bad file descriptor");

  auto missing = OpenFileSource((dir / "none").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message,
            "open " + (dir / "none").string() + ": no such file or directory");
  fs::create_symlink(dir / "a.bin", dir / "link");
  auto link = OpenFileSource((dir / "link").string());
  ASSERT_FALSE(link.has_value());
  EXPECT_EQ(link.error().message,
            "open " + (dir / "link").string() + ": too many levels of symbolic links");
  // Below a scan root no link on the way is followed.
  fs::create_directories(dir / "real");
  fs::copy_file(dir / "a.bin", dir / "real" / "a.bin");
  fs::create_directory_symlink(dir / "real", dir / "sub");
  EXPECT_TRUE(OpenFileSource((dir / "sub" / "a.bin").string()).has_value());
  utilfunc::SetScanRoots({dir.string()});
  EXPECT_TRUE(OpenFileSource((dir / "real" / "a.bin").string()).has_value());
  auto through = OpenFileSource((dir / "sub" / "a.bin").string());
  utilfunc::SetScanRoots({});
  ASSERT_FALSE(through.has_value());
  EXPECT_EQ(through.error().message,
            "open " + (dir / "sub" / "a.bin").string() + ": too many levels of symbolic links");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  auto fifo = OpenFileSource((dir / "fifo").string());
  ASSERT_FALSE(fifo.has_value());
  EXPECT_EQ(fifo.error().message, "open " + (dir / "fifo").string() + ": not a regular file");
  fs::remove_all(dir);
}

// ---- Differential test against python3-olefile ----

std::vector<fs::path> CorpusCompoundFiles() {
  std::vector<fs::path> out;
  const fs::path corpus = fs::path(cfb_testing::SharedDir()) / "corpus";
  if (!fs::exists(corpus)) return out;
  for (const auto& e : fs::recursive_directory_iterator(corpus)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    char sig[8] = {};
    in.read(sig, 8);
    if (std::string(sig, 8) == "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1") out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct PeerFile {
  bool opened = false;
  std::map<std::string, std::string> streams;  // path -> hex, or "!" for a read error
};

std::map<std::string, PeerFile> RunPeer(const std::string& python,
                                        const std::vector<std::string>& files) {
  std::string cmd = python + " '" SARVO_SOURCE_DIR "/office-parse/ole2/testdata/ole_peer.py'";
  for (const auto& f : files) cmd += " '" + f + "'";
  std::map<std::string, PeerFile> out;
  PeerFile* cur = nullptr;
  for (const std::string& line : cfb_testing::Lines(cfb_testing::Capture(cmd))) {
    std::vector<std::string> cols;
    std::stringstream ss(line);
    for (std::string c; std::getline(ss, c, '\t');) cols.push_back(c);
    if (cols.empty()) continue;
    if (cols[0] == "FILE") {
      cur = &out[cols.at(1)];
      cur->opened = true;
    } else if (cols[0] == "ERROR" && cur) {
      cur->opened = false;
    } else if (cols[0] == "STREAM" && cur) {
      cur->streams[cols.at(1)] = cols.size() > 3 ? cols[3] : "";
    } else if (cols[0] == "STREAMERROR" && cur) {
      cur->streams[cols.at(1)] = "!";
    }
  }
  return out;
}

std::map<std::string, std::string> OurStreams(const Ole& ole) {
  std::map<std::string, std::string> out;
  for (const auto& [path, f] : ole.Walk()) {
    if (f.Type != kTypeStream) continue;
    auto data = ole.ReadStream(f, 1 << 30);
    out[path] = data ? cfb_testing::Hex(*data) : "!";
  }
  return out;
}

TEST(Ole2PeerTest, CorpusStreamsMatchOlefile) {
  const std::vector<fs::path> files = CorpusCompoundFiles();
  if (files.empty()) GTEST_SKIP() << "no shared corpus";
  const std::string python = cfb_testing::PeerPython("olefile");
  if (python.empty()) GTEST_SKIP() << "python3-olefile is not installed";
  std::vector<std::string> names;
  for (const auto& f : files) names.push_back(f.string());
  const auto peer = RunPeer(python, names);
  size_t streams = 0;
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(peer.count(name));
    const PeerFile& p = peer.at(name);
    ASSERT_TRUE(p.opened);
    auto ole = Ole::Open(OwnedMemorySource(ReadAll(name)));
    ASSERT_TRUE(ole.has_value());
    const auto ours = OurStreams(*ole);
    std::vector<std::string> our_paths, peer_paths;
    for (const auto& [k, v] : ours) our_paths.push_back(k);
    for (const auto& [k, v] : p.streams) peer_paths.push_back(k);
    EXPECT_EQ(our_paths, peer_paths);
    for (const auto& [k, v] : p.streams) {
      if (!ours.count(k)) continue;
      EXPECT_EQ(ours.at(k), v) << k;
      ++streams;
    }
    // The flat listing holds every stream of the tree.
    auto flat = ole->ListDir();
    ASSERT_TRUE(flat.has_value());
    size_t flat_streams = 0;
    for (const File& f : *flat) flat_streams += f.Type == kTypeStream;
    EXPECT_GE(flat_streams, ours.size());
  }
  EXPECT_GT(streams, 100u);
}

// Truncated corpus files: wherever olefile still reads a stream, ours reads the same bytes.
TEST(Ole2PeerTest, TruncatedCorpusFilesAgreeWhereOlefileReads) {
  const std::vector<fs::path> files = CorpusCompoundFiles();
  if (files.empty()) GTEST_SKIP() << "no shared corpus";
  const std::string python = cfb_testing::PeerPython("olefile");
  if (python.empty()) GTEST_SKIP() << "python3-olefile is not installed";
  const fs::path dir = fs::temp_directory_path() / ("sarvo-ole2-cut-" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::vector<std::string> names;
  std::map<std::string, std::string> bytes_of;
  for (const auto& f : files) {
    const std::string bytes = ReadAll(f);
    for (size_t keep : {bytes.size() / 2, bytes.size() - 700}) {
      const std::string name =
          (dir / (f.filename().string() + "." + std::to_string(keep))).string();
      std::ofstream(name, std::ios::binary) << bytes.substr(0, keep);
      names.push_back(name);
      bytes_of[name] = bytes.substr(0, keep);
    }
  }
  const auto peer = RunPeer(python, names);
  size_t agreed = 0;
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    ReadEverything(bytes_of[name], name);
    auto ole = Ole::Open(OwnedMemorySource(bytes_of[name]));
    if (!ole || !peer.count(name) || !peer.at(name).opened) continue;
    const auto ours = OurStreams(*ole);
    for (const auto& [k, v] : peer.at(name).streams) {
      if (v == "!" || !ours.count(k)) continue;
      EXPECT_EQ(ours.at(k), v) << k;
      ++agreed;
    }
  }
  EXPECT_GT(agreed, 0u);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace sarvo::ole2
