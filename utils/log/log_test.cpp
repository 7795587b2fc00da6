// Tests of the entry format, level selection, the log file and the echo-then-log rule.
#include "utils/log/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "utils/ctrlledprint/ctrlledprint.h"
#include "utils/utilfunc/installroot.h"

namespace sarvo::log {
namespace {

namespace fs = std::filesystem;

// Reads in binary mode so the tests compare the exact bytes the logger wrote, including escapes
// and the trailing newline of each entry.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(EntryFormatTest, ValuesQuotedOnlyWhenNeeded) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"plain", "plain"},
      {"a-b+c.d/e@f^g_h09", "a-b+c.d/e@f^g_h09"},
      {"two words", "\"two words\""},
      {"tab\there", "\"tab\\there\""},
      {"line\nend", "\"line\\nend\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"初始化策略引擎失败:", "\"初始化策略引擎失败:\""},
      {"策略为空！", "\"策略为空！\""},
      {"a=b", "\"a=b\""},
      {"\x01", "\"\\x01\""},
      {"bad\xff", "\"bad\\xff\""},
      {"c1\xc2\x80", "\"c1\\u0080\""},
      {"nel\xc2\x85x", "\"nel\\u0085x\""},
      {"\xc2\x9f", "\"\\u009f\""},
      {"ls\xe2\x80\xa8ps\xe2\x80\xa9", "\"ls\\u2028ps\\u2029\""},
      {"nbsp\xc2\xa0ok", "\"nbsp\xc2\xa0ok\""},
      {"dash\xe2\x80\x94", "\"dash\xe2\x80\x94\""},
      {"", "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatValue(c.in), c.want) << c.in;
}

// The time is quoted here because ':' is not a bare character. "T" and "f" stay bare, but
// "x.cpp:1" is quoted.
TEST(EntryFormatTest, WholeEntry) {
  EXPECT_EQ(FormatEntry("2024-03-05T14:07:09+08:00", Level::kWarning, "策略为空！",
                        "sarvo::discovery::Run", "/src/run.cpp:42"),
            "time=\"2024-03-05T14:07:09+08:00\" level=warning msg=\"策略为空！\" "
            "func=\"sarvo::discovery::Run\" file=\"/src/run.cpp:42\"\n");
  // An empty message leaves the msg pair out.
  EXPECT_EQ(FormatEntry("T", Level::kInfo, "", "f", "x.cpp:1"),
            "time=T level=info func=f file=\"x.cpp:1\"\n");
}

// Tracing the last case: the text is cut at " [with " to "T sarvo::Get()", the parameter list is
// dropped, and the return type "T" goes with the last top-level blank. The lambda case ends in
// '>', so nothing is stripped and the text has no blank.
TEST(EntryFormatTest, QualifiedFunctionNames) {
  struct Case {
    const char* sig;
    const char* want;
  } cases[] = {
      {"void sarvo::a::B::C(int) const", "sarvo::a::B::C"},
      {"int main()", "main"},
      {"std::vector<int> sarvo::Load(const std::string&)", "sarvo::Load"},
      {"sarvo::X::Run()::<lambda(int)>", "sarvo::X::Run()::<lambda(int)>"},
      {"T sarvo::Get() [with T = int]", "sarvo::Get"},
  };
  for (const auto& c : cases) EXPECT_EQ(QualifiedFunctionName(c.sig), c.want) << c.sig;
}

// Shanghai's offset is 28800 seconds, which formats as 28800/3600 = 8 hours and 0 minutes, giving
// "+08:00". TZ is reset at the end so later tests use the process's default zone.
TEST(EntryFormatTest, Rfc3339HasOffset) {
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  // 2024-03-05T06:07:09Z
  EXPECT_EQ(Rfc3339(1709618829), "2024-03-05T14:07:09+08:00");
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(Rfc3339(1709618829), "2024-03-05T06:07:09+00:00");
  // LogFilePath also uses local time, so under UTC its stamp matches the UTC wall clock.
  EXPECT_EQ(LogFilePath(1709618829).substr(LogFilePath(1709618829).rfind('/') + 1),
            "sarvo-control-discovery.2024-03-05_06:07:09.log");
  unsetenv("TZ");
  tzset();
}

// Matching ignores case, and any unknown or empty name falls back to warning.
TEST(LevelTest, Names) {
  struct Case {
    const char* name;
    Level want;
  } cases[] = {{"panic", Level::kPanic},     {"FATAL", Level::kFatal},
               {"error", Level::kError},     {"warn", Level::kWarning},
               {"Warning", Level::kWarning}, {"INFO", Level::kInfo},
               {"debug", Level::kDebug},     {"trace", Level::kTrace},
               {"verbose", Level::kWarning}, {"", Level::kWarning}};
  for (const auto& c : cases) EXPECT_EQ(ParseLevel(c.name), c.want) << c.name;
}

// Each test gets a fresh install root with a log directory.
class LogFileTest : public ::testing::Test {
 protected:
  // The root is keyed by process id so parallel test processes do not share a log directory. DEBUG
  // and LOGLEVEL are cleared so ctrlledprint::Init starts from its defaults.
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("sarvo-log-test-" + std::to_string(getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "log");
    setenv(utilfunc::kInstallRootEnv, root_.c_str(), 1);
    unsetenv("DEBUG");
    unsetenv("LOGLEVEL");
  }
  void TearDown() override {
    // The log is closed before its directory is removed, and debug mode is reset so the next test
    // starts clean.
    Destroy();
    ctrlledprint::setDebugMode(false);
    unsetenv(utilfunc::kInstallRootEnv);
    unsetenv("DEBUG");
    unsetenv("LOGLEVEL");
    fs::remove_all(root_);
  }
  // Opens the log, returning its path; retried across a second boundary.
  std::string InitLog(const std::string& prior = "") {
    // Init computes its own path from the clock. If the second changed between the two reads, Init
    // may have opened a different file, so the attempt is undone and retried. The prior text is
    // written first so Init's appending open keeps it.
    for (;;) {
      const std::string path = LogFilePath(std::time(nullptr));
      if (!prior.empty()) std::ofstream(path, std::ios::app) << prior;
      Init();
      if (LogFilePath(std::time(nullptr)) == path) return path;
      Destroy();
      fs::remove(path);
    }
  }
  fs::path root_;
};

// Two newlines are expected: the earlier run's line and the "boom" entry. After Destroy the output
// is closed, so the later entry is dropped.
TEST_F(LogFileTest, AppendsToExistingFileAndIsOwnerOnly) {
  const std::string path = InitLog("earlier run\n");
  Error("boom");
  Destroy();
  Error("after destroy is dropped");
  const std::string text = ReadFile(path);
  EXPECT_EQ(text.rfind("earlier run\n", 0), 0u);
  EXPECT_NE(text.find("level=error msg=boom func="), std::string::npos);
  EXPECT_EQ(text.find("after destroy"), std::string::npos);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);

  fs::remove(path);
  const std::string fresh = InitLog();
  Warning("x");
  struct stat st {};
  ASSERT_EQ(stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LogFileTest, EntryNamesCallerAndLine) {
  const std::string path = InitLog();
  // SourceLocation::current() as a default argument records the caller's line, which is the line
  // just below.
  const int line = __LINE__ + 1;
  Error("here");
  Destroy();
  const std::string text = ReadFile(path);
  EXPECT_NE(text.find("func=\"sarvo::log::{anonymous}::LogFileTest_EntryNamesCallerAndLine_Test::"
                      "TestBody\""),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("log_test.cpp:" + std::to_string(line) + "\"\n"), std::string::npos) << text;
}

// Entries written at once from many threads each stand whole on a line of their own, every
// one of them, each thread's in the order it wrote them, and every line is the entry format
// byte for byte.
TEST_F(LogFileTest, ConcurrentEntriesStayWholeAndInOrder) {
  // This writes 8 threads × 300 entries plus one final entry, so 2401 lines are expected. Each
  // entry is over 2000 bytes and goes out in one write on the append descriptor.
  const std::string path = InitLog();
  SetLevel("info");
  constexpr int kThreads = 8;
  constexpr int kEach = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Long entries with quoting, so that a torn or mixed write would show.
      const std::string filler(2000 + 97 * t, "ab\"c"[t % 4]);
      for (int i = 0; i < kEach; ++i) {
        Info("w" + std::to_string(t) + " " + std::to_string(i) + " " + filler);
      }
    });
  }
  for (auto& th : threads) th.join();
  const int line = __LINE__ + 1;
  Warning("last entry \"quoted\"");
  Destroy();
  const std::string text = ReadFile(path);
  std::vector<std::string> lines;
  for (size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start + 1));
  }
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kEach + 1));
  std::vector<int> next(kThreads, 0);
  for (size_t k = 0; k + 1 < lines.size(); ++k) {
    const std::string& l = lines[k];
    const size_t msg = l.find(" level=info msg=\"w");
    ASSERT_NE(msg, std::string::npos) << l.substr(0, 200);
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(l.c_str() + msg, " level=info msg=\"w%d %d ", &t, &i), 2);
    ASSERT_TRUE(t >= 0 && t < kThreads);
    // Each thread's counter must rise by exactly one per line, which shows the file keeps every
    // thread's entries in the order it wrote them.
    EXPECT_EQ(i, next[static_cast<size_t>(t)]++) << "thread " << t;
    const std::string filler(2000 + 97 * t, "ab\"c"[t % 4]);
    // Offset 6 skips `time="`, and the closing quote before " level=" ends the time value.
    // FormatEntry quotes the extracted time again.
    const std::string time = l.substr(6, l.find("\" level=") - 6);
    const std::string want_msg = "w" + std::to_string(t) + " " + std::to_string(i) + " " + filler;
    const std::string rest = l.substr(l.find(" func="));
    // Only the head is compared against FormatEntry. The func and file tail comes from the
    // lambda's call site, so it is copied from the line itself.
    EXPECT_EQ(l,
              FormatEntry(time, Level::kInfo, want_msg, "", "").substr(0, l.find(" func=")) + rest);
  }
  const std::string& last = lines.back();
  const std::string time = last.substr(6, last.find("\" level=") - 6);
  // The last entry is compared whole, including the function name and the __FILE__:line that its
  // call site records.
  EXPECT_EQ(last,
            FormatEntry(time, Level::kWarning, "last entry \"quoted\"",
                        "sarvo::log::{anonymous}::LogFileTest_ConcurrentEntriesStayWholeAndInOrder"
                        "_Test::TestBody",
                        std::string(__FILE__) + ":" + std::to_string(line)));
}

// With DEBUG and LOGLEVEL unset, the test expects no echo on standard output. It also expects a
// warning level, so errors and warnings reach the file while info and debug entries do not.
TEST_F(LogFileTest, DefaultLevelIsWarningAndNothingIsEchoed) {
  const std::string path = InitLog();
  ctrlledprint::Init();
  EXPECT_FALSE(ctrlledprint::IsDebugMode());
  testing::internal::CaptureStdout();
  ctrlledprint::EchoError("e1");
  ctrlledprint::EchoWarning("w1");
  ctrlledprint::EchoInfo("i1");
  ctrlledprint::EchoDebug("d1");
  ctrlledprint::Println("p1");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  Destroy();
  const std::string text = ReadFile(path);
  EXPECT_NE(text.find("msg=e1"), std::string::npos);
  EXPECT_NE(text.find("msg=w1"), std::string::npos);
  EXPECT_EQ(text.find("msg=i1"), std::string::npos);
  EXPECT_EQ(text.find("msg=d1"), std::string::npos);
}

TEST_F(LogFileTest, LevelFromEnvironment) {
  struct Case {
    const char* debug;
    const char* loglevel;
    bool want_debug;
    Level want_level;
  } cases[] = {
      {nullptr, nullptr, false, Level::kWarning},   {" Yes ", nullptr, true, Level::kDebug},
      {"2", nullptr, false, Level::kWarning},       {"enable", "info", false, Level::kInfo},
      {"", nullptr, false, Level::kWarning},        {nullptr, " INFO ", false, Level::kInfo},
      {nullptr, "verbose", false, Level::kWarning}, {"true", "error", true, Level::kDebug},
      {"0", "error", false, Level::kError},
  };
  // The table expects DEBUG to be trimmed and matched without case. It expects debug mode to force
  // the debug level whatever LOGLEVEL says, and "2" and "enable" not to count as on.
  for (const auto& c : cases) {
    c.debug ? setenv("DEBUG", c.debug, 1) : unsetenv("DEBUG");
    c.loglevel ? setenv("LOGLEVEL", c.loglevel, 1) : unsetenv("LOGLEVEL");
    ctrlledprint::Init();
    EXPECT_EQ(ctrlledprint::IsDebugMode(), c.want_debug) << (c.debug ? c.debug : "(unset)");
    EXPECT_EQ(GetLevel(), c.want_level) << (c.loglevel ? c.loglevel : "(unset)");
  }
}

// In debug mode each message goes to standard output as written and also to the log. In the log,
// the tab and newline are escaped as \t and \n.
TEST_F(LogFileTest, DebugModeEchoesThenLogs) {
  const std::string path = InitLog();
  setenv("DEBUG", "1", 1);
  setenv("LOGLEVEL", "error", 1);  // not consulted in debug mode
  ctrlledprint::Init();
  testing::internal::CaptureStdout();
  ctrlledprint::EchoDebug(ctrlledprint::Join("初始化策略引擎失败:", sarvo::Error{"no such table"}));
  ctrlledprint::EchoFormatted(Level::kInfo, "count\t3\n");
  ctrlledprint::Println("a", 1, 2.5, true);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "初始化策略引擎失败: no such table\ncount\t3\na 1 2.5 true\n");
  Destroy();
  const std::string text = ReadFile(path);
  EXPECT_NE(text.find("level=debug msg=\"初始化策略引擎失败: no such table\""), std::string::npos);
  EXPECT_NE(text.find("level=info msg=\"count\\t3\\n\""), std::string::npos);
}

// The open fails, so Init makes standard error the output. Destroy then finds no descriptor and
// leaves standard error as the output.
TEST(LogFallbackTest, MissingDirectoryWritesToStderr) {
  setenv(utilfunc::kInstallRootEnv, "/nonexistent-sarvo-root", 1);
  Init();
  testing::internal::CaptureStderr();
  Error("to stderr");
  EXPECT_NE(testing::internal::GetCapturedStderr().find("msg=\"to stderr\""), std::string::npos);
  Destroy();
  unsetenv(utilfunc::kInstallRootEnv);
}

}  // namespace
}  // namespace sarvo::log
