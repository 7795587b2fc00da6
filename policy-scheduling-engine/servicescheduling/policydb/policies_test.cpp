// Tests of policy loading against a real policy database holding every kind of rule, rows
// that cannot be read, disabled policies and ids without a row.
#include "policy-scheduling-engine/servicescheduling/policydb/policies.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "policy-scheduling-engine/servicescheduling/policydb/database.h"
#include "policy-scheduling-engine/servicescheduling/policydb/policydb_testing.h"
#include "utils/ctrlledprint/ctrlledprint.h"

namespace sarvo::policydb {
namespace {

// Policy 1 holds one rule of each kind plus the corner cases of each rule list; policy 2 is
// disabled; policy 3 has single rules that cannot be read; policies 4, 5 and 6 have a rule
// list (detection, response, filtration) that cannot be read.
constexpr char kFixture[] = R"sql(
INSERT INTO dlp_policy_inused(id, name, enabled, description) VALUES
  (1, 'All kinds', 1, 'every rule kind'),
  (2, 'Disabled', 0, ''),
  (3, 'Broken rules', 1, ''),
  (4, 'Broken detection list', 1, ''),
  (5, 'Broken response list', 1, ''),
  (6, 'Broken filtration list', 1, '');

INSERT INTO dlp_filtration_rule_inused(policy_id, rule_id, rule_type_id) VALUES
  (1, 11, 1), (1, 12, 2), (1, 13, 3), (1, 14, 4), (1, 15, 1),
  (3, 43, 1), (3, 13, 3),
  (6, 'x', 1);
INSERT INTO dlp_filtration_rule_filetype(id, name, extensionlist, exception, description) VALUES
  (11, 'Office and PDF', 'docx;pdf', 0, 'ft'),
  (43, 'Broken catalogue', 'bad', 1, '');
INSERT INTO dlp_filetype_list(id, filetype_id, extension, mimetype, mimetypealiases, description)
VALUES
  (1, 10, 'docx', 'application/vnd.openxmlformats-officedocument.wordprocessingml.document',
   '', 'Word'),
  (2, 20, 'pdf', 'application/pdf', 'application/x-pdf, application/acrobat', 'PDF'),
  (3, 21, 'pdf', 'application/x-bzpdf', '', 'PDF 2'),
  (4, 30, 'bad', NULL, '', '');
INSERT INTO dlp_filtration_rule_filesize(id, name, mimetype, condition, condition_type_id,
  description) VALUES (12, 'Small', 'text/plain', '10,100', 7, 'fs');
INSERT INTO dlp_filtration_rule_filepath(id, name, startswithlist, endswithlist, description)
VALUES (13, 'Skip tmp', '/tmp;/var/tmp', '.log', 'fp');

INSERT INTO dlp_detection_rule_inused(policy_id, rule_id, rule_type_id) VALUES
  (1, 21, 1), (1, 21, 2), (1, 23, 3), (1, 24, 4), (1, 25, 5), (1, 26, 6), (1, 27, 1),
  (1, 28, 3), (1, 23, 3),
  (3, 41, 2), (3, 42, 1), (3, 44, 3), (3, 45, 1),
  (4, NULL, 1);
INSERT INTO dlp_detection_rule_keyword(id, name, description) VALUES
  (21, 'Secret words', 'kw'), (42, 'Fine', ''), (45, 'Broken keywords', '');
INSERT INTO dlp_keyword_list(id, rule_id, keyword, maxmatches, "distinct") VALUES
  (101, 21, '机密', 5, 1), (102, 21, 'confidential', 0, 0), (103, 42, 'ok', 0, 0),
  (104, 45, 'bad', 'many', 0);
INSERT INTO dlp_detection_rule_regexp(id, name, regexp, maxmatches, "distinct", description)
VALUES (21, 'Digits', '\d{6}', 3, 1, 're'), (41, NULL, 'x', 0, 0, '');
INSERT INTO dlp_detection_rule_data_identifier(id, name, data_identifier_id, include_all_list,
  include_prefix_list, include_suffix_list, exclude_all_list, exclude_prefix_list,
  exclude_suffix_list, maxmatches, "distinct", description) VALUES
  (23, 'ID cards', 5, 'a;b', 'p', 's', 'x', 'y', 'z', 9, 0, 'di'),
  (28, 'No catalogue', 999, '', '', '', '', '', '', 0, 0, ''),
  (44, 'Broken catalogue', 6, '', '', '', '', '', '', 0, 0, '');
INSERT INTO dlp_data_identifier_list(id, name, groupname, validator_id, regexp_pcre,
  regexp_hyperscan, normalizer_id, description) VALUES
  (5, 'ID card 18', 'Identity', 12, '\d{17}[\dX]', '\d{17}[\dXx]', 2, 'cat'),
  (6, 'Broken', 'g', 'abc', '', '', 0, '');
INSERT INTO dlp_detection_rule_secret_identifier(id, name, regexp, maxmatches, "distinct",
  description) VALUES (24, 'Markings', '绝密|机密', 0, 1, 'si');
INSERT INTO dlp_detection_rule_sourcecode(id, name, sourcecode_id, usemodel, modelpath,
  maxmatches, "distinct", description) VALUES (25, 'C code', 7, 1, '/m', 4, 1, 'sc');
INSERT INTO dlp_sourcecode_list(id, name, regexp, supported, description) VALUES
  (7, 'C', '#include', 1, 'lang');

INSERT INTO dlp_response_rule_inused(id, policy_id, name, rule_type_id, description) VALUES
  (33, 1, 'Notify', 1, 'n'), (31, 1, 'Record', 3, 'r'), (32, 1, 'Unknown', 2, ''),
  (34, 5, 'Broken', 'x', '');
)sql";

namespace pd = policydefinition;

// The exact policy GetPolicies("1") must return from kFixture. Filtration rule 14 and detection
// rule 26 are listed with types 4 and 6, which fill no map here, so they are expected to vanish
// without failing the policy.
pd::Policy ExpectedPolicy1() {
  pd::Policy p;
  p.Summary = {1, "All kinds", true, "every rule kind"};
  auto& f = p.FiltrationRuleSet;
  // Rule 11's 'docx;pdf' expands per extension in list order: docx gives catalogue row 1 and pdf
  // gives rows 2 and 3, so the body holds three rows for two extensions.
  f.FiletypeFilterRuleSet[11] = {
      {11, "Office and PDF", "", "docx;pdf", false, "ft"},
      {{1, 10, "docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
        "", "Word"},
       {2, 20, "pdf", "application/pdf", "application/x-pdf, application/acrobat", "PDF"},
       {3, 21, "pdf", "application/x-bzpdf", "", "PDF 2"}}};
  f.FiletypeFilterRuleSet[15] = {};  // listed without a row: an empty rule under its id
  f.FilesizeFilterRuleSet[12] = {{12, "Small", "text/plain", "10,100", 7, "fs"}};
  f.FilepathFilterRuleSet[13] = {{13, "Skip tmp", "/tmp;/var/tmp", ".log", "fp"}};
  // Maps are keyed per type. Rule 21 is listed as type 1 and as type 2, so it appears among both
  // keyword and regexp rules. Rule 23, listed twice as type 3, gives one entry.
  auto& d = p.DetectionRuleSet;
  d.KeywordDetectRuleSet[21] = {{21, "Secret words", "kw"},
                                {{101, 21, "机密", 5, true}, {102, 21, "confidential", 0, false}}};
  // Rule 27 is listed as a keyword rule but has no row, so it is expected as an empty rule, as
  // rule 15 is for file types.
  d.KeywordDetectRuleSet[27] = {};
  d.RegexpDetectRuleSet[21] = {{21, "Digits", "\\d{6}", 3, true, "re"}};
  // The rule carries catalogue entry 5 in full in place of its bare data_identifier_id column.
  d.DataIdentifierDetectRuleSet[23] = {
      {23, "ID cards",
       pd::DataIdentifierObject{5, "ID card 18", "Identity", 12, "\\d{17}[\\dX]", "\\d{17}[\\dXx]",
                                2, "cat"},
       "a;b", "p", "s", "x", "y", "z", 9, false, "di"}};
  // Rule 28 points at catalogue id 999, which has no row; the rule stays with a default catalogue
  // entry rather than being dropped.
  d.DataIdentifierDetectRuleSet[28] = {
      {28, "No catalogue", pd::DataIdentifierObject{}, "", "", "", "", "", "", 0, false, ""}};
  d.SecretIdentifierDetectRuleSet[24] = {{24, "Markings", "绝密|机密", 0, true, "si"}};
  d.SourceCodeDetectRuleSet[25] = {{25, "C code",
                                    pd::SourceCodeObject{7, "C", "#include", true, "lang"}, true,
                                    "/m", 4, true, "sc"}};
  // In the order the table returns them (its row order), types other than the known ones kept.
  p.ResponseRuleSet.Body = {
      {31, 0, "Record", 3, "r"}, {32, 0, "Unknown", 2, ""}, {33, 0, "Notify", 1, "n"}};
  return p;
}

// What GetPolicies("3") must return; policy 3 has no response rules, so its ResponseRuleSet stays
// default.
pd::Policy ExpectedPolicy3() {
  pd::Policy p;
  p.Summary = {3, "Broken rules", true, ""};
  // The file type rule whose catalogue row is unreadable, the regexp rule with a NULL name,
  // the data-identifier rule with an unreadable catalogue entry and the keyword rule with an
  // unreadable keyword are left out; the rest of the policy stays.
  p.FiltrationRuleSet.FilepathFilterRuleSet[13] = {{13, "Skip tmp", "/tmp;/var/tmp", ".log", "fp"}};
  p.DetectionRuleSet.KeywordDetectRuleSet[42] = {{42, "Fine", ""}, {{103, 42, "ok", 0, false}}};
  return p;
}

// Each test gets a fresh install root seeded with kFixture. root_ is declared before store_, so
// the temporary root and its environment variable exist when store_'s constructor calls Init, and
// store_ is destroyed before root_ removes the directory.
class PoliciesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.ok()) << root_.status().error().message;
    // The rows go in through a separate connection after store_ has already opened the same files.
    Status seeded = testing::ExecSql(root_.PolicyDb(), kFixture);
    ASSERT_TRUE(seeded) << seeded.error().message;
    ASSERT_TRUE(store_.status());
  }
  testing::TempInstallRoot root_;
  testing::ScopedStore store_;
};

// Each rule map is compared on its own before the whole policy, so a failure names the part that
// differs.
TEST_F(PoliciesTest, EveryRuleKindLoadsExactly) {
  auto policies = GetPolicies("1");
  ASSERT_TRUE(policies) << policies.error().message;
  ASSERT_EQ(policies->size(), 1u);
  const pd::Policy want = ExpectedPolicy1();
  const pd::Policy& got = policies->front();
  EXPECT_EQ(got.Summary, want.Summary);
  EXPECT_EQ(got.FiltrationRuleSet.FiletypeFilterRuleSet,
            want.FiltrationRuleSet.FiletypeFilterRuleSet);
  EXPECT_EQ(got.FiltrationRuleSet.FilesizeFilterRuleSet,
            want.FiltrationRuleSet.FilesizeFilterRuleSet);
  EXPECT_EQ(got.FiltrationRuleSet.FilepathFilterRuleSet,
            want.FiltrationRuleSet.FilepathFilterRuleSet);
  EXPECT_EQ(got.DetectionRuleSet.KeywordDetectRuleSet, want.DetectionRuleSet.KeywordDetectRuleSet);
  EXPECT_EQ(got.DetectionRuleSet.RegexpDetectRuleSet, want.DetectionRuleSet.RegexpDetectRuleSet);
  EXPECT_EQ(got.DetectionRuleSet.DataIdentifierDetectRuleSet,
            want.DetectionRuleSet.DataIdentifierDetectRuleSet);
  EXPECT_EQ(got.DetectionRuleSet.SecretIdentifierDetectRuleSet,
            want.DetectionRuleSet.SecretIdentifierDetectRuleSet);
  EXPECT_EQ(got.DetectionRuleSet.SourceCodeDetectRuleSet,
            want.DetectionRuleSet.SourceCodeDetectRuleSet);
  EXPECT_EQ(got.ResponseRuleSet, want.ResponseRuleSet);
  EXPECT_EQ(got, want);
}

TEST_F(PoliciesTest, UnreadableRuleRowDropsOnlyThatRule) {
  auto policies = GetPolicies("3");
  ASSERT_TRUE(policies) << policies.error().message;
  ASSERT_EQ(policies->size(), 1u);
  EXPECT_EQ(policies->front(), ExpectedPolicy3());
}

// An id list and the policies it gives (by id, in order), or the error of the whole call.
struct ListCase {
  const char* ids;
  std::vector<int64_t> want;
  // Exact message expected when the whole call fails; null means the call must succeed and want is
  // checked.
  const char* error = nullptr;
};

// "" yields no policies without error, while an empty piece as in "1;" fails the whole call.
// Results follow list order, not id order: "99;2;3;4;1;5;6" gives 3 then 1. A repeated id repeats
// the policy. "+1" parses as 1 and "-7" parses but has no row; spaces and commas are rejected and
// 20 digits overflow int64.
TEST_F(PoliciesTest, IdListSelectsEnabledReadablePolicies) {
  const ListCase cases[] = {
      {"", {}},
      {"1", {1}},
      {"2", {}},   // disabled
      {"99", {}},  // no row
      {"4", {}},   // unreadable detection rule list
      {"5", {}},   // unreadable response rule list
      {"6", {}},   // unreadable filtration rule list
      {"99;2;3;4;1;5;6", {3, 1}},
      {"3;1;3", {3, 1, 3}},
      {"+1;-7", {1}},
      {"1;", {}, "parsing \"\": invalid syntax"},
      {"1;;3", {}, "parsing \"\": invalid syntax"},
      {" 1", {}, "parsing \" 1\": invalid syntax"},
      {"1,3", {}, "parsing \"1,3\": invalid syntax"},
      {"abc", {}, "parsing \"abc\": invalid syntax"},
      {"99999999999999999999", {}, "parsing \"99999999999999999999\": value out of range"},
  };
  for (const ListCase& c : cases) {
    SCOPED_TRACE(c.ids);
    auto policies = GetPolicies(c.ids);
    // A failing list returns no policies at all, even when earlier pieces such as "1" were valid.
    if (c.error != nullptr) {
      ASSERT_FALSE(policies);
      EXPECT_EQ(policies.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(policies) << policies.error().message;
    std::vector<int64_t> ids;
    for (const pd::Policy& p : *policies) {
      // Disabled policy 2 must never come back, whatever else the list holds.
      EXPECT_TRUE(p.Summary.Enabled);
      ids.push_back(p.Summary.Id);
    }
    EXPECT_EQ(ids, c.want);
  }
}

// enabled = 2 makes policy 7's row unreadable; unlike an unreadable rule, this fails the whole
// call although policy 1 alone would load, and the message names the enabled column.
TEST_F(PoliciesTest, UnreadablePolicyRowFailsTheWholeLoad) {
  ASSERT_TRUE(testing::ExecSql(
      root_.PolicyDb(), "INSERT INTO dlp_policy_inused(id, name, enabled) VALUES(7, 'x', 2)"));
  auto policies = GetPolicies("1;7");
  ASSERT_FALSE(policies);
  EXPECT_NE(policies.error().message.find("enabled"), std::string::npos)
      << policies.error().message;
}

// The SQLite error text is passed through unchanged.
TEST_F(PoliciesTest, MissingPolicyTableFailsTheWholeLoad) {
  ASSERT_TRUE(testing::ExecSql(root_.PolicyDb(), "DROP TABLE dlp_policy_inused"));
  auto policies = GetPolicies("1");
  ASSERT_FALSE(policies);
  EXPECT_EQ(policies.error().message, "no such table: dlp_policy_inused");
}

// The added row has an empty extension, showing that the body lookup treats "" as one empty
// extension and returns that row. For "pdf;docx;none", pdf gives rows 2 and 3, docx row 1 and none
// nothing, so ids come out 2, 3, 1 rather than sorted.
TEST_F(PoliciesTest, FiletypeCatalogueQueriedPerExtensionInListOrder) {
  ASSERT_TRUE(testing::ExecSql(root_.PolicyDb(),
                               "INSERT INTO dlp_filetype_list(id, extension, mimetype) VALUES"
                               "(9, '', 'application/octet-stream')"));
  auto empty = GetFiletypeFilterRuleBody("");
  ASSERT_TRUE(empty);
  ASSERT_EQ(empty->size(), 1u);
  EXPECT_EQ(empty->front().Mimetype, "application/octet-stream");
  auto both = GetFiletypeFilterRuleBody("pdf;docx;none");
  ASSERT_TRUE(both);
  std::vector<int64_t> ids;
  for (const auto& row : *both) ids.push_back(row.Id);
  EXPECT_EQ(ids, (std::vector<int64_t>{2, 3, 1}));
}

// Uses its own root and store rather than the fixture. In debug mode each loading stage prints to
// standard output: the policy, filtration, detection, the keyword stage with its rule and each
// keyword, then response. Debug mode is turned off before the assertion, so a failed load cannot
// leave it on for later tests.
TEST(PolicyMessagesTest, KeywordPolicyEchoesItsStagesInOrder) {
  testing::TempInstallRoot root;
  ASSERT_TRUE(root.ok());
  ASSERT_TRUE(testing::ExecSql(root.PolicyDb(), R"sql(
    INSERT INTO dlp_policy_inused(id, name, enabled) VALUES (8, 'K', 1);
    INSERT INTO dlp_detection_rule_inused(policy_id, rule_id, rule_type_id) VALUES (8, 5, 1);
    INSERT INTO dlp_detection_rule_keyword(id, name) VALUES (5, 'KW');
    INSERT INTO dlp_keyword_list(id, rule_id, keyword) VALUES (1, 5, 'alpha'), (2, 5, 'beta');
  )sql"));
  testing::ScopedStore store;
  ASSERT_TRUE(store.status());
  ctrlledprint::setDebugMode(true);
  ::testing::internal::CaptureStderr();  // the log entries; only the console is checked
  ::testing::internal::CaptureStdout();
  auto policies = GetPolicies("8");
  const std::string console = ::testing::internal::GetCapturedStdout();
  ::testing::internal::GetCapturedStderr();
  ctrlledprint::setDebugMode(false);
  ASSERT_TRUE(policies);
  EXPECT_EQ(console,
            "获取策略: id=8, name=\"K\"\n"
            "获取过滤规则...\n"
            "获取检测规则...\n"
            "\t获取关键字检测规则...\n"
            "\t关键字检测规则: id=5, name=\"KW\"\n"
            "\t--- \"alpha\"\n"
            "\t--- \"beta\"\n"
            "获取响应规则...\n");
}

// Runs the seed script from the test data and checks its system configuration and policy set; of
// ids 1 and 2 only one policy comes back.
TEST(DemoSeedTest, DemoPolicySetLoads) {
  testing::TempInstallRoot root;
  ASSERT_TRUE(root.ok());
  Status seeded = testing::ExecSqlFile(root.PolicyDb(), testing::TestdataDir() + "/seed_demo.sql");
  ASSERT_TRUE(seeded) << seeded.error().message;
  testing::ScopedStore store;
  ASSERT_TRUE(store.status());
  auto config = GetSystemConfig();
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_EQ(config->MaxUncompressDepth, 3);
  EXPECT_TRUE(config->SensitiveDiscoverySwitch);
  auto policies = GetPolicies("1;2");
  ASSERT_TRUE(policies) << policies.error().message;
  ASSERT_EQ(policies->size(), 1u);
  const pd::Policy& p = policies->front();
  EXPECT_EQ(p.FiltrationRuleSet.FiletypeFilterRuleSet.at(1).Body.size(), 20u);
  // The catalogue names extensions as identification gives them, or no file would pass.
  for (const pd::FiletypeObject& type : p.FiltrationRuleSet.FiletypeFilterRuleSet.at(1).Body) {
    // rfind('.', 0) returns 0 only when the extension starts with a dot.
    EXPECT_EQ(type.Extension.rfind('.', 0), 0u) << type.Extension;
  }
  // The phone expression does not match inside longer digit runs; the matching engine has no
  // word boundaries in Unicode mode, so the neighbouring characters belong to the match.
  EXPECT_EQ(p.DetectionRuleSet.RegexpDetectRuleSet.at(1).Body.Regexp,
            "(?:^|[^0-9])1[3-9][0-9]{9}(?:[^0-9]|$)");
  EXPECT_EQ(p.FiltrationRuleSet.FilesizeFilterRuleSet.size(), 1u);
  EXPECT_EQ(p.FiltrationRuleSet.FilepathFilterRuleSet.size(), 1u);
  EXPECT_EQ(p.DetectionRuleSet.KeywordDetectRuleSet.at(1).Body.size(), 2u);
  EXPECT_EQ(p.DetectionRuleSet.RegexpDetectRuleSet.size(), 1u);
  EXPECT_EQ(p.DetectionRuleSet.DataIdentifierDetectRuleSet.at(2).Body.DataIdentifierId.ValidatorId,
            51);
  EXPECT_EQ(p.DetectionRuleSet.SecretIdentifierDetectRuleSet.size(), 1u);
  EXPECT_EQ(p.DetectionRuleSet.SourceCodeDetectRuleSet.at(1).Body.SourceCodeId.Name, "C/C++");
  EXPECT_EQ(p.ResponseRuleSet.Body.size(), 2u);
}

// No store is opened here. Even the empty list, which would query nothing, fails with
// kDatabaseNotLoaded, as do rule operations called directly.
TEST(PoliciesClosedTest, EveryOperationFailsWhileTheStoreIsClosed) {
  EXPECT_EQ(GetPolicies("1").error().message, kDatabaseNotLoaded);
  EXPECT_EQ(GetPolicies("").error().message, kDatabaseNotLoaded);
  EXPECT_EQ(GetPolicyDetectionRuleSet(1).error().message, kDatabaseNotLoaded);
  EXPECT_EQ(GetKeywordDetectRule(1).error().message, kDatabaseNotLoaded);
  EXPECT_EQ(GetFilesizeFilterRule(1).error().message, kDatabaseNotLoaded);
  EXPECT_EQ(GetPolicyResponseRuleSet(1).error().message, kDatabaseNotLoaded);
}

}  // namespace
}  // namespace sarvo::policydb
