// The PowerPoint text reader: the record walk over generated streams (slides, drawings, the
// slide list, masters and notes, damaged records, deep nesting), the stream lookup errors with
// their console lines, and the corpus and LibreOffice presentations against expected texts.
#include "office-parse/ppt-parse/pptparse.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "office-parse/doc-parse/testing/expected_text.h"
#include "office-parse/doc-parse/testing/office_builder.h"
#include "utils/utilfunc/limits.h"

namespace sarvo::pptparse {
namespace {

namespace fs = std::filesystem;
using office_testing::BytesAtom;
using office_testing::CharsAtom;
using office_testing::Container;
using office_testing::PptFile;
using office_testing::Record;
using office_testing::SaveRecords;
using office_testing::Slide;
using office_testing::TextShape;

struct Outcome {
  std::string text;
  std::string error;
  std::string out;  // the diagnostic lines, on standard error
};

Outcome Parse(std::string_view data) {
  testing::internal::CaptureStderr();
  auto r = ProcessBuffer(data);
  Outcome o{r ? *r : "", r ? "" : r.error().message, testing::internal::GetCapturedStderr()};
  return o;
}

std::string Text(std::string_view stream, const cfb_testing::BuildOptions& opt = {}) {
  const Outcome o = Parse(PptFile(stream, opt));
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(o.out, "");
  return o.text;
}

// A document container whose slide list holds two slides' placeholder text; the container's
// other records (here a text atom outside the list) give nothing.
std::string DocumentWithSlideList() {
  const std::string persist = Record(0, 1011, std::string(20, '\0'));
  const std::string slides =
      Record(0x000F, 0x0FF0,
             persist + Record(0, 3999, std::string(4, '\0')) + CharsAtom("标题 Title") + persist +
                 BytesAtom("Body \x93raw\x94"));
  const std::string notes_list = Record(0x002F, 0x0FF0, persist + CharsAtom("notes list text"));
  return Container(1000, Record(0, 1001, std::string(40, '\0')) + CharsAtom("outside the list") +
                             slides + notes_list);
}

TEST(PptWalkTest, SlidesAndTheirText) {
  struct Case {
    const char* name;
    std::string stream;
    std::string want;
  } cases[] = {
      {"two slides",
       Slide(TextShape(CharsAtom("第一页\r第二段"))) + Slide(TextShape(BytesAtom("b"))),
       "第一页\r第二段\n\nb\n\n"},
      {"two text boxes and a table cell group",
       Slide(TextShape(CharsAtom("one")) + Container(0xF003, TextShape(CharsAtom("cell")))),
       "one\ncell\n\n"},
      {"8-bit atoms are Windows-1252", Slide(TextShape(BytesAtom("\x93q\x94 \x96 \xE7"))),
       "\xE2\x80\x9Cq\xE2\x80\x9D \xE2\x80\x93 \xC3\xA7\n\n"},
      {"zero unit ends an atom",
       Slide(TextShape(Record(
           0, 4000,
           office_testing::Utf16("ab") + std::string(2, '\0') + office_testing::Utf16("cd")))),
       "ab\n\n"},
      {"a surrogate pair is its character", Slide(TextShape(CharsAtom("x\xF0\xA0\xAE\x9Fy"))),
       "x\xF0\xA0\xAE\x9Fy\n\n"},
      {"lone surrogate halves",
       Slide(TextShape(Record(0, 4000,
                              office_testing::Utf16("a") + office_testing::U16(0xDC00) +
                                  office_testing::U16(0xD842) + office_testing::Utf16("b") +
                                  office_testing::U16(0xD842) + office_testing::U16(0xD842) +
                                  office_testing::U16(0xDF9F) + office_testing::U16(0xD842)))),
       "a\xEF\xBF\xBD\xEF\xBF\xBD"
       "b\xEF\xBF\xBD\xF0\xA0\xAE\x9F\xEF\xBF\xBD\n\n"},
      {"slide list of the document container", DocumentWithSlideList() + Slide(""),
       "标题 Title\n\nBody \xE2\x80\x9Craw\xE2\x80\x9D\n\n\n"},
      {"masters and notes are not read",
       Container(1016, Container(1036, TextShape(CharsAtom("master")))) +
           Container(1008, Container(1036, TextShape(CharsAtom("notes")))) +
           Slide(TextShape(CharsAtom("slide"))),
       "slide\n\n"},
      {"another top-level record ends the walk",
       Slide(TextShape(CharsAtom("before"))) + Record(0, 0x1011, "xxxx") +
           Slide(TextShape(CharsAtom("after"))),
       "before\n\n"},
      {"an instance-1 atom lets the walk go on",
       Record(0x0010, 0x0FC1, "abcd") + Slide(TextShape(CharsAtom("kept"))), "kept\n\n"},
      {"save records let the walk go on", SaveRecords() + Slide(TextShape(CharsAtom("after save"))),
       "after save\n\n"},
      {"a zero-length atom ends its container only",
       Slide(TextShape(CharsAtom("a") + Record(0, 4000, "") + CharsAtom("lost")) +
             TextShape(CharsAtom("sibling"))),
       "a\nsibling\n\n"},
      {"a length past the end ends the level",
       Slide(TextShape(CharsAtom("first"))) + office_testing::U16(0x000F) +
           office_testing::U16(1006) + office_testing::U32(0xFFFFFFF0u) + std::string(64, 'z'),
       "first\n\n"},
      {"eight bytes left are not read", Slide(TextShape(CharsAtom("x"))) + std::string(8, '\x0f'),
       "x\n\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Text(c.stream), c.want) << c.name;
  }
}

// ---- Text read once ----

std::string PersistAtom(uint32_t id) {
  return Record(0, 1011, office_testing::U32(id) + std::string(16, '\0'));
}

// A document container whose slide list gives each slide's persist id and text atoms.
std::string Document(const std::vector<std::pair<uint32_t, std::string>>& slides) {
  std::string list;
  for (const auto& [id, atoms] : slides) list += PersistAtom(id) + atoms;
  return Container(1000, Record(0, 1001, std::string(40, '\0')) + Record(0x000F, 0x0FF0, list));
}

// A persist directory of ids first, first + 1, ... at the given offsets, and the user edit
// that names document persist id 1.
std::string Save(uint32_t first, const std::vector<size_t>& offsets) {
  std::string dir = office_testing::U32(first | (static_cast<uint32_t>(offsets.size()) << 20));
  for (size_t o : offsets) dir += office_testing::U32(static_cast<uint32_t>(o));
  std::string edit(28, '\0');
  cfb_testing::Put32(edit, 16, 1);
  return Record(0, 0x1772, dir) + Record(0, 0x0FF5, edit);
}

// Pieces of a stream laid end to end, with the offset of each.
struct Stream {
  std::string bytes;
  std::vector<size_t> at;
  Stream& operator<<(const std::string& piece) {
    at.push_back(bytes.size());
    bytes += piece;
    return *this;
  }
};

TEST(PptOnceTest, TextInTheSlideListAndTheDrawingIsReadOnce) {
  const std::string doc = Document(
      {{2, CharsAtom("Title A") + CharsAtom("Body 13800138000")}, {3, BytesAtom("Title B")}});
  // The drawings hold the listed texts again, slide 1 a text box of its own, and slide 2 the
  // text of slide 1's title, which it does not list.
  const std::string slide1 =
      Slide(TextShape(CharsAtom("Title A")) + TextShape(CharsAtom("Body 13800138000")) +
            TextShape(CharsAtom("Box 110101199003077777")));
  const std::string slide2 =
      Slide(TextShape(CharsAtom("Title B")) + TextShape(CharsAtom("Title A")));
  const std::string want =
      "Title A\nBody 13800138000\n\nTitle B\n\nBox 110101199003077777\n\nTitle A\n\n";
  Stream saved;
  saved << doc << slide1 << slide2;
  saved << Save(1, {saved.at[0], saved.at[1], saved.at[2]});
  // Without a persist directory, or with one that names no slide, slides are matched to the
  // slide list in order.
  Stream wild;
  wild << doc << slide1 << slide2 << Save(1, {0, 7, 9});
  struct Case {
    const char* name;
    std::string stream;
  } cases[] = {
      {"through the persist directory", saved.bytes},
      {"in order", doc + slide1 + slide2},
      {"in order, the directory naming no slide", wild.bytes},
  };
  for (const auto& c : cases) EXPECT_EQ(Text(c.stream), want) << c.name;
}

TEST(PptOnceTest, AnEarlierSaveIsNotReadAgain) {
  // A presentation saved twice: the second save appends a new document container and a new
  // version of the slide, and its persist directory points at them.
  Stream s;
  s << Document({{2, CharsAtom("old title")}}) << Slide(TextShape(CharsAtom("old box")));
  s << Save(1, {s.at[0], s.at[1]});
  s << Document({{2, CharsAtom("new title 13800138000")}})
    << Slide(TextShape(CharsAtom("new box")));
  s << Save(1, {s.at[3], s.at[4]});
  EXPECT_EQ(Text(s.bytes), "new title 13800138000\n\nnew box\n\n");
  // Without the directories the last document container is the one in use; both versions of
  // the slide are read.
  const std::string unsaved =
      Document({{2, CharsAtom("old title")}}) + Slide(TextShape(CharsAtom("old box"))) +
      Document({{2, CharsAtom("new title")}}) + Slide(TextShape(CharsAtom("new box")));
  EXPECT_EQ(Text(unsaved), "old box\n\nnew title\n\nnew box\n\n");
}

// ---- Records not laid end to end ----

uint32_t At(size_t offset) { return static_cast<uint32_t>(offset); }

// A presentation whose records do not follow each other from the stream's start (a run of
// zero bytes stands before its slides) is read through the "Current User" stream, the chain
// of user edits and the persist directory: the document container that the last user edit
// names, then its listed slides in the list's order, each once.
TEST(PptPersistTest, RecordsAfterAGapAreReadThroughThePersistDirectory) {
  const std::string gap(64, '\0');
  const std::string doc = Document({{2, CharsAtom("Title A")}, {3, CharsAtom("Title B")}});
  const std::string slide_a =
      Slide(TextShape(CharsAtom("Title A")) + TextShape(CharsAtom("Box 13800138000")));
  const std::string slide_b = Slide(TextShape(CharsAtom("Box B 110101199003077777")));
  const std::string want = "Title A\n\nTitle B\n\nBox 13800138000\n\nBox B 110101199003077777\n\n";
  struct Case {
    std::string name;
    std::string stream;
    uint32_t current_edit;
    std::string want;
  };
  std::vector<Case> cases;
  {
    Stream s;
    s << doc << gap << slide_a << slide_b;
    s << office_testing::PersistDirectory(1, {0, At(s.at[2]), At(s.at[3])});
    s << office_testing::UserEdit(1, 0, At(s.at[4]));
    cases.push_back({"gap before the slides", s.bytes, At(s.at[5]), want});
  }
  {
    // The document container after the gap, the slides before it in the stream and listed
    // the other way round.
    Stream s;
    s << gap << slide_b << slide_a
      << Document({{2, CharsAtom("Title A")}, {3, CharsAtom("Title B")}});
    s << office_testing::PersistDirectory(1, {At(s.at[3]), At(s.at[2]), At(s.at[1])});
    s << office_testing::UserEdit(1, 0, At(s.at[4]));
    cases.push_back({"gap before everything", s.bytes, At(s.at[5]), want});
  }
  {
    // Two saves: the second gives a new document container and a new version of slide A and
    // leaves slide B where the first save put it.
    Stream s;
    s << Document({{2, CharsAtom("old A")}, {3, CharsAtom("Title B")}})
      << Slide(TextShape(CharsAtom("old box"))) << slide_b;
    s << office_testing::PersistDirectory(1, {0, At(s.at[1]), At(s.at[2])});
    s << office_testing::UserEdit(1, 0, At(s.at[3]));
    s << gap << doc << slide_a;
    s << office_testing::PersistDirectory(1, {At(s.at[6]), At(s.at[7])});
    s << office_testing::UserEdit(1, At(s.at[4]), At(s.at[8]));
    cases.push_back({"a chain of two saves", s.bytes, At(s.at[9]), want});
  }
  {
    // User edits that name each other as the previous one: the loop is cut.
    Stream s;
    s << doc << gap << slide_a << slide_b;
    s << office_testing::PersistDirectory(1, {0, At(s.at[2]), At(s.at[3])});
    const size_t first = s.bytes.size();
    const size_t edit_size = office_testing::UserEdit(1, 0, 0).size();
    s << office_testing::UserEdit(1, At(first + edit_size), At(s.at[4]));
    s << office_testing::UserEdit(1, At(first), At(s.at[4]));
    cases.push_back({"a loop of user edits", s.bytes, At(s.at[6]), want});
    s.bytes += office_testing::UserEdit(1, At(s.bytes.size()), At(s.at[4]));
    cases.push_back(
        {"a user edit that names itself", s.bytes, At(s.bytes.size() - edit_size), want});
  }
  {
    // A slide listed twice, and a listed persist id whose record is no slide.
    Stream s;
    s << Document({{2, CharsAtom("Title A")}, {2, ""}, {4, ""}, {3, CharsAtom("Title B")}}) << gap
      << slide_a << slide_b;
    s << office_testing::PersistDirectory(1, {0, At(s.at[2]), At(s.at[3]), 0});
    s << office_testing::UserEdit(1, 0, At(s.at[4]));
    cases.push_back({"each slide once", s.bytes, At(s.at[5]), want});
  }
  for (const Case& c : cases) {
    const Outcome o =
        Parse(office_testing::PptFileWith(c.stream, office_testing::CurrentUser(c.current_edit)));
    EXPECT_EQ(o.error, "") << c.name;
    EXPECT_EQ(o.out, "") << c.name;
    EXPECT_EQ(o.text, c.want) << c.name;
  }
}

// When the chain does not lead to a document container, the text is what the walk from the
// stream's start gave; no offset of a damaged chain is read outside the stream.
TEST(PptPersistTest, ABrokenChainLeavesTheWalkFromTheStart) {
  const std::string doc = Document({{2, CharsAtom("Title A")}});
  const std::string slide = Slide(TextShape(CharsAtom("Box")));
  Stream s;
  s << doc << std::string(64, '\0') << slide;
  s << office_testing::PersistDirectory(1, {0, At(s.at[2])});
  const uint32_t dir = At(s.at[3]);
  const size_t end = s.bytes.size();
  const std::string walked = "Title A\n\n";
  struct Case {
    const char* name;
    std::string tail;  // the user edit and what follows
    uint32_t current_edit;
  } cases[] = {
      {"current edit past the end", office_testing::UserEdit(1, 0, dir), 0xFFFFFFF0u},
      {"current edit at no user edit", office_testing::UserEdit(1, 0, dir), At(s.at[2])},
      {"directory past the end", office_testing::UserEdit(1, 0, 0xFFFFFFF0u), At(end)},
      {"directory at no directory", office_testing::UserEdit(1, 0, At(s.at[2])), At(end)},
      {"document id not in the directory", office_testing::UserEdit(7, 0, dir), At(end)},
      {"document id at no document", office_testing::UserEdit(2, 0, dir), At(end)},
      {"user edit cut short", office_testing::UserEdit(1, 0, dir).substr(0, 20), At(end)},
      {"previous edit past the end", office_testing::UserEdit(7, 0xFFFFFFF0u, dir), At(end)},
  };
  for (const auto& c : cases) {
    const Outcome o = Parse(
        office_testing::PptFileWith(s.bytes + c.tail, office_testing::CurrentUser(c.current_edit)));
    EXPECT_EQ(o.error, "") << c.name;
    EXPECT_EQ(o.text, walked) << c.name;
  }
  // Without a "Current User" stream, or with one too short to name an edit.
  const std::string stream = s.bytes + office_testing::UserEdit(1, 0, dir);
  EXPECT_EQ(Parse(cfb_testing::BuildStreams({{u"PowerPoint Document", stream}})).text, walked);
  EXPECT_EQ(Parse(office_testing::PptFileWith(stream, std::string(16, '\0'))).text, walked);
}

// The chain of user edits is followed back limits::kPptUserEditLimit saves from the last one:
// what only an older save's persist directory places is not read.
TEST(PptPersistTest, UserEditsAreFollowedUpToTheLimit) {
  for (const size_t later : {limits::kPptUserEditLimit - 1, limits::kPptUserEditLimit}) {
    Stream s;
    s << Document({{2, CharsAtom("Title")}}) << std::string(64, '\0')
      << Slide(TextShape(CharsAtom("Box")));
    s << office_testing::PersistDirectory(1, {0, At(s.at[2])});
    s << office_testing::UserEdit(1, 0, At(s.at[3]));
    // The later saves change the document container's place only.
    s << office_testing::PersistDirectory(1, {0});
    const uint32_t dir = At(s.at[5]);
    uint32_t previous = At(s.at[4]);
    for (size_t i = 0; i < later; ++i) {
      const uint32_t here = At(s.bytes.size());
      s.bytes += office_testing::UserEdit(1, previous, dir);
      previous = here;
    }
    const Outcome o =
        Parse(office_testing::PptFileWith(s.bytes, office_testing::CurrentUser(previous)));
    EXPECT_EQ(o.text, later < limits::kPptUserEditLimit ? "Title\n\nBox\n\n" : "Title\n\n")
        << later;
  }
}

// Any damaged field of the chain, the directory or the records it leads to only changes what
// is read: each byte of a presentation read through its persist directory set to 0x00, 0xFF
// and 0x7F in turn never makes the reader fail or read past its data.
TEST(PptPersistTest, DamagedChainsNeverReadPastTheirData) {
  Stream s;
  s << Document({{2, CharsAtom("Title A")}, {3, CharsAtom("Title B")}}) << std::string(16, '\0')
    << Slide(TextShape(CharsAtom("Box A"))) << Slide(TextShape(CharsAtom("Box B")));
  s << office_testing::PersistDirectory(1, {0, At(s.at[2]), At(s.at[3])});
  s << office_testing::UserEdit(1, 0, At(s.at[4]));
  const std::string user = office_testing::CurrentUser(At(s.at[5]));
  for (size_t i = 0; i < s.bytes.size() + user.size(); ++i) {
    for (const char b : {'\x00', '\xFF', '\x7F'}) {
      std::string stream = s.bytes;
      std::string current = user;
      (i < stream.size() ? stream[i] : current[i - stream.size()]) = b;
      const Outcome o = Parse(office_testing::PptFileWith(stream, current));
      ASSERT_EQ(o.error, "") << i;
      EXPECT_LE(o.text.size(), 64u) << i;
    }
  }
}

// An encrypted presentation fails with "加密文档", whichever of its marks it has: an
// "EncryptedSummary" stream, or the encryption record at the top of the stream or named by the
// last user edit.
TEST(PptEncryptedTest, EncryptedPresentationsFail) {
  const std::string slide = Slide(TextShape(CharsAtom("secret 13800138000")));
  const std::string crypt = Container(0x2F14, std::string(40, 'k'));
  Stream named;  // the encryption record past a run of bytes that are no records
  named << slide << std::string(32, '\xA7') << crypt;
  named << office_testing::PersistDirectory(1, {0, At(named.at[2])});
  named << office_testing::UserEdit(1, 0, At(named.at[3]), 2);
  const std::string named_file =
      office_testing::PptFileWith(named.bytes, office_testing::CurrentUser(At(named.at[4])));
  struct Case {
    const char* name;
    std::string file;
  } cases[] = {
      {"both marks", office_testing::EncryptedPpt("secret 13800138000")},
      {"encrypted summary stream",
       office_testing::PptFileWith(slide + SaveRecords(), office_testing::CurrentUser(0),
                                   {{u"EncryptedSummary", "summary"}})},
      {"encryption record at the top", PptFile(slide + crypt + SaveRecords())},
      {"encryption record named by the user edit", named_file},
  };
  for (const auto& c : cases) {
    const Outcome o = Parse(c.file);
    EXPECT_EQ(o.error, "加密文档") << c.name;
    EXPECT_EQ(o.text, "") << c.name;
    EXPECT_EQ(o.out, "加密文档\nError reading ppt file: 加密文档\n") << c.name;
  }
  // A user edit that names an encryption record that is not there is no mark.
  Stream unnamed;
  unnamed << slide << office_testing::PersistDirectory(1, {0, 0xFFFFFFF0u});
  unnamed << office_testing::UserEdit(1, 0, At(unnamed.at[1]), 2);
  const Outcome plain = Parse(
      office_testing::PptFileWith(unnamed.bytes, office_testing::CurrentUser(At(unnamed.at[2]))));
  EXPECT_EQ(plain.error, "");
  EXPECT_EQ(plain.text, "secret 13800138000\n\n");
}

// A real encrypted presentation still fails by its encryption record alone, its
// "EncryptedSummary" stream renamed in a copy held in memory.
TEST(PptEncryptedTest, ARealEncryptedPresentationFailsByItsRecord) {
  const fs::path path = fs::path(SARVO_SHARED_DIR) / "corpus/ppt/testPPT_protected_passtika.ppt";
  if (!fs::exists(path)) GTEST_SKIP() << "the shared corpus is not here";
  std::string file = expected_text::ReadAll(path);
  const std::string name = office_testing::Utf16("EncryptedSummary");
  const size_t at = file.find(name);
  ASSERT_NE(at, std::string::npos);
  file[at] = 'X';
  const Outcome o = Parse(file);
  EXPECT_EQ(o.error, "加密文档");
  EXPECT_EQ(o.text, "");
}

// Real presentations: every paragraph of the expected text is there exactly once.
TEST(PptOnceTest, RealPresentationsReadEachParagraphOnce) {
  const auto cases = expected_text::Load(fs::path(SARVO_SOURCE_DIR) /
                                         "office-parse/ppt-parse/testdata/expected.tsv");
  for (const auto& c : cases) {
    const fs::path path = expected_text::Resolve(c);
    if (path.empty() || c.expected == "-") continue;
    testing::internal::CaptureStderr();
    auto text = ProcessFile(path.string());
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(text) << c.document;
    const std::string expected = expected_text::ReadAll(expected_text::Place(c, c.expected));
    const auto occurrences = [](const std::string& in, const std::string& what) {
      size_t count = 0;
      for (size_t at = in.find(what); at != std::string::npos; at = in.find(what, at + 1)) ++count;
      return count;
    };
    std::istringstream lines(expected);
    std::string line;
    while (std::getline(lines, line)) {
      if (line.size() < 4) continue;  // short lines may be parts of longer ones
      // A line may be part of other lines of the expected text too.
      EXPECT_LE(occurrences(*text, line), occurrences(expected, line))
          << c.document << ": " << line;
    }
  }
}

TEST(PptWalkTest, NestingBeyondTheDepthLimitGivesNothing) {
  // The slide is level 1 and its body level 2; each shape container adds a level.
  for (int extra : {98, 99}) {
    std::string inner = CharsAtom("deep");
    for (int i = 0; i < extra; ++i) inner = Container(0xF004, inner);
    EXPECT_EQ(Text(Container(1006, inner)), extra == 98 ? "deep\n\n" : "\n") << extra;
  }
}

TEST(PptWalkTest, FragmentedStreamReadThroughItsChain) {
  std::string stream;
  for (int i = 0; i < 60; ++i) {
    stream +=
        Slide(TextShape(CharsAtom("幻灯片 " + std::to_string(i) + " " + std::string(200, 'w'))));
  }
  stream += SaveRecords();
  cfb_testing::BuildOptions fragmented;
  fragmented.reverse = true;
  const std::string plain = Text(stream);
  EXPECT_NE(plain.find("幻灯片 59 "), std::string::npos);
  EXPECT_EQ(Text(stream, fragmented), plain);
}

TEST(PptWalkTest, BrokenPersistDirectoryOrCurrentUserChangesNothing) {
  const std::string slides = Slide(TextShape(CharsAtom("persisted text")));
  const std::string want = "persisted text\n\n";
  // A persist directory whose length runs past the stream, one with garbage entries, and a
  // presentation without its "Current User" stream.
  const std::string overlong = slides + office_testing::U16(0) + office_testing::U16(0x1772) +
                               office_testing::U32(0x7FFFFFFF) + "\xff\xff\xff\xff";
  const std::string garbage = slides + Record(0, 0x1772, std::string(64, '\xEE')) +
                              Record(0, 0x0FF5, std::string(28, '\xEE'));
  EXPECT_EQ(Text(overlong), want);
  EXPECT_EQ(Text(garbage), want);
  const Outcome no_user = Parse(cfb_testing::BuildStreams({{u"PowerPoint Document", garbage}}));
  EXPECT_EQ(no_user.error, "");
  EXPECT_EQ(no_user.text, want);
}

// The presentation with its first directory entry given another type.
std::string FirstEntryOfType(std::string file, uint8_t type) {
  file[512 * (1 + size_t{cfb_testing::Get32(file, 48)}) + 66] = static_cast<char>(type);
  return file;
}

// The stream is the root storage's own "PowerPoint Document", its name compared without case,
// found in a directory of any size: an embedded presentation's stream (in a storage below) is
// never read for it, and a presentation saved for PowerPoint 95 as well is read from the
// PowerPoint 97 stream in its "PP97_DUALSTORAGE" storage, not from the 95 one at the root.
TEST(PptLookupTest, TheRootStoragesOwnStream) {
  const std::string own = Slide(TextShape(CharsAtom("own slide"))) + SaveRecords();
  const std::string other = Slide(TextShape(CharsAtom("embedded slide"))) + SaveRecords();
  // A PowerPoint 95 stream: records of another format, none of which gives text here.
  const std::string ppt95 = Record(0x000F, 0x03E8, Record(0, 0x0BB9, "95 records"));
  cfb_testing::Streams many;
  for (int i = 0; i < 148; ++i) {
    const std::string name = "s" + std::to_string(i);
    many.push_back({std::u16string(name.begin(), name.end()), "data"});
  }
  many.push_back({u"PowerPoint Document", own});
  cfb_testing::BuildOptions reversed;
  reversed.reverse = true;
  struct Case {
    const char* name;
    std::string file;
  } cases[] = {
      {"embedded after",
       cfb_testing::BuildEmbedded({{u"PowerPoint Document", own}}, {u"ObjectPool", u"_1"},
                                  {{u"PowerPoint Document", other}})},
      {"embedded before",
       cfb_testing::BuildEmbedded({{u"PowerPoint Document", own}}, {u"ObjectPool", u"_1"},
                                  {{u"PowerPoint Document", other}}, true)},
      {"dual storage",
       cfb_testing::BuildEmbedded({{u"PowerPoint Document", ppt95}}, {u"PP97_DUALSTORAGE"},
                                  {{u"PowerPoint Document", own}})},
      {"upper case", cfb_testing::BuildStreams({{u"POWERPOINT DOCUMENT", own}})},
      {"150 entries", cfb_testing::BuildStreams(many)},
      {"150 entries back to front", cfb_testing::BuildStreams(many, reversed)},
  };
  for (const auto& c : cases) {
    const Outcome o = Parse(c.file);
    EXPECT_EQ(o.error, "") << c.name;
    EXPECT_EQ(o.text, "own slide\n\n") << c.name;
  }
}

TEST(PptLookupTest, Errors) {
  const std::string good = PptFile(Slide(TextShape(CharsAtom("x"))));
  // Three entries: one directory sector, where the header says.
  const size_t dir = 512 * (1 + size_t{cfb_testing::Get32(good, 48)});
  const std::string no_stream =
      cfb_testing::BuildStreams({{u"Current User", "user"}, {u"Pictures", "png"}});
  std::string dir_gone = good;
  cfb_testing::Put32(dir_gone, 48, 4000);
  struct Case {
    const char* name;
    std::string data;
    std::string error;
  } cases[] = {
      {"seven bytes", good.substr(0, 7), "非OLE格式文件"},
      {"zip", "PK\x03\x04" + std::string(600, '\0'), "非OLE格式文件"},
      {"header to 48", good.substr(0, 48), "目录定位失败: EOF"},
      {"header to 50", good.substr(0, 50), "目录定位失败: unexpected EOF"},
      {"directory past the end", dir_gone, "PPT流查找失败: EOF"},
      {"directory cut inside an entry", good.substr(0, dir + 300), "PPT流查找失败: unexpected EOF"},
      {"no stream", no_stream, "PPT流查找失败: 未找到PPT数据流"},
      {"first entry no root", FirstEntryOfType(good, 1), "PPT流查找失败: EOF"},
  };
  for (const auto& c : cases) {
    const Outcome o = Parse(c.data);
    EXPECT_EQ(o.error, c.error) << c.name;
    EXPECT_EQ(o.text, "") << c.name;
    EXPECT_EQ(o.out, "Error reading ppt file: " + c.error + "\n") << c.name;
  }
  const Outcome empty = Parse("");
  EXPECT_EQ(empty.error, "No data");
  EXPECT_EQ(empty.out, "");
  // The stream starting past the end of the data is empty: no text, no error.
  std::string far = good;
  cfb_testing::Put32(far, dir + 2 * 128 + 116, 5000);
  const Outcome early = Parse(far);
  EXPECT_EQ(early.error, "");
  EXPECT_EQ(early.text, "");
  EXPECT_EQ(early.out, "");
}

TEST(PptLookupTest, TruncatedPresentationsNeverReadPastTheirData) {
  std::string stream;
  for (int i = 0; i < 20; ++i) stream += Slide(TextShape(CharsAtom(std::string(300, 'a'))));
  const std::string file = PptFile(stream);
  for (size_t n = 1; n < file.size(); n += 101) {
    const Outcome o = Parse(file.substr(0, n));
    EXPECT_LE(o.text.size(), 20u * 302) << n;
  }
}

TEST(PptFileTest, ReadsFilesAndPrintsOpenFailures) {
  const fs::path dir = fs::temp_directory_path() / ("pptparse_test." + std::to_string(getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "a.ppt", std::ios::binary) << PptFile(Slide(TextShape(CharsAtom("file"))));
  testing::internal::CaptureStderr();
  auto text = ProcessFile((dir / "a.ppt").string());
  auto missing = ProcessFile((dir / "none.ppt").string());
  const std::string out = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "file\n\n");
  ASSERT_FALSE(missing);
  const std::string err = "open " + (dir / "none.ppt").string() + ": No such file or directory";
  EXPECT_EQ(missing.error().message, err);
  EXPECT_EQ(out, "Error opening ppt file: " + err + "\n");
  fs::remove_all(dir);
}

TEST(RealPresentationsTest, ExpectedTexts) {
  const auto cases = expected_text::Load(fs::path(SARVO_SOURCE_DIR) /
                                         "office-parse/ppt-parse/testdata/expected.tsv");
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    const fs::path path = expected_text::Resolve(c);
    if (path.empty()) continue;  // the shared corpus is not here
    testing::internal::CaptureStderr();
    auto text = ProcessFile(path.string());
    const std::string out = testing::internal::GetCapturedStderr();
    expected_text::Check(c, text ? *text : std::string(), text ? "" : text.error().message, out);
  }
}

}  // namespace
}  // namespace sarvo::pptparse
