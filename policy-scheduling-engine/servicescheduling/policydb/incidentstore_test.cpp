// Tests of the incident store on a real incident database.
#include "policy-scheduling-engine/servicescheduling/policydb/incidentstore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "policy-scheduling-engine/servicescheduling/policydb/database.h"
#include "policy-scheduling-engine/servicescheduling/policydb/policydb_testing.h"
#include "policy-scheduling-engine/servicescheduling/policydb/sqlite.h"
#include "utils/utilfunc/limits.h"

namespace sarvo::policydb {
namespace {

namespace sd = sensitivedetect;

using Row = std::tuple<int64_t, int64_t, int64_t, int64_t, std::string, std::string, std::string,
                       std::string>;

std::shared_ptr<sd::RuleMatchResult> Rule(int64_t type, std::vector<std::string> values,
                                          std::vector<std::string> contexts) {
  auto r = std::make_shared<sd::RuleMatchResult>();
  r->RuleContext = sd::MakeRuleMatchContext(type);
  r->SensitiveData = std::move(values);
  r->SensitiveDataCtx = std::move(contexts);
  return r;
}

class IncidentStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.ok()) << root_.status().error().message;
    ASSERT_TRUE(store_.status());
    policy_.Summary.Id = 3;
    text_.FilePath = "/data/报告.docx";
    text_.MatchedTime = "2024-03-05 14:07:09";
    text_.FileSize = 1234;
    text_.TextSize = 99;
  }

  // Every incident row in id order, read through a connection of its own.
  std::vector<Row> Rows() {
    std::vector<Row> out;
    sqlite::Database db(root_.IncidentDb());
    auto stmt = db.Prepare(
        "SELECT task_id, policy_id, rule_id, rule_type, filepath, matchedtime, "
        "matchedsensitive, matchedsensitivectx FROM dlp_sensitive_incident_v2 ORDER BY id");
    EXPECT_TRUE(stmt) << stmt.error().message;
    while (stmt && *stmt->Step()) {
      Row r;
      auto& [a, b, c, d, e, f, g, h] = r;
      EXPECT_TRUE(stmt->Read(a, b, c, d, e, f, g, h));
      out.push_back(r);
    }
    return out;
  }

  void Sql(const std::string& sql) {
    Status done = testing::ExecSql(root_.IncidentDb(), sql);
    ASSERT_TRUE(done) << done.error().message;
  }

  testing::TempInstallRoot root_;
  testing::ScopedStore store_;
  policydefinition::Policy policy_;
  sd::TextMatchContext text_;
};

TEST_F(IncidentStoreTest, OneRowPerValueWithRuleIdFromKey) {
  struct Case {
    int64_t key, type, rule_id;
  };
  const std::vector<Case> cases = {
      {7, 1, 7},         {100000007, 2, 7},  {200000008, 3, 8},
      {300000009, 4, 9}, {400000010, 5, 10}, {123, 9, 123},  // an unknown type keeps its key
  };
  for (const Case& c : cases) {
    sd::PolicyMatchResult found;
    found.RulesMatchResult[c.key] = Rule(c.type, {"v"}, {"ctx v"});
    ASSERT_TRUE(InsertSensitiveIncidentV2(11, policy_, text_, found)) << c.key;
  }
  const auto rows = Rows();
  ASSERT_EQ(rows.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(rows[i], Row(11, 3, cases[i].rule_id, cases[i].type, "/data/报告.docx",
                           "2024-03-05 14:07:09", "v", "ctx v"))
        << cases[i].key;
  }
}

TEST_F(IncidentStoreTest, ValuesInOrderEachWithItsContext) {
  sd::PolicyMatchResult found;
  found.RulesMatchResult[100000002] = Rule(2, {"a", "b", "c"}, {"x a", "x b", "x c"});
  ASSERT_TRUE(InsertSensitiveIncidentV2(1, policy_, text_, found));
  const auto rows = Rows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(std::get<6>(rows[0]), "a");
  EXPECT_EQ(std::get<7>(rows[0]), "x a");
  EXPECT_EQ(std::get<6>(rows[2]), "c");
  EXPECT_EQ(std::get<7>(rows[2]), "x c");
}

TEST_F(IncidentStoreTest, MissingContextWrittenEmpty) {
  sd::PolicyMatchResult found;
  found.RulesMatchResult[5] = Rule(1, {"a", "b"}, {"only a"});
  ASSERT_TRUE(InsertSensitiveIncidentV2(1, policy_, text_, found));
  const auto rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(std::get<7>(rows[0]), "only a");
  EXPECT_EQ(std::get<7>(rows[1]), "");
}

TEST_F(IncidentStoreTest, NothingToWrite) {
  sd::PolicyMatchResult empty;
  EXPECT_TRUE(InsertSensitiveIncidentV2(1, policy_, text_, empty));
  sd::PolicyMatchResult no_values;
  no_values.RulesMatchResult[5] = Rule(1, {}, {});
  no_values.RulesMatchResult[6] = nullptr;
  EXPECT_TRUE(InsertSensitiveIncidentV2(1, policy_, text_, no_values));
  EXPECT_TRUE(Rows().empty());
}

TEST_F(IncidentStoreTest, EmptyFilePathWritesNothing) {
  sd::PolicyMatchResult found;
  found.RulesMatchResult[5] = Rule(1, {"a"}, {"a"});
  text_.FilePath.clear();
  const Status s = InsertSensitiveIncidentV2(1, policy_, text_, found);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "未捕获文件路径忽略");
  EXPECT_TRUE(Rows().empty());
}

// The rows of one call are one transaction: a row that fails takes the rows before it along.
TEST_F(IncidentStoreTest, FailedRowLeavesNoRowOfTheCall) {
  Sql("CREATE TRIGGER refuse BEFORE INSERT ON dlp_sensitive_incident_v2 "
      "WHEN NEW.matchedsensitive = 'bad' BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  sd::PolicyMatchResult found;
  found.RulesMatchResult[5] = Rule(1, {"good", "bad", "later"}, {"1", "2", "3"});
  const Status s = InsertSensitiveIncidentV2(1, policy_, text_, found);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message.find("refused"), std::string::npos);
  EXPECT_TRUE(Rows().empty());
  // The connection is usable again afterwards.
  sd::PolicyMatchResult fine;
  fine.RulesMatchResult[5] = Rule(1, {"good"}, {"1"});
  EXPECT_TRUE(InsertSensitiveIncidentV2(1, policy_, text_, fine));
  EXPECT_EQ(Rows().size(), 1u);
}

// A file's rows gathered over its text blocks are written together at its end, each block
// with its own time: all of them, or, when one fails, none.
TEST_F(IncidentStoreTest, FileRowsOfEveryBlockAreWrittenTogether) {
  FileIncidents rows;
  sd::PolicyMatchResult first;
  first.RulesMatchResult[5] = Rule(1, {"a", "b"}, {"x a", "x b"});
  sd::TextMatchContext later = text_;
  later.MatchedTime = "2024-03-05 14:07:10";
  sd::PolicyMatchResult second;
  second.RulesMatchResult[200000002] = Rule(3, {"c"}, {"x c"});
  ASSERT_TRUE(rows.Add(4, policy_, text_, first));
  ASSERT_TRUE(rows.Add(4, policy_, later, second));
  EXPECT_EQ(rows.size(), 3u);
  EXPECT_TRUE(Rows().empty()) << "nothing is written before the file ends";
  ASSERT_TRUE(WriteFileIncidents(rows));
  EXPECT_EQ(Rows(), (std::vector<Row>{
                        {4, 3, 5, 1, "/data/报告.docx", "2024-03-05 14:07:09", "a", "x a"},
                        {4, 3, 5, 1, "/data/报告.docx", "2024-03-05 14:07:09", "b", "x b"},
                        {4, 3, 2, 3, "/data/报告.docx", "2024-03-05 14:07:10", "c", "x c"},
                    }));

  Sql("DELETE FROM dlp_sensitive_incident_v2;"
      "CREATE TRIGGER refuse BEFORE INSERT ON dlp_sensitive_incident_v2 "
      "WHEN NEW.matchedsensitive = 'c' BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  EXPECT_FALSE(WriteFileIncidents(rows));
  EXPECT_TRUE(Rows().empty());
  EXPECT_TRUE(WriteFileIncidents(FileIncidents())) << "nothing to write";
}

// A file read again only in part keeps the union of both runs' rows: each distinct row as
// many times as the run that found it more often, nothing doubled, nothing lost, and no row
// of another file or task touched. The earlier rows keep their own times.
TEST_F(IncidentStoreTest, MergingAPartReReadKeepsTheUnionOfBothRuns) {
  sd::TextMatchContext other = text_;
  other.FilePath = "/data/other.txt";
  {
    FileIncidents earlier;
    sd::PolicyMatchResult found;
    found.RulesMatchResult[5] = Rule(1, {"A", "A", "B"}, {"x A", "x A", "x B"});
    ASSERT_TRUE(earlier.Add(4, policy_, text_, found));
    ASSERT_TRUE(WriteFileIncidents(earlier));
    ASSERT_TRUE(InsertSensitiveIncidentV2(4, policy_, other, found));
    ASSERT_TRUE(InsertSensitiveIncidentV2(5, policy_, text_, found));
  }
  sd::TextMatchContext again = text_;
  again.MatchedTime = "2024-03-06 09:00:00";
  FileIncidents now;
  sd::PolicyMatchResult found;
  // The same value with another context is another row; so is the same value of another rule.
  found.RulesMatchResult[5] =
      Rule(1, {"A", "C", "C", "C", "B"}, {"x A", "x C", "x C", "x C", "y B"});
  found.RulesMatchResult[100000006] = Rule(2, {"A"}, {"x A"});
  ASSERT_TRUE(now.Add(4, policy_, again, found));
  ASSERT_TRUE(MergeFileIncidents(4, text_.FilePath, now));

  std::map<std::tuple<int64_t, int64_t, std::string, std::string, std::string>, int> counts;
  for (const Row& r : Rows()) {
    const auto& [task, policy, rule, type, path, time, value, ctx] = r;
    ++counts[{task, rule, path, value, ctx}];
  }
  const std::string file = text_.FilePath;
  const std::map<std::tuple<int64_t, int64_t, std::string, std::string, std::string>, int> want = {
      {{4, 5, file, "A", "x A"}, 2},
      {{4, 5, file, "B", "x B"}, 1},
      {{4, 5, file, "C", "x C"}, 3},
      {{4, 5, file, "B", "y B"}, 1},
      {{4, 6, file, "A", "x A"}, 1},
      {{4, 5, "/data/other.txt", "A", "x A"}, 2},
      {{4, 5, "/data/other.txt", "B", "x B"}, 1},
      {{5, 5, file, "A", "x A"}, 2},
      {{5, 5, file, "B", "x B"}, 1},
  };
  EXPECT_EQ(counts, want);
  // The earlier copies of A stay with their time; no new copy of A of rule 5 was added.
  int earlier_a = 0;
  for (const Row& r : Rows()) {
    earlier_a += std::get<0>(r) == 4 && std::get<4>(r) == file && std::get<6>(r) == "A" &&
                 std::get<2>(r) == 5 && std::get<5>(r) == "2024-03-05 14:07:09";
  }
  EXPECT_EQ(earlier_a, 2);

  // Merging the same rows again changes nothing; a failed merge leaves everything as it was.
  const auto before = Rows();
  ASSERT_TRUE(MergeFileIncidents(4, text_.FilePath, now));
  EXPECT_EQ(Rows(), before);
  Sql("CREATE TRIGGER refuse BEFORE INSERT ON dlp_sensitive_incident_v2 "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  FileIncidents more;
  sd::PolicyMatchResult extra;
  extra.RulesMatchResult[5] = Rule(1, {"D"}, {"x D"});
  ASSERT_TRUE(more.Add(4, policy_, again, extra));
  EXPECT_FALSE(MergeFileIncidents(4, text_.FilePath, more));
  EXPECT_EQ(Rows(), before);
}

// A file's rows stop at the bound that comes first, rows or held bytes; the rows past it are
// left out and counted, the policies that lost some named, and what is kept is written. The
// first row of each policy's rule is kept beyond the bounds and takes nothing from them.
TEST_F(IncidentStoreTest, FileRowsStopAtTheirBound) {
  const auto values = [](size_t n, size_t width) {
    std::vector<std::string> v;
    for (size_t i = 0; i < n; ++i) v.push_back(std::string(width, 'v') + std::to_string(i));
    return v;
  };
  policydefinition::Policy second = policy_;
  second.Summary.Id = 8;
  second.Summary.Name = "second";
  policy_.Summary.Name = "first";
  struct Case {
    const char* name;
    size_t row_limit, byte_limit;
    size_t width;  // of each value (its context is empty)
    size_t kept;
    FileIncidents::Limit limit;
    const char* limit_text;
  } cases[] = {
      // The first policy's first row and five more, and the second policy's first row.
      {"rows first", 5, size_t{1} << 30, 1, 7, FileIncidents::Limit::kRows, "5 行"},
      // 80-byte rows with a 48-byte heap block each: 13 rows within 2100 bytes, and the two
      // first rows beyond them.
      {"bytes first", 1000, 2100, 30, 15, FileIncidents::Limit::kBytes, "2100 字节"},
      {"neither", 1000, size_t{1} << 30, 30, 24, FileIncidents::Limit::kNone, ""},
  };
  for (const Case& c : cases) {
    Sql("DELETE FROM dlp_sensitive_incident_v2");
    FileIncidents rows(c.row_limit, c.byte_limit);
    sd::PolicyMatchResult a;
    a.RulesMatchResult[5] = Rule(1, values(12, c.width), {});
    sd::PolicyMatchResult b;
    b.RulesMatchResult[5] = Rule(1, values(12, c.width), {});
    ASSERT_TRUE(rows.Add(1, policy_, text_, a)) << c.name;
    ASSERT_TRUE(rows.Add(1, second, text_, b)) << c.name;
    EXPECT_EQ(rows.size(), c.kept) << c.name;
    EXPECT_EQ(rows.left_out(), 24 - c.kept) << c.name;
    EXPECT_EQ(rows.limit_reached(), c.limit) << c.name;
    EXPECT_EQ(rows.LimitText(), c.limit_text) << c.name;
    // Two first rows of 80 bytes beyond the bound.
    EXPECT_LE(rows.HeldBytes(), c.byte_limit + 2 * 80) << c.name;
    ASSERT_TRUE(WriteFileIncidents(rows)) << c.name;
    EXPECT_EQ(Rows().size(), c.kept) << c.name;
    const std::vector<std::string> cut = c.kept >= 24 ? std::vector<std::string>{}
                                         : c.kept > 12
                                             ? std::vector<std::string>{"second"}
                                             : std::vector<std::string>{"first", "second"};
    EXPECT_EQ(rows.CutPolicyNames(), cut) << c.name;
  }
}

// Rows that take their contexts out of the findings are the rows that copy them, cut at the
// same bound (a context built with spare room is held as its copy would be), and the findings
// are left with their values and without contexts.
TEST_F(IncidentStoreTest, TakingContextsGivesTheRowsOfCopyingThem) {
  const auto contexts = [](size_t n, size_t width, size_t spare) {
    std::vector<std::string> v;
    for (size_t i = 0; i < n; ++i) {
      std::string context;
      context.reserve(width + spare);
      context.append(width, 'c').append(std::to_string(i % 10));
      v.push_back(std::move(context));
    }
    return v;
  };
  struct Case {
    const char* name;
    size_t byte_limit;
    size_t width, spare;  // of each context
  } cases[] = {
      {"short contexts", size_t{1} << 30, 4, 0},
      {"exact contexts", size_t{1} << 30, 42, 0},
      {"contexts with spare room", size_t{1} << 30, 42, 60},
      {"cut by bytes", 3000, 42, 60},
      {"cut by bytes, exact", 3000, 42, 0},
  };
  for (const Case& c : cases) {
    const auto found = [&] {
      sd::PolicyMatchResult f;
      const std::vector<std::string> values(40, "13800138000");
      f.RulesMatchResult[100000002] = Rule(2, values, contexts(40, c.width, c.spare));
      f.RulesMatchResult[100000003] = Rule(2, values, contexts(40, c.width, c.spare));
      return f;
    };
    FileIncidents copied(1000, c.byte_limit);
    FileIncidents taken(1000, c.byte_limit);
    const sd::PolicyMatchResult copy_from = found();
    sd::PolicyMatchResult take_from = found();
    ASSERT_TRUE(copied.Add(1, policy_, text_, copy_from)) << c.name;
    ASSERT_TRUE(taken.Take(1, policy_, text_, take_from)) << c.name;
    EXPECT_EQ(taken.size(), copied.size()) << c.name;
    EXPECT_EQ(taken.left_out(), copied.left_out()) << c.name;
    EXPECT_EQ(taken.limit_reached(), copied.limit_reached()) << c.name;
    EXPECT_EQ(taken.HeldBytes(), copied.HeldBytes()) << c.name;
    ASSERT_EQ(taken.groups().size(), copied.groups().size()) << c.name;
    for (size_t g = 0; g < copied.groups().size(); ++g) {
      const auto& want = copied.groups()[g].rows;
      const auto& got = taken.groups()[g].rows;
      ASSERT_EQ(got.size(), want.size()) << c.name;
      for (size_t r = 0; r < want.size(); ++r) {
        EXPECT_EQ(got[r].rule_id, want[r].rule_id) << c.name;
        EXPECT_EQ(got[r].value, want[r].value) << c.name;
        EXPECT_EQ(got[r].context, want[r].context) << c.name;
        EXPECT_EQ(got[r].context.capacity(), want[r].context.capacity()) << c.name;
      }
    }
    for (const auto& [key, rule] : take_from.RulesMatchResult) {
      EXPECT_EQ(rule->SensitiveData.size(), 40u) << c.name;
      EXPECT_TRUE(rule->SensitiveDataCtx.empty()) << c.name;
      EXPECT_EQ(rule->SensitiveDataCtx.capacity(), 0u) << c.name;
    }
  }
}

// At the real bound: one file's rows stop at 1,000,000 past the rule's first, the rest
// counted.
TEST_F(IncidentStoreTest, FileRowsStopAtAMillion) {
  FileIncidents rows;
  sd::PolicyMatchResult found;
  std::vector<std::string> values(limits::kFileIncidentRowLimit / 2 + 10, "110101199003077777");
  found.RulesMatchResult[200000002] = Rule(3, values, {});
  for (int block = 0; block < 3; ++block) ASSERT_TRUE(rows.Add(1, policy_, text_, found));
  EXPECT_EQ(rows.size(), limits::kFileIncidentRowLimit + 1);
  EXPECT_EQ(rows.left_out(), 3 * values.size() - limits::kFileIncidentRowLimit - 1);
  EXPECT_EQ(rows.limit_reached(), FileIncidents::Limit::kRows);
  EXPECT_EQ(rows.LimitText(), "1000000 行");
  // 80-byte rows with a 32-byte heap block for the value: far below the byte bound.
  EXPECT_EQ(rows.HeldBytes() / rows.size(), 112u);
}

// Every rule of every policy that found something in the file keeps its first row, whatever
// the rules before it took of the bounds: in a later block, of another policy, of a rule
// that comes only after the bound was reached.
TEST_F(IncidentStoreTest, EveryRuleKeepsItsFirstRowPastTheBound) {
  policydefinition::Policy second = policy_;
  second.Summary.Id = 8;
  second.Summary.Name = "second";
  FileIncidents rows(3, size_t{1} << 30);
  sd::PolicyMatchResult dense;
  dense.RulesMatchResult[5] = Rule(1, {"k1", "k2", "k3", "k4", "k5", "k6"}, {});
  ASSERT_TRUE(rows.Add(1, second, text_, dense));
  sd::PolicyMatchResult ids;
  ids.RulesMatchResult[200000002] = Rule(3, {"110101199003077777", "110101199003071234"}, {});
  ASSERT_TRUE(rows.Add(1, policy_, text_, ids));
  sd::PolicyMatchResult later;
  later.RulesMatchResult[100000004] = Rule(2, {"r1"}, {});
  later.RulesMatchResult[5] = Rule(1, {"k7"}, {});
  ASSERT_TRUE(rows.Add(1, policy_, text_, later));
  ASSERT_TRUE(rows.Add(1, second, text_, later));
  // second: k1 beyond the bound, k2 to k4 within it; first policy: one ID number, r1, k7;
  // second again: r1 (its regexp rule's first).
  EXPECT_EQ(rows.size(), 8u);
  EXPECT_EQ(rows.left_out(), 2u + 1u + 1u);
  ASSERT_TRUE(WriteFileIncidents(rows));
  std::vector<std::pair<int64_t, std::string>> stored;
  for (const Row& r : Rows()) stored.emplace_back(std::get<1>(r), std::get<6>(r));
  std::sort(stored.begin(), stored.end());
  EXPECT_EQ(stored, (std::vector<std::pair<int64_t, std::string>>{{3, "110101199003077777"},
                                                                  {3, "k7"},
                                                                  {3, "r1"},
                                                                  {8, "k1"},
                                                                  {8, "k2"},
                                                                  {8, "k3"},
                                                                  {8, "k4"},
                                                                  {8, "r1"}}));
}

// A file scanned again loses the rows that its task wrote for it before, and no other rows.
TEST_F(IncidentStoreTest, RemovingAFilesRowsKeepsOtherFilesAndTasks) {
  sd::PolicyMatchResult found;
  found.RulesMatchResult[5] = Rule(1, {"a", "b"}, {"1", "2"});
  sd::TextMatchContext other = text_;
  other.FilePath = "/data/other.txt";
  ASSERT_TRUE(InsertSensitiveIncidentV2(1, policy_, text_, found));
  ASSERT_TRUE(InsertSensitiveIncidentV2(1, policy_, other, found));
  ASSERT_TRUE(InsertSensitiveIncidentV2(2, policy_, text_, found));
  ASSERT_TRUE(RemoveFileIncidents(1, text_.FilePath));
  std::vector<std::pair<int64_t, std::string>> left;
  for (const Row& r : Rows()) left.emplace_back(std::get<0>(r), std::get<4>(r));
  EXPECT_EQ(left, (std::vector<std::pair<int64_t, std::string>>{{1, "/data/other.txt"},
                                                                {1, "/data/other.txt"},
                                                                {2, "/data/报告.docx"},
                                                                {2, "/data/报告.docx"}}));
}

// A file scanned again has its earlier rows replaced in the transaction that stores its new
// ones: when that transaction fails, the earlier rows stay; with nothing new they just go.
TEST_F(IncidentStoreTest, ReplacedRowsGoOnlyWithTheTransactionOfTheNewOnes) {
  sd::PolicyMatchResult earlier;
  earlier.RulesMatchResult[5] = Rule(1, {"old-a", "old-b"}, {"1", "2"});
  sd::TextMatchContext other = text_;
  other.FilePath = "/data/other.txt";
  ASSERT_TRUE(InsertSensitiveIncidentV2(1, policy_, text_, earlier));
  ASSERT_TRUE(InsertSensitiveIncidentV2(1, policy_, other, earlier));
  ASSERT_TRUE(InsertSensitiveIncidentV2(2, policy_, text_, earlier));
  const auto values = [&](int64_t task, const std::string& path) {
    std::vector<std::string> out;
    for (const Row& r : Rows()) {
      if (std::get<0>(r) == task && std::get<4>(r) == path) out.push_back(std::get<6>(r));
    }
    return out;
  };

  FileIncidents fresh;
  sd::PolicyMatchResult found;
  found.RulesMatchResult[5] = Rule(1, {"new", "bad"}, {"1", "2"});
  ASSERT_TRUE(fresh.Add(1, policy_, text_, found));
  Sql("CREATE TRIGGER refuse BEFORE INSERT ON dlp_sensitive_incident_v2 "
      "WHEN NEW.matchedsensitive = 'bad' BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  EXPECT_FALSE(ReplaceFileIncidents(1, text_.FilePath, fresh));
  EXPECT_EQ(values(1, text_.FilePath), (std::vector<std::string>{"old-a", "old-b"}));

  Sql("DROP TRIGGER refuse");
  ASSERT_TRUE(ReplaceFileIncidents(1, text_.FilePath, fresh));
  EXPECT_EQ(values(1, text_.FilePath), (std::vector<std::string>{"new", "bad"}));
  ASSERT_TRUE(ReplaceFileIncidents(1, text_.FilePath, FileIncidents()));
  EXPECT_TRUE(values(1, text_.FilePath).empty());
  EXPECT_EQ(values(1, other.FilePath).size(), 2u);
  EXPECT_EQ(values(2, text_.FilePath).size(), 2u);
}

size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Another process that holds the incident database past the busy timeout (a backup, say)
// delays a file's rows instead of losing them: the write is tried again until the lock goes,
// and the wait is logged once.
TEST_F(IncidentStoreTest, LockHeldPastTheBusyTimeoutIsOutlasted) {
  FileIncidents rows;
  sd::PolicyMatchResult found;
  found.RulesMatchResult[5] = Rule(1, {"a"}, {"1"});
  ASSERT_TRUE(rows.Add(1, policy_, text_, found));
  constexpr char kWaitLine[] = "事件数据库被其他进程锁定，稍后重试: database is locked";
  testing::ForeignWriter writer(root_.IncidentDb(), testing::ForeignWriter::kUntilReleased,
                                "DELETE FROM dlp_sensitive_incident_v2 WHERE id < 0");
  ASSERT_TRUE(writer.Start());
  testing::StderrWatch watch;
  ASSERT_TRUE(watch.ok());
  // The lock goes once the write has waited a whole busy timeout for it and said so.
  std::thread release([&] {
    watch.WaitFor(kWaitLine);
    writer.Release();
  });
  const Status written = WriteFileIncidents(rows);
  const std::string log = watch.Finish();
  release.join();
  ASSERT_TRUE(written) << written.error().message << log;
  EXPECT_EQ(Count(log, kWaitLine), 1u) << log;
  EXPECT_EQ(Count(log, "level=error"), 0u) << log;
  EXPECT_EQ(Count(log, "事件数据库已解除锁定，继续执行"), 1u) << log;
  EXPECT_EQ(Rows().size(), 1u);
}

// The file tasks that meet one lock wait for the same end, side by side: once it has passed,
// each gives up with the lock error after one more try that does not wait, rather than
// after a busy timeout of its own, one after another.
TEST_F(IncidentStoreTest, FileTasksGiveUpTogetherPastTheRetryLimit) {
  detail::SetIncidentLockedRetryLimitForTesting(std::chrono::seconds(1));
  // Held until every task has given up, however long a busy host makes that take.
  testing::ForeignWriter writer(root_.IncidentDb(), testing::ForeignWriter::kUntilReleased,
                                "DELETE FROM dlp_sensitive_incident_v2 WHERE id < 0");
  ASSERT_TRUE(writer.Start());
  constexpr int kTasks = 4;
  std::vector<Status> written(kTasks, Ok());
  const auto start = std::chrono::steady_clock::now();
  ::testing::internal::CaptureStderr();
  {
    std::vector<std::thread> tasks;
    for (int i = 0; i < kTasks; ++i) {
      tasks.emplace_back([&, i] {
        FileIncidents rows;
        sd::PolicyMatchResult found;
        found.RulesMatchResult[5] = Rule(1, {"v" + std::to_string(i)}, {""});
        (void)rows.Add(1, policy_, text_, found);
        written[i] = WriteFileIncidents(rows);
      });
    }
    for (std::thread& t : tasks) t.join();
  }
  const auto took = std::chrono::steady_clock::now() - start;
  const std::string log = ::testing::internal::GetCapturedStderr();
  writer.Release();
  detail::SetIncidentLockedRetryLimitForTesting(std::chrono::minutes(5));
  for (const Status& s : written) {
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, "database is locked");
  }
  EXPECT_EQ(Count(log, "事件数据库一直被其他进程锁定，放弃重试: database is locked"),
            static_cast<size_t>(kTasks))
      << log;
  // With the lock held throughout, every try that may wait waits a whole busy timeout: tasks
  // that tried one after another would take at least one such wait each.
  EXPECT_LT(took, kTasks * limits::kSqliteBusyTimeout) << log;
}

// The number of incident rows, read through a connection of its own that is closed again.
int64_t RowCount(const std::string& db_path) {
  sqlite::Database db(db_path);
  auto count = db.Prepare("SELECT COUNT(*) FROM dlp_sensitive_incident_v2");
  if (!count || !*count->Step()) return -1;
  return *count->Int64(0);
}

// An incident database that cannot be written is found before a scan, and a write that meets
// it stores nothing and says why.
TEST(IncidentStoreFaultTest, ReadOnlyDatabaseIsFoundAndStoresNothing) {
  testing::TempInstallRoot root;
  ASSERT_TRUE(root.ok());
  testing::ReadOnlyFile read_only(root.IncidentDb());
  if (!read_only.ok()) GTEST_SKIP() << read_only.error();
  {
    testing::ScopedStore store;
    ASSERT_TRUE(store.status()) << "a read-only file still opens";
    const Status checked = CheckIncidentDatabaseWritable();
    ASSERT_FALSE(checked);
    EXPECT_NE(checked.error().message.find(root.IncidentDb()), std::string::npos);
    EXPECT_NE(checked.error().message.find("readonly"), std::string::npos)
        << checked.error().message;
    policydefinition::Policy policy;
    sd::TextMatchContext text;
    text.FilePath = "/f";
    FileIncidents rows;
    sd::PolicyMatchResult found;
    found.RulesMatchResult[5] = Rule(1, {"a"}, {"a"});
    ASSERT_TRUE(rows.Add(1, policy, text, found));
    const Status written = WriteFileIncidents(rows);
    ASSERT_FALSE(written);
    EXPECT_NE(written.error().message.find("readonly"), std::string::npos)
        << written.error().message;
  }
  read_only.Release();
  EXPECT_EQ(RowCount(root.IncidentDb()), 0);
}

TEST(IncidentStoreFaultTest, FullFilesystemIsFoundAndAFailedWriteStoresNothing) {
  testing::TempInstallRoot root;
  ASSERT_TRUE(root.ok());
  testing::SmallFilesystem small(1024 * 1024);
  if (!small.ok()) GTEST_SKIP() << small.error();
  ASSERT_TRUE(testing::MoveBehindLink(root.IncidentDb(), small.path()));
  testing::ScopedStore store;
  ASSERT_TRUE(store.status());
  EXPECT_TRUE(CheckIncidentDatabaseWritable());
  policydefinition::Policy policy;
  sd::TextMatchContext text;
  text.FilePath = "/f";
  // Far more than the filesystem still holds once it is nearly full.
  FileIncidents rows;
  sd::PolicyMatchResult found;
  found.RulesMatchResult[5] = Rule(1, std::vector<std::string>(100, std::string(1000, 'v')), {});
  ASSERT_TRUE(rows.Add(1, policy, text, found));
  ASSERT_TRUE(small.Fill());
  const Status checked = CheckIncidentDatabaseWritable();
  ASSERT_FALSE(checked);
  EXPECT_NE(checked.error().message.find("database or disk is full"), std::string::npos)
      << checked.error().message;
  const Status written = WriteFileIncidents(rows);
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().message.find("full"), std::string::npos) << written.error().message;
  small.Free();
  EXPECT_EQ(RowCount(root.IncidentDb()), 0);
  EXPECT_TRUE(WriteFileIncidents(rows)) << "space again: the same rows go in";
  EXPECT_EQ(RowCount(root.IncidentDb()), 100);
}

TEST_F(IncidentStoreTest, StatementThatCannotBePrepared) {
  Sql("DROP TABLE dlp_sensitive_incident_v2;");
  sd::PolicyMatchResult found;
  found.RulesMatchResult[5] = Rule(1, {"a"}, {"a"});
  const Status s = InsertSensitiveIncidentV2(1, policy_, text_, found);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message.find("no such table"), std::string::npos);
}

TEST_F(IncidentStoreTest, ValuesKeptByteForByte) {
  sd::PolicyMatchResult found;
  found.RulesMatchResult[5] = Rule(1,
                                   {std::string("a\xff"
                                                "b",
                                                3)},
                                   {"机密 a\xef\xbf\xbd"
                                    "b"});
  ASSERT_TRUE(InsertSensitiveIncidentV2(1, policy_, text_, found));
  const auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(std::get<6>(rows[0]), std::string("a\xff"
                                              "b",
                                              3));
}

// Rows of one call are written together, never mixed with another call's rows.
TEST_F(IncidentStoreTest, ConcurrentCallsDoNotInterleave) {
  constexpr int kThreads = 4;
  constexpr int kValues = 5;
  std::vector<std::thread> threads;
  std::vector<bool> ok(kThreads, false);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      sd::PolicyMatchResult found;
      std::vector<std::string> values(kValues, "v");
      found.RulesMatchResult[5] = Rule(1, values, values);
      ok[t] = InsertSensitiveIncidentV2(100 + t, policy_, text_, found).has_value();
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_TRUE(ok[t]) << t;
  const auto rows = Rows();
  ASSERT_EQ(rows.size(), static_cast<size_t>(kThreads * kValues));
  for (size_t i = 0; i < rows.size(); i += kValues) {
    for (size_t k = 1; k < kValues; ++k) {
      EXPECT_EQ(std::get<0>(rows[i + k]), std::get<0>(rows[i])) << i;
    }
  }
}

TEST(IncidentStoreClosed, FailsWithoutHandle) {
  testing::TempInstallRoot root;
  ASSERT_TRUE(root.ok());
  policydefinition::Policy policy;
  sd::TextMatchContext text;
  text.FilePath = "/f";
  sd::PolicyMatchResult found;
  found.RulesMatchResult[5] = Rule(1, {"a"}, {"a"});
  // The incident file exists but the store is not open: no handle is held.
  const Status s = InsertSensitiveIncidentV2(1, policy, text, found);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, kDatabaseNotLoaded);
}

}  // namespace
}  // namespace sarvo::policydb
