// Tests of the response dispatcher, the rule name lookup, the incident rows in a real
// incident database and the delete response.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "policy-scheduling-engine/servicescheduling/policydb/incidentstore.h"
#include "policy-scheduling-engine/servicescheduling/policydb/policydb_testing.h"
#include "policy-scheduling-engine/servicescheduling/policydb/sqlite.h"
#include "policy-scheduling-engine/servicescheduling/policyresponse/policyresponse.h"
#include "policy-scheduling-engine/servicescheduling/policyresponse/response_test_support.h"
#include "utils/utilfunc/belowroot.h"

namespace sarvo::policyresponse {
namespace {

namespace fs = std::filesystem;
using namespace testing;  // NOLINT
using log::Level;

// Each case pairs a type and key with NamedPolicy's rules, which sit under keys 11 to 15. An empty
// string means the type is known but has no such rule; nullopt means the type has no rule table.
TEST(RuleNameTest, LooksUpEveryTypeByKey) {
  const pd::Policy p = NamedPolicy(1, "P");
  struct Case {
    int64_t type, key;
    std::optional<std::string> want;
  } cases[] = {
      {1, 11, "keyword rule"},
      {2, 100000012, "regexp rule"},
      {3, 200000013, "data id rule"},
      {4, 300000014, "secret rule"},
      {5, 400000015, "source rule"},
      {1, 99, ""},  // missing key: an empty name
      {2, 12, ""},  // the key without the type's offset is another rule
      {5, 400000099, ""},
      {0, 11, std::nullopt},  // other types have no name at all
      {6, 500000011, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RuleName(p, c.type, c.key), c.want) << c.type << " " << c.key;
  }
}

// Checks the dynamic type of each returned responder: 1 is notification, 3 is database and 6 is
// delete. Ids with no case, 2, 7, 100, 0 and -1, all reach the unknown responder.
TEST(ResponseTest, ResponderPerRuleType) {
  EXPECT_NE(dynamic_cast<const NotificationResponser*>(&ResponserFor(1)), nullptr);
  EXPECT_NE(dynamic_cast<const DatabaseResponser*>(&ResponserFor(3)), nullptr);
  EXPECT_NE(dynamic_cast<const DeleteFileResponser*>(&ResponserFor(6)), nullptr);
  for (int64_t other : {0, 2, 7, 100, -1}) {
    EXPECT_NE(dynamic_cast<const UnknownResponser*>(&ResponserFor(other)), nullptr) << other;
  }
}

// No rule runs, so no start entry is logged. The contexts are still emptied and the values kept.
TEST(ResponseTest, PolicyWithoutResponseRulesOnlyWarns) {
  PolicyMatchTable table{{1, Found({{11, Rule(1, {"a"})}})}};
  LogCapture logs;
  EXPECT_TRUE(Response(7, {NamedPolicy(1, "无响应")}, Text("/f"), table));
  const std::string& t = logs.Text();
  EXPECT_NE(t.find(Entry(Level::kWarning, "策略\"无响应\": 未配置响应规则，请进行配置！\n")),
            std::string::npos)
      << t;
  EXPECT_EQ(t.find("执行"), std::string::npos) << t;
  EXPECT_TRUE(table.at(1)->RulesMatchResult.at(11)->SensitiveDataCtx.empty());
  EXPECT_EQ(table.at(1)->RulesMatchResult.at(11)->SensitiveData, std::vector<std::string>{"a"});
}

// Type 2 has no responder case. The log order of start, warning and success shows that the unknown
// responder counts as a success.
TEST(ResponseTest, UnknownTypeWarnsAndSucceeds) {
  PolicyMatchTable table{{1, Found({{11, Rule(1, {"a"})}})}};
  LogCapture logs;
  EXPECT_TRUE(Response(7, {NamedPolicy(1, "N", {{"旧类型", 2}})}, Text("/f"), table));
  const std::string& t = logs.Text();
  const size_t start = t.find(Entry(Level::kInfo, "策略\"N\": 执行\"旧类型\"响应动作...\n"));
  const size_t unknown = t.find(Entry(Level::kWarning, "未知响应器"));
  const size_t success = t.find(Entry(Level::kInfo, "策略\"N\": 响应成功!\n"));
  ASSERT_NE(start, std::string::npos) << t;
  ASSERT_NE(unknown, std::string::npos) << t;
  ASSERT_NE(success, std::string::npos) << t;
  EXPECT_LT(start, unknown);
  EXPECT_LT(unknown, success);
}

// Incident rows through the dispatcher, in a real incident database.
class IncidentRowsTest : public ::testing::Test {
 protected:
  // Stops the test when the temporary install root or the incident store is missing, since every
  // test here reads the real database.
  void SetUp() override {
    ASSERT_TRUE(root_.ok()) << root_.status().error().message;
    ASSERT_TRUE(store_.status()) << store_.status().error().message;
  }
  using Row = std::tuple<int64_t, int64_t, int64_t, int64_t, std::string, std::string, std::string,
                         std::string>;
  // Reads every incident row in insertion order (by id) as a tuple, so whole rows can be compared.
  // A failed prepare marks the test failed and yields no rows.
  std::vector<Row> Rows() {
    std::vector<Row> out;
    policydb::sqlite::Database db(root_.IncidentDb());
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
  policydb::testing::TempInstallRoot root_;
  policydb::testing::ScopedStore store_;
};

// Two values of rule 11 and one of rule 200000013 give three rows, each with its own context, in
// order. Key 200000013 is stored as rule_id 13 with rule_type 3. Afterwards every context is empty
// and every value remains.
TEST_F(IncidentRowsTest, OneRowPerValueWithItsContextThenContextsEmptied) {
  PolicyMatchTable table{
      {4, Found({{11, Rule(1, {"机密", "机密"}, {"c1", "c2"})},
                 {200000013, Rule(3, {"110101********1234"}, {"身份证 110101199003071234"})}})}};
  const auto text = Text("/data/报告.docx");
  LogCapture logs;
  EXPECT_TRUE(Response(42, {NamedPolicy(4, "P4", {{"入库", 3}})}, text, table));
  EXPECT_NE(logs.Text().find(Entry(Level::kInfo, "策略\"P4\": 响应成功!\n")), std::string::npos)
      << logs.Text();
  // The matched time is the fixed one from Text(), not the clock.
  const std::vector<Row> want = {
      {42, 4, 11, 1, "/data/报告.docx", "2024-03-05 14:07:09", "机密", "c1"},
      {42, 4, 11, 1, "/data/报告.docx", "2024-03-05 14:07:09", "机密", "c2"},
      {42, 4, 13, 3, "/data/报告.docx", "2024-03-05 14:07:09", "110101********1234",
       "身份证 110101199003071234"},
  };
  EXPECT_EQ(Rows(), want);
  for (const auto& [key, rule] : table.at(4)->RulesMatchResult) {
    EXPECT_TRUE(rule->SensitiveDataCtx.empty()) << key;
    EXPECT_FALSE(rule->SensitiveData.empty()) << key;
  }
}

// Policy 4 is listed twice and writes one row per listing. Policy 5 has no table entry and writes
// none.
TEST_F(IncidentRowsTest, PolicyListedTwiceRespondsTwiceAndOthersNever) {
  PolicyMatchTable table{{4, Found({{11, Rule(1, {"v"})}})}};
  const pd::Policy p = NamedPolicy(4, "P4", {{"入库", 3}});
  EXPECT_TRUE(Response(1, {p, NamedPolicy(5, "P5", {{"入库", 3}}), p}, Text("/f"), table));
  EXPECT_EQ(Rows().size(), 2u);
}

// Every rule that writes a policy's rows stores each value with its context, also when the
// policy has two such rules or is listed twice, and whether the rows wait for the file's end
// or are written at once; the contexts go only after the last of them.
TEST_F(IncidentRowsTest, EveryIncidentRuleOfAPolicyStoresTheContexts) {
  // twice has two incident rules in one listing; once listed twice reaches the same count through
  // the listing.
  const pd::Policy twice = NamedPolicy(4, "P4", {{"入库", 3}, {"再入库", 3}});
  const pd::Policy once = NamedPolicy(4, "P4", {{"入库", 3}});
  struct Case {
    const char* name;
    std::vector<pd::Policy> policies;
    bool file_rows;  // held for the file's end
    size_t copies;   // of each row
  } cases[] = {
      {"two rules, at once", {twice}, false, 2},
      {"two rules, at the file's end", {twice}, true, 2},
      {"listed twice, at once", {once, once}, false, 2},
      {"listed twice, at the file's end", {once, once}, true, 2},
      {"one rule, at the file's end", {once}, true, 1},
  };
  // Emptying the incident table first makes each case's row count its own.
  for (const Case& c : cases) {
    ASSERT_TRUE(
        policydb::testing::ExecSql(root_.IncidentDb(), "DELETE FROM dlp_sensitive_incident_v2"));
    PolicyMatchTable table{{4, Found({{11, Rule(1, {"机密", "绝密"}, {"c1", "c2"})}})}};
    policydb::FileIncidents rows;
    ScannedFile file;
    // With a collector, the rows stay in memory and reach the database only through
    // WriteFileIncidents below.
    if (c.file_rows) file.incidents = &rows;
    EXPECT_TRUE(Response(1, c.policies, Text("/f"), table, file)) << c.name;
    if (c.file_rows) {
      ASSERT_TRUE(policydb::WriteFileIncidents(rows)) << c.name;
    }
    std::vector<std::pair<std::string, std::string>> stored;
    for (const Row& r : Rows()) stored.emplace_back(std::get<6>(r), std::get<7>(r));
    std::vector<std::pair<std::string, std::string>> want;
    // copies repetitions of both value–context pairs. Each repetition proves that the rule ran
    // before the taking one still had the contexts.
    for (size_t i = 0; i < c.copies; ++i) {
      want.emplace_back("机密", "c1");
      want.emplace_back("绝密", "c2");
    }
    EXPECT_EQ(stored, want) << c.name;
    EXPECT_TRUE(table.at(4)->RulesMatchResult.at(11)->SensitiveDataCtx.empty()) << c.name;
  }
}

// Type 9 has no responder. The expected order is the store's own error, then the dispatcher's
// failure entry, then the next rule's start, and no row is written.
TEST_F(IncidentRowsTest, FailureIsLoggedTwiceAndTheNextRuleRuns) {
  // An empty path makes the store refuse; the unknown rule after it still runs.
  PolicyMatchTable table{{4, Found({{11, Rule(1, {"v"})}})}};
  LogCapture logs;
  EXPECT_TRUE(Response(1, {NamedPolicy(4, "P4", {{"入库", 3}, {"其他", 9}})}, Text(""), table));
  const std::string& t = logs.Text();
  const size_t store = t.find(Entry(Level::kError, "未捕获文件路径忽略"));
  const size_t failed = t.find(Entry(Level::kError, "策略\"P4\": 响应失败: 未捕获文件路径忽略\n"));
  const size_t next = t.find(Entry(Level::kInfo, "策略\"P4\": 执行\"其他\"响应动作...\n"));
  ASSERT_NE(store, std::string::npos) << t;
  ASSERT_NE(failed, std::string::npos) << t;
  ASSERT_NE(next, std::string::npos) << t;
  EXPECT_LT(store, failed);
  EXPECT_LT(failed, next);
  EXPECT_NE(t.find(Entry(Level::kWarning, "未知响应器")), std::string::npos);
  EXPECT_TRUE(Rows().empty());
}

// The delete response on real files below a scan root.
class DeleteTest : public ::testing::Test {
 protected:
  // The pid and test name keep the directory unique per run and test. root_ is registered as the
  // only scan root, with a trailing slash; outside_ is a sibling outside it, used as a link
  // target.
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("sarvo-delete-" + std::to_string(getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "sub");
    outside_ = root_.string() + "-outside";
    fs::remove_all(outside_);
    fs::create_directories(outside_);
    utilfunc::SetScanRoots({root_.string() + "/"});
  }
  void TearDown() override {
    // Clears the scan roots so no later test sees this test's root.
    utilfunc::SetScanRoots({});
    fs::remove_all(root_);
    fs::remove_all(outside_);
  }
  static void Write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }
  // Captures the file's identity with lstat as {known, dev, ino}, the fields DeleteScannedFile
  // compares.
  static ScannedFile Identity(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return {true, st.st_dev, st.st_ino};
  }
  // Drives DeleteFileResponser directly with an empty policy and match; only the path and the
  // given identity matter.
  Status Delete(const fs::path& p, const ScannedFile& file) {
    PolicyMatchResult found;
    return DeleteFileResponser().Response(1, pd::Policy{}, Text(p.string()), found, file);
  }
  fs::path root_;
  fs::path outside_;
};

// The identity matches, so the file is removed and the info entry is logged.
TEST_F(DeleteTest, RemovesTheScannedFile) {
  const fs::path f = root_ / "sub" / "secret.txt";
  Write(f, "x");
  const ScannedFile id = Identity(f);
  LogCapture logs;
  EXPECT_TRUE(Delete(f, id));
  EXPECT_FALSE(fs::exists(f));
  EXPECT_NE(logs.Text().find(Entry(Level::kInfo, f.string() + " 文件已删除!")), std::string::npos)
      << logs.Text();
}

// {} carries no identity. A missing file and a missing parent directory both warn and succeed.
TEST_F(DeleteTest, MissingFileWarnsAndSucceeds) {
  const fs::path f = root_ / "sub" / "gone.txt";
  LogCapture logs;
  EXPECT_TRUE(Delete(f, {}));
  EXPECT_NE(logs.Text().find(Entry(Level::kWarning, f.string() + " 文件不存在!")),
            std::string::npos)
      << logs.Text();
  // A missing directory is a missing file too.
  EXPECT_TRUE(Delete(root_ / "nodir" / "gone.txt", {}));
}

// The scanned file is replaced by a link to a file outside the root. fstatat sees a link, so the
// delete is refused; both the link and its target stay, and the logged reason is the Status
// message.
TEST_F(DeleteTest, RefusesAFileSwappedForALink) {
  const fs::path f = root_ / "sub" / "secret.txt";
  Write(f, "x");
  const ScannedFile id = Identity(f);
  const fs::path victim = outside_ / "victim.txt";
  Write(victim, "keep me");
  fs::remove(f);
  fs::create_symlink(victim, f);
  LogCapture logs;
  Status s = Delete(f, id);
  ASSERT_FALSE(s);
  EXPECT_TRUE(fs::exists(victim));
  EXPECT_TRUE(fs::is_symlink(f));
  EXPECT_NE(
      logs.Text().find(Entry(Level::kError, f.string() + " 删除文件失败: " + s.error().message)),
      std::string::npos)
      << logs.Text();
}

// The rename keeps the name but brings another inode, so the dev/ino check refuses. With a fresh
// identity, the same path is deleted.
TEST_F(DeleteTest, RefusesAnotherFileInItsPlace) {
  const fs::path f = root_ / "sub" / "secret.txt";
  Write(f, "x");
  const ScannedFile id = Identity(f);
  const fs::path other = root_ / "other.txt";
  Write(other, "another file");
  fs::rename(other, f);  // same name, another inode
  ASSERT_FALSE(Delete(f, id));
  EXPECT_TRUE(fs::exists(f));
  // Once it is the file that was scanned, it goes.
  EXPECT_TRUE(Delete(f, Identity(f)));
  EXPECT_FALSE(fs::exists(f));
}

// The parent directory is replaced by a link leading outside the root. Opening the parent fails
// with ELOOP, which is logged as a stat error, and the file outside stays.
TEST_F(DeleteTest, RefusesADirectorySwappedForALinkBelowTheRoot) {
  const fs::path f = root_ / "sub" / "secret.txt";
  Write(f, "x");
  const ScannedFile id = Identity(f);
  // The directory goes; a link to a directory outside the root takes its place, holding a
  // file of the same name.
  fs::remove_all(root_ / "sub");
  fs::create_directory_symlink(outside_, root_ / "sub");
  const fs::path victim = outside_ / "secret.txt";
  Write(victim, "keep me");
  LogCapture logs;
  ASSERT_FALSE(Delete(f, id));
  EXPECT_TRUE(fs::exists(victim));
  EXPECT_NE(logs.Text().find(
                Entry(Level::kError, "获取文件状态时出错: " + std::string(std::strerror(ELOOP)))),
            std::string::npos)
      << logs.Text();
}

// Even without an identity, a directory is refused because it is no regular file.
TEST_F(DeleteTest, RefusesADirectoryInPlaceOfTheFile) {
  const fs::path f = root_ / "sub" / "secret.txt";
  fs::create_directory(f);
  ASSERT_FALSE(Delete(f, {}));
  EXPECT_TRUE(fs::is_directory(f));
}

// The same identity is passed to two dispatches. The first deletes the file, the second meets
// ENOENT, and both count as success: one deleted, one missing, two successes.
TEST_F(DeleteTest, SecondBlockFindsTheFileGone) {
  const fs::path f = root_ / "sub" / "a.txt";
  Write(f, "x");
  const ScannedFile id = Identity(f);
  PolicyMatchTable table{{1, Found({{11, Rule(1, {"v"})}})}};
  const pd::Policy p = NamedPolicy(1, "删", {{"删除", 6}});
  LogCapture logs;
  EXPECT_TRUE(Response(1, {p}, Text(f.string()), table, id));
  EXPECT_TRUE(Response(1, {p}, Text(f.string()), table, id));
  EXPECT_FALSE(fs::exists(f));
  EXPECT_EQ(logs.Count("文件已删除!"), 1);
  EXPECT_EQ(logs.Count("文件不存在!"), 1);
  EXPECT_EQ(logs.Count("响应成功!"), 2);
}

}  // namespace
}  // namespace sarvo::policyresponse
