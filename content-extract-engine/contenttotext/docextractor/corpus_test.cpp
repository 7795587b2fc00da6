// Every document and text file of the shared corpus through the extractors, file road and
// buffer road: no crash or hang, and the same characters as a peer reader where one is on the
// machine (pdftotext for PDF, a zipfile/ElementTree reader for the office packages, the
// expected texts that the corpus ships for RTF, the bytes themselves for plain text).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "content-extract-engine/contenttotext/docextractor/docextractor.h"
#include "content-extract-engine/contenttotext/extractor_interface/extract_test_support.h"

namespace sarvo::docextractor {
namespace {

namespace fs = std::filesystem;
using extract_test::LogCapture;
using extract_test::Recorder;

const fs::path kCorpus = fs::path(SARVO_SHARED_DIR) / "corpus";

// Removes layout so texts compare by their visible characters only: ASCII space, tab, line feed,
// vertical tab, form feed and carriage return are dropped, so "a\xC2\xA0b\n" becomes "ab".
std::string NoSpace(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || (c >= '\t' && c <= '\r')) continue;
    // U+00A0 and U+3000 count as separators too.
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xA0) {
      // The extra step together with the loop's ++i skips both bytes of the two-byte sequence; the
      // bound check keeps a lone trailing 0xC2 as an ordinary byte.
      ++i;
      continue;
    }
    // substr stops at the end of the string, so a sequence cut short at the end simply fails to
    // match and its bytes are kept.
    if (s.substr(i, 3) == "\xE3\x80\x80") {
      i += 2;
      continue;
    }
    out += s[i];
  }
  return out;
}

// Opens the file in binary mode so no line-end translation happens; a file that cannot be opened
// yields an empty string.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs a command and returns its standard output, or nullopt when it exits non-zero.
std::optional<std::string> Run(const std::string& cmd) {
  // Standard error is sent to /dev/null, so only the command's standard output is collected.
  FILE* f = popen((cmd + " 2>/dev/null").c_str(), "r");
  if (f == nullptr) return std::nullopt;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  // pclose waits for the command to end; a command ended by a signal also gives nullopt, as does
  // one that exits non-zero.
  const int status = pclose(f);
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

// Quotes a string for the shell with single quotes, turning each embedded quote into '\'' so that
// it's becomes 'it'\''s'.
std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Asks the shell's command -v; an exit status of 0 means the tool is on the PATH.
bool HaveTool(const char* tool) {
  return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// One corpus subdirectory, the content type that selects its extractor, and which peer its files
// are compared with.
struct Kind {
  const char* dir;
  const char* content_type;
  const char* peer;  // "pdf", an ooxml_peer kind, "rtf-expected", "bytes" or ""
};

// KnownContents takes the content types of entries 1 and 4, so reordering this table changes that
// test.
const Kind kKinds[] = {
    {"pdf", "application/pdf", "pdf"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document", "docx"},
    {"odt", "application/vnd.openxmlformats-officedocument.wordprocessingml.document", "odt"},
    {"rtf", "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
     "rtf-expected"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "xlsx"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation", "pptx"},
    {"doc", "application/x-ole-storage", ""},
    {"ppt", "application/vnd.ms-powerpoint", ""},
    {"xls", "application/vnd.ms-excel", ""},
    {"text", "text/plain; charset=utf-8", "bytes"},
    {"html-xml-json", "text/html; charset=utf-8", "bytes"},
    {"misc", "application/vnd.openxmlformats-officedocument.wordprocessingml.document", ""},
};

// One corpus file and what it is compared with.
struct Item {
  // Points into kKinds, which lives for the whole run.
  const Kind* kind;
  fs::path file;
  // Stays nullopt when no peer text could be had; such a file is only checked for agreement
  // between the two roads.
  std::optional<std::string> peer;
};

// These four kinds are passed by name to ooxml_peer.py as the kind of each package.
bool IsOfficePeer(const std::string& peer) {
  return peer == "docx" || peer == "xlsx" || peer == "pptx" || peer == "odt";
}

// Collects the corpus files and their peers' texts. The office peer runs once for all
// packages (a Python start is slow on a loaded machine).
std::vector<Item> Collect() {
  std::vector<Item> items;
  for (const Kind& kind : kKinds) {
    const fs::path dir = kCorpus / kind.dir;
    if (!fs::is_directory(dir)) continue;
    for (const auto& entry : fs::directory_iterator(dir)) {
      // The .expected.txt files are the RTF peers, not corpus documents of their own.
      if (!entry.is_regular_file() || entry.path().string().ends_with(".expected.txt")) continue;
      items.push_back({&kind, entry.path(), std::nullopt});
    }
  }
  // Checked once here, not once per PDF.
  const bool pdftotext = HaveTool("pdftotext");
  std::string office_args;
  std::vector<size_t> office_items;
  for (size_t i = 0; i < items.size(); ++i) {
    Item& item = items[i];
    const std::string peer = item.kind->peer;
    if (peer == "pdf" && pdftotext) {
      // The trailing "-" makes pdftotext write to standard output; a failed run leaves the peer
      // empty.
      item.peer = Run("pdftotext -q -enc UTF-8 " + Quote(item.file.string()) + " -");
    } else if (IsOfficePeer(peer)) {
      // Each package adds a "kind path" pair; office_items remembers which item the nth pair
      // belongs to.
      office_args += " " + peer + " " + Quote(item.file.string());
      office_items.push_back(i);
    } else if (peer == "rtf-expected") {
      // The expected text sits beside the file under its full name plus a suffix, as
      // a.rtf.expected.txt.
      const fs::path expected = item.file.string() + ".expected.txt";
      if (fs::exists(expected)) item.peer = ReadAll(expected);
    } else if (peer == "bytes") {
      item.peer = ReadAll(item.file);
    }
  }
  if (!office_items.empty() && HaveTool("python3")) {
    // The process id in the name keeps runs in parallel from sharing one output directory.
    const fs::path out = fs::temp_directory_path() / ("sarvo-peer-" + std::to_string(getpid()));
    fs::create_directories(out);
    // The command's result is not used: its texts are read back from files, and any file it did
    // not write leaves that item without a peer.
    Run("python3 " +
        Quote(std::string(SARVO_SOURCE_DIR) +
              "/content-extract-engine/contenttotext/docreaders/testdata/ooxml_peer.py") +
        " " + Quote(out.string()) + office_args);
    for (size_t n = 0; n < office_items.size(); ++n) {
      // The nth pair passed on the command line is read from n.txt.
      const fs::path text = out / (std::to_string(n) + ".txt");
      if (fs::exists(text)) items[office_items[n]].peer = ReadAll(text);
    }
    fs::remove_all(out);
  }
  return items;
}

// pdftotext joins a word hyphenated at a line end; so does the comparison.
std::string Comparable(std::string s) {
  // Searching resumes at the erased position because the erase shifts the rest left:
  // "co-\noperate" becomes "cooperate", on both sides of the comparison.
  for (size_t at = s.find("-\n"); at != std::string::npos; at = s.find("-\n", at)) {
    s.erase(at, 2);
  }
  return NoSpace(s);
}

TEST(CorpusTest, EveryDocumentExtractsAndMatchesItsPeer) {
  if (!fs::is_directory(kCorpus)) GTEST_SKIP() << "no corpus at " << kCorpus;
  int compared = 0;
  const std::vector<Item> items = Collect();
  for (const Item& item : items) {
    const Kind& kind = *item.kind;
    // The content type alone picks the extractor, so directories with the same type share one.
    const TextExtractor& x = TextExtractorFactory(kind.content_type);
    const std::string bytes = ReadAll(item.file);
    // The file road and the buffer road are both given the size of the bytes read here.
    const int64_t size = static_cast<int64_t>(bytes.size());
    Recorder file_rec, buf_rec;
    {
      // Held only while the two extractions run.
      LogCapture logs;
      x.GetTextFromFileWithCallback(item.file.string(), size, kind.content_type, 1,
                                    file_rec.Bytes(), {});
      x.GetTextFromBufferWithCallback(item.file.string(), bytes, size, kind.content_type, 1,
                                      buf_rec.Bytes(), {});
    }
    const std::string text = file_rec.Joined();
    // The two roads agree (PPTX puts a line end after each slide on the buffer road).
    EXPECT_EQ(NoSpace(buf_rec.Joined()), NoSpace(text)) << item.file;
    // A peer that is empty once layout is removed (a PDF with no text layer, say) is not compared
    // and is not counted.
    if (!item.peer || NoSpace(*item.peer).empty()) continue;
    ++compared;
    // On a mismatch the first 400 bytes of each text are shown beside the file name.
    EXPECT_EQ(Comparable(text), Comparable(*item.peer)) << item.file << "\n--- ours:\n"
                                                        << text.substr(0, 400) << "\n--- peer:\n"
                                                        << item.peer->substr(0, 400);
  }
  // Fails when the corpus directory exists but no file was collected in it.
  EXPECT_GT(items.size(), 0u);
  std::printf("corpus: %zu files extracted, %d compared with a peer\n", items.size(), compared);
}

// What the corpus's notes say a file holds, whatever a peer says.
TEST(CorpusTest, KnownContents) {
  if (!fs::is_directory(kCorpus)) GTEST_SKIP() << "no corpus at " << kCorpus;
  const std::string pdf = "application/pdf";
  // Entry 1 is the docx kind and entry 4 the xlsx kind.
  const std::string word = kKinds[1].content_type;
  const std::string sheet = kKinds[4].content_type;
  const std::string ole = "application/x-ole-storage";
  const std::string ppt = "application/vnd.ms-powerpoint";
  struct Case {
    const char* file;
    // Refers to one of the local strings above, which outlive the loop.
    const std::string& type;
    const char* contains;  // "" means: no text at all
  } cases[] = {
      {"pdf/testPDF_no_extract_no_accessibility_owner_empty.pdf", pdf, "Hello World"},
      {"pdf/testPDF_no_extract_no_accessibility_owner_user.pdf", pdf, ""},
      {"pdf/testUnicodePassword.pdf", pdf, ""},
      {"pdf/corruptionOneByteMissing.pdf", pdf, "It only contains some text."},
      {"pdf/T04_002_EOF-missing.pdf", pdf, "Hello PDF-world!"},
      {"pdf/minimal_test.pdf", pdf, ""},
      {"pdf/testPDF-TIKA-4444.pdf", pdf, "Lorem ipsum dolor sit amet"},
      {"rtf/testRTF-ms932.rtf", word, "こんにちは"},
      {"rtf/testRTFUnicodeGothic.rtf", word, "\xF0\x90\x8C\xB2\xF0\x90\x8C\xBF"},
      {"docx/testWORD.docx", word, "This is a sample Microsoft Word Document"},
      {"odt/testOpenOffice2.odt", word, "This is a sample Open Office document"},
      {"misc/testODTnotaZipFile.odt", word, "This is not a zip file!"},
      {"xlsx/testEXCEL.xlsx", sheet, "Sample Excel Worksheet - Numbers and their Squares"},
      {"doc/testWORD.doc", ole, "This is a sample Microsoft Word Document"},
      {"doc/61490.doc", ole, "章节1的内容，一段话"},
      {"doc/testWORD_protected_passtika.doc", ole, ""},
      {"doc/testWORD6.doc", ole, ""},
      {"ppt/testPPT.ppt", ppt, "Sample Powerpoint Slide"},
      {"ppt/54880_chinese.ppt", ppt, "Single byte"},
      {"ppt/testPPT_protected_passtika.ppt", ppt, ""},
  };
  for (const auto& c : cases) {
    const fs::path file = kCorpus / c.file;
    // Cases whose file is not in this corpus are passed over without a failure.
    if (!fs::exists(file)) continue;
    LogCapture logs;
    // This call is given a size of 0, unlike the file-road call in the test above, which passes
    // the real size.
    const TextResult r = TextExtractorFactory(c.type).GetTextFromFile(file.string(), 0, c.type, 1);
    // An empty contains means the extraction must give no text at all.
    if (*c.contains == '\0') {
      EXPECT_EQ(r.text, "") << c.file;
    } else {
      // A substring match: the extracted text may hold more than the expected words.
      EXPECT_NE(r.text.find(c.contains), std::string::npos) << c.file << ":\n" << r.text;
    }
  }
}

}  // namespace
}  // namespace sarvo::docextractor
