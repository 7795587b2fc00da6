// The scan-control calls of whole runs against a recording fake on a private bus: names,
// signatures and values per signal mode, and runs that go on when the service fails.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "policy-scheduling-engine/servicescheduling/policydb/policydb_testing.h"
#include "tests/testing/testing.h"

namespace {

namespace pt = sarvo::policydb::testing;
using sarvo::testing::FakeScanControl;

// The line the engine prints on standard output when a run finishes; tests look for it in out
// rather than trusting the exit status alone.
constexpr char kCompleted[] = "\nAll tasks are completed.\n";

// Policies beside the demo set: 10 keywords only, 11 data identifiers only, 12 a regular
// expression only. Each writes an incident row when it matches.
constexpr char kPolicies[] = R"sql(
INSERT INTO dlp_policy_inused(id, name, enabled, description) VALUES
  (10, '关键字策略', 1, ''), (11, '身份证策略', 1, ''), (12, '正则策略', 1, '');
INSERT INTO dlp_detection_rule_inused(policy_id, rule_id, rule_type_id) VALUES
  (10, 1, 1), (11, 1, 3), (12, 1, 2);
INSERT INTO dlp_response_rule_inused(id, policy_id, name, rule_type_id, description) VALUES
  (10, 10, '记录事件', 3, ''), (11, 11, '记录事件', 3, ''), (12, 12, '记录事件', 3, '');
)sql";

// Builds one call in the form the fake records it: object path, interface-qualified member,
// signature and the argument list. args is pasted in verbatim, so string arguments must already
// carry their quotes (see Quoted). For example, Call("X", "ssx", "\"d\",\"f\",1") ends with
// ".X","signature":"ssx","args":["d","f",1]}.
std::string Call(const std::string& member, const std::string& signature, const std::string& args) {
  return R"({"path":"/com/morva/dlp/TransControl","method":"com.morva.dlp.TransControlInterface.)" +
         member + R"(","signature":")" + signature + R"(","args":[)" + args + "]}";
}

// Adds double quotes without escaping anything, which matches how the plain paths used here appear
// in the recorded arguments.
std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

// Each test gets a private bus and a temporary install root that holds the demo policies plus
// kPolicies, with two scan directories holding four files in all.
class ScanControlRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The bus must be up before any FakeScanControl is created, since the fake registers on it.
    ASSERT_TRUE(bus_.ok()) << bus_.error();
    ASSERT_TRUE(root_.ok());
    ASSERT_TRUE(pt::ExecSqlFile(root_.PolicyDb(), pt::TestdataDir() + "/seed_demo.sql"));
    ASSERT_TRUE(pt::ExecSql(root_.PolicyDb(), kPolicies));
    dir_a_ = root_.path() + "/scan-a";
    dir_b_ = root_.path() + "/scan-b";
    std::filesystem::create_directory(dir_a_);
    std::filesystem::create_directory(dir_b_);
    // a.txt matches the keyword policy; b.txt matches nothing; c.txt is empty but is still
    // reported as scanned; id.txt is the input for the data identifier policy.
    ASSERT_TRUE(sarvo::testing::WriteFile(dir_a_ + "/a.txt", "这是机密文件 confidential 机密\n"));
    ASSERT_TRUE(sarvo::testing::WriteFile(dir_a_ + "/b.txt", "nothing to see here\n"));
    ASSERT_TRUE(sarvo::testing::WriteFile(dir_a_ + "/c.txt", ""));
    ASSERT_TRUE(sarvo::testing::WriteFile(dir_b_ + "/id.txt",
                                          "身份证 11010519491231002X 电话 13812345678\n"));
    // The engine takes several directories joined by '|', and this exact joined text comes back as
    // the first argument of every call.
    dirlist_ = dir_a_ + "|" + dir_b_;
  }

  struct Run {
    sarvo::testing::RunResult result;
    std::string log;
  };
  // Runs one whole scan in a single process with batch size 2, so the four files make two batches.
  // It then joins every file in log/ into one string.
  Run Scan(const std::string& policy_ids) {
    Run run;
    run.result = sarvo::testing::RunProgram(
        {SARVO_ENGINE, "-path", dirlist_, "-policy_ids", policy_ids, "-batchsize", "2"},
        {{"SARVO_CONTROL_DISCOVERY_ROOT", root_.path()},
         {"LOGLEVEL", "debug"},
         {"DEBUG", std::nullopt},
         {"ENABLE_PPROF", std::nullopt},
         {"USE_MULTIPROCESS_MODE", "0"},
         {"ENABLE_PERFORMANCE_FIRST", "1"}},
        std::chrono::seconds(60));
    // Log files pile up across runs within one test, so a test that scans several times must empty
    // log/ first.
    for (const auto& e : std::filesystem::directory_iterator(root_.path() + "/log")) {
      run.log += sarvo::testing::ReadFile(e.path().string());
    }
    return run;
  }

  sarvo::testing::PrivateBus bus_;
  pt::TempInstallRoot root_;
  std::string dir_a_;
  std::string dir_b_;
  std::string dirlist_;
};

// The calls without the last one, sorted (file tasks of a batch call at the same time).
std::vector<std::string> SortedButLast(std::vector<std::string> calls) {
  // The last call is the end-of-run signal and is checked on its own. The rest are sorted because
  // file tasks within a batch run at the same time, so their order is not fixed.
  if (!calls.empty()) calls.pop_back();
  std::sort(calls.begin(), calls.end());
  return calls;
}

TEST_F(ScanControlRunTest, KeywordModeSendsEachFileItsMatchesAndTheEnd) {
  // The fake answers every call with the reply its argument describes.
  FakeScanControl fake("i:0");
  ASSERT_TRUE(fake.ok()) << fake.error();
  Run run = Scan("10");
  EXPECT_EQ(run.result.status, 0);
  EXPECT_NE(run.result.out.find(kCompleted), std::string::npos) << run.result.out << run.log;
  const std::string d = Quoted(dirlist_);
  // Each file gets one ScanningFile call with its index as an int64 ("x"). Indexes run 1 to 4 in
  // the order the files are listed across both directories. Only a.txt gets a Detected call, which
  // carries a map from keyword to match count.
  std::vector<std::string> want = {
      Call("SensitiveDiscoverySendKeywordScanningFile", "ssx",
           d + "," + Quoted(dir_a_ + "/a.txt") + ",1"),
      Call("SensitiveDiscoverySendKeywordScanningFile", "ssx",
           d + "," + Quoted(dir_a_ + "/b.txt") + ",2"),
      Call("SensitiveDiscoverySendKeywordScanningFile", "ssx",
           d + "," + Quoted(dir_a_ + "/c.txt") + ",3"),
      Call("SensitiveDiscoverySendKeywordScanningFile", "ssx",
           d + "," + Quoted(dir_b_ + "/id.txt") + ",4"),
      Call("SensitiveDiscoverySendKeywordDetected", "ssa{si}",
           d + "," + Quoted(dir_a_ + "/a.txt") + R"(,{"机密":3})"),
  };
  std::sort(want.begin(), want.end());
  const std::vector<std::string> calls = fake.Calls();
  ASSERT_FALSE(calls.empty()) << run.log;
  EXPECT_EQ(SortedButLast(calls), want);
  // The end of the run is signalled with an empty path and 0, and its signature is "ssi", not the
  // "ssx" used for the file calls.
  EXPECT_EQ(calls.back(), Call("SensitiveDiscoverySendKeywordScanningFile", "ssi", d + R"(,"",0)"));
}

// In this mode the Detected call has no file argument ("sa{si}"): it sends one map of identifier
// group to count for the whole run.
TEST_F(ScanControlRunTest, DataIdentifierModeSendsGroupCounts) {
  FakeScanControl fake("x:7");
  ASSERT_TRUE(fake.ok()) << fake.error();
  Run run = Scan("11");
  EXPECT_NE(run.result.out.find(kCompleted), std::string::npos) << run.log;
  const std::string d = Quoted(dirlist_);
  std::vector<std::string> want;
  int index = 1;
  for (const std::string& f :
       {dir_a_ + "/a.txt", dir_a_ + "/b.txt", dir_a_ + "/c.txt", dir_b_ + "/id.txt"}) {
    want.push_back(Call("SensitiveDiscoverySendDataIdScanningFile", "ssx",
                        d + "," + Quoted(f) + "," + std::to_string(index++)));
  }
  want.push_back(
      Call("SensitiveDiscoverySendDataIdDetected", "sa{si}", d + R"(,{"身份证号码":1})"));
  std::sort(want.begin(), want.end());
  const std::vector<std::string> calls = fake.Calls();
  ASSERT_FALSE(calls.empty()) << run.log;
  EXPECT_EQ(SortedButLast(calls), want);
  EXPECT_EQ(calls.back(), Call("SensitiveDiscoverySendDataIdScanningFile", "ssi", d + R"(,"",0)"));
}

// Both policies are given, with the data identifier policy first, yet no call may name DataId.
TEST_F(ScanControlRunTest, KeywordModeWinsOverDataIdentifierMode) {
  FakeScanControl fake;
  ASSERT_TRUE(fake.ok()) << fake.error();
  Run run = Scan("11;10");
  EXPECT_NE(run.result.out.find(kCompleted), std::string::npos) << run.log;
  const std::vector<std::string> calls = fake.Calls();
  ASSERT_FALSE(calls.empty());
  for (const std::string& c : calls) EXPECT_EQ(c.find("DataId"), std::string::npos) << c;
}

// A run whose only policy is a regular expression makes no calls at all, not even the end signal.
TEST_F(ScanControlRunTest, WithoutKeywordOrDataIdentifierRulesNoCallIsMade) {
  FakeScanControl fake;
  ASSERT_TRUE(fake.ok()) << fake.error();
  Run run = Scan("12");
  EXPECT_NE(run.result.out.find(kCompleted), std::string::npos) << run.log;
  EXPECT_TRUE(fake.Calls().empty());
}

TEST_F(ScanControlRunTest, FailingOrAbsentServiceIsLoggedAndTheScanGoesOn) {
  struct Case {
    const char* name;
    const char* reply;  // null: no service on the bus
  };
  // A null reply means no fake is created, so no service holds the name on the bus.
  const Case cases[] = {
      {"error reply", "error:com.morva.dlp.Error.Failed:refused by the service"},
      {"reply without a value", "none"},
      {"absent service", nullptr},
  };
  for (const Case& c : cases) {
    std::unique_ptr<FakeScanControl> fake;
    if (c.reply != nullptr) {
      fake = std::make_unique<FakeScanControl>(c.reply);
      ASSERT_TRUE(fake->ok()) << fake->error();
    }
    // Empties log/ so that the error count below covers only this run.
    for (const auto& e : std::filesystem::directory_iterator(root_.path() + "/log")) {
      std::filesystem::remove(e.path());
    }
    Run run = Scan("10");
    EXPECT_EQ(run.result.status, 0) << c.name;
    EXPECT_NE(run.result.out.find(kCompleted), std::string::npos) << c.name << "\n" << run.log;
    // Every call failed and was logged: four files, one match, the completion.
    size_t failures = 0;
    // Each search starts one character past the previous hit, so every logged failure is counted
    // once.
    for (size_t p = run.log.find("level=error msg=\"发射信号"); p != std::string::npos;
         p = run.log.find("level=error msg=\"发射信号", p + 1)) {
      ++failures;
    }
    // Six failures: four files, one Detected call and the end signal. The run must still exit 0
    // and print the completion line.
    EXPECT_EQ(failures, 6u) << c.name << "\n" << run.log;
    // Only an error reply has a text of its own, and that text must reach the log.
    if (c.reply != nullptr && std::string(c.reply).rfind("error:", 0) == 0) {
      EXPECT_NE(run.log.find("refused by the service"), std::string::npos) << run.log;
    }
    if (fake) {
      // The fake still received all six calls, so one failure does not stop the calls that follow.
      EXPECT_EQ(fake->Calls().size(), 6u) << c.name;
    }
  }
}

// True when nothing listens on 127.0.0.1:port.
bool PortIsFree(int port) {
  // The port counts as free only if a fresh socket can bind it. A failure to create the socket
  // counts as not free.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool free = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  if (fd >= 0) close(fd);
  return free;
}

}  // namespace

namespace {

// The diagnostic server of a running engine: a resumed task that another component suspended
// keeps the engine waiting, so its server can be asked; terminating the task ends the run.
TEST_F(ScanControlRunTest, DiagnosticServerAnswersOnLoopbackWhileTheEngineRuns) {
  // The diagnostic server listens on a fixed port, so a busy port skips the test rather than
  // failing it.
  if (!PortIsFree(6060)) GTEST_SKIP() << "127.0.0.1:6060 is in use by another process";
  // Stores a suspended task with a one-file list. -resumescan picks this task up, and its
  // suspended flag keeps the engine waiting, which leaves time to query the server.
  ASSERT_TRUE(pt::ExecSql(
      root_.ScanTaskDb(),
      "INSERT INTO dlp_scan_task(dirlist, tasktype, scanmode, totalcount, totalsize, fileid_from, "
      "fileid_to, begintime, suspended, batchsize, policy_ids) VALUES ('" +
          dir_a_ +
          "', 1, 1, 1, 6, 1, 1, '2026-01-01 00:00:00', 1, 0.75, '1');"
          "INSERT INTO dlp_scan_task_filelist(id, task_id, filepath, filesize) VALUES "
          "(1, 1, '" +
          dir_a_ + "/a.txt', 6);"));
  // ENABLE_PPROF is set here so the diagnostic server is started.
  sarvo::testing::Child engine({SARVO_ENGINE, "-path", dir_a_, "-policy_ids", "1", "-resumescan"},
                               {{"SARVO_CONTROL_DISCOVERY_ROOT", root_.path()},
                                {"ENABLE_PPROF", "yes"},
                                {"LOGLEVEL", "info"},
                                {"DEBUG", std::nullopt},
                                {"USE_MULTIPROCESS_MODE", "0"}});
  ASSERT_TRUE(engine.ok()) << engine.error();
  httplib::Client client("127.0.0.1", 6060);
  client.set_connection_timeout(std::chrono::seconds(1));
  // Asked until the engine has started its server, however long a busy host takes.
  auto res = client.Get("/debug/charts/data");
  // Polls every 10 ms until the server answers or kHangGuard runs out.
  const auto deadline = std::chrono::steady_clock::now() + sarvo::testing::kHangGuard;
  while (!res && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    res = client.Get("/debug/charts/data");
  }
  ASSERT_TRUE(res) << "the engine's diagnostic server did not answer";
  EXPECT_EQ(res->status, 200);
  EXPECT_NE(res->body.find("\"threads\":"), std::string::npos) << res->body;
  // Beside the JSON data, the chart page itself must be served.
  auto page = client.Get("/debug/charts/");
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find("<canvas"), std::string::npos);
  // 127.0.0.2 is a loopback address too, but not the one the server is bound to.
  httplib::Client other("127.0.0.2", 6060);
  other.set_connection_timeout(std::chrono::seconds(1));
  EXPECT_FALSE(other.Get("/debug/charts/data"));

  // Marking the task terminated in the database is what ends the waiting engine. Wait gives it 30
  // s, and the exit status must be 0.
  ASSERT_TRUE(pt::ExecSql(root_.ScanTaskDb(), "UPDATE dlp_scan_task SET terminated = 1"));
  const std::optional<int> status = engine.Wait(std::chrono::seconds(30));
  ASSERT_TRUE(status.has_value()) << "the engine did not end after the task was terminated";
  EXPECT_EQ(*status, 0);
}

}  // namespace
