// System test of the installed engine over real office files and archives: LibreOffice
// workbooks and presentations alone and as members of a zip, tar, tar.gz, gzip and 7z,
// documents with line breaks, notes, comments and absent cells, a workbook of formula
// results and, when the shared corpus is there, a presentation that keeps its text twice.
// Every value planted in them must come out as exactly one incident row of its file, in
// both the worker and the in-process extraction.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "office-parse/xls/testdata/biff_builder.h"
#include "policy-scheduling-engine/servicescheduling/policydb/policydb_testing.h"
#include "tests/system/installed.h"
#include "tests/testing/testing.h"

namespace {

namespace fs = std::filesystem;
namespace pt = sarvo::policydb::testing;
namespace bt = sarvo::biff_testing;
using namespace std::chrono_literals;
using sarvo::systemtest::InstallError;
using sarvo::systemtest::InstallRootPath;
using sarvo::systemtest::Query;

constexpr char kCompleted[] = "\nAll tasks are completed.\n";

// The planted values as their incident rows show them: identifiers masked by their
// validators, phone numbers without the neighbouring characters that the expression takes.
constexpr char kId[] = "id 110101******7774";
constexpr char kNumberId[] = "id 110101******8048";  // the workbook's number cell
constexpr char kCard[] = "card 6222******3446";
constexpr char kPhone[] = "phone 13800138000";
constexpr char kPhone2[] = "phone 13912345678";
constexpr char kPhone3[] = "phone 13700000000";

// One incident row in words: "keyword", "phone", "id" or "card" and the value; anything
// else spelled out with its rule so that a failure shows it.
std::string Label(int rule_type, int rule_id, const std::string& value) {
  if (rule_type == 1) return "keyword " + value;
  if (rule_type == 2) {
    std::string digits;
    for (char c : value) {
      if (c >= '0' && c <= '9') digits += c;
    }
    return digits.size() == 11 ? "phone " + digits : "regexp [" + value + "]";
  }
  if (rule_type == 3 && rule_id == 1) return "id " + value;
  if (rule_type == 3 && rule_id == 2) return "card " + value;
  return "rule " + std::to_string(rule_type) + "/" + std::to_string(rule_id) + " [" + value + "]";
}

using Rows = std::map<std::string, std::multiset<std::string>>;  // file -> its rows

// Each file below the tree with the rows it must give: every value once.
Rows ExpectedRows(bool with_corpus) {
  const std::multiset<std::string> workbook = {kNumberId};
  const std::multiset<std::string> slides = {kId, kCard, kPhone};
  const std::multiset<std::string> both = {kNumberId, kId, kCard, kPhone};
  Rows rows = {
      {"office/lo_large.xls", workbook},
      {"office/lo_slides.ppt", slides},
      {"office/formulas.xls", {kPhone, kId, kCard}},
      {"archives/office.zip", both},
      {"archives/office.tar", both},
      {"archives/office.tar.gz", both},
      {"archives/office.7z", both},
      {"archives/lo_large.xls.gz", workbook},
      {"archives/lo_slides.ppt.gz", slides},
      // Two phone numbers on two lines of one paragraph.
      {"docs/breaks.pptx", {kPhone, kPhone2}},
      // Three on lines split by a break and a carriage return.
      {"docs/breaks.docx", {kPhone, kPhone2, kPhone3}},
      // Values next to a footnote's and an endnote's marks and to a comment's author and date.
      {"docs/notes.odt", {kId, kCard, kPhone2}},
      // A number in the fourth column of a row that leaves out the second and third.
      {"docs/sparse.xlsx", {kPhone}},
      // Stored zips of a line of text and a package: zips, both members read.
      {"archives/stored-docx.zip", {kId, kPhone, kPhone2, kPhone3}},
      {"archives/stored-xlsx.zip", {kId, kPhone}},
      {"archives/stored-pptx.zip", {kId, kPhone, kPhone2}},
  };
  if (with_corpus) rows["corpus/testPPT.ppt"] = {"keyword confidential"};
  return rows;
}

// A workbook whose values are formula results: a number, and strings kept in the STRING
// records after their formulas, each between plain number cells.
std::string FormulaWorkbook() {
  const std::string cells = bt::Number(0, 0, 1) + bt::Formula(0, 1, 13800138000.0) +
                            bt::Number(0, 2, 2) + bt::Number(1, 0, 3) + bt::FormulaOf(1, 1, 0) +
                            bt::StringRec(u"ID-110101199003077774") + bt::Number(1, 2, 4) +
                            bt::FormulaOf(2, 0, 0) + bt::StringRec(u"卡号 6222020200112233446") +
                            bt::Number(2, 1, 5);
  return bt::Xls(bt::Workbook("", {{u"公式", cells}}));
}

class ReadersTest : public sarvo::systemtest::InstalledRootTest {
 protected:
  // Writes the tree; the corpus part only when the shared corpus is there.
  void MakeTree(bool with_corpus) {
    std::vector<std::string> argv = {
        "python3", std::string(SARVO_SOURCE_DIR) + "/tests/system/make_office_tree.py", tree_,
        SARVO_SOURCE_DIR};
    if (with_corpus) argv.push_back(Corpus());
    const sarvo::testing::RunResult r =
        sarvo::testing::RunProgram(argv, {}, sarvo::testing::kHangGuard);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_TRUE(sarvo::testing::WriteFile(tree_ + "/office/formulas.xls", FormulaWorkbook()));
  }

  static std::string Corpus() { return std::string(SARVO_SHARED_DIR) + "/corpus"; }

  // Runs the installed engine over `dir` with policy 1, in multiprocess `mode` ("1" or "0").
  sarvo::testing::RunResult RunEngine(const std::string& dir, const char* mode) const {
    return sarvo::testing::RunProgram({root_ + "/bin/sarvo-control-discovery", "-path", dir,
                                       "-policy_ids", "1", "-tasktype", "3", "-batchsize", "4"},
                                      {{"SARVO_CONTROL_DISCOVERY_ROOT", root_},
                                       {"LOGLEVEL", "info"},
                                       {"DEBUG", std::nullopt},
                                       {"ENABLE_PPROF", std::nullopt},
                                       {"ENABLE_PERFORMANCE_FIRST", "1"},
                                       {"USE_MULTIPROCESS_MODE", mode}},
                                      120s);
  }

  // Each file's incident rows, by its path below the tree.
  Rows IncidentRows() const {
    Rows out;
    for (const auto& row : Query(IncidentDb(),
                                 "SELECT filepath, rule_type, rule_id, matchedsensitive "
                                 "FROM dlp_sensitive_incident_v2 ORDER BY id")) {
      const std::string file =
          row[0].rfind(tree_ + "/", 0) == 0 ? row[0].substr(tree_.size() + 1) : row[0];
      out[file].insert(Label(std::stoi(row[1]), std::stoi(row[2]), row[3]));
    }
    return out;
  }
};

TEST_F(ReadersTest, EveryValueInOfficeFilesAndArchivesIsReportedOnceInBothModes) {
  const bool with_corpus = fs::exists(Corpus() + "/ppt/testPPT.ppt");
  MakeTree(with_corpus);
  const Rows expected = ExpectedRows(with_corpus);
  // The tree holds exactly the files that have expectations.
  std::set<std::string> files, listed;
  for (const auto& e : fs::recursive_directory_iterator(tree_)) {
    if (e.is_regular_file()) files.insert(fs::relative(e.path(), tree_).string());
  }
  for (const auto& [file, rows] : expected) listed.insert(file);
  ASSERT_EQ(files, listed);
  for (const char* mode : {"1", "0"}) {
    SCOPED_TRACE(std::string("USE_MULTIPROCESS_MODE=") + mode);
    ASSERT_TRUE(pt::ExecSql(IncidentDb(), "DELETE FROM dlp_sensitive_incident_v2"));
    ASSERT_TRUE(
        pt::ExecSql(ScanTaskDb(), "DELETE FROM dlp_scan_task; DELETE FROM dlp_scan_task_filelist"));
    const sarvo::testing::RunResult r = RunEngine(tree_, mode);
    const std::string log = TakeLog();
    ASSERT_FALSE(r.timed_out) << log;
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(kCompleted), std::string::npos) << r.out << log;
    const Rows got = IncidentRows();
    for (const auto& [file, rows] : expected) {
      const auto it = got.find(file);
      EXPECT_EQ(it == got.end() ? std::multiset<std::string>{} : it->second, rows) << file;
    }
    for (const auto& [file, rows] : got) {
      EXPECT_TRUE(expected.count(file)) << file << " gave " << rows.size() << " rows";
    }
  }
}

// A log truncated in place while its writer goes on begins with a run of NUL bytes as long as
// the old log, a hole where the file system keeps it sparse: the line after the run is read
// from the file, from a gzip file and from a zip member, in both modes, also after a run longer
// than the largest member read whole. (The policy's type filter takes text by the extension
// ".txt".)
TEST_F(ReadersTest, TextAfterALongNulRunIsReportedInBothModes) {
  const std::string dir = tree_ + "/nul";
  fs::create_directories(dir);
  const std::string script =
      "import gzip, sys, zipfile\n"
      "out, line = sys.argv[1], '编号 110101199003077774 记录\\n'.encode()\n"
      "for name, run in (('1040k', 1040 << 10), ('4m', 4 << 20), ('64m', 64 << 20)):\n"
      "    data = bytes(run) + line\n"
      "    open(out + '/run-' + name + '.txt', 'wb').write(data)\n"
      "    open(out + '/run-' + name + '.txt.gz', 'wb').write(gzip.compress(data, 1, mtime=0))\n"
      "    with zipfile.ZipFile(out + '/run-' + name + '.zip', 'w', zipfile.ZIP_DEFLATED) as z:\n"
      "        z.writestr('app.txt', data)\n"
      "with open(out + '/hole-1g.txt', 'wb') as f:\n"
      "    f.truncate(1 << 30)\n"
      "    f.seek(1 << 30)\n"
      "    f.write(line)\n"
      "zeros = bytes(1 << 20)\n"
      "with gzip.GzipFile(out + '/run-1g.txt.gz', 'wb', 1, mtime=0) as g:\n"
      "    for _ in range(1024):\n"
      "        g.write(zeros)\n"
      "    g.write(line)\n"
      "with zipfile.ZipFile(out + '/run-1g.zip', 'w', zipfile.ZIP_DEFLATED, True, 1) as z:\n"
      "    with z.open('app.txt', 'w') as m:\n"
      "        for _ in range(1024):\n"
      "            m.write(zeros)\n"
      "        m.write(line)\n";
  const sarvo::testing::RunResult made =
      sarvo::testing::RunProgram({"python3", "-c", script, dir}, {}, 60s);
  ASSERT_EQ(made.status, 0) << made.err;
  Rows expected;
  for (const char* run : {"1040k", "4m", "64m"}) {
    for (const char* suffix : {".txt", ".txt.gz", ".zip"}) {
      expected[std::string("nul/run-") + run + suffix] = {kId};
    }
  }
  // A run of 1 GiB, past the largest member read whole: as a hole in the file, and streamed
  // into a gzip file and a zip member (each of about 1 MiB).
  for (const char* name : {"nul/hole-1g.txt", "nul/run-1g.txt.gz", "nul/run-1g.zip"}) {
    expected[name] = {kId};
  }
  // The demo policy exempts files over 100 MiB: here it exempts those over 2 GiB.
  ASSERT_TRUE(
      pt::ExecSql(PolicyDb(), "UPDATE dlp_filtration_rule_filesize SET condition = '2147483648'"));
  for (const char* mode : {"1", "0"}) {
    SCOPED_TRACE(std::string("USE_MULTIPROCESS_MODE=") + mode);
    ASSERT_TRUE(pt::ExecSql(IncidentDb(), "DELETE FROM dlp_sensitive_incident_v2"));
    ASSERT_TRUE(
        pt::ExecSql(ScanTaskDb(), "DELETE FROM dlp_scan_task; DELETE FROM dlp_scan_task_filelist"));
    const sarvo::testing::RunResult r = RunEngine(dir, mode);
    const std::string log = TakeLog();
    ASSERT_FALSE(r.timed_out) << log.substr(0, 4096);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(kCompleted), std::string::npos) << r.out;
    EXPECT_EQ(IncidentRows(), expected);
  }
}

// A document with no text is told as such in both modes: the worker's closing line end is no
// text of the document.
TEST_F(ReadersTest, AnEmptyDocumentIsWarnedAboutInBothModes) {
  const std::string dir = tree_ + "/empty";
  fs::create_directories(dir);
  const std::string doc = dir + "/blank.docx";
  const std::string script =
      "import sys, zipfile\n"
      "w = zipfile.ZipFile(sys.argv[1], 'w')\n" +
      sarvo::testing::DocxPackagePython() +
      "w.writestr('word/document.xml', '<?xml version=\"1.0\"?><w:document xmlns:w=\"http://"
      "schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body/></w:document>')\n"
      "w.close()\n";
  const sarvo::testing::RunResult made =
      sarvo::testing::RunProgram({"python3", "-c", script, doc}, {}, 30s);
  ASSERT_EQ(made.status, 0) << made.err;
  for (const char* mode : {"1", "0"}) {
    SCOPED_TRACE(std::string("USE_MULTIPROCESS_MODE=") + mode);
    ASSERT_TRUE(
        pt::ExecSql(ScanTaskDb(), "DELETE FROM dlp_scan_task; DELETE FROM dlp_scan_task_filelist"));
    const sarvo::testing::RunResult r = RunEngine(dir, mode);
    const std::string log = TakeLog();
    ASSERT_FALSE(r.timed_out) << log;
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(kCompleted), std::string::npos) << r.out << log;
    const std::string warned =
        "level=warning msg=\"文件: " + doc + " 提取结果: 未提取到文本内容!\"";
    size_t n = 0;
    for (size_t at = log.find(warned); at != std::string::npos; at = log.find(warned, at + 1)) ++n;
    EXPECT_EQ(n, 1u) << log;
  }
}

}  // namespace
