// Tests of the store's life cycle, the handle checks and the system configuration, on real
// database files in a temporary install root.
#include "policy-scheduling-engine/servicescheduling/policydb/database.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "policy-scheduling-engine/servicescheduling/policydb/policies.h"
#include "policy-scheduling-engine/servicescheduling/policydb/policydb_testing.h"
#include "policy-scheduling-engine/servicescheduling/policydb/scantask.h"

namespace sarvo::policydb {
namespace {

using policydefinition::SystemConfig;

// Log entries go to standard error while no log file is open.
class LogCapture {
 public:
  // Capture starts here and ends at the first call of Text(), so only entries written while this
  // object lives are seen.
  LogCapture() { ::testing::internal::CaptureStderr(); }
  std::string Text() {
    // GetCapturedStderr ends the capture and can be taken only once. The text is therefore kept in
    // text_, and done_ makes later calls, including the destructor's, return that copy.
    if (!done_) text_ = ::testing::internal::GetCapturedStderr();
    done_ = true;
    return text_;
  }
  // Ends a capture the test never read. A failed ASSERT that leaves the scope early therefore does
  // not leave standard error redirected.
  ~LogCapture() { Text(); }

 private:
  bool done_ = false;
  std::string text_;
};

// The search resumes one character after each hit, so overlapping occurrences count: "aa" occurs
// twice in "aaa".
size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Blanks around the word and letter case do not matter (" On \t", "false\n"). A blank inside ("o
// n"), an abbreviation ("t"), another digit ("2") and the empty string all fail with the one fixed
// message.
TEST(ConversionTest, StringToBool) {
  const std::pair<const char*, std::optional<bool>> cases[] = {
      {"1", true},
      {"on", true},
      {" On \t", true},
      {"YES", true},
      {"True", true},
      {"0", false},
      {"no", false},
      {"OFF", false},
      {"false\n", false},
      {"", std::nullopt},
      {"enabled", std::nullopt},
      {"2", std::nullopt},
      {"t", std::nullopt},
      {"o n", std::nullopt},
  };
  // SCOPED_TRACE puts the input into any failure report, since all cases share one loop.
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    auto got = StringToBool(text);
    // A case with a value must parse to exactly it. A nullopt case must fail with the fixed
    // message.
    if (want) {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, *want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, "invalid boolean string");
    }
  }
}

// The cases pin the edges: INT64_MAX and INT64_MIN parse exactly, and one beyond either fails. A
// single leading sign is allowed. Blanks, a lone sign, a decimal point, hex, digit separators and
// a doubled sign all fail.
TEST(ConversionTest, StringToInt) {
  const std::pair<const char*, std::optional<int64_t>> cases[] = {
      {"3", 3},
      {"+3", 3},
      {"-42", -42},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {" 3", std::nullopt},
      {"3 ", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"3.0", std::nullopt},
      {"0x10", std::nullopt},
      {"1_000", std::nullopt},
      {"++1", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    auto got = StringToInt(text);
    // Presence is compared first, so *got is read only when both sides hold a value.
    ASSERT_EQ(got.has_value(), want.has_value());
    if (want) {
      EXPECT_EQ(*got, *want);
    }
  }
  // The error quotes the input and tells syntax failures ("invalid syntax") apart from overflow
  // ("value out of range").
  EXPECT_EQ(StringToInt(" 3").error().message, "parsing \" 3\": invalid syntax");
  EXPECT_EQ(StringToInt("9223372036854775808").error().message,
            "parsing \"9223372036854775808\": value out of range");
}

// Hex floats need a p exponent: "0x1p-2" is 0.25, but "0x10" fails. Infinity is accepted in any
// case and spelling shown. Underflow ("1e-400") gives 0.0, while overflow ("1e400") fails.
// "nan(1)", a comma decimal and the partial "infinit" are rejected.
TEST(ConversionTest, StringToFloat64) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::pair<const char*, std::optional<double>> cases[] = {
      {"0.25", 0.25},
      {"+0.5", 0.5},
      {"-1", -1.0},
      {".5", 0.5},
      {"5.", 5.0},
      {"1e3", 1000.0},
      {"1E-2", 0.01},
      {"2.5e+1", 25.0},
      {"0x1p-2", 0.25},
      {"0X1.8P1", 3.0},
      {"inf", inf},
      {"-Infinity", -inf},
      {"+INF", inf},
      {"1e-400", 0.0},
      {"1e400", std::nullopt},
      {"0x10", std::nullopt},
      {" 0.5", std::nullopt},
      {"0.5 ", std::nullopt},
      {"", std::nullopt},
      {".", std::nullopt},
      {"1e", std::nullopt},
      {"abc", std::nullopt},
      {"nan(1)", std::nullopt},
      {"0,5", std::nullopt},
      {"infinit", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    auto got = StringToFloat64(text);
    ASSERT_EQ(got.has_value(), want.has_value());
    if (want) {
      EXPECT_EQ(*got, *want);
    }
  }
  // NaN is checked on its own because NaN never compares equal, so the table's EXPECT_EQ could not
  // accept it.
  auto nan = StringToFloat64("NaN");
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(*nan));
}

// Each test gets a new temporary install root. SetUp stops the test with the root's error if
// making it failed.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(root_.ok()) << root_.status().error().message; }
  testing::TempInstallRoot root_;
};

TEST_F(StoreTest, OperationsFailUntilInitAndAfterDestroy) {
  // No store is open in this process yet, or the last test closed it.
  EXPECT_EQ(GetPolicyDatabase().error().message, kDatabaseNotLoaded);
  EXPECT_EQ(GetScanTaskDatabase().error().message, kDatabaseNotLoaded);
  EXPECT_EQ(GetSystemConfig().error().message, kDatabaseNotLoaded);
  EXPECT_EQ(IsScanTaskTerminated(1).error().message, kDatabaseNotLoaded);
  {
    // The store is open only inside this block. The checks after the block see it closed again.
    testing::ScopedStore store;
    ASSERT_TRUE(store.status());
    EXPECT_TRUE(GetPolicyDatabase());
    // While the store is open, the incident handle is set.
    EXPECT_TRUE(GetIncidentDatabase().db);
  }
  EXPECT_EQ(GetScanTaskDatabase().error().message, kDatabaseNotLoaded);
  // After closing, the incident file exists in this root. GetIncidentDatabase therefore opens
  // nothing, and db stays empty.
  EXPECT_FALSE(GetIncidentDatabase().db);
  // The opening runs once per process: a second Init opens nothing.
  Status again = Init();
  // The guard skips the opening, so all handles stay empty and Init reports kDatabaseLoadFailed.
  // The file tests below reset the guard to open again.
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, kDatabaseLoadFailed);
}

TEST_F(StoreTest, HandleHeldAcrossDestroyStaysUsable) {
  DatabaseHandle held;
  {
    testing::ScopedStore store;
    ASSERT_TRUE(store.status());
    // held takes its own reference to the scan-task connection. Closing the store at the end of
    // the block drops only the store's reference.
    held = *GetScanTaskDatabase();
  }
  // The query runs on the held connection after the store has been closed.
  EXPECT_TRUE(held->Exec("SELECT COUNT(*) FROM dlp_scan_task"));
}

// A database file that is missing or cannot be opened fails the opening with a message that
// names it, at its own stage; nothing is created, and the other stages still run.
TEST(StoreFilesTest, MissingOrUnopenableDatabaseFilesFailInitNamingTheFile) {
  struct Case {
    const char* name;
    std::function<void(const testing::TempInstallRoot&)> prepare;
    std::function<std::string(const testing::TempInstallRoot&)> error;  // Init's error
    // Each entry names only the file. The loop below puts the full db directory path in front of
    // it.
    std::vector<std::string> logged;  // also each logged once, at error level
  };
  // Builds Init's error for a missing file from its full path.
  const auto missing = [](const std::string& path) { return "数据库文件不存在: " + path; };
  // With all three files missing, Init's error names the policy file, the first stage. All three
  // stages are still logged.
  const Case cases[] = {
      {"no database file",
       [](const testing::TempInstallRoot&) {},
       [&](const testing::TempInstallRoot& r) { return missing(r.PolicyDb()); },
       {"数据库文件不存在: sarvo.policy.db", "数据库文件不存在: sarvo.scantask.db",
        "数据库文件不存在: sarvo.incident.db"}},
      {"no database directory",
       [](const testing::TempInstallRoot& r) { std::filesystem::remove_all(r.DbDir()); },
       [&](const testing::TempInstallRoot& r) { return missing(r.PolicyDb()); },
       {"数据库文件不存在: sarvo.policy.db", "数据库文件不存在: sarvo.scantask.db",
        "数据库文件不存在: sarvo.incident.db"}},
      {"scan-task file missing",
       [](const testing::TempInstallRoot& r) { std::filesystem::remove(r.ScanTaskDb()); },
       [&](const testing::TempInstallRoot& r) { return missing(r.ScanTaskDb()); },
       {"数据库文件不存在: sarvo.scantask.db"}},
      {"incident path is a directory",
       [](const testing::TempInstallRoot& r) {
         // The incident path is replaced by a directory, so it exists but is not a regular file.
         std::filesystem::remove(r.IncidentDb());
         std::filesystem::create_directory(r.IncidentDb());
       },
       [](const testing::TempInstallRoot& r) {
         return "数据库文件无法打开: " + r.IncidentDb() + ": not a regular file";
       },
       {"数据库文件无法打开: sarvo.incident.db: not a regular file"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the "no database file" case builds its root with false. The checks below expect that
    // root's db directory to exist and be empty.
    testing::TempInstallRoot root(std::string(c.name) != "no database file");
    ASSERT_TRUE(root.ok());
    c.prepare(root);
    // Taken after prepare, so the "no database directory" case can check that Init did not create
    // the directory.
    const bool had_dir = std::filesystem::exists(root.DbDir());
    LogCapture log;
    // An earlier test in this process may already have run the once-only opening.
    detail::ResetOpenGuardForTesting();
    Status opened = Init();
    const std::string text = log.Text();
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message, c.error(root));
    // want is a copy because the path is inserted into it.
    for (std::string want : c.logged) {
      // The file's name stands for its full path under the root's db directory.
      const size_t at = want.find("sarvo.");
      // For example, "数据库文件不存在: sarvo.policy.db" becomes "数据库文件不存在: <DbDir>/sarvo.policy.db".
      want.insert(at, root.DbDir() + "/");
      EXPECT_EQ(Count(text, want), 1u) << want << "\n" << text;
    }
    // No file message is logged beyond the expected ones.
    EXPECT_EQ(Count(text, "数据库文件"), c.logged.size()) << text;
    // No connection check runs on a file that is not there, so nothing is created.
    EXPECT_EQ(Count(text, "确认数据库是否成功打开失败:"), 0u) << text;
    // The incident stage is reached even when earlier stages failed.
    EXPECT_NE(text.find("完成事件数据库加载!"), std::string::npos) << text;
    if (!had_dir) {
      EXPECT_FALSE(std::filesystem::exists(root.DbDir()));
    }
    if (std::string(c.name) == "no database file") {
      EXPECT_TRUE(std::filesystem::is_empty(root.DbDir()));
    }
    // The file that failed has no handle.
    if (std::string(c.name) == "incident path is a directory") {
      // In the directory case, only the incident handle is missing. Every other case has no
      // scan-task file, so the scan-task handle is missing there.
      EXPECT_FALSE(GetIncidentDatabase().db);
    } else {
      EXPECT_EQ(GetScanTaskDatabase().error().message, kDatabaseNotLoaded);
    }
    // Closes whatever was opened, so the next case starts with no handles.
    DestroyDatabase();
  }
}

TEST(StoreFilesTest, IncidentDatabaseIsReopenedOnlyWhenNoneIsHeldAndTheFileIsMissing) {
  // No store is open and the root has no database files, so the incident file does not exist yet.
  testing::TempInstallRoot root(false);
  ASSERT_TRUE(root.ok());
  IncidentDatabase before = GetIncidentDatabase();
  ASSERT_TRUE(before.db) << "no store is open and no incident file exists: it is opened";
  EXPECT_NE(before.lock, nullptr);
  EXPECT_TRUE(std::filesystem::exists(root.IncidentDb()));
  // With the file present, nothing is opened; the handle made above stays.
  IncidentDatabase again = GetIncidentDatabase();
  // The same handle and the same lock come back; no second connection is made.
  EXPECT_EQ(again.db, before.db);
  EXPECT_EQ(again.lock, before.lock);
  DestroyDatabase();
  // The file now exists, so closing is not followed by a reopening.
  EXPECT_FALSE(GetIncidentDatabase().db);
}

// Opens and closes the store as the unprivileged user nobody in a child process (root may
// write any file, so only another user sees permissions) and returns what it logged.
std::string OpenStoreAsNobody() {
  // The child writes its standard error into this file. The parent reads it back after the child
  // has exited.
  char path[] = "/tmp/sarvo-store-log-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return "mkstemp failed";
  const pid_t pid = fork();
  if (pid == 0) {
    // Redirecting before dropping privileges keeps the already opened file usable by the child.
    dup2(fd, STDERR_FILENO);
    // The group is changed before the user, because once the user is unprivileged it may no longer
    // change its group. Exit code 10 makes the parent report "child failed".
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
    detail::ResetOpenGuardForTesting();
    (void)InitDatabase();
    DestroyDatabase();
    // _exit ends the child without running the exit handlers it inherited from the test process.
    _exit(0);
  }
  // The parent's copy of the descriptor is no longer needed; the log is read by path.
  close(fd);
  int status = 0;
  waitpid(pid, &status, 0);
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  unlink(path);
  // The status is checked after the file has been read and unlinked, so the temporary file is
  // removed either way.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed";
  return text.str();
}

// A store whose files or directory only allow reading is reported when it opens, not at the
// first write of the run.
TEST(StoreFilesTest, ReadOnlyFilesAndDirectoriesAreReportedAtStart) {
  const std::string kPrefix = "以可读写的方式打开数据库失败: ";
  struct Case {
    const char* name;
    mode_t dir_mode;
    mode_t file_mode;
    std::string want;  // the error text after the prefix, once per checked database
  } cases[] = {
      {"read-only files", 0777, 0444, "attempt to write a readonly database\""},
      {"read-only directory", 0755, 0666, "attempt to write a readonly database: the directory "},
      {"writable", 0777, 0666, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempInstallRoot root;
    ASSERT_TRUE(root.ok());
    // Lets the unprivileged user reach the db directory through the root.
    chmod(root.path().c_str(), 0755);
    for (const std::string& db : {root.PolicyDb(), root.ScanTaskDb(), root.IncidentDb()}) {
      chmod(db.c_str(), c.file_mode);
    }
    // The directory mode is set last, after the file modes have been changed through it.
    chmod(root.DbDir().c_str(), c.dir_mode);
    const std::string text = OpenStoreAsNobody();
    chmod(root.DbDir().c_str(), 0755);
    if (c.want.empty()) {
      EXPECT_EQ(Count(text, kPrefix), 0u) << text;
      EXPECT_NE(text.find("完成事件数据库加载!"), std::string::npos) << text;
    } else {
      // The count is two because the opening checks writability only on the scan-task and incident
      // connections; the policy database gets no such message.
      EXPECT_EQ(Count(text, kPrefix + c.want), 2u) << text;
    }
  }
}

// A file that the engine's user may not read fails the opening with the reason.
TEST(StoreFilesTest, UnreadableDatabaseFileIsReportedWithTheReason) {
  testing::TempInstallRoot root;
  ASSERT_TRUE(root.ok());
  chmod(root.path().c_str(), 0755);
  chmod(root.DbDir().c_str(), 0777);
  for (const std::string& db : {root.PolicyDb(), root.ScanTaskDb(), root.IncidentDb()}) {
    chmod(db.c_str(), 0666);
  }
  // Only the policy file becomes unreadable for the unprivileged user. It alone is reported, with
  // the system's reason.
  chmod(root.PolicyDb().c_str(), 0);
  const std::string text = OpenStoreAsNobody();
  EXPECT_EQ(Count(text, "数据库文件无法打开: " + root.PolicyDb() + ": Permission denied"), 1u)
      << text;
  // Only that one file message appears; the other stages open normally.
  EXPECT_EQ(Count(text, "数据库文件"), 1u) << text;
}

// Every store message names the store operation that wrote it and its source file, not a
// shared helper.
TEST(StoreFilesTest, MessagesNameTheOperationThatFailed) {
  testing::TempInstallRoot root;
  ASSERT_TRUE(root.ok());
  testing::ScopedStore store;
  ASSERT_TRUE(store.status());
  // The tables are dropped after the store has opened, so the later reads fail at their queries
  // rather than at opening.
  ASSERT_TRUE(testing::ExecSql(
      root.PolicyDb(), "DROP TABLE dlp_system_configuration; DROP TABLE dlp_policy_inused"));
  ASSERT_TRUE(testing::ExecSql(root.ScanTaskDb(), "DROP TABLE dlp_scan_task_filelist"));
  struct Case {
    const char* message;
    std::function<void()> run;
    const char* func;
    const char* file;
  } cases[] = {
      {"无法查询数据: no such table", [] { (void)GetSystemConfig(); },
       "sarvo::policydb::GetSystemConfig", "policydb/database.cpp:"},
      {"无法查询数据: no such table", [] { (void)GetPolicies("1"); },
       "sarvo::policydb::GetPolicySummaries", "policydb/policyloader.cpp:"},
      {"[获取扫描任务是否被中止] 没有查询到符合条件的行:", [] { (void)IsScanTaskTerminated(7); },
       "sarvo::policydb::IsScanTaskTerminated", "policydb/scantask.cpp:"},
      {"查询数据失败: no such table", [] { (void)InsertScanTask(NewScanTask{}); },
       "sarvo::policydb::InsertScanTask", "policydb/scantask.cpp:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    LogCapture log;
    c.run();
    const std::string text = log.Text();
    const size_t at = text.find(c.message);
    ASSERT_NE(at, std::string::npos) << text;
    // The entry runs from the message to the end of its line. If no newline follows, find gives
    // npos and substr takes the rest of the text.
    const std::string entry = text.substr(at, text.find('\n', at) - at);
    EXPECT_NE(entry.find(std::string("func=\"") + c.func + "\""), std::string::npos) << entry;
    EXPECT_NE(entry.find(c.file), std::string::npos) << entry;
    // The shared query helper's file must not appear anywhere in the captured log.
    EXPECT_EQ(text.find("query.h"), std::string::npos) << text;
  }
}

// Destroy logs all four lines even when no handle was ever opened.
TEST(StoreFilesTest, DestroyWithoutInitLogsItsFourLines) {
  LogCapture log;
  Destroy();
  const std::string text = log.Text();
  // Each expected string holds a backslash followed by t, which is how the captured entry shows
  // the tab.
  for (const char* line : {"关闭策略数据链接...", "\\t策略数据库已经关闭!",
                           "\\t扫描任务数据库已经关闭!", "\\t事件数据库已经关闭!"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
}

// One configuration table and the record, or the error, that it gives.
struct ConfigCase {
  const char* name;
  std::vector<std::pair<const char*, const char*>> rows;
  std::optional<SystemConfig> want;
  // Set only when want is nullopt, as the exact message expected from GetSystemConfig.
  const char* error = nullptr;
};

TEST_F(StoreTest, SystemConfigurationParsesEveryValueOrFailsWhole) {
  SystemConfig full;
  full.IncidentServerIpPort = "10.0.0.1:8443";
  full.IncidentServerDomain = "https://incidents.example";
  full.MaxUncompressDepth = 3;
  full.OcrEngineSwitch = true;
  full.SensitiveDiscoverySwitch = false;
  full.CpuIdleThreshold = 0.5;
  full.MemoryIdleThreshold = 0.75;
  SystemConfig depth_only;
  depth_only.MaxUncompressDepth = -2;

  // An empty table gives a default record. A repeated key keeps its last value, and unknown keys
  // are ignored. Key matching is exact, so "maxuncompressdepth" and a trailing blank are not read.
  // One bad value fails the whole record with that key's message, even after good rows.
  const ConfigCase cases[] = {
      {"empty table", {}, SystemConfig{}},
      {"all seven, repeated key takes the last",
       {{"IncidentServerIpPort", "10.0.0.1:8443"},
        {"IncidentServerDomain", "https://incidents.example"},
        {"MaxUncompressDepth", "+3"},
        {"OcrEngineSwitch", " On "},
        {"SensitiveDiscoverySwitch", "off"},
        {"CpuIdleThreshold", "0.25"},
        {"CpuIdleThreshold", "0.5"},
        {"MemoryIdleThreshold", "7.5e-1"},
        {"Unrelated", "whatever"}},
       full},
      {"keys differing in case or by a blank are ignored",
       {{"maxuncompressdepth", "x"}, {"MaxUncompressDepth ", "x"}, {"MaxUncompressDepth", "-2"}},
       depth_only},
      {"bad switch",
       {{"OcrEngineSwitch", "enabled"}},
       std::nullopt,
       "OCR引擎开关配置有误，请检查!"},
      {"bad discovery switch",
       {{"SensitiveDiscoverySwitch", "2"}},
       std::nullopt,
       "敏感数据发现模块开关配置有误，请检查!"},
      {"depth with a leading blank",
       {{"MaxUncompressDepth", " 3"}},
       std::nullopt,
       "压缩包最大解压层数参数配置有误，请检查!"},
      {"bad cpu threshold",
       {{"CpuIdleThreshold", "50%"}},
       std::nullopt,
       "系统CPU空闲阈值配置有误，请检查!"},
      {"bad memory threshold after good rows",
       {{"IncidentServerDomain", "d"}, {"MemoryIdleThreshold", "half"}},
       std::nullopt,
       "系统内存空闲阈值配置有误，请检查!"},
  };
  testing::ScopedStore store;
  ASSERT_TRUE(store.status());
  for (const ConfigCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The table is emptied for each case, so rows do not carry over.
    ASSERT_TRUE(testing::ExecSql(root_.PolicyDb(), "DELETE FROM dlp_system_configuration"));
    for (const auto& [key, value] : c.rows) {
      // The row is built by joining strings into the SQL text. No case value holds a quote.
      ASSERT_TRUE(testing::ExecSql(
          root_.PolicyDb(), std::string("INSERT INTO dlp_system_configuration VALUES('") + key +
                                "','" + value + "')"));
    }
    auto got = GetSystemConfig();
    if (c.want) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, c.error);
    }
  }
}

TEST_F(StoreTest, SwitchWarningsOnlyForRowsThatArePresent) {
  testing::ScopedStore store;
  ASSERT_TRUE(store.status());
  {
    LogCapture log;
    ASSERT_TRUE(GetSystemConfig());
    // With no switch rows, no "module disabled" warning is logged.
    EXPECT_EQ(log.Text().find("未启用"), std::string::npos);
  }
  ASSERT_TRUE(testing::ExecSql(root_.PolicyDb(),
                               "INSERT INTO dlp_system_configuration VALUES"
                               "('OcrEngineSwitch','0'),('SensitiveDiscoverySwitch','no')"));
  LogCapture log;
  ASSERT_TRUE(GetSystemConfig());
  const std::string text = log.Text();
  // Each value read is logged as "--- sysconf.<key> : <value>".
  EXPECT_NE(text.find("--- sysconf.OcrEngineSwitch : false"), std::string::npos) << text;
  EXPECT_NE(text.find("未启用OCR引擎!"), std::string::npos);
  EXPECT_NE(text.find("未启用敏感数据发现模块!"), std::string::npos);
}

TEST_F(StoreTest, NullConfigurationValueFailsTheRead) {
  testing::ScopedStore store;
  ASSERT_TRUE(store.status());
  // A NULL value fails the scan of its row, so the whole read fails even though a valid depth row
  // is present.
  ASSERT_TRUE(testing::ExecSql(root_.PolicyDb(),
                               "INSERT INTO dlp_system_configuration VALUES('MaxUncompressDepth',"
                               "'3'),('IncidentServerDomain', NULL)"));
  LogCapture log;
  auto got = GetSystemConfig();
  ASSERT_FALSE(got);
  EXPECT_NE(log.Text().find("无法扫描行数据:"), std::string::npos);
}

}  // namespace
}  // namespace sarvo::policydb
