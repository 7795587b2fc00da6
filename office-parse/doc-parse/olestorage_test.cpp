// The reader of compound files of no identified kind: each is read by the reader of the
// document stream that its root storage holds, by path and from memory, and a file without
// any such stream fails as the Word reader fails.
#include "office-parse/doc-parse/olestorage.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "office-parse/doc-parse/testing/office_builder.h"
#include "office-parse/ole2/testdata/cfb_builder.h"
#include "office-parse/xls/testdata/biff_builder.h"
#include "utils/utilfunc/diagnostics.h"

namespace sarvo::olestorage {
namespace {

namespace fs = std::filesystem;
namespace bt = biff_testing;
namespace ot = office_testing;

// A workbook stream of one sheet holding `text` in its first cell.
std::string BookStream(const std::u16string& text) {
  return bt::Workbook(bt::Sst({text}), {{u"S", bt::LabelSst(0, 0, 0)}});
}

// The two streams of a presentation of one slide holding `text`.
std::vector<std::pair<std::u16string, std::string>> PresentationStreams(std::string_view text) {
  std::string current_user(20, '\0');
  cfb_testing::Put32(current_user, 0, 20);
  return {{u"Current User", current_user},
          {u"PowerPoint Document", ot::Slide(ot::TextShape(ot::CharsAtom(text)))}};
}

struct Outcome {
  bool ok = false;
  std::string text;  // the text, or the error
};

Outcome Of(const Result<std::string>& r) { return {r.has_value(), r ? *r : r.error().message}; }

TEST(OleStorageTest, EachFileIsReadByTheReaderOfItsStream) {
  const std::string book = BookStream(u"身份证 110101199003077777");
  const struct {
    const char* name;
    std::string file;
    Kind kind;
    bool ok;
    std::string want;  // a part of the text, or the whole error
  } cases[] = {
      {"a workbook whose root also holds an empty decoy workbook",
       cfb_testing::BuildWithDecoy(u"Workbook", book, ""), Kind::kWorkbook, true,
       "身份证 110101199003077777"},
      {"a workbook whose stream is the 600th directory entry",
       cfb_testing::BuildAfterFillers({{u"Workbook", book}}, 598), Kind::kWorkbook, true,
       "身份证 110101199003077777"},
      {"a workbook of the older stream name", cfb_testing::BuildAfterFillers({{u"BOOK", book}}, 4),
       Kind::kWorkbook, true, "身份证 110101199003077777"},
      {"a presentation whose streams follow 600 directory entries",
       cfb_testing::BuildAfterFillers(PresentationStreams("机密 slide text 13800138000"), 600),
       Kind::kPresentation, true, "机密 slide text 13800138000"},
      {"a Word document", ot::MakeDoc({{"word text 13800138000", true}}), Kind::kWord, true,
       "word text 13800138000"},
      {"a compound file without a document stream",
       cfb_testing::BuildStreams({{u"Other", std::string(700, 'o')}}), Kind::kWord, false,
       "流查找失败3: EOF"},
      {"no compound file", "plain text, no compound file", Kind::kWord, false, "非OLE格式文件"},
      {"an encrypted office package",
       cfb_testing::BuildStreams({{u"EncryptionInfo", std::string(700, 'i')},
                                  {u"EncryptedPackage", std::string(5000, 'p')}}),
       Kind::kEncryptedPackage, false, "加密文档"},
      {"only one of the two streams of an encrypted package",
       cfb_testing::BuildStreams({{u"EncryptedPackage", std::string(5000, 'p')}}), Kind::kWord,
       false, "流查找失败3: EOF"},
  };
  const fs::path dir = fs::temp_directory_path() / ("olestorage_test." + std::to_string(getpid()));
  fs::create_directories(dir);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir / "document";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.file;
    EXPECT_EQ(KindOfBuffer(c.file), c.kind);
    EXPECT_EQ(KindOfFile(path.string()), c.kind);
    std::vector<std::string> lines;
    const utilfunc::ScopedDiagnosticSink sink(
        [&lines](std::string_view l) { lines.emplace_back(l); });
    for (const Outcome& got : {Of(ProcessBuffer(c.file)), Of(ProcessFile(path.string()))}) {
      EXPECT_EQ(got.ok, c.ok) << got.text;
      if (c.ok) {
        EXPECT_NE(got.text.find(c.want), std::string::npos) << got.text;
      } else {
        EXPECT_EQ(got.text, c.want);
      }
    }
    // An encrypted package says so on its diagnostic line too, once for each road.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "加密文档"),
              c.kind == Kind::kEncryptedPackage ? 2 : 0);
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace sarvo::olestorage
