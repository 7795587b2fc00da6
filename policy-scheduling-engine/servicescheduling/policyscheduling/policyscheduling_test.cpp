// Tests of the per-file pipeline: the detector set, the extension rule, the pipeline over
// real documents of every format with incident rows in a real incident database, text in
// several blocks, the callback's lines, steps and stop value, and the demo policy set over
// the demo's sample tree.
#include "policy-scheduling-engine/servicescheduling/policyscheduling/policyscheduling.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <new>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "content-detect-engine/sensitivedetect/basicdetector/patternrule.h"
#include "content-detect-engine/sensitivedetect/basicdetector/regexpdetector.h"
#include "content-detect-engine/sensitivedetect/fileattrfilter/fileattrfilter.h"
#include "content-extract-engine/contenttotext/compressextractor/compressextractor.h"
#include "content-extract-engine/contenttotext/contenttotext.h"
#include "content-extract-engine/contenttotext/docreaders/testdata/reader_fixtures.h"
#include "content-extract-engine/contenttotext/extractor_interface/extract_test_support.h"
#include "content-extract-engine/contenttotext/extractor_interface/readrecord.h"
#include "file-identify-engine/fileidentify/fileidentify.h"
#include "policy-scheduling-engine/servicescheduling/policydb/database.h"
#include "policy-scheduling-engine/servicescheduling/policydb/policies.h"
#include "policy-scheduling-engine/servicescheduling/policydb/policydb_testing.h"
#include "policy-scheduling-engine/servicescheduling/policydb/sqlite.h"
#include "policy-scheduling-engine/servicescheduling/policyresponse/httpreport.h"
#include "policy-scheduling-engine/servicescheduling/policyscheduling/memberfilter.h"
#include "tests/testing/allochooks.h"
#include "tests/testing/testing.h"
#include "utils/ctrlledprint/ctrlledprint.h"
#include "utils/log/log.h"
#include "utils/progressbar/progressbar.h"
#include "utils/utilfunc/belowroot.h"
#include "utils/utilfunc/faultpoint.h"
#include "utils/utilfunc/limits.h"
#include "utils/utilfunc/strings.h"

namespace sarvo::policyscheduling {
namespace {

namespace fs = std::filesystem;
namespace pd = policydefinition;
namespace sd = sensitivedetect;
using extract_test::LogCapture;
using log::Level;
using sarvo::testing::AllocationsFail;

std::string Entry(Level level, std::string_view msg) {
  return std::string("level=") + std::string(log::LevelName(level)) +
         " msg=" + log::FormatValue(msg) + " ";
}

pd::Policy KeywordPolicy(int64_t id, const std::string& keyword,
                         std::vector<std::pair<std::string, int64_t>> responses = {}) {
  pd::Policy p;
  p.Summary.Id = id;
  p.Summary.Name = "policy " + std::to_string(id);
  p.Summary.Enabled = true;
  pd::KeywordDetectRule rule;
  rule.Summary.Id = 7;
  rule.Summary.Name = "keyword rule";
  pd::KeywordObject k;
  k.Id = 70;
  k.RuleId = 7;
  k.Keyword = keyword;
  rule.Body.push_back(k);
  p.DetectionRuleSet.KeywordDetectRuleSet[7] = rule;
  int64_t rid = 1;
  for (auto& [name, type] : responses) {
    pd::ResponseRuleObject r;
    r.Id = rid++;
    r.Name = name;
    r.RuleTypeId = type;
    p.ResponseRuleSet.Body.push_back(r);
  }
  return p;
}

struct Loaded {
  std::shared_ptr<const PolicyEngine> engine;
  std::shared_ptr<const std::vector<pd::Policy>> policies;
};

Loaded Load(std::vector<pd::Policy> policies) {
  auto engine = LoadPolicies(policies);
  EXPECT_TRUE(engine) << engine.error().message;
  return {std::make_shared<const PolicyEngine>(engine ? std::move(*engine) : PolicyEngine{}),
          std::make_shared<const std::vector<pd::Policy>>(std::move(policies))};
}

MatchResult Scan(const Loaded& run, const std::string& path, int64_t task_id = 1,
                 progressbar::ProgressBar* bar = nullptr) {
  auto r = Scheduling(bar, task_id, path, {}, static_cast<int64_t>(fs::file_size(path)), run.engine,
                      run.policies, false, false);
  EXPECT_TRUE(r);
  return r ? std::move(*r) : MatchResult{};
}

std::shared_ptr<sd::RuleMatchResult> RuleOf(const MatchResult& r, int64_t policy, int64_t key) {
  auto p = r.PoliciesMatchResult.find(policy);
  if (p == r.PoliciesMatchResult.end()) return nullptr;
  auto k = p->second->RulesMatchResult.find(key);
  return k == p->second->RulesMatchResult.end() ? nullptr : k->second;
}

TEST(FileExtensionTest, LastDotOfTheLastElement) {
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"/data/report.final.txt", ".txt"},
      {"/home/u/.profile", ".profile"},
      {"/etc/old.d/README", ""},
      {"plain", ""},
      {"dir.x/", ""},
      {"a.", "."},
      {"/x/报告.DOCX", ".DOCX"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(FileExtension(c.path), c.want) << c.path;
}

// The archive member filter reads the policies of the file's detection context, however the
// context holds it, and filters nothing for any other context.
TEST(ScanMemberFilterTest, PoliciesOfTheDetectionContextDecide) {
  pd::Policy policy;
  pd::FilepathFilterRule path_rule;
  path_rule.Body.Id = 1;
  path_rule.Body.StartsWithList = "skip/";
  policy.FiltrationRuleSet.FilepathFilterRuleSet[1] = path_rule;
  pd::FilesizeFilterRule size_rule;
  size_rule.Body.Id = 1;
  size_rule.Body.Condition = "100";
  size_rule.Body.ConditionTypeId = 3;  // larger than 100 bytes
  policy.FiltrationRuleSet.FilesizeFilterRuleSet[1] = size_rule;
  pd::FiletypeFilterRule type_rule;
  type_rule.Summary.Id = 1;
  pd::FiletypeObject pdf;
  pdf.Id = 1;
  pdf.Mimetype = "application/pdf";
  pdf.Extension = ".pdf";
  type_rule.Body.push_back(pdf);
  policy.FiltrationRuleSet.FiletypeFilterRuleSet[1] = type_rule;

  DetectContext with;
  with.Policies = std::make_shared<const std::vector<pd::Policy>>(std::vector<pd::Policy>{policy});
  DetectContext without;  // no policies: nothing is exempted, every type is searched
  const auto filter = ScanMemberFilter();
  const struct {
    const char* name;
    Context context;
    bool applies;
    bool filters;  // the policies above decide
  } cases[] = {
      {"DetectContext*", Context(&with), true, true},
      // The pipeline hands the context down in one form only.
      {"const DetectContext*", Context(static_cast<const DetectContext*>(&with)), false, false},
      {"DetectContext", Context(with), false, false},
      {"no policies", Context(&without), true, false},
      {"null DetectContext*", Context(static_cast<DetectContext*>(nullptr)), false, false},
      {"other", Context(7), false, false},
      {"empty", Context(), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(filter.applies(c.context), c.applies) << c.name;
    EXPECT_TRUE(filter.may_read(c.context, "keep/a.txt", 50, true)) << c.name;
    EXPECT_EQ(filter.may_read(c.context, "skip/a.txt", 50, true), !c.filters) << c.name;
    EXPECT_EQ(filter.may_read(c.context, "keep/a.txt", 500, true), !c.filters) << c.name;
    EXPECT_TRUE(filter.may_read(c.context, "keep/a.txt", 500, false)) << c.name;
    EXPECT_TRUE(filter.may_route(c.context, "application/pdf", ".pdf")) << c.name;
    EXPECT_EQ(filter.may_route(c.context, "text/plain; charset=utf-8", ".txt"), !c.filters)
        << c.name;
  }
}

TEST(LoadPoliciesTest, DetectorsInFixedOrderOnlyWhenWanted) {
  EXPECT_TRUE(LoadPolicies({})->Detectors.empty());
  pd::Policy p = KeywordPolicy(1, "abc");
  pd::RegexpDetectRule re;
  re.Body.Id = 3;
  re.Body.Regexp = "x[0-9]+";
  pd::Policy q;
  q.Summary.Id = 2;
  q.DetectionRuleSet.RegexpDetectRuleSet[3] = re;
  pd::SecretIdentifierDetectRule secret;
  secret.Body.Id = 4;
  secret.Body.Regexp = "机密";
  q.DetectionRuleSet.SecretIdentifierDetectRuleSet[4] = secret;
  auto engine = LoadPolicies({q, p});
  ASSERT_TRUE(engine) << engine.error().message;
  ASSERT_EQ(engine->Detectors.size(), 3u);
  EXPECT_NE(dynamic_cast<basicdetector::KeywordDetector*>(engine->Detectors[0].get()), nullptr);
  EXPECT_NE(dynamic_cast<basicdetector::RegexpDetector*>(engine->Detectors[1].get()), nullptr);
  EXPECT_NE(dynamic_cast<basicdetector::SecretIdentifierDetector*>(engine->Detectors[2].get()),
            nullptr);
}

TEST(LoadPoliciesTest, FirstFailureEndsTheBuild) {
  auto engine = LoadPolicies({KeywordPolicy(1, "(unclosed")});
  ASSERT_FALSE(engine);
  EXPECT_FALSE(engine.error().message.empty());
}

// The pipeline with an incident database: responses of type 3 write rows.
class PipelineTest : public reader_fixtures::ReaderFixturesTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.ok()) << root_.status().error().message;
    ASSERT_TRUE(store_.status()) << store_.status().error().message;
    dir_ = root_.path() + "/files";
    fs::create_directories(dir_);
  }
  using Row = std::tuple<int64_t, int64_t, int64_t, std::string, std::string, std::string>;
  // task, policy, rule, path, value, context of every incident row in id order.
  std::vector<Row> Rows() {
    std::vector<Row> out;
    policydb::sqlite::Database db(root_.IncidentDb());
    auto stmt = db.Prepare(
        "SELECT task_id, policy_id, rule_id, filepath, matchedsensitive, matchedsensitivectx "
        "FROM dlp_sensitive_incident_v2 ORDER BY id");
    EXPECT_TRUE(stmt) << stmt.error().message;
    while (stmt && *stmt->Step()) {
      Row r;
      auto& [a, b, c, d, e, f] = r;
      EXPECT_TRUE(stmt->Read(a, b, c, d, e, f));
      out.push_back(r);
    }
    return out;
  }
  std::string WriteFile(const std::string& name, const std::string& text) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  // Lines of filler after `text` until it spans three blocks of about 1 MiB.
  static void FillPastTwoBlocks(std::string& text) {
    const std::string filler(99, 'x');
    while (text.size() < 2 * 1024 * 1024 + 4096) text += filler + "\n";
  }
  // The incident table refuses the rows of `value` until StopRefusing.
  void RefuseRowsOf(const std::string& value) {
    ASSERT_TRUE(policydb::testing::ExecSql(
        root_.IncidentDb(),
        "CREATE TRIGGER refuse BEFORE INSERT ON dlp_sensitive_incident_v2 "
        "WHEN NEW.matchedsensitive = '" +
            value + "' BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
  }
  void StopRefusing() {
    ASSERT_TRUE(policydb::testing::ExecSql(root_.IncidentDb(), "DROP TRIGGER refuse"));
  }
  policydb::testing::TempInstallRoot root_;
  policydb::testing::ScopedStore store_;
  std::string dir_;
};

TEST_F(PipelineTest, GeneratedDocumentsOfEveryFormat) {
  struct Case {
    std::string path;
    std::string keyword;
  };
  const std::vector<Case> cases = {
      {Path("hello.docx"), "客户姓名"},
      {Path("hello.xlsx"), "内联"},
      {Path("hello.pptx"), "第一页"},
      {Path("hello.pdf"), "身份证号码"},
      {Path("hello.rtf"), "bold"},
      {WriteFile("plain.txt", "line one\n客户 secret-7 here\n"), "secret-7"},
      {WriteFile("page.html", "<html><body><p>html secret-8</p></body></html>\n"), "secret-8"},
      {WriteFile("data.json", "{\"k\": \"json secret-9\"}\n"), "secret-9"},
      {WriteFile("data.xml", "<?xml version=\"1.0\"?><r>xml secret-6</r>\n"), "secret-6"},
  };
  int64_t task = 0;
  for (const Case& c : cases) {
    ++task;
    const Loaded run = Load({KeywordPolicy(5, c.keyword, {{"入库", 3}})});
    const MatchResult r = Scan(run, c.path, task);
    auto rule = RuleOf(r, 5, 7);
    ASSERT_NE(rule, nullptr) << c.path << " type "
                             << fileidentify::IdentifyFromFile(c.path).mime_type;
    EXPECT_EQ(rule->SensitiveData, std::vector<std::string>{c.keyword}) << c.path;
    EXPECT_TRUE(rule->SensitiveDataCtx.empty()) << c.path;
    EXPECT_EQ(r.TextContext.FilePath, c.path);
    EXPECT_EQ(r.TextContext.FileSize, static_cast<int64_t>(fs::file_size(c.path)));
    EXPECT_GT(r.TextContext.TextSize, 0);
    EXPECT_EQ(r.TextContext.MatchedTime.size(), 19u) << r.TextContext.MatchedTime;
  }
  // One incident row per file, each with the value's context.
  const std::vector<Row> rows = Rows();
  ASSERT_EQ(rows.size(), cases.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& [t, policy, rule, path, value, ctx] = rows[i];
    EXPECT_EQ(t, static_cast<int64_t>(i + 1));
    EXPECT_EQ(policy, 5);
    EXPECT_EQ(rule, 7);
    EXPECT_EQ(path, cases[i].path);
    EXPECT_EQ(value, cases[i].keyword);
    EXPECT_NE(ctx.find(cases[i].keyword), std::string::npos) << ctx;
  }
}

// Lower-cased with every run of white space as one blank.
std::string Squeezed(std::string_view s) {
  std::string out;
  for (char c : utilfunc::ToLowerAscii(s)) {
    if (utilfunc::IsBlank(c)) {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

TEST_F(PipelineTest, SharedCorpusOfEveryFormat) {
  const fs::path corpus = fs::path(SARVO_SHARED_DIR) / "corpus";
  if (!fs::exists(corpus)) GTEST_SKIP() << "no shared corpus";
  struct Case {
    const char* rel;
    const char* word;  // a word of the document, matched whatever its case
  } cases[] = {
      {"text/standardized_text.txt", "jumps"},
      {"html-xml-json/standardized_text.html", "jumps"},
      {"html-xml-json/standardized_text.json", "jumps"},
      {"docx/standardized_text.docx", "jumps"},
      {"odt/standardized_text.odt", "jumps"},
      {"rtf/standardized_text.rtf", "jumps"},
      {"xlsx/standardized_text.xlsx", "jumps"},
      {"pptx/standardized_text.pptx", "jumps"},
      {"pdf/standardized_text.pdf", "jumps"},
      {"doc/standardized_text.doc", "jumps"},
      {"xls/standardized_text.xls", "jumps"},
      {"ppt/testPPT.ppt", "powerpoint"},
      {"html-xml-json/testXML.xml", "tika"},
  };
  int scanned = 0;
  int64_t task = 0;
  for (const Case& c : cases) {
    const std::string path = (corpus / c.rel).string();
    const std::string type = fileidentify::IdentifyFromFile(path).mime_type;
    // A format whose reader this build lacks yields no text; judging the readers is their
    // own tests' work.
    const auto text = contenttotext::ExtractorFor(type).GetTextFromFile(path, 0, type, 1).text;
    if (Squeezed(text).find(c.word) == std::string::npos) {
      std::cout << "no reader for " << c.rel << " (" << type << ") in this build\n";
      continue;
    }
    ++scanned;
    const Loaded run = Load({KeywordPolicy(5, std::string("(?i)") + c.word, {{"入库", 3}})});
    const MatchResult r = Scan(run, path, ++task);
    auto rule = RuleOf(r, 5, 7);
    ASSERT_NE(rule, nullptr) << c.rel << " " << type;
    ASSERT_FALSE(rule->SensitiveData.empty()) << c.rel;
    for (const std::string& v : rule->SensitiveData) EXPECT_EQ(Squeezed(v), c.word) << c.rel;
    EXPECT_TRUE(rule->SensitiveDataCtx.empty());
    // Every value reached the incident database with its context.
    size_t rows = 0;
    for (const auto& row : Rows()) {
      if (std::get<0>(row) != task) continue;
      ++rows;
      EXPECT_EQ(std::get<3>(row), path);
      EXPECT_NE(Squeezed(std::get<5>(row)).find(c.word), std::string::npos) << std::get<5>(row);
    }
    EXPECT_EQ(rows, rule->SensitiveData.size()) << c.rel;
  }
  EXPECT_GE(scanned, 10);
}

TEST_F(PipelineTest, FindingsInSeveralBlocks) {
  // Three blocks of about 1 MiB: findings in the first and the third.
  std::string text = "first secret-alpha line\n";
  FillPastTwoBlocks(text);
  text += "last secret-alpha and secret-beta\n";
  const std::string path = WriteFile("blocks.txt", text);
  const Loaded run = Load({KeywordPolicy(5, "secret-[a-z]+", {{"入库", 3}})});
  LogCapture logs;
  const MatchResult r = Scan(run, path, 9);
  const std::string& t = logs.Text();

  auto rule = RuleOf(r, 5, 7);
  ASSERT_NE(rule, nullptr);
  EXPECT_EQ(rule->SensitiveData,
            (std::vector<std::string>{"secret-alpha", "secret-alpha", "secret-beta"}));
  EXPECT_TRUE(rule->SensitiveDataCtx.empty());
  // The text context is the first block's.
  EXPECT_EQ(r.TextContext.FilePath, path);
  EXPECT_EQ(r.TextContext.FileSize, static_cast<int64_t>(text.size()));
  EXPECT_GE(r.TextContext.TextSize, 1024 * 1024);
  EXPECT_LT(r.TextContext.TextSize, 1024 * 1024 + 200);

  // Each block's responses carry that block's values with their contexts.
  const std::vector<Row> rows = Rows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(std::get<4>(rows[0]), "secret-alpha");
  EXPECT_EQ(std::get<5>(rows[0]), "first secret-alpha line\nxxxxxxxxx");
  EXPECT_EQ(std::get<4>(rows[1]), "secret-alpha");
  EXPECT_EQ(std::get<5>(rows[1]), "xxxxxxxxx\nlast secret-alpha and secret-bet");
  EXPECT_EQ(std::get<4>(rows[2]), "secret-beta");
  EXPECT_EQ(std::get<5>(rows[2]), "cret-alpha and secret-beta\n");

  // Two blocks with findings respond twice; the middle one finds nothing; the counter of
  // values restarts with each block. The incident rows are held back for the file's end, so
  // their response succeeds once, when they are stored.
  EXPECT_EQ(logs.Count("策略\\\"policy 5\\\": 响应成功!"), 1) << t;
  EXPECT_EQ(logs.Count(Entry(Level::kInfo, "文件: " + path + " 检测结果: 未检测到敏感数据!")), 1);
  EXPECT_EQ(logs.Count(Entry(Level::kInfo, "\t敏感数据 1: secret-alpha\n")), 2) << t;
  EXPECT_EQ(logs.Count(Entry(Level::kInfo, "\t敏感数据 2: secret-beta\n")), 1) << t;
  EXPECT_EQ(logs.Count(Entry(Level::kInfo, "策略响应成功!")), 2);
}

// The rows of every block of a file are stored together once the file ends: a row that the
// database refuses in the last block leaves none of the file's rows, and the file fails with
// the reason, so that it can be scanned again without duplicates.
TEST_F(PipelineTest, RowsOfAllBlocksAreStoredTogetherOrNotAtAll) {
  std::string text = "first secret-alpha line\n";
  FillPastTwoBlocks(text);
  text += "last secret-alpha and secret-beta\n";
  const std::string path = WriteFile("blocks.txt", text);
  const Loaded run = Load({KeywordPolicy(5, "secret-[a-z]+", {{"入库", 3}})});
  RefuseRowsOf("secret-beta");
  LogCapture logs;
  auto r = Scheduling(nullptr, 9, path, {}, static_cast<int64_t>(text.size()), run.engine,
                      run.policies, false, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, std::string(kFileIncidentsUnwritten) + " " + path + " refused");
  EXPECT_TRUE(Rows().empty());
  EXPECT_EQ(logs.Count(Entry(Level::kError, "无法插入数据: refused")), 1) << logs.Text();

  StopRefusing();
  ASSERT_TRUE(Scheduling(nullptr, 9, path, {}, static_cast<int64_t>(text.size()), run.engine,
                         run.policies, false, false));
  EXPECT_EQ(Rows().size(), 3u);
}

// A file that a killed run began has that run's rows replaced in the transaction that
// stores its new ones, once its text is read again (also when it now holds nothing); a file
// that is gone, filtered out or yields no text keeps them. Other tasks' rows never change.
TEST_F(PipelineTest, FileBegunBeforeHasItsRowsReplacedOnlyOnceItsTextIsReadAgain) {
  pd::Policy p = KeywordPolicy(5, "secret-[a-z]", {{"入库", 3}});
  pd::FiletypeFilterRule only_text;
  only_text.Summary.Id = 1;
  pd::FiletypeObject text_type;
  text_type.Extension = ".txt";
  text_type.Mimetype = "text/plain; charset=utf-8";
  text_type.MimetypeAliases = "text/plain";
  only_text.Body.push_back(text_type);
  p.FiltrationRuleSet.FiletypeFilterRuleSet[1] = only_text;
  const Loaded run = Load({p});
  const struct {
    const char* name;
    std::optional<std::string> now;  // the file's content at the resume; nullopt: gone
    size_t rows;                     // the rows of task 9 for the file afterwards
  } cases[] = {
      {"read again, same finding", "a secret-a here\n", 1},
      {"read again, two findings", "secret-a and secret-b\n", 2},
      {"read again, nothing found", "nothing left\n", 0},
      {"gone", std::nullopt, 2},
      {"no text now", "", 2},
      {"filtered out now", "%PDF-1.4\n", 2},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(
        policydb::testing::ExecSql(root_.IncidentDb(), "DELETE FROM dlp_sensitive_incident_v2"));
    const std::string path = WriteFile("begun.txt", "secret-x and secret-y\n");
    Scan(run, path, 9);
    Scan(run, path, 4);
    if (c.now) {
      WriteFile("begun.txt", *c.now);
    } else {
      fs::remove(path);
    }
    auto r = Scheduling(nullptr, 9, path, {}, c.now ? static_cast<int64_t>(c.now->size()) : 0,
                        run.engine, run.policies, false, false, /*replaces_rows=*/true);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message;
    size_t task9 = 0;
    size_t task4 = 0;
    for (const Row& row : Rows()) {
      task9 += std::get<0>(row) == 9;
      task4 += std::get<0>(row) == 4;
    }
    EXPECT_EQ(task9, c.rows) << c.name;
    EXPECT_EQ(task4, 2u) << c.name;
  }
}

// A fault probe that fails the second text block of a file whose path ends with
// g_faulty_file with g_fault_kind: "broken detector" (a fault other than memory) or memory
// that runs out.
std::atomic<int> g_detect_calls{0};
std::string g_faulty_file;
std::string g_fault_kind;
utilfunc::FaultPoint g_fault_point = utilfunc::FaultPoint::kDetect;

void FailingProbe(utilfunc::FaultPoint point, std::string_view path) {
  if (point != g_fault_point || !path.ends_with(g_faulty_file)) return;
  if (point == utilfunc::FaultPoint::kDetect && ++g_detect_calls != 2) return;
  if (g_fault_kind == "memory") throw std::bad_alloc();
  throw std::runtime_error("broken detector");
}

// While it lives, FailingProbe is set for `file` at `point`.
class ScopedFault {
 public:
  ScopedFault(std::string file, std::string kind,
              utilfunc::FaultPoint point = utilfunc::FaultPoint::kDetect) {
    g_detect_calls = 0;
    g_faulty_file = std::move(file);
    g_fault_kind = std::move(kind);
    g_fault_point = point;
    utilfunc::SetFaultProbe(FailingProbe);
  }
  ~ScopedFault() { utilfunc::SetFaultProbe(nullptr); }
  ScopedFault(const ScopedFault&) = delete;
  ScopedFault& operator=(const ScopedFault&) = delete;
};

// An extraction fault after a block with findings: the rows found before it are stored
// and the fault goes on up, and the file, read only in part, stays; when those rows cannot be
// stored either, it goes up as the fault that stops the scan at this file, with the store's
// error.
TEST_F(PipelineTest, FaultAfterUnstoredRowsStopsTheFile) {
  utilfunc::SetScanRoots({dir_});
  std::string text = "first secret-alpha line\n";
  FillPastTwoBlocks(text);
  const std::string path = WriteFile("faulty.txt", text);
  const Loaded run = Load({KeywordPolicy(5, "secret-[a-z]+", {{"入库", 3}, {"删除", 6}})});
  const auto scan = [&] {
    const ScopedFault broken("/faulty.txt", "other");
    return Scheduling(nullptr, 9, path, {}, static_cast<int64_t>(text.size()), run.engine,
                      run.policies, false, false);
  };

  RefuseRowsOf("secret-alpha");
  {
    LogCapture logs;
    try {
      (void)scan();
      ADD_FAILURE() << "no fault";
    } catch (const RowsUnwrittenFault& fault) {
      EXPECT_STREQ(fault.what(), "broken detector");
      EXPECT_EQ(fault.unwritten().message,
                std::string(kFileIncidentsUnwritten) + " " + path + " refused");
    }
    EXPECT_TRUE(Rows().empty());
    EXPECT_TRUE(fs::exists(path));
    // The log writes the quotes of the policy name escaped.
    EXPECT_EQ(logs.Count(R"(策略\"policy 5\": 响应失败: refused)"), 1) << logs.Text();
    EXPECT_EQ(logs.Count(R"(策略\"policy 5\": 响应失败: )" + std::string(kFileIncidentsUnwritten)),
              1)
        << logs.Text();
  }

  StopRefusing();
  LogCapture logs;
  EXPECT_THROW((void)scan(), std::runtime_error);
  utilfunc::SetScanRoots({});
  EXPECT_EQ(Rows().size(), 1u);
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(logs.Count(R"(策略\"policy 5\": 响应失败: 文件未完整读取，未删除: )" + path), 1)
      << logs.Text();
}

// Memory that runs out while a file is read, after a block with findings, fails the file: the
// rows found before do not stand for it, so none is stored, it is not removed, and its
// held-back responses fail; the fault goes on up.
TEST_F(PipelineTest, ExtractionOutOfMemoryFailsTheFile) {
  if (!sarvo::testing::AllocationHooksActive()) {
    GTEST_SKIP() << "allocations cannot fail under the sanitizers";
  }
  utilfunc::SetScanRoots({dir_});
  std::string text = "first secret-alpha line\n";
  FillPastTwoBlocks(text);
  text += std::string(40 * 1024 * 1024, 'y');  // a line that outgrows what memory is left
  const std::string path = WriteFile("faulty.txt", text);
  const Loaded run = Load({KeywordPolicy(5, "secret-[a-z]+", {{"入库", 3}, {"删除", 6}})});
  LogCapture logs;
  {
    const AllocationsFail out_of_memory(16 * 1024 * 1024);
    EXPECT_THROW((void)Scheduling(nullptr, 9, path, {}, static_cast<int64_t>(text.size()),
                                  run.engine, run.policies, false, false),
                 std::bad_alloc);
  }
  utilfunc::SetScanRoots({});
  EXPECT_TRUE(Rows().empty());
  EXPECT_TRUE(fs::exists(path));
  // Once for the rows, once for the deletion.
  EXPECT_EQ(logs.Count(R"(策略\"policy 5\": 响应失败: std::bad_alloc)"), 2) << logs.Text();
  EXPECT_EQ(logs.Count(R"(策略\"policy 5\": 响应成功!)"), 0) << logs.Text();
}

// Memory that runs out in any step of a file with a delete response: as its second block is
// searched, as its rows are noted, as they are written or as it is removed. The fault goes on
// up, the file stays, and no row of it is stored unless the deletion, which comes after them,
// ran out; no held-back response that was not done logs a success.
TEST_F(PipelineTest, OutOfMemoryInAnyStepFailsTheFile) {
  utilfunc::SetScanRoots({dir_});
  const Loaded run = Load({KeywordPolicy(5, "secret-[a-z]+", {{"入库", 3}, {"删除", 6}})});
  const struct {
    const char* name;
    utilfunc::FaultPoint point;
    size_t rows;
    int failures;  // failed responses of policy 5, each once
  } cases[] = {
      {"detection", utilfunc::FaultPoint::kDetect, 0, 2},
      // The responder's own memory fault is the file's, no failed response of its own; the
      // deletion was not asked for yet.
      {"gathering", utilfunc::FaultPoint::kGather, 0, 0},
      {"storing", utilfunc::FaultPoint::kStore, 0, 2},
      {"deletion", utilfunc::FaultPoint::kDelete, 2, 1},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(
        policydb::testing::ExecSql(root_.IncidentDb(), "DELETE FROM dlp_sensitive_incident_v2"));
    std::string text = "first secret-alpha line\n";
    FillPastTwoBlocks(text);
    text += "last secret-beta line\n";
    const std::string path = WriteFile("doomed.txt", text);
    LogCapture logs;
    {
      const ScopedFault out_of_memory("/doomed.txt", "memory", c.point);
      EXPECT_THROW((void)Scheduling(nullptr, 9, path, {}, static_cast<int64_t>(text.size()),
                                    run.engine, run.policies, false, false),
                   std::bad_alloc)
          << c.name;
    }
    EXPECT_TRUE(fs::exists(path)) << c.name;
    EXPECT_EQ(Rows().size(), c.rows) << c.name;
    EXPECT_EQ(logs.Count(R"(策略\"policy 5\": 响应成功!)"), c.rows == 0 ? 0 : 1)
        << c.name << logs.Text();
    EXPECT_EQ(logs.Count(R"(策略\"policy 5\": 响应失败:)"), c.failures) << c.name << logs.Text();
    EXPECT_EQ(logs.Count(path + " 文件已删除!"), 0) << c.name;
  }
  utilfunc::SetScanRoots({});
}

// A zip of a text member, each value on a line of its own between filler lines (so equal
// values have equal contexts), and, when `broken_document` is set, a DOCX member whose
// document part cannot be read.
void MakeBundle(const std::string& zip, const std::vector<std::string>& values,
                bool broken_document) {
  std::string text;
  for (const std::string& v : values) text += "xxxxxxxxxxxxxxxxxxxx\n" + v + "\n";
  text += "xxxxxxxxxxxxxxxxxxxx\n";
  const std::string script =
      "import io, sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1], 'w')\n"
      "z.writestr('a.txt', sys.argv[2])\n"
      "if sys.argv[3] == '1':\n"
      "  d = io.BytesIO()\n"
      "  w = zipfile.ZipFile(d, 'w')\n"
      "  w.writestr('[Content_Types].xml', '<?xml version=\"1.0\"?><Types xmlns=\"http://"
      "schemas.openxmlformats.org/package/2006/content-types\"><Override PartName=\"/word/"
      "document.xml\" ContentType=\"application/vnd.openxmlformats-officedocument."
      "wordprocessingml.document.main+xml\"/></Types>')\n"
      "  w.writestr('word/document.xml', '<w:document><w:body><w:p>secret-q')\n"
      "  w.close()\n"
      "  z.writestr('b.docx', d.getvalue())\n"
      "z.close()\n";
  const sarvo::testing::RunResult made =
      sarvo::testing::RunProgram({"python3", "-c", script, zip, text, broken_document ? "1" : "0"},
                                 {}, sarvo::testing::kHangGuard);
  ASSERT_EQ(made.status, 0) << made.err;
}

// A file begun by a killed run and read again: whole, its earlier rows are replaced; in part
// (a member that cannot be read), they are merged with the new ones, each distinct row kept as
// often as the run that found it more often found it.
TEST_F(PipelineTest, PartReReadMergesTheEarlierRowsAndAWholeOneReplacesThem) {
  const extractor_interface::ArchiveEnvironment saved = compressextractor::Environment();
  compressextractor::SetEnvironment(contenttotext::MakeArchiveEnvironment(3, ScanMemberFilter()));
  const Loaded run = Load({KeywordPolicy(5, "secret-[a-z]", {{"入库", 3}})});
  const std::string zip = dir_ + "/bundle.zip";
  const struct {
    const char* name;
    bool broken;
    std::map<std::string, int> rows;  // value -> rows of task 9 afterwards
  } cases[] = {
      {"read in part", true, {{"secret-a", 2}, {"secret-b", 1}, {"secret-c", 3}}},
      {"read whole", false, {{"secret-a", 1}, {"secret-c", 3}}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(
        policydb::testing::ExecSql(root_.IncidentDb(), "DELETE FROM dlp_sensitive_incident_v2"));
    MakeBundle(zip, {"secret-a", "secret-a", "secret-b"}, false);
    Scan(run, zip, 9);
    MakeBundle(zip, {"secret-a", "secret-c", "secret-c", "secret-c"}, c.broken);
    auto r = Scheduling(nullptr, 9, zip, {}, static_cast<int64_t>(fs::file_size(zip)), run.engine,
                        run.policies, false, false, /*replaces_rows=*/true);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message;
    std::map<std::string, int> rows;
    for (const Row& row : Rows()) ++rows[std::get<4>(row)];
    EXPECT_EQ(rows, c.rows) << c.name;
  }
  compressextractor::SetEnvironment(saved);
}

// Memory that runs out while the rows are stored (here while the store reads what the file
// holds already) fails the file: the fault goes on up, none of its new rows is stored and its
// earlier ones are untouched.
TEST_F(PipelineTest, StoreFaultFailsTheFile) {
  if (!sarvo::testing::AllocationHooksActive()) {
    GTEST_SKIP() << "allocations cannot fail under the sanitizers";
  }
  const extractor_interface::ArchiveEnvironment saved = compressextractor::Environment();
  compressextractor::SetEnvironment(contenttotext::MakeArchiveEnvironment(3, ScanMemberFilter()));
  const Loaded run = Load({KeywordPolicy(5, "secret-[a-z]", {{"入库", 3}})});
  const std::string zip = dir_ + "/bundle.zip";
  MakeBundle(zip, {"secret-a"}, true);
  // The killed run stored a million distinct rows for the file: the store reads them to merge.
  ASSERT_TRUE(policydb::testing::ExecSql(
      root_.IncidentDb(),
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000000) "
      "INSERT INTO dlp_sensitive_incident_v2(task_id, policy_id, rule_id, rule_type, filepath, "
      "matchedsensitive) SELECT 9, 5, 7, 1, '" +
          zip + "', 'secret-' || i FROM n"));
  LogCapture logs;
  {
    const AllocationsFail out_of_memory(4 * 1024 * 1024);
    EXPECT_THROW((void)Scheduling(nullptr, 9, zip, {}, static_cast<int64_t>(fs::file_size(zip)),
                                  run.engine, run.policies, false, false, /*replaces_rows=*/true),
                 std::bad_alloc);
  }
  compressextractor::SetEnvironment(saved);
  EXPECT_EQ(logs.Count(R"(策略\"policy 5\": 响应失败: std::bad_alloc)"), 1) << logs.Text();
  EXPECT_EQ(logs.Count(R"(策略\"policy 5\": 响应成功!)"), 0) << logs.Text();
  policydb::sqlite::Database db(root_.IncidentDb());
  auto count = db.Prepare("SELECT COUNT(*), MAX(id) FROM dlp_sensitive_incident_v2");
  ASSERT_TRUE(count) << count.error().message;
  ASSERT_TRUE(*count->Step());
  int64_t rows = 0, last = 0;
  ASSERT_TRUE(count->Read(rows, last));
  EXPECT_EQ(rows, 1000000);
  EXPECT_EQ(last, 1000000);
}

// SQLite that runs out of memory while the file's rows are written fails the file as memory
// that runs out anywhere in it: the fault goes on up, none of its rows is stored and it stays.
TEST_F(PipelineTest, StoreLibraryOutOfMemoryFailsTheFile) {
  utilfunc::SetScanRoots({dir_});
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "secret-" + std::string(1, 'a' + i % 26) + "\n";
  const std::string path = WriteFile("stored.txt", text);
  const Loaded run = Load({KeywordPolicy(5, "secret-[a-z]", {{"入库", 3}, {"删除", 6}})});
  LogCapture logs;
  {
    // What SQLite holds now and not a byte more.
    const int64_t saved = sqlite3_hard_heap_limit64(sqlite3_memory_used());
    EXPECT_THROW((void)Scheduling(nullptr, 9, path, {}, static_cast<int64_t>(text.size()),
                                  run.engine, run.policies, false, false),
                 std::bad_alloc);
    sqlite3_hard_heap_limit64(saved);
  }
  utilfunc::SetScanRoots({});
  EXPECT_TRUE(fs::exists(path));
  EXPECT_TRUE(Rows().empty());
  EXPECT_EQ(logs.Count(R"(策略\"policy 5\": 响应成功!)"), 0) << logs.Text();
  EXPECT_EQ(logs.Count(kFileIncidentsUnwritten), 0) << logs.Text();
}

// Long values (a policy whose keyword is 2,012 bytes, found on every line of a text of many
// blocks): every row is stored, the file's result keeps no more of its values than
// limits::kFileResultHeldBytesLimit lets it, and the rest are counted, so the count of the rule
// is every match.
TEST_F(PipelineTest, LongValuesKeepTheResultWithinItsBytesAndTheCountsWhole) {
  std::string keyword;
  while (keyword.size() < 2012) keyword += static_cast<char>('a' + keyword.size() % 26);
  constexpr int kLines = 35000;
  std::string text;
  text.reserve(kLines * (keyword.size() + 1));
  for (int i = 0; i < kLines; ++i) text += keyword + "\n";
  const std::string path = WriteFile("long.txt", text);
  text = {};
  const Loaded run = Load({KeywordPolicy(5, keyword, {{"入库", 3}})});
  const MatchResult r = Scan(run, path, 9);
  auto rule = RuleOf(r, 5, 7);
  ASSERT_NE(rule, nullptr);
  EXPECT_EQ(sd::MatchCount(*rule), static_cast<uint64_t>(kLines));
  size_t held = 0;
  for (const std::string& value : rule->SensitiveData) held += sd::HeldStringBytes(value);
  EXPECT_LE(held, limits::kFileResultHeldBytesLimit);
  EXPECT_GT(rule->PassedOver, 0u);
  EXPECT_GT(rule->SensitiveData.size(), 0u);
  policydb::sqlite::Database db(root_.IncidentDb());
  auto count = db.Prepare("SELECT COUNT(*) FROM dlp_sensitive_incident_v2 WHERE filepath = ?");
  ASSERT_TRUE(count) << count.error().message;
  ASSERT_TRUE(count->Bind({path}));
  ASSERT_TRUE(*count->Step());
  int64_t rows = 0;
  ASSERT_TRUE(count->Read(rows));
  EXPECT_EQ(rows, kLines);
}

// One ID number among more keyword matches than a file may store rows, in one block: the
// policy that stores the ID number and deletes the file keeps its row whatever the keyword
// policy found first, so the file never goes without its record; a keyword policy that only
// notifies holds none of its matches beyond its rule's first, and the counts stay whole.
TEST_F(PipelineTest, EveryMatchedRuleKeepsItsFirstRowOfADenseBlock) {
  constexpr size_t kKeywords = 1100000;
  // An ID number with its check character (18 digits).
  const std::string id = "11010519491231002X";
  std::string text;
  text.reserve(kKeywords * 3 + id.size() + 2);
  for (size_t i = 0; i < kKeywords; ++i) text += "kw ";
  text += id + "\n";
  pd::Policy ids;
  ids.Summary.Id = 1;
  ids.Summary.Name = "policy 1";
  ids.Summary.Enabled = true;
  pd::DataIdentifierDetectRule id_rule;
  id_rule.Body.Name = "id rule";
  id_rule.Body.DataIdentifierId.Name = "ID number";
  id_rule.Body.DataIdentifierId.RegexpHyperscan = R"(\d{17}[\dXx])";
  id_rule.Body.DataIdentifierId.NormalizerId = 1;
  id_rule.Body.DataIdentifierId.ValidatorId = 2;
  ids.DetectionRuleSet.DataIdentifierDetectRuleSet[3] = id_rule;
  for (const auto& [name, type] : {std::pair<const char*, int64_t>{"入库", 3}, {"删除", 6}}) {
    pd::ResponseRuleObject r;
    r.Id = type;
    r.Name = name;
    r.RuleTypeId = type;
    ids.ResponseRuleSet.Body.push_back(r);
  }
  const int64_t id_key = pd::RuleKey(pd::kDetectDataIdentifier, 3);
  struct Case {
    const char* name;
    int64_t keyword_response;
    int64_t keyword_rows;  // stored of the keyword policy
  };
  const Case cases[] = {
      // Its rule's first row and the file's bound of rows.
      {"keyword rows stored", 3, static_cast<int64_t>(limits::kFileIncidentRowLimit) + 1},
      {"keyword only notified", 1, 0},
  };
  // A line per match would cost more than the scan.
  const std::string saved_level(log::LevelName(log::GetLevel()));
  log::SetLevel("warning");
  // The notification fails at once: no notify-send on this PATH.
  const std::string saved_path = utilfunc::GetEnv("PATH");
  ::setenv("PATH", dir_.c_str(), 1);
  utilfunc::SetScanRoots({dir_});
  for (const Case& c : cases) {
    ASSERT_TRUE(
        policydb::testing::ExecSql(root_.IncidentDb(), "DELETE FROM dlp_sensitive_incident_v2"));
    const std::string path = WriteFile("dense.txt", text);
    const Loaded run = Load({ids, KeywordPolicy(2, "kw", {{"响应", c.keyword_response}})});
    const MatchResult r = Scan(run, path);
    EXPECT_FALSE(fs::exists(path)) << c.name;
    const auto rows_of = [&](int64_t policy) {
      policydb::sqlite::Database db(root_.IncidentDb());
      auto count = db.Prepare("SELECT COUNT(*) FROM dlp_sensitive_incident_v2 WHERE policy_id = ?");
      EXPECT_TRUE(count) << count.error().message;
      int64_t n = -1;
      if (count && count->Bind({policy}) && *count->Step()) {
        EXPECT_TRUE(count->Read(n));
      }
      return n;
    };
    EXPECT_EQ(rows_of(1), 1) << c.name;
    EXPECT_EQ(rows_of(2), c.keyword_rows) << c.name;
    const auto id_found = RuleOf(r, 1, id_key);
    ASSERT_NE(id_found, nullptr) << c.name;
    EXPECT_EQ(sd::MatchCount(*id_found), 1u) << c.name;
    const auto keywords = RuleOf(r, 2, 7);
    ASSERT_NE(keywords, nullptr) << c.name;
    EXPECT_EQ(sd::MatchCount(*keywords), kKeywords) << c.name;
  }
  utilfunc::SetScanRoots({});
  ::setenv("PATH", saved_path.c_str(), 1);
  log::SetLevel(saved_level);
}

// Rows that cannot be held while the file is read (memory runs out as a block's hundred
// thousand rows are noted) fail the file as memory that runs out anywhere in it does, with
// none of its rows stored: the rows held do not stand for the file's.
TEST_F(PipelineTest, RowsThatCannotBeHeldFailTheFile) {
  if (!sarvo::testing::AllocationHooksActive()) {
    GTEST_SKIP() << "allocations cannot fail under the sanitizers";
  }
  std::string text;
  for (int i = 0; i < 100000; ++i) text += "secret-a\n";
  const std::string path = WriteFile("dense.txt", text);
  const Loaded run = Load({KeywordPolicy(5, "secret-[a-z]", {{"入库", 3}})});
  LogCapture logs;
  {
    // The block's values and contexts (4 MiB vectors) are kept; its 8 MB of rows are not.
    const AllocationsFail out_of_memory(6 * 1024 * 1024);
    EXPECT_THROW((void)Scheduling(nullptr, 9, path, {}, static_cast<int64_t>(fs::file_size(path)),
                                  run.engine, run.policies, false, false),
                 std::bad_alloc);
  }
  EXPECT_EQ(logs.Count(R"(策略\"policy 5\": 响应成功!)"), 0) << logs.Text();
  // The memory fault of the responder is the file's, never a failed response that the file
  // outlives.
  EXPECT_EQ(logs.Count(R"(策略\"policy 5\": 响应失败: std::bad_alloc)"), 0) << logs.Text();
  EXPECT_TRUE(Rows().empty());
}

// A held-back deletion that is refused logs the policy's failure and never a success.
TEST_F(PipelineTest, RefusedDeletionLogsNoSuccess) {
  utilfunc::SetScanRoots({dir_});
  const std::string path = WriteFile("pinned.txt", "a secret-d here\n");
  // Root removes any file from any directory: a file mounted over itself cannot be removed.
  std::optional<policydb::testing::ReadOnlyFile> pinned;
  if (::geteuid() == 0) {
    pinned.emplace(path);
    if (!pinned->ok()) GTEST_SKIP() << pinned->error();
  } else {
    fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
  }
  const Loaded run = Load({KeywordPolicy(5, "secret-d", {{"删除", 6}})});
  LogCapture logs;
  auto r = Scheduling(nullptr, 9, path, {}, static_cast<int64_t>(fs::file_size(path)), run.engine,
                      run.policies, false, false);
  pinned.reset();
  fs::permissions(dir_, fs::perms::owner_all);
  utilfunc::SetScanRoots({});
  ASSERT_TRUE(r);
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(logs.Count(path + " 删除文件失败:"), 1) << logs.Text();
  EXPECT_EQ(logs.Count(R"(策略\"policy 5\": 响应失败:)"), 1) << logs.Text();
  EXPECT_EQ(logs.Count(R"(策略\"policy 5\": 响应成功!)"), 0) << logs.Text();
}

TEST_F(PipelineTest, DeleteRuleRemovesTheScannedFile) {
  utilfunc::SetScanRoots({dir_});
  const std::string path = WriteFile("doomed.txt", "a secret-d here\n");
  const Loaded run = Load({KeywordPolicy(5, "secret-d", {{"入库", 3}, {"删除", 6}})});
  LogCapture logs;
  const MatchResult r = Scan(run, path);
  utilfunc::SetScanRoots({});
  EXPECT_FALSE(fs::exists(path));
  EXPECT_NE(logs.Text().find(Entry(Level::kInfo, path + " 文件已删除!")), std::string::npos)
      << logs.Text();
  ASSERT_EQ(Rows().size(), 1u);  // the incident row came first
  ASSERT_NE(RuleOf(r, 5, 7), nullptr);
}

// A file that a delete rule matched goes only once its rows are stored: when the database
// refuses them the file stays for the next scan, and that scan stores them and removes it.
TEST_F(PipelineTest, DeleteRuleWaitsForTheFileRows) {
  utilfunc::SetScanRoots({dir_});
  std::string text = "a secret-d here\n";
  FillPastTwoBlocks(text);
  text += "then secret-e at the end\n";
  const std::string path = WriteFile("kept.txt", text);
  const Loaded run = Load({KeywordPolicy(5, "secret-[a-z]", {{"删除", 6}, {"入库", 3}})});
  RefuseRowsOf("secret-e");
  {
    LogCapture logs;
    auto r = Scheduling(nullptr, 9, path, {}, static_cast<int64_t>(text.size()), run.engine,
                        run.policies, false, false);
    ASSERT_FALSE(r);
    EXPECT_TRUE(fs::exists(path));
    EXPECT_TRUE(Rows().empty());
    EXPECT_EQ(logs.Count("文件已删除!"), 0) << logs.Text();
  }
  StopRefusing();
  LogCapture logs;
  auto r = Scheduling(nullptr, 9, path, {}, static_cast<int64_t>(text.size()), run.engine,
                      run.policies, false, false);
  utilfunc::SetScanRoots({});
  ASSERT_TRUE(r);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(Rows().size(), 2u);
  // Removed once, after the rows, though both blocks asked for it.
  EXPECT_EQ(logs.Count("文件已删除!"), 1) << logs.Text();
  EXPECT_EQ(logs.Count("文件不存在!"), 0) << logs.Text();
  EXPECT_LT(logs.Text().find("事件数据写入完成"), logs.Text().find("文件已删除!"));
}

// A zip of text members, `members` of (name, text), in that order.
void MakeZip(const std::string& zip,
             const std::vector<std::pair<std::string, std::string>>& members) {
  std::vector<std::string> argv = {"python3", "-c",
                                   "import sys, zipfile\n"
                                   "z = zipfile.ZipFile(sys.argv[1], 'w')\n"
                                   "for i in range(2, len(sys.argv), 2):\n"
                                   "  z.writestr(sys.argv[i], sys.argv[i + 1])\n"
                                   "z.close()\n",
                                   zip};
  for (const auto& [name, text] : members) {
    argv.push_back(name);
    argv.push_back(text);
  }
  const sarvo::testing::RunResult made =
      sarvo::testing::RunProgram(argv, {}, sarvo::testing::kHangGuard);
  ASSERT_EQ(made.status, 0) << made.err;
}

// A file is removed only after a whole read whose findings were all recorded: a zip with a
// member that cannot be read, or a file whose HTTP report could not be sent (nothing listens
// at its address), stays, and its policy's deletion is a failed response naming the file; its
// rows are stored all the same. Another policy that recorded all it found still removes it.
TEST_F(PipelineTest, DeletionWaitsForAWholeReadAndEveryRecord) {
  const extractor_interface::ArchiveEnvironment saved = compressextractor::Environment();
  compressextractor::SetEnvironment(contenttotext::MakeArchiveEnvironment(3, ScanMemberFilter()));
  policyresponse::InitHttpClient();
  policyresponse::SetIncidentServerUrl("http://127.0.0.1:1/report");  // nothing listens there
  utilfunc::SetScanRoots({dir_});
  const pd::Policy stores = KeywordPolicy(5, "secret-[a-z]", {{"入库", 3}, {"删除", 6}});
  const pd::Policy reports = KeywordPolicy(6, "secret-[a-z]", {{"删除", 6}, {"上报", 5}});
  const struct {
    const char* name;
    bool zip_with_broken_member;
    std::vector<pd::Policy> policies;
    bool removed;
    std::vector<std::string> kept_lines;  // failed deletions, each once, before the path
    size_t rows;
  } cases[] = {
      {"member not read",
       true,
       {stores},
       false,
       {R"(策略\"policy 5\": 响应失败: 文件未完整读取，未删除:)"},
       1},
      {"report not sent",
       false,
       {reports},
       false,
       {R"(策略\"policy 6\": 响应失败: 事件记录未完成，未删除:)"},
       0},
      {"one policy recorded all",
       false,
       {stores, reports},
       true,
       {R"(策略\"policy 6\": 响应失败: 事件记录未完成，未删除:)"},
       1},
      {"read whole and recorded", false, {stores}, true, {}, 1},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(
        policydb::testing::ExecSql(root_.IncidentDb(), "DELETE FROM dlp_sensitive_incident_v2"));
    std::string path = dir_ + "/bundle.zip";
    if (c.zip_with_broken_member) {
      MakeBundle(path, {"secret-a"}, true);
    } else {
      path = WriteFile("plain.txt", "a secret-a here\n");
    }
    const Loaded run = Load(c.policies);
    LogCapture logs;
    auto r = Scheduling(nullptr, 9, path, {}, static_cast<int64_t>(fs::file_size(path)), run.engine,
                        run.policies, false, false);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message;
    EXPECT_EQ(fs::exists(path), !c.removed) << c.name;
    EXPECT_EQ(logs.Count(path + " 文件已删除!"), c.removed ? 1 : 0) << c.name << logs.Text();
    for (const std::string& line : c.kept_lines) {
      EXPECT_EQ(logs.Count(line + " " + path), 1) << c.name << ": " << line << logs.Text();
    }
    EXPECT_EQ(logs.Count("未删除:"), static_cast<int>(c.kept_lines.size()))
        << c.name << logs.Text();
    EXPECT_EQ(Rows().size(), c.rows) << c.name;
    fs::remove(path);
  }
  utilfunc::SetScanRoots({});
  policyresponse::SetIncidentServerUrl("");
  compressextractor::SetEnvironment(saved);
}

// Memory that runs out inside a responder (the incident record's) fails the file as memory
// that runs out anywhere in it: the fault goes on up, no row of it is stored and it is not
// removed, and the record's responder logs no failed response that the file would outlive.
TEST_F(PipelineTest, ResponderOutOfMemoryFailsTheFile) {
  utilfunc::SetScanRoots({dir_});
  const std::string path = WriteFile("recorded.txt", "a secret-r here\n");
  const Loaded run =
      Load({KeywordPolicy(5, "secret-[a-z]", {{"入库", 3}, {"上报事件", 4}, {"删除", 6}})});
  LogCapture logs;
  {
    const ScopedFault out_of_memory("/recorded.txt", "memory", utilfunc::FaultPoint::kRecord);
    EXPECT_THROW((void)Scheduling(nullptr, 9, path, {}, static_cast<int64_t>(fs::file_size(path)),
                                  run.engine, run.policies, false, false),
                 std::bad_alloc);
  }
  utilfunc::SetScanRoots({});
  EXPECT_TRUE(fs::exists(path));
  EXPECT_TRUE(Rows().empty());
  EXPECT_EQ(logs.Count("文件已删除!"), 0) << logs.Text();
  EXPECT_EQ(logs.Count(R"(策略\"policy 5\": 响应成功!)"), 0) << logs.Text();
}

// The road that read the second member of a zip lost it for lack of memory (as a killed worker
// does), then the third member's read faults otherwise: the file's end sees the one record, so
// nothing of the zip is stored and it is not removed; the fault goes on up and the caller's
// record holds the memory fault, which fails the file for another try.
int g_noted_calls = 0;
void NoteThenFault(utilfunc::FaultPoint point, std::string_view path) {
  if (point != utilfunc::FaultPoint::kDetect || !path.ends_with("/members.zip")) return;
  ++g_noted_calls;
  if (g_noted_calls == 2) extractor_interface::NoteOutOfMemory("signal: killed");
  if (g_noted_calls == 3) throw std::runtime_error("broken reader");
}

TEST_F(PipelineTest, FaultAfterAnOutOfMemoryNoteStoresNothing) {
  const extractor_interface::ArchiveEnvironment saved = compressextractor::Environment();
  compressextractor::SetEnvironment(contenttotext::MakeArchiveEnvironment(3, ScanMemberFilter()));
  utilfunc::SetScanRoots({dir_});
  const std::string zip = dir_ + "/members.zip";
  ASSERT_NO_FATAL_FAILURE(MakeZip(
      zip,
      {{"a.txt", "x secret-a y\n"}, {"b.txt", "x secret-b y\n"}, {"c.txt", "x secret-c y\n"}}));
  const Loaded run = Load({KeywordPolicy(5, "secret-[a-z]", {{"入库", 3}, {"删除", 6}})});
  LogCapture logs;
  const extractor_interface::ScopedReadRecord file_record;
  g_noted_calls = 0;
  utilfunc::SetFaultProbe(NoteThenFault);
  EXPECT_THROW((void)Scheduling(nullptr, 9, zip, {}, static_cast<int64_t>(fs::file_size(zip)),
                                run.engine, run.policies, false, false),
               std::runtime_error);
  utilfunc::SetFaultProbe(nullptr);
  utilfunc::SetScanRoots({});
  compressextractor::SetEnvironment(saved);
  EXPECT_EQ(g_noted_calls, 3);
  EXPECT_TRUE(file_record.out_of_memory());
  EXPECT_TRUE(fs::exists(zip));
  EXPECT_TRUE(Rows().empty());
  EXPECT_EQ(logs.Count("文件已删除!"), 0) << logs.Text();
  EXPECT_EQ(logs.Count(R"(策略\"policy 5\": 响应成功!)"), 0) << logs.Text();
  // Once for the rows, once for the deletion.
  EXPECT_EQ(logs.Count(R"(策略\"policy 5\": 响应失败: signal: killed)"), 2) << logs.Text();
}

TEST_F(PipelineTest, ArchiveMemberNamesTheArchive) {
  const std::string zip = dir_ + "/bundle.zip";
  const std::string make =
      "python3 -c 'import sys, zipfile; z = zipfile.ZipFile(sys.argv[1], \"w\"); "
      "z.writestr(\"inner/a.txt\", \"x secret-z y\\n\"); z.close()' '" +
      zip + "'";
  ASSERT_EQ(std::system(make.c_str()), 0) << make;
  const extractor_interface::ArchiveEnvironment saved = compressextractor::Environment();
  compressextractor::SetEnvironment(contenttotext::MakeArchiveEnvironment(3, ScanMemberFilter()));
  utilfunc::SetScanRoots({dir_});
  const Loaded run = Load({KeywordPolicy(5, "secret-z", {{"入库", 3}, {"删除", 6}})});
  const MatchResult r = Scan(run, zip);
  utilfunc::SetScanRoots({});
  compressextractor::SetEnvironment(saved);
  auto rule = RuleOf(r, 5, 7);
  ASSERT_NE(rule, nullptr);
  EXPECT_EQ(rule->SensitiveData, std::vector<std::string>{"secret-z"});
  EXPECT_EQ(r.TextContext.FilePath, zip);
  const std::vector<Row> rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(std::get<3>(rows[0]), zip);
  // The delete rule removes the whole archive.
  EXPECT_FALSE(fs::exists(zip));
}

TEST_F(PipelineTest, SchedulingLinesInOrder) {
  const std::string path = WriteFile("report.final.txt", "nothing here\n");
  const Loaded run = Load({KeywordPolicy(5, "secret")});
  LogCapture logs;
  const MatchResult r = Scan(run, path);
  EXPECT_TRUE(r.PoliciesMatchResult.empty());
  const std::string& t = logs.Text();
  const std::string type = "text/plain; charset=utf-8";
  const std::vector<std::string> in_order = {
      Entry(Level::kInfo, "识别文件类型..."),
      "msg=\"文件: " + path + " 识别文件类型完成，耗时: ",
      Entry(Level::kInfo, "文件后缀: n/a"),
      Entry(Level::kInfo, "文件: " + path + " 文件类型: " + type + " 文件后缀: .txt"),
      Entry(Level::kInfo, "提取文本内容..."),
      Entry(Level::kInfo, "检测文本中敏感数据..."),
      "msg=\"文件: " + path + " 检测文本中敏感数据完成，耗时: ",
      Entry(Level::kInfo, "文件: " + path + " 检测结果: 未检测到敏感数据!"),
      "msg=\"文件: " + path + " 提取文本内容完成，耗时: ",
  };
  size_t at = 0;
  for (const std::string& line : in_order) {
    const size_t found = t.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\n" << t;
    at = found + line.size();
  }
}

TEST_F(PipelineTest, IdentifiedExtensionIsLogged) {
  const Loaded run = Load({KeywordPolicy(5, "secret")});
  LogCapture logs;
  Scan(run, Path("hello.pdf"));
  EXPECT_NE(logs.Text().find(Entry(Level::kInfo, "文件后缀: .pdf")), std::string::npos);
}

TEST_F(PipelineTest, TypeFilterRejectsWithoutExtraction) {
  pd::Policy p = KeywordPolicy(5, "secret", {{"入库", 3}});
  pd::FiletypeFilterRule only_pdf;
  only_pdf.Summary.Id = 1;
  pd::FiletypeObject pdf;
  pdf.Extension = ".pdf";
  pdf.Mimetype = "application/pdf";
  only_pdf.Body.push_back(pdf);
  p.FiltrationRuleSet.FiletypeFilterRuleSet[1] = only_pdf;
  const Loaded run = Load({p});
  const std::string path = WriteFile("secret.txt", "secret\n");
  LogCapture logs;
  const MatchResult r = Scan(run, path);
  EXPECT_TRUE(r.PoliciesMatchResult.empty());
  EXPECT_TRUE(r.TextContext.FilePath.empty());
  EXPECT_EQ(logs.Text().find("提取文本内容"), std::string::npos) << logs.Text();
  EXPECT_TRUE(Rows().empty());
}

TEST_F(PipelineTest, UnreadableFileTakesItsOwnExtensionAndYieldsNothing) {
  const Loaded run = Load({KeywordPolicy(5, "secret")});
  const std::string path = dir_ + "/missing.txt";
  LogCapture logs;
  auto r = Scheduling(nullptr, 1, path, {}, 10, run.engine, run.policies, false, false);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->PoliciesMatchResult.empty());
  const std::string& t = logs.Text();
  EXPECT_NE(t.find("识别文件类型错误:"), std::string::npos) << t;
  EXPECT_NE(t.find(Entry(Level::kInfo, "文件: " + path + " 文件类型:  文件后缀: .txt")),
            std::string::npos)
      << t;
  EXPECT_EQ(t.find("检测文本中敏感数据..."), std::string::npos) << t;
}

TEST_F(PipelineTest, BufferRoadIdentifiesTheBytes) {
  const Loaded run = Load({KeywordPolicy(5, "secret-b")});
  const std::string bytes = "buffer secret-b\n";
  auto r = Scheduling(nullptr, 1, "/virtual/name", bytes, static_cast<int64_t>(bytes.size()),
                      run.engine, run.policies, false, false);
  ASSERT_TRUE(r);
  auto rule = RuleOf(*r, 5, 7);
  ASSERT_NE(rule, nullptr);
  EXPECT_EQ(rule->SensitiveData, std::vector<std::string>{"secret-b"});
  EXPECT_EQ(r->TextContext.FilePath, "/virtual/name");
}

TEST_F(PipelineTest, ProgressBarSteps) {
  const Loaded run = Load({KeywordPolicy(5, "secret")});
  auto bar = progressbar::CreateTotal(1000);
  ASSERT_TRUE(bar);
  Scan(run, WriteFile("a.txt", "a secret\n"), 1, &*bar);
  // Identification, filter, and three steps for the one block.
  EXPECT_NE(bar->Line().find("(5/1000)"), std::string::npos) << bar->Line();
}

class CallbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    run_ = Load({KeywordPolicy(5, "secret")});
    ctx_.TaskId = 1;
    ctx_.Policies = run_.policies;
    ctx_.Policyengine = run_.engine;
  }
  Loaded run_;
  DetectContext ctx_;
};

TEST_F(CallbackTest, OtherContextStopsTheFile) {
  LogCapture logs;
  const HandlerResult r = DetectAndRespond("/f", 1, "", "secret", 6, Context(42));
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(logs.Text().find("level=warning msg=\"检测上下文断言失败: "), std::string::npos)
      << logs.Text();
  EXPECT_EQ(DetectAndRespond("/f", 1, "", "secret", 6, Context()).code, 1);
}

TEST_F(CallbackTest, EmptyBlockRunsNoDetection) {
  auto bar = progressbar::CreateTotal(100);
  ctx_.ProgressBar = &*bar;
  LogCapture logs;
  const HandlerResult r = DetectAndRespond("/f", 1, "", "", 0, Context(&ctx_));
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(logs.Text().find(Entry(Level::kWarning, "文件: /f 提取结果: 未提取到文本内容!")),
            std::string::npos)
      << logs.Text();
  EXPECT_EQ(logs.Text().find("检测文本中敏感数据"), std::string::npos);
  EXPECT_NE(bar->Line().find("(3/100)"), std::string::npos) << bar->Line();
}

TEST_F(CallbackTest, StepsThreeTimesPerCall) {
  auto bar = progressbar::CreateTotal(100);
  ctx_.ProgressBar = &*bar;
  DetectAndRespond("/f", 1, "", "no", 2, Context(&ctx_));
  DetectAndRespond("/f", 1, "", "a secret", 8, Context(&ctx_));
  EXPECT_NE(bar->Line().find("(6/100)"), std::string::npos) << bar->Line();
  // No path, no steps.
  DetectAndRespond("", 1, "", "a secret", 8, Context(&ctx_));
  EXPECT_NE(bar->Line().find("(6/100)"), std::string::npos) << bar->Line();
}

TEST_F(CallbackTest, StringFormLines) {
  LogCapture logs;
  DetectStringAndRespond("/img.png", 5, "image/png", "", 0, Context(&ctx_));
  DetectStringAndRespond("/img.png", 5, "image/png", "nothing", 7, Context(&ctx_));
  DetectStringAndRespond("/img.png", 5, "image/png", "a secret", 8, Context(&ctx_));
  const std::string& t = logs.Text();
  EXPECT_NE(t.find(Entry(Level::kWarning, "提取结果: /img.png 未提取到文本内容!")),
            std::string::npos)
      << t;
  EXPECT_NE(t.find("msg=\"检测文本中敏感数据完成，耗时: "), std::string::npos) << t;
  EXPECT_NE(t.find(Entry(Level::kInfo, "检测结果: /img.png 未检测到敏感数据!")), std::string::npos)
      << t;
  EXPECT_NE(t.find(Entry(Level::kInfo, "检测结果: /img.png 检测到敏感数据 敏感数据列表如下:")),
            std::string::npos)
      << t;
  auto rule = RuleOf(ctx_.Result, 5, 7);
  ASSERT_NE(rule, nullptr);
  EXPECT_EQ(ctx_.Result.TextContext.FilePath, "/img.png");
  EXPECT_EQ(ctx_.Result.TextContext.TextSize, 8);
}

// Captures standard output while it lives.
class StdoutCapture {
 public:
  StdoutCapture() { ::testing::internal::CaptureStdout(); }
  std::string Text() { return ::testing::internal::GetCapturedStdout(); }
};

TEST_F(CallbackTest, ConsoleLinesInDebugModeWithoutColourOffTerminal) {
  ctrlledprint::setDebugMode(true);
  ctx_.Verbose = true;
  StdoutCapture out;
  DetectAndRespond("/f", 1, "", "a secret text", 13, Context(&ctx_));
  const std::string console = out.Text();
  ctrlledprint::setDebugMode(false);
  EXPECT_NE(console.find("文件: /f 检测结果: 检测到敏感数据 敏感数据列表如下:\n"),
            std::string::npos)
      << console;
  EXPECT_NE(console.find("\t敏感数据 1: secret\n"), std::string::npos) << console;
  EXPECT_NE(console.find("提取到的文本内容: a secret text\n"), std::string::npos) << console;
  EXPECT_EQ(console.find('\x1b'), std::string::npos) << console;
}

TEST_F(CallbackTest, VerboseTextNeverWrittenOutsideDebugMode) {
  ctx_.Verbose = true;
  StdoutCapture out;
  LogCapture logs;
  DetectAndRespond("/f", 1, "", "a secret text", 13, Context(&ctx_));
  EXPECT_EQ(out.Text().find("a secret text"), std::string::npos);
  EXPECT_EQ(logs.Text().find("a secret text"), std::string::npos);
}

TEST(MergeBlockResultTest, AppendsInBlockOrderAndKeepsTheFirstContext) {
  auto rule = [](std::vector<std::string> v) {
    auto r = std::make_shared<sd::RuleMatchResult>();
    r->RuleContext = sd::MakeRuleMatchContext(1);
    r->SensitiveData = v;
    r->SensitiveDataCtx = v;
    return r;
  };
  auto block = [&](std::string time,
                   std::vector<std::tuple<int64_t, int64_t, std::vector<std::string>>> found) {
    MatchResult b;
    b.TextContext = {time, "/f", 10, 5};
    for (auto& [policy, key, values] : found) {
      auto& p = b.PoliciesMatchResult[policy];
      if (!p) p = std::make_shared<sd::PolicyMatchResult>();
      p->RulesMatchResult[key] = rule(values);
    }
    return b;
  };
  MatchResult result;
  MergeBlockResult(result, block("t1", {{1, 7, {"a"}}}));
  MergeBlockResult(result, block("t2", {{1, 7, {"b", "c"}}, {1, 8, {"d"}}, {2, 7, {"e"}}}));
  EXPECT_EQ(result.TextContext.MatchedTime, "t1");
  EXPECT_EQ(RuleOf(result, 1, 7)->SensitiveData, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(RuleOf(result, 1, 8)->SensitiveData, std::vector<std::string>{"d"});
  EXPECT_EQ(RuleOf(result, 2, 7)->SensitiveData, std::vector<std::string>{"e"});
}

// ---- The demo policy set over the demo's sample tree ----

// The values of a file's result by rule kind, each list sorted.
struct Found {
  std::vector<std::string> keywords, regexps, identifiers, others;
};

Found Kinds(const MatchResult& r) {
  Found f;
  for (const auto& [policy, found] : r.PoliciesMatchResult) {
    if (found == nullptr) continue;
    for (const auto& [key, rule] : found->RulesMatchResult) {
      if (rule == nullptr) continue;
      auto& into = rule->RuleContext.Type == pd::kDetectKeyword          ? f.keywords
                   : rule->RuleContext.Type == pd::kDetectRegexp         ? f.regexps
                   : rule->RuleContext.Type == pd::kDetectDataIdentifier ? f.identifiers
                                                                         : f.others;
      into.insert(into.end(), rule->SensitiveData.begin(), rule->SensitiveData.end());
    }
  }
  for (auto* list : {&f.keywords, &f.regexps, &f.identifiers, &f.others}) {
    std::sort(list->begin(), list->end());
  }
  return f;
}

std::string Show(const std::vector<std::string>& values) {
  std::string out = "{";
  for (const auto& v : values) out += " \"" + v + "\"";
  return out + " }";
}

// The policies of seed_demo.sql read through the store, the demo's sample tree written by
// scripts/demo/make_tree.py, and each file taken through the steps a scan takes: the path
// and size exemptions, then the pipeline.
class SeededPoliciesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.ok()) << root_.status().error().message;
    Status seeded = policydb::testing::ExecSqlFile(
        root_.PolicyDb(), policydb::testing::TestdataDir() + "/seed_demo.sql");
    ASSERT_TRUE(seeded) << seeded.error().message;
    store_.emplace();
    ASSERT_TRUE(store_->status()) << store_->status().error().message;
    auto config = policydb::GetSystemConfig();
    ASSERT_TRUE(config) << config.error().message;
    saved_ = compressextractor::Environment();
    compressextractor::SetEnvironment(
        contenttotext::MakeArchiveEnvironment(config->MaxUncompressDepth, ScanMemberFilter()));
    auto policies = policydb::GetPolicies("1;2");
    ASSERT_TRUE(policies) << policies.error().message;
    ASSERT_EQ(policies->size(), 1u);  // the second is disabled
    // The desktop notification would run notify-send against this machine's desktop; the
    // incident rows stay and are checked.
    auto& responses = policies->front().ResponseRuleSet.Body;
    std::erase_if(responses, [](const pd::ResponseRuleObject& r) {
      return r.RuleTypeId == pd::kResponseNotify;
    });
    ASSERT_EQ(responses.size(), 1u);
    run_ = Load(std::move(*policies));
    ASSERT_EQ(run_.engine->Detectors.size(), 5u);

    tree_ = root_.path() + "/tree";
    // The system interpreter starts fast; the script needs only its standard library.
    const std::string make = "'" + sarvo::testing::DbusPython() + "' '" + SARVO_SOURCE_DIR +
                             "/scripts/demo/make_tree.py' '" + tree_ + "' '" + SARVO_SOURCE_DIR +
                             "'";
    ASSERT_EQ(std::system(make.c_str()), 0) << make;
  }
  void TearDown() override { compressextractor::SetEnvironment(saved_); }

  // The file's result, or nothing when the scan's exemptions leave it out.
  std::optional<MatchResult> ScanAsTheScanDoes(const std::string& path, int64_t task) {
    const auto size = static_cast<int64_t>(fs::file_size(path));
    if (fileattrfilter::FilterExcludeFilepath(*run_.policies, path)) return std::nullopt;
    if (fileattrfilter::FilterExcludeFilesizeWithFile(*run_.policies, path, size)) {
      return std::nullopt;
    }
    return Scan(run_, path, task);
  }

  policydb::testing::TempInstallRoot root_;
  std::optional<policydb::testing::ScopedStore> store_;
  extractor_interface::ArchiveEnvironment saved_;
  Loaded run_;
  std::string tree_;
};

// The digits of a value: the phone expression takes a neighbouring character on each side.
std::string Digits(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (c >= '0' && c <= '9') out += c;
  }
  return out;
}

TEST_F(SeededPoliciesTest, EveryFormatOfTheSampleTreeFindsWhatItHolds) {
  // The tree's numbers (identification values are kept masked in the result).
  const std::string id = "110101******7774";      // 110101199003077774
  const std::string card = "6222******3446";      // 6222020200112233446
  const std::string xls_id = "110101******1233";  // the workbook's own number, made valid
  const std::string phone = "13800138000";
  const std::vector<std::string> both_keywords = {"confidential", "机密"};
  struct Case {
    const char* rel;
    std::vector<std::string> keywords;
    int phones;
    std::vector<std::string> identifiers;
  };
  const std::vector<Case> cases = {
      {"文档/客户资料.txt", both_keywords, 1, {id, card}},
      {"文档/page.html", both_keywords, 1, {id, card}},
      {"文档/record.json", {}, 0, {id, card}},
      {"文档/record.xml", {}, 1, {id}},
      {"office/合同.docx", both_keywords, 1, {id, card}},
      {"office/名单.xlsx", {}, 0, {id}},
      {"office/汇报.pptx", both_keywords, 1, {id, card}},
      {"office/说明.odt", both_keywords, 1, {id, card}},
      {"office/note.rtf", {}, 0, {id, card}},
      {"office/report.pdf", {"confidential"}, 1, {id, card}},
      // The numbers stand in cells of a table, between other cells.
      {"office/lo_writer.doc", {"机密"}, 1, {id, card}},
      {"office/lo_biff8.xls", {}, 0, {xls_id}},
      {"office/lo_slides.ppt", {}, 1, {id, card}},
      // The zip holds the text twice: once as a member and once in a nested zip.
      {"archives/bundle.zip",
       {"confidential", "confidential", "机密", "机密"},
       2,
       {id, id, card, card}},
      {"archives/bundle.tar", both_keywords, 1, {id, card}},
      {"archives/bundle.tar.gz", both_keywords, 1, {id, card}},
      {"archives/note.txt.gz", both_keywords, 1, {id, card}},
      {"archives/bundle.7z", both_keywords, 1, {id, card}},
      {"archives/bundle.rar", both_keywords, 1, {id, card}},
      // Numbers whose checks fail and an order number that holds a phone-like run.
      {"decoys/wrong.txt", {}, 0, {}},
  };
  LogCapture logs;
  int64_t task = 0;
  std::vector<size_t> values_per_task;
  for (const Case& c : cases) {
    const std::string path = tree_ + "/" + c.rel;
    const std::string type = fileidentify::IdentifyFromFile(path).mime_type;
    const auto r = ScanAsTheScanDoes(path, ++task);
    ASSERT_TRUE(r.has_value()) << c.rel << " was exempted";
    const Found f = Kinds(*r);
    std::vector<std::string> keywords = c.keywords, identifiers = c.identifiers;
    std::sort(keywords.begin(), keywords.end());
    std::sort(identifiers.begin(), identifiers.end());
    EXPECT_EQ(f.keywords, keywords) << c.rel << " (" << type << ") " << Show(f.keywords);
    EXPECT_EQ(f.identifiers, identifiers) << c.rel << " (" << type << ") " << Show(f.identifiers);
    EXPECT_EQ(f.regexps.size(), static_cast<size_t>(c.phones))
        << c.rel << " (" << type << ") " << Show(f.regexps);
    for (const std::string& v : f.regexps) EXPECT_EQ(Digits(v), phone) << c.rel << " " << v;
    EXPECT_TRUE(f.others.empty()) << c.rel << " " << Show(f.others);
    const size_t values = f.keywords.size() + f.regexps.size() + f.identifiers.size();
    values_per_task.push_back(values);
    if (values == 0) {
      EXPECT_TRUE(r->PoliciesMatchResult.empty()) << c.rel;
    } else {
      EXPECT_EQ(r->TextContext.FilePath, path);
    }
  }
  // The log file road is exempt by the policy's path rule: the scan never takes it.
  EXPECT_TRUE(fileattrfilter::FilterExcludeFilepath(*run_.policies, tree_ + "/decoys/server.log"));
  const std::string& t = logs.Text();
  EXPECT_EQ(t.find("level=error"), std::string::npos) << t;

  // The incident-row response wrote one row for each value found, under the file's path.
  std::map<int64_t, size_t> rows_per_task;
  policydb::sqlite::Database db(root_.IncidentDb());
  auto stmt = db.Prepare("SELECT task_id, filepath FROM dlp_sensitive_incident_v2 ORDER BY id");
  ASSERT_TRUE(stmt) << stmt.error().message;
  while (*stmt->Step()) {
    int64_t row_task = 0;
    std::string row_path;
    ASSERT_TRUE(stmt->Read(row_task, row_path));
    ASSERT_GE(row_task, 1);
    ASSERT_LE(row_task, static_cast<int64_t>(cases.size()));
    EXPECT_EQ(row_path, tree_ + "/" + cases[static_cast<size_t>(row_task - 1)].rel);
    ++rows_per_task[row_task];
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(rows_per_task[static_cast<int64_t>(i + 1)], values_per_task[i]) << cases[i].rel;
  }
}

}  // namespace
}  // namespace sarvo::policyscheduling
