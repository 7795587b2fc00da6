// The engine program end to end: start-up failures with their messages, the wind-down of a
// finished run, and the diagnostic server, over a temporary install root and a private bus.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "policy-scheduling-engine/servicescheduling/policydb/policydb_testing.h"
#include "tests/testing/testing.h"

namespace {

namespace pt = sarvo::policydb::testing;
using sarvo::testing::EnvChanges;
using sarvo::testing::RunResult;

// kStartLine's own newline plus the one EngineMain appends when printing it.
constexpr char kStart[] = "Sarvo Engine starting to execute the scanning task...\n\n";
constexpr char kCompleted[] = "\nAll tasks are completed.\n";

// The process's result and the text of every file in the root's log directory after the run.
struct EngineRun {
  RunResult result;
  std::string log;
};

// The position of `needle` in `text`, npos-safe for ordering checks.
size_t At(const std::string& text, const std::string& needle) { return text.find(needle); }

// Each test gets a private bus and a fresh install root, so no run sees another test's databases
// or logs.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bus_.ok()) << bus_.error();
    NewRoot();
  }

  // A fresh install root with the demo policies and an empty scan directory.
  void NewRoot() {
    // The previous root is destroyed before the next is made.
    root_.reset();
    root_ = std::make_unique<pt::TempInstallRoot>();
    ASSERT_TRUE(root_->ok());
    // The cases below rely on the seed's ids: 1 yields a policy, and 2, 7 and 8 yield none.
    ASSERT_TRUE(pt::ExecSqlFile(root_->PolicyDb(), pt::TestdataDir() + "/seed_demo.sql"));
    scan_dir_ = root_->path() + "/scan";
    std::filesystem::create_directory(scan_dir_);
  }

  // Runs the engine binary with the given flags. The environment pins the root to this fixture's
  // and the log level to info, turns multiprocess mode off, and unsets DEBUG and ENABLE_PPROF. A
  // test's own DEBUG or ENABLE_PPROF entry takes precedence over these defaults.
  EngineRun Run(const std::vector<std::string>& args, EnvChanges env = {}) {
    std::vector<std::string> argv{std::string(SARVO_ENGINE)};
    for (const std::string& a : args) argv.push_back(a);
    env.emplace("SARVO_CONTROL_DISCOVERY_ROOT", root_->path());
    env.emplace("LOGLEVEL", "info");
    env.emplace("DEBUG", std::nullopt);
    env.emplace("ENABLE_PPROF", std::nullopt);
    env.emplace("USE_MULTIPROCESS_MODE", "0");
    env.emplace("ENABLE_PERFORMANCE_FIRST", "1");
    EngineRun run;
    // kHangGuard bounds a run that never ends, so a hung engine fails the test instead of blocking
    // it.
    run.result = sarvo::testing::RunProgram(argv, env, sarvo::testing::kHangGuard);
    // The log files are read and then removed, so a later Run on the same root sees only its own
    // lines.
    for (const auto& e : std::filesystem::directory_iterator(root_->path() + "/log")) {
      run.log += sarvo::testing::ReadFile(e.path().string());
    }
    for (const auto& e : std::filesystem::directory_iterator(root_->path() + "/log")) {
      std::filesystem::remove(e.path());
    }
    return run;
  }

  sarvo::testing::PrivateBus bus_;
  std::unique_ptr<pt::TempInstallRoot> root_;
  std::string scan_dir_;
};

// Every case must still end with status 0 and the start line, because the engine ends with 0
// whatever the run reports. Only the log tells the failures apart.
TEST_F(EngineTest, StartUpFailuresEndTheRunWithTheirMessage) {
  struct Case {
    const char* name;
    std::function<void(const pt::TempInstallRoot&)> prepare;
    std::vector<std::string> args;
    EnvChanges env;
    std::string message;  // the run's failure line, as logged
    bool services_stopped;
  };
  const Case cases[] = {
      {"no store",
       [](const pt::TempInstallRoot& r) { std::filesystem::remove_all(r.DbDir()); },
       {"-policy_ids", "1"},
       {},
       "level=error msg=\"初始化策略引擎失败: 数据库文件不存在: ",
       false},
      {"broken configuration",
       [](const pt::TempInstallRoot& r) {
         ASSERT_TRUE(pt::ExecSql(r.PolicyDb(),
                                 "UPDATE dlp_system_configuration SET value = 'maybe' "
                                 "WHERE key = 'OcrEngineSwitch'"));
       },
       {"-policy_ids", "1"},
       {},
       "level=error msg=\"初始化策略引擎失败: ",
       false},
      {"no policy id",
       [](const pt::TempInstallRoot&) {},
       {},
       {},
       "level=error msg=\"策略引擎获取策略失败: 策略为空！\"",
       true},
      {"no such policy",
       [](const pt::TempInstallRoot&) {},
       {"-policy_ids", "7;8"},
       {},
       "level=error msg=\"策略引擎获取策略失败: 策略为空！\"",
       true},
      {"disabled policy",
       [](const pt::TempInstallRoot&) {},
       {"-policy_ids", "2"},
       {},
       "level=error msg=\"策略引擎获取策略失败: 策略为空！\"",
       true},
      {"policy id not a number",
       [](const pt::TempInstallRoot&) {},
       {"-policy_ids", "1;x"},
       {},
       "level=error msg=\"策略引擎获取策略失败: ",
       true},
      {"no bus",
       [](const pt::TempInstallRoot&) {},
       {"-policy_ids", "1"},
       {{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/sarvo/bus.sock"}},
       "level=error msg=\"连接到系统总线失败: ",
       true},
  };
  // A fresh root per case keeps one case's prepare step from leaking into the next.
  for (const Case& c : cases) {
    NewRoot();
    c.prepare(*root_);
    std::vector<std::string> args = c.args;
    // -path goes after the case's own flags, so every case scans the empty scan directory.
    args.insert(args.end(), {"-path", scan_dir_});
    EngineRun run = Run(args, c.env);
    EXPECT_EQ(run.result.status, 0) << c.name << run.result.err;
    // The start line, then at most the expression compiler's report: no completion line.
    EXPECT_EQ(run.result.out.rfind(kStart, 0), 0u) << c.name << run.result.out;
    EXPECT_EQ(At(run.result.out, "All tasks are completed."), std::string::npos) << c.name;
    // The message is a prefix of the log line, because store errors carry detail such as a path
    // after it.
    EXPECT_NE(At(run.log, c.message), std::string::npos) << c.name << "\n" << run.log;
    EXPECT_EQ(At(run.log, "All tasks are completed."), std::string::npos) << c.name;
    EXPECT_EQ(At(run.log, "创建扫描任务"), std::string::npos) << c.name;  // nothing scanned
    // Whether the teardown line appears must match services_stopped. The two store failures end
    // before the services start, so nothing is torn down.
    EXPECT_EQ(At(run.log, "逆初始化策略引擎...") != std::string::npos, c.services_stopped)
        << c.name << "\n"
        << run.log;
    if (c.services_stopped) {
      // The services stop after the failure, as the run's last action.
      EXPECT_LT(At(run.log, c.message), At(run.log, "逆初始化策略引擎...")) << c.name;
      // The engine is uninitialised before the policy data connection closes.
      EXPECT_LT(At(run.log, "逆初始化策略引擎..."), At(run.log, "关闭策略数据链接...")) << c.name;
    }
  }
}

TEST_F(EngineTest, FinishedRunWindsDownInOrder) {
  sarvo::testing::FakeScanControl fake;
  // The fake must be up before the run, otherwise the test stops here.
  ASSERT_TRUE(fake.ok()) << fake.error();
  EngineRun run = Run({"-path", scan_dir_, "-policy_ids", "1"});
  EXPECT_EQ(run.result.status, 0) << run.result.err;
  EXPECT_EQ(run.result.out.rfind(kStart, 0), 0u) << run.result.out;
  EXPECT_NE(At(run.result.out, kCompleted), std::string::npos) << run.result.out;
  // Log lines as the logger writes them, with each newline in a message escaped as \n.
  const std::vector<std::string> order = {
      "msg=\"Sarvo Engine starting to execute the scanning task...\\n\"",
      "msg=\"\\n初始化策略引擎...\"",
      "msg=\"完成策略引擎初始化...\"",
      "msg=\"\\n获取策略...\"",
      "msg=\"完成策略获取...\"",
      "msg=\"\\n加载策略...\"",
      "msg=\"完成策略加载...\\n\"",
      "msg=\"\\n扫描开始分批进行扫描...\"",
      "msg=\"\\n等待所有图片文件OCR完成...\"",
      "msg=\"\\nAll tasks are completed.\"",
      "msg=\"\\n所有并发任务已完成!\"",
      "msg=\"\\n逆初始化策略引擎...\"",
      "msg=\"关闭策略数据链接...\"",
  };
  // find returns the first occurrence, and each line must come at or after the previous one. A
  // stage logged twice is checked only at its first place.
  size_t last = 0;
  for (const std::string& line : order) {
    const size_t at = run.log.find(line);
    ASSERT_NE(at, std::string::npos) << line << "\n" << run.log;
    EXPECT_GE(at, last) << line;
    last = at;
  }
  // A finished run with policy 1 must log no error at all.
  EXPECT_EQ(At(run.log, "level=error"), std::string::npos) << run.log;
}

// The console and the log word the batch stage differently. The test checks that the console has
// its own wording and not the log's.
TEST_F(EngineTest, DebugModeEchoesTheStagesOnTheConsole) {
  EngineRun run = Run({"-path", scan_dir_, "-policy_ids", "1"}, {{"DEBUG", "1"}});
  EXPECT_EQ(run.result.status, 0);
  const std::string& out = run.result.out;
  EXPECT_NE(At(out, "\n扫描任务开始分批进行扫描...\n"), std::string::npos) << out;
  EXPECT_EQ(At(out, "扫描开始分批进行扫描"), std::string::npos) << out;  // the log's wording
  EXPECT_NE(At(out, kCompleted), std::string::npos);
  EXPECT_NE(At(run.log, "msg=\"\\n扫描开始分批进行扫描...\""), std::string::npos);
}

// Holds 127.0.0.1:6060 with a plain listening socket.
class TakenPort {
 public:
  TakenPort() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(6060);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // bind and listen are tried only while the earlier steps succeed. Any failure leaves ok_
    // false.
    ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
          listen(fd_, 1) == 0;
  }
  ~TakenPort() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// A bind failure of the diagnostic server is logged at info level, and the scan still reaches its
// completion line.
TEST_F(EngineTest, TakenDiagnosticPortIsLoggedAndTheScanGoesOn) {
  TakenPort port;
  // When another process already holds the port, the case cannot be staged, so the test is
  // skipped.
  if (!port.ok()) GTEST_SKIP() << "127.0.0.1:6060 is in use by another process";
  EngineRun run = Run({"-path", scan_dir_, "-policy_ids", "1"}, {{"ENABLE_PPROF", "1"}});
  EXPECT_EQ(run.result.status, 0);
  EXPECT_NE(
      At(run.log, "level=info msg=\"listen tcp 127.0.0.1:6060: bind: Address already in use\""),
      std::string::npos)
      << run.log;
  EXPECT_NE(At(run.result.out, kCompleted), std::string::npos) << run.result.out;
}

}  // namespace
