// System tests of the installed programs. The build is installed once with `cmake --install`
// into a temporary root; every test gives that root fresh databases (the schema and the demo
// policies), runs the installed engine (which starts the installed worker) over a tree on a
// private system bus, and reads what it wrote: the incident rows, the scan task, the log and
// the calls that the fake scan-control service received.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "policy-scheduling-engine/servicescheduling/policydb/policydb_testing.h"
#include "tests/system/installed.h"
#include "tests/testing/responderfakes.h"
#include "tests/testing/testing.h"
#include "utils/utilfunc/uniquefd.h"

namespace {

namespace fs = std::filesystem;
namespace pt = sarvo::policydb::testing;
using namespace std::chrono_literals;
using sarvo::testing::CountOf;
using sarvo::testing::EnvChanges;
using sarvo::testing::FakeScanControl;
using sarvo::testing::RunResult;
using sarvo::utilfunc::UniqueFd;

// The made-up numbers of the sample tree (scripts/demo/make_tree.py); incident rows hold the
// identifiers as their validators mask them.
constexpr char kId[] = "110101199003077774";
constexpr char kMaskedId[] = "110101******7774";
constexpr char kMaskedXlsId[] = "110101******1233";  // the committed workbook's own number
constexpr char kMaskedCard[] = "6222******3446";
constexpr char kPhone[] = "13800138000";
constexpr char kCompleted[] = "\nAll tasks are completed.\n";
constexpr char kFileCall[] =
    R"("method":"com.morva.dlp.TransControlInterface.SensitiveDiscoverySendKeywordScanningFile","signature":"ssx","args":[)";
constexpr char kCompletionCall[] =
    R"("method":"com.morva.dlp.TransControlInterface.SensitiveDiscoverySendKeywordScanningFile","signature":"ssi","args":[)";

using sarvo::systemtest::InstallError;
using sarvo::systemtest::InstallRootPath;
using sarvo::systemtest::Query;
using sarvo::systemtest::Rows;

struct Incident {
  std::string file;  // below the scanned tree
  int rule_type = 0;
  int rule_id = 0;
  std::string value;
  auto operator<=>(const Incident&) const = default;
};

// What a row found, in words: the keyword, "phone" for the phone expression (whose value
// carries a neighbouring character), "id card" and "bank card" for the two identifiers with
// their expected masked numbers; anything else spelled out so that a failure shows it.
std::string Label(const Incident& i) {
  switch (i.rule_type) {
    case 1:
      return "keyword " + i.value;
    case 2:
      return i.value.find(kPhone) != std::string::npos ? "phone" : "regexp " + i.value;
    case 3:
      if (i.rule_id == 1 && (i.value == kMaskedId || i.value == kMaskedXlsId)) return "id card";
      if (i.rule_id == 2 && i.value == kMaskedCard) return "bank card";
      return "identifier " + std::to_string(i.rule_id) + " " + i.value;
    default:
      return "rule type " + std::to_string(i.rule_type) + " " + i.value;
  }
}

using Findings = std::map<std::string, std::set<std::string>>;

Findings ByFile(const std::vector<Incident>& incidents) {
  Findings out;
  for (const Incident& i : incidents) out[i.file].insert(Label(i));
  return out;
}

const std::set<std::string> kEverything = {"keyword 机密", "keyword confidential", "phone",
                                           "id card", "bank card"};

// Every file of the sample tree that holds something, with what each must give. The PDF
// carries ASCII text only, the DOC fixture writes "Confidential" capitalised (its table cells,
// which hold the numbers, come out apart), and the workbook and the JSON and XML files carry
// fewer values.
const Findings& ExpectedSampleFindings() {
  static const Findings expected = {
      {"文档/客户资料.txt", kEverything},
      {"文档/page.html", kEverything},
      {"文档/record.json", {"id card", "bank card"}},
      {"文档/record.xml", {"phone", "id card"}},
      {"office/合同.docx", kEverything},
      {"office/汇报.pptx", kEverything},
      {"office/说明.odt", kEverything},
      {"office/名单.xlsx", {"id card"}},
      {"office/note.rtf", {"id card", "bank card"}},
      {"office/report.pdf", {"keyword confidential", "phone", "id card", "bank card"}},
      {"office/lo_writer.doc", {"keyword 机密", "phone", "id card", "bank card"}},
      {"office/lo_biff8.xls", {"id card"}},
      {"office/lo_slides.ppt", {"phone", "id card", "bank card"}},
      {"archives/bundle.zip", kEverything},
      {"archives/bundle.tar", kEverything},
      {"archives/bundle.tar.gz", kEverything},
      {"archives/note.txt.gz", kEverything},
      {"archives/bundle.rar", kEverything},
      {"archives/bundle.7z", kEverything},
  };
  return expected;
}

// The paths of the regular files below `dir`, relative to it, sorted.
std::vector<std::string> FilesBelow(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out.push_back(fs::relative(e.path(), dir).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// ---- The fixture ----

struct EngineRun {
  RunResult result;
  std::string log;
};

class SystemTest : public sarvo::systemtest::InstalledRootTest {
 protected:
  std::string Engine() const { return root_ + "/bin/sarvo-control-discovery"; }

  // Writes the demo's sample tree (every supported format, decoys) into tree_.
  void MakeSampleTree() {
    const RunResult r = sarvo::testing::RunProgram(
        {sarvo::testing::DbusPython(), std::string(SARVO_SOURCE_DIR) + "/scripts/demo/make_tree.py",
         tree_, SARVO_SOURCE_DIR},
        {}, sarvo::testing::kHangGuard);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }

  // The engine's command line for a scan of tree_ with the demo policy; by default four file
  // tasks per processor, so that the sample tree takes few batches.
  std::vector<std::string> ScanArgs(const std::string& batch_size = "4") const {
    return {Engine(),    "-path", tree_,        "-policy_ids", "1",
            "-tasktype", "3",     "-batchsize", batch_size};
  }

  EnvChanges EngineEnv(EnvChanges env = {}) const {
    env.emplace("SARVO_CONTROL_DISCOVERY_ROOT", root_);
    env.emplace("LOGLEVEL", "info");
    env.emplace("DEBUG", std::nullopt);
    env.emplace("ENABLE_PPROF", std::nullopt);
    // No pauses for a busy machine: the tests run beside others.
    env.emplace("ENABLE_PERFORMANCE_FIRST", "1");
    return env;
  }

  EngineRun Scan(std::vector<std::string> argv, EnvChanges env = {}) {
    EngineRun run;
    run.result =
        sarvo::testing::RunProgram(argv, EngineEnv(std::move(env)), sarvo::testing::kHangGuard);
    run.log = TakeLog();
    return run;
  }

  std::vector<Incident> Incidents() const {
    std::vector<Incident> out;
    for (const auto& row : Query(IncidentDb(),
                                 "SELECT filepath, rule_type, rule_id, matchedsensitive "
                                 "FROM dlp_sensitive_incident_v2 ORDER BY id")) {
      Incident i;
      i.file = row[0].rfind(tree_ + "/", 0) == 0 ? row[0].substr(tree_.size() + 1) : row[0];
      i.rule_type = std::stoi(row[1]);
      i.rule_id = std::stoi(row[2]);
      i.value = row[3];
      out.push_back(std::move(i));
    }
    return out;
  }

  // The scan-control call made for the file at `rel` below tree_.
  std::string FileCall(const std::string& rel) const {
    return std::string(kFileCall) + "\"" + tree_ + "\",\"" + tree_ + "/" + rel + "\",";
  }
};

// ---- A scan with keyword and data-identifier policies ----

TEST_F(SystemTest, SampleTreeGivesEveryExpectedFindingAndNoDecoy) {
  MakeSampleTree();
  FakeScanControl fake;
  ASSERT_TRUE(fake.ok()) << fake.error();
  const EngineRun run = Scan(ScanArgs());
  ASSERT_EQ(run.result.status, 0) << run.result.err;
  ASSERT_FALSE(run.result.timed_out);
  EXPECT_NE(run.result.out.find(kCompleted), std::string::npos) << run.result.out << run.log;

  const std::vector<Incident> incidents = Incidents();
  EXPECT_EQ(ByFile(incidents), ExpectedSampleFindings()) << run.log;
  // Both members of the zip (one in a nested zip) are found, each with its own rows.
  const auto rows_of = [&](const std::string& file) {
    return std::count_if(incidents.begin(), incidents.end(),
                         [&](const Incident& i) { return i.file == file; });
  };
  EXPECT_EQ(rows_of("archives/bundle.zip"), 2 * rows_of("文档/客户资料.txt"));
  for (const Incident& i : incidents) {
    EXPECT_NE(i.file.rfind("decoys/", 0), 0u) << i.file << " " << Label(i);
  }
  // Every row belongs to the one task and to policy 1.
  EXPECT_EQ(Query(IncidentDb(),
                  "SELECT COUNT(*) FROM dlp_sensitive_incident_v2 "
                  "WHERE policy_id <> 1 OR task_id <> 1"),
            (Rows{{"0"}}));

  // Every file of the task got its one scan-control call, and the task its completion call.
  const std::vector<std::string> calls = fake.Calls();
  std::string all;
  for (const std::string& c : calls) all += c + "\n";
  for (const std::string& rel : FilesBelow(tree_)) {
    if (rel == "decoys/server.log") continue;  // exempt by the policy's path exception
    EXPECT_EQ(CountOf(all, FileCall(rel)), 1u) << rel;
  }
  ASSERT_FALSE(calls.empty());
  EXPECT_NE(calls.back().find(std::string(kCompletionCall) + "\"" + tree_ + "\",\"\",0]"),
            std::string::npos)
      << calls.back();
  EXPECT_EQ(Query(ScanTaskDb(), "SELECT completed FROM dlp_scan_task"), (Rows{{"1"}}));
}

// ---- Extraction in the worker and in process ----

TEST_F(SystemTest, MultiprocessModeOnAndOffGiveTheSameIncidents) {
  MakeSampleTree();
  std::map<std::string, std::vector<Incident>> by_mode;
  for (const char* mode : {"1", "0"}) {
    SCOPED_TRACE(std::string("USE_MULTIPROCESS_MODE=") + mode);
    ASSERT_TRUE(pt::ExecSql(IncidentDb(), "DELETE FROM dlp_sensitive_incident_v2"));
    ASSERT_TRUE(
        pt::ExecSql(ScanTaskDb(), "DELETE FROM dlp_scan_task; DELETE FROM dlp_scan_task_filelist"));
    const EngineRun run = Scan(ScanArgs(), {{"USE_MULTIPROCESS_MODE", mode}});
    ASSERT_EQ(run.result.status, 0) << run.result.err;
    EXPECT_NE(run.result.out.find(kCompleted), std::string::npos) << run.log;
    // Only multiprocess mode makes the document queues that the worker is served from.
    EXPECT_EQ(run.log.find("文档任务队列成功") != std::string::npos, std::string(mode) == "1")
        << run.log;
    std::vector<Incident> incidents = Incidents();
    EXPECT_EQ(ByFile(incidents), ExpectedSampleFindings()) << run.log;
    std::sort(incidents.begin(), incidents.end());
    by_mode[mode] = std::move(incidents);
  }
  EXPECT_EQ(by_mode["1"], by_mode["0"]);
}

// ---- Resume after the engine was killed ----

TEST_F(SystemTest, ScanKilledMidwayIsResumedAndEveryFileIsDoneOnce) {
  MakeSampleTree();
  const std::vector<std::string> files = FilesBelow(tree_);
  FakeScanControl fake;
  ASSERT_TRUE(fake.ok()) << fake.error();
  // A batch size this small gives one file per batch whatever the number of processors, so
  // the engine can be killed halfway through the tree.
  const std::vector<std::string> args = ScanArgs("0.001");
  {
    sarvo::testing::Child engine(args, EngineEnv(), work_.path() + "/first.err");
    ASSERT_TRUE(engine.ok()) << engine.error();
    const auto deadline = std::chrono::steady_clock::now() + sarvo::testing::kHangGuard;
    size_t done = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      engine.ReadLine(20ms);  // keeps the engine's output flowing
      const Rows rows = fs::exists(ScanTaskDb())
                            ? Query(ScanTaskDb(),
                                    "SELECT COUNT(*) FROM dlp_scan_task_filelist "
                                    "WHERE status = '扫描完成'")
                            : Rows{};
      done = rows.empty() ? 0 : std::stoul(rows[0][0]);
      if (done >= 6) break;
    }
    ASSERT_GE(done, 6u) << "the engine did not get halfway";
    const pid_t killed = engine.pid();
    ASSERT_EQ(kill(killed, SIGKILL), 0);
    const std::optional<int> status = engine.Wait(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 128 + SIGKILL);
    // The killed engine's last calls may still be on their way to the fake.
    ASSERT_TRUE(fake.Settle(killed));
  }
  const std::string first_log = TakeLog();
  const Rows left =
      Query(ScanTaskDb(), "SELECT COUNT(*) FROM dlp_scan_task_filelist WHERE status <> '扫描完成'");
  ASSERT_EQ(left.size(), 1u);
  ASSERT_GT(std::stoul(left[0][0]), 0u) << "the scan ended before it was killed";
  const size_t calls_before = fake.Calls().size();
  EXPECT_EQ(first_log.find("All tasks are completed."), std::string::npos);

  std::vector<std::string> resumed = args;
  resumed.push_back("-resumescan");
  const EngineRun run = Scan(resumed);
  ASSERT_EQ(run.result.status, 0) << run.result.err;
  EXPECT_NE(run.result.out.find(kCompleted), std::string::npos) << run.log;
  EXPECT_NE(run.log.find("msg=\"断点续扫...\""), std::string::npos) << run.log;
  EXPECT_NE(run.log.find("断点续扫任务已经完成!"), std::string::npos) << run.log;

  // The same task, now completed, with every file done; only the file that was being scanned
  // when the engine died was taken again (one retry).
  EXPECT_EQ(Query(ScanTaskDb(), "SELECT id, completed FROM dlp_scan_task"), (Rows{{"1", "1"}}));
  EXPECT_EQ(
      Query(ScanTaskDb(), "SELECT COUNT(*) FROM dlp_scan_task_filelist WHERE status <> '扫描完成'"),
      (Rows{{"0"}}));
  const Rows retried =
      Query(ScanTaskDb(), "SELECT filepath FROM dlp_scan_task_filelist WHERE retries > 0");
  EXPECT_LE(retried.size(), 1u);

  const std::vector<std::string> calls = fake.Calls();
  ASSERT_GT(calls.size(), calls_before);
  std::string first;
  std::string second;
  for (size_t i = 0; i < calls.size(); ++i) (i < calls_before ? first : second) += calls[i] + "\n";
  size_t in_both = 0;
  for (const std::string& rel : files) {
    if (rel == "decoys/server.log") continue;
    const size_t a = CountOf(first, FileCall(rel));
    const size_t b = CountOf(second, FileCall(rel));
    EXPECT_LE(a, 1u) << rel;
    EXPECT_LE(b, 1u) << rel;
    EXPECT_GE(a + b, 1u) << rel << " was never scanned";
    if (a + b == 2) {
      ++in_both;
      ASSERT_EQ(retried.size(), 1u);
      EXPECT_EQ(retried[0][0], tree_ + "/" + rel);
    }
  }
  EXPECT_LE(in_both, 1u);
  EXPECT_EQ(CountOf(first, kCompletionCall), 0u);
  EXPECT_EQ(CountOf(second, kCompletionCall), 1u);
  EXPECT_NE(calls.back().find(kCompletionCall), std::string::npos) << calls.back();

  EXPECT_EQ(ByFile(Incidents()), ExpectedSampleFindings()) << first_log << run.log;
}

// ---- Hostile names and a FIFO ----

TEST_F(SystemTest, HostileNamesAreScannedAndAFifoDoesNotHangTheScan) {
  const std::string secret = "机密 身份证号码 " + std::string(kId) + "\n";
  const std::vector<std::string> names = {
      "line\nbreak.txt",
      "quote\"double'single.txt",
      "$(touch sarvo-pwned).txt",
      "`touch sarvo-pwned`.txt",
      "-rf.txt",
      "--help",
      "-",
      "semi;colon|pipe&amp<>.txt",
      "back\\slash\ttab.txt",
      " leading and trailing space .txt",
      "\xff\xfe invalid utf-8 \xc3(.txt",
      std::string(250, 'n') + ".txt",
      "-dir\nname/" + std::string(200, 'd') + "/" + std::string(200, 'e') + "/inner.txt",
  };
  for (const std::string& name : names) {
    const fs::path path = fs::path(tree_) / name;
    fs::create_directories(path.parent_path());
    ASSERT_TRUE(sarvo::testing::WriteFile(path.string(), secret)) << name;
  }
  ASSERT_TRUE(sarvo::testing::WriteFile(tree_ + "/plain.txt", "nothing here\n"));
  // FIFOs with and without a scanned extension: nothing ever writes to them.
  ASSERT_EQ(mkfifo((tree_ + "/pipe.txt").c_str(), 0600), 0);
  ASSERT_EQ(mkfifo((tree_ + "/-fifo").c_str(), 0600), 0);
  // A file whose path is longer than the system takes (made one directory at a time): it
  // cannot be listed, and the rest of the scan goes on.
  {
    UniqueFd dir(open(tree_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir.valid());
    const std::string part(250, 'z');
    for (int depth = 0; depth < 20 && dir.valid(); ++depth) {
      ASSERT_EQ(mkdirat(dir.get(), part.c_str(), 0700), 0);
      dir.reset(openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    ASSERT_TRUE(dir.valid());
    const UniqueFd fd(openat(dir.get(), "deep.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd.valid());
    ASSERT_EQ(write(fd.get(), secret.data(), secret.size()), static_cast<ssize_t>(secret.size()));
  }
  fs::remove("sarvo-pwned");

  FakeScanControl fake;
  ASSERT_TRUE(fake.ok()) << fake.error();
  // A FIFO opened for reading would hold the run forever: the run ends by itself.
  const EngineRun run = Scan(ScanArgs());
  ASSERT_FALSE(run.result.timed_out) << run.log;
  EXPECT_EQ(run.result.status, 0) << run.result.err;
  EXPECT_NE(run.result.out.find(kCompleted), std::string::npos) << run.log;

  // Every sensitive file is found under its own name, byte for byte.
  std::map<std::string, std::set<std::string>> found;
  for (const Incident& i : Incidents()) found[i.file].insert(Label(i));
  std::map<std::string, std::set<std::string>> want;
  for (const std::string& name : names) want[name] = {"keyword 机密", "id card"};
  EXPECT_EQ(found, want) << run.log;

  // Both FIFOs were listed and passed over without being opened.
  EXPECT_NE(run.log.find("跳过命名管道文件: " + tree_ + "/pipe.txt\""), std::string::npos)
      << run.log;
  EXPECT_NE(run.log.find("跳过命名管道文件: " + tree_ + "/-fifo\""), std::string::npos) << run.log;

  // The path too long to list is logged by the walk.
  EXPECT_NE(run.log.find("level=error msg=\"walk recursively error: lstat " + tree_ + "/zzz"),
            std::string::npos)
      << run.log;

  // No name was run as a command, by the engine or by anything it started.
  EXPECT_FALSE(fs::exists("sarvo-pwned"));
  EXPECT_FALSE(fs::exists(tree_ + "/sarvo-pwned"));
  EXPECT_FALSE(fs::exists(root_ + "/sarvo-pwned"));
  EXPECT_EQ(Query(ScanTaskDb(), "SELECT completed FROM dlp_scan_task"), (Rows{{"1"}}));
  // The too-long path is more than the temporary directory's removal can reach.
  EXPECT_EQ(sarvo::testing::RunProgram({"rm", "-rf", "--", tree_}).status, 0);
}

// ---- No peer service on the bus ----

TEST_F(SystemTest, AbsentServicesAreLoggedAndTheScanStillWritesItsIncidents) {
  MakeSampleTree();
  // The incident record goes to the log-transmission service too; neither it nor the
  // scan-control service owns its name on this bus.
  ASSERT_TRUE(pt::ExecSql(PolicyDb(),
                          "INSERT INTO dlp_response_rule_inused(id, policy_id, name, "
                          "rule_type_id, description) VALUES (101, 1, '上报事件', 4, '')"));
  const EngineRun run = Scan(ScanArgs());
  ASSERT_FALSE(run.result.timed_out) << run.log;
  EXPECT_EQ(run.result.status, 0) << run.result.err;
  EXPECT_NE(run.result.out.find(kCompleted), std::string::npos) << run.log;
  EXPECT_EQ(ByFile(Incidents()), ExpectedSampleFindings()) << run.log;

  // Each file's call, each match call and the completion call failed and were logged.
  const size_t files = FilesBelow(tree_).size() - 1;  // less the exempt log file
  const size_t matched = ExpectedSampleFindings().size();
  EXPECT_EQ(CountOf(run.log, "level=error msg=\"发射信号"), files + matched + 1) << run.log;
  EXPECT_NE(run.log.find(R"(level=error msg="发射信号\"敏感信息扫描任务已经扫描完成\"失败:)"),
            std::string::npos)
      << run.log;
  // Every incident record that could not be handed over was logged: one per matched
  // document, and the zip holds two (one in its nested zip).
  EXPECT_EQ(CountOf(run.log, "调用Quillet接口"), matched + 1) << run.log;
  EXPECT_EQ(Query(ScanTaskDb(), "SELECT completed FROM dlp_scan_task"), (Rows{{"1"}}));
}

// ---- One engine per install root ----

TEST_F(SystemTest, ASecondEngineIsRefusedWhileTheFirstScansAndTheFirstRunIsWhole) {
  MakeSampleTree();
  FakeScanControl fake;
  ASSERT_TRUE(fake.ok()) << fake.error();
  // One file per batch, so that the first engine is still scanning when the second starts.
  const std::vector<std::string> args = ScanArgs("0.001");
  sarvo::testing::Child first(args, EngineEnv(), work_.path() + "/first.err");
  ASSERT_TRUE(first.ok()) << first.error();
  std::string first_out;
  const auto deadline = std::chrono::steady_clock::now() + sarvo::testing::kHangGuard;
  size_t done = 0;
  while (std::chrono::steady_clock::now() < deadline && done < 3) {
    if (auto line = first.ReadLine(20ms)) first_out += *line + "\n";
    const Rows rows = fs::exists(ScanTaskDb())
                          ? Query(ScanTaskDb(),
                                  "SELECT COUNT(*) FROM dlp_scan_task_filelist "
                                  "WHERE status = '扫描完成'")
                          : Rows{};
    done = rows.empty() ? 0 : std::stoul(rows[0][0]);
  }
  ASSERT_GE(done, 3u) << "the first engine did not start scanning";
  const std::vector<std::string> sock_before = FilesBelow(root_ + "/sock");

  // The first engine is stopped while the second runs, so that it still holds the root
  // however slowly the second one starts.
  ASSERT_EQ(kill(first.pid(), SIGSTOP), 0);
  const RunResult second =
      sarvo::testing::RunProgram(args, EngineEnv(), sarvo::testing::kHangGuard);
  ASSERT_EQ(kill(first.pid(), SIGCONT), 0);
  const std::string holder =
      "另一个引擎正在使用安装目录: " + root_ + " (pid " + std::to_string(first.pid()) + ")";
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err, holder + "\n");
  EXPECT_EQ(second.out, "");
  // The first engine's socket and lock are as they were.
  EXPECT_EQ(FilesBelow(root_ + "/sock"), sock_before);
  EXPECT_EQ(sarvo::testing::ReadFile(root_ + "/sock/sarvo-control-discovery.lock"),
            std::to_string(first.pid()) + "\n");

  while (auto line = first.ReadLine(sarvo::testing::kHangGuard)) first_out += *line + "\n";
  const std::optional<int> status = first.Wait(sarvo::testing::kHangGuard);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  const std::string log = TakeLog();
  EXPECT_NE(first_out.find("All tasks are completed."), std::string::npos) << first_out;
  // Both runs logged into the one directory: the refusal is there once, and nothing else of
  // a second run.
  EXPECT_EQ(CountOf(log, "level=error msg=\"" + holder + "\""), 1u) << log;
  EXPECT_EQ(CountOf(log, "Sarvo Engine starting"), 1u) << log;

  const std::vector<Incident> incidents = Incidents();
  EXPECT_EQ(ByFile(incidents), ExpectedSampleFindings()) << log;
  const auto rows_of = [&](const std::string& file) {
    return std::count_if(incidents.begin(), incidents.end(),
                         [&](const Incident& i) { return i.file == file; });
  };
  EXPECT_EQ(rows_of("archives/bundle.zip"), 2 * rows_of("文档/客户资料.txt"));
  EXPECT_EQ(Query(ScanTaskDb(), "SELECT id, completed FROM dlp_scan_task"), (Rows{{"1", "1"}}));
}

// ---- Bus time limits ----

// A lock file linked to a file elsewhere, in a socket directory of our own or one that others
// may write (where anyone could have made that link), stops the installed engine before it
// writes anything: the linked file keeps its content and its time.
TEST_F(SystemTest, ALockFileLinkedElsewhereStopsTheEngineAndTheLinkedFileIsUntouched) {
  const std::string sock = root_ + "/sock";
  const std::string lock = sock + "/sarvo-control-discovery.lock";
  const std::string target = work_.path() + "/precious";
  const struct {
    const char* name;
    mode_t sock_mode;
    std::string want;
  } cases[] = {
      {"own sock/", 0700, "无法锁定安装目录: " + lock + ": the lock file has 2 links"},
      {"sock/ others may write", 0777,
       "无法锁定安装目录: the socket directory " + sock +
           " can be written by other users (mode 0777)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(sarvo::testing::WriteFile(target, "precious\n"));
    const timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, target.c_str(), old_times, 0), 0);
    ASSERT_EQ(link(target.c_str(), lock.c_str()), 0);
    ASSERT_EQ(chmod(sock.c_str(), c.sock_mode), 0);
    const RunResult r =
        sarvo::testing::RunProgram(ScanArgs(), EngineEnv(), sarvo::testing::kHangGuard);
    ASSERT_EQ(chmod(sock.c_str(), 0700), 0);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.want + "\n");
    EXPECT_EQ(r.out, "");
    const std::string log = TakeLog();
    EXPECT_EQ(CountOf(log, "level=error msg=\"" + c.want + "\""), 1u) << log;
    EXPECT_EQ(sarvo::testing::ReadFile(target), "precious\n");
    struct stat st {};
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
    EXPECT_EQ(FilesBelow(sock), std::vector<std::string>{"sarvo-control-discovery.lock"});
    ASSERT_EQ(unlink(lock.c_str()), 0);
  }
}

// An install root that another user owns or could change, or such a bin/, worker program,
// reader module, database file or directory above the root, stops the installed engine before
// it opens a database, its log or its socket: one line on standard error names the path, and
// nothing in the root changes.
TEST_F(SystemTest, AnInstallRootOthersCouldChangeStopsTheEngineBeforeItWritesThere) {
  const std::string lead = "无法信任安装目录: ";
  const std::string bin = root_ + "/bin";
  const std::string worker = bin + "/sarvo-tasktransfer";
  const std::string module = bin + "/sarvo-tasktransfer-pdf.so";
  const std::string policy_db = root_ + "/db/sarvo.policy.db";
  const std::string parent = fs::path(root_).parent_path();
  ASSERT_TRUE(sarvo::testing::WriteFile(tree_ + "/a.txt", "机密\n"));
  const struct {
    const char* name;
    std::string path;
    mode_t mode;  // 0: keep the mode
    uid_t owner;
    std::string want;
  } cases[] = {
      {"root 0777", root_, 0777, geteuid(),
       lead + "the install root " + root_ + " can be written by other users (mode 0777)"},
      {"root of nobody", root_, 0, 65534,
       lead + "the install root " + root_ + " belongs to another user (uid 65534)"},
      {"bin/ writable by others", bin, 0757, geteuid(),
       lead + "the directory " + bin + " can be written by other users (mode 0757)"},
      {"worker writable by others", worker, 0757, geteuid(),
       lead + "the worker program " + worker + " can be written by other users (mode 0757)"},
      {"module writable by others", module, 0646, geteuid(),
       lead + "the reader module " + module + " can be written by other users (mode 0646)"},
      {"policy database writable by others", policy_db, 0666, geteuid(),
       lead + "the database file " + policy_db + " can be written by other users (mode 0666)"},
      {"parent writable by others", parent, 0777, geteuid(),
       lead + "the parent directory " + parent + " can be written by other users (mode 0777)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.owner != geteuid() && geteuid() != 0) continue;  // only root can give a file away
    struct stat before {};
    ASSERT_EQ(stat(c.path.c_str(), &before), 0);
    if (c.mode != 0) {
      ASSERT_EQ(chmod(c.path.c_str(), c.mode), 0);
    }
    ASSERT_EQ(chown(c.path.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
    const RunResult r =
        sarvo::testing::RunProgram(ScanArgs(), EngineEnv(), sarvo::testing::kHangGuard);
    ASSERT_EQ(chown(c.path.c_str(), before.st_uid, static_cast<gid_t>(-1)), 0);
    ASSERT_EQ(chmod(c.path.c_str(), before.st_mode & 07777), 0);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.want + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(FilesBelow(root_ + "/log"), std::vector<std::string>{});
    EXPECT_EQ(FilesBelow(root_ + "/sock"), std::vector<std::string>{});
    EXPECT_EQ(
        FilesBelow(root_ + "/db"),
        (std::vector<std::string>{"sarvo.incident.db", "sarvo.policy.db", "sarvo.scantask.db"}));
    EXPECT_EQ(Query(ScanTaskDb(), "SELECT COUNT(*) FROM dlp_scan_task"), (Rows{{"0"}}));
  }
  // Put right, the same root scans.
  const EngineRun run = Scan(ScanArgs());
  EXPECT_EQ(run.result.status, 0) << run.result.err;
  EXPECT_NE(run.result.out.find(kCompleted), std::string::npos) << run.log;
}

TEST_F(SystemTest, ABusThatNeverAnswersEndsTheRunWithinTheConnectLimit) {
  ASSERT_TRUE(sarvo::testing::WriteFile(tree_ + "/a.txt", "机密\n"));
  sarvo::testing::SilentBus silent;  // the system bus for this run
  ASSERT_TRUE(silent.ok()) << silent.error();
  const auto start = std::chrono::steady_clock::now();
  const EngineRun run = Scan(ScanArgs());
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(run.result.timed_out) << run.log;
  EXPECT_EQ(run.result.status, 0) << run.result.err;
  EXPECT_GE(silent.accepted(), 1);
  EXPECT_GE(took, 9s);
  // It gives up once, at the connection's limit.
  EXPECT_EQ(CountOf(run.log,
                    "level=error msg=\"连接到系统总线失败: no answer from the system bus "
                    "within 10 s\""),
            1u)
      << run.log;
  EXPECT_EQ(run.result.out.find("All tasks are completed."), std::string::npos);
  EXPECT_EQ(Query(ScanTaskDb(), "SELECT COUNT(*) FROM dlp_scan_task"), (Rows{{"0"}}));
}

TEST_F(SystemTest, AScanControlServiceThatNeverRepliesCostsEachCallTheCallLimitSideBySide) {
  constexpr int kFiles = 6;
  for (int i = 0; i < kFiles; ++i) {
    ASSERT_TRUE(sarvo::testing::WriteFile(tree_ + "/f" + std::to_string(i) + ".txt",
                                          "机密 " + std::string(kId) + "\n"));
  }
  FakeScanControl silent("silent");
  ASSERT_TRUE(silent.ok()) << silent.error();
  // One batch of all the files: each makes its scanning-file call and its detection call, and
  // the task its completion call.
  const auto start = std::chrono::steady_clock::now();
  const EngineRun run = Scan(ScanArgs(std::to_string(kFiles)));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(run.result.timed_out) << run.log;
  EXPECT_EQ(run.result.status, 0) << run.result.err;
  EXPECT_NE(run.result.out.find(kCompleted), std::string::npos) << run.log;
  // The calls went unanswered: the last of them may still be on their way to the fake.
  ASSERT_TRUE(silent.Settle());
  EXPECT_EQ(silent.Calls().size(), static_cast<size_t>(2 * kFiles + 1));
  EXPECT_EQ(CountOf(run.log, "失败: Method call timed out"), static_cast<size_t>(2 * kFiles + 1))
      << run.log;
  // Three rounds of calls at 5 s each; one call at a time would take at least
  // (2 * kFiles + 1) * 5 s, as the service never answers, whatever the host's load.
  EXPECT_GE(took, 14s);
  EXPECT_LT(took, (2 * kFiles + 1) * 5s);
  std::set<std::string> files;
  for (const Incident& i : Incidents()) files.insert(i.file);
  EXPECT_EQ(files.size(), static_cast<size_t>(kFiles)) << run.log;
}

// ---- Masked data-identifier values ----

TEST_F(SystemTest, XEndingAndGroupedValuesAreMaskedInRowsRecordsReportsLogAndConsole) {
  // Identity card numbers with the check character X, in both cases, and card numbers written
  // in groups, found by a data identifier whose pattern takes the groups.
  const std::vector<std::pair<std::string, std::string>> values = {
      {"11010519491231002X", "110105******002X"},
      {"11010519491231002x", "110105******002x"},
      {"4111 1111 1111 1111", "4111******1111"},
      {"5555-5555-5555-4444", "5555******4444"},
  };
  ASSERT_TRUE(sarvo::testing::WriteFile(
      tree_ + "/ids.txt", "身份证 " + values[0].first + "\n另一张 " + values[1].first + "\n"));
  ASSERT_TRUE(sarvo::testing::WriteFile(
      tree_ + "/cards.txt", "卡号 " + values[2].first + " 与 " + values[3].first + " 付款\n"));
  sarvo::testing::HttpListener http;
  ASSERT_TRUE(http.ok());
  FakeScanControl fake;
  ASSERT_TRUE(fake.ok()) << fake.error();
  sarvo::testing::FakeLogTransmit records;
  ASSERT_TRUE(records.ok()) << records.error();
  ASSERT_TRUE(pt::ExecSql(
      PolicyDb(),
      "UPDATE dlp_system_configuration SET value = '" + http.Url("/report") +
          "' WHERE key = 'IncidentServerDomain';"
          "INSERT INTO dlp_data_identifier_list(id, name, groupname, validator_id, regexp_pcre, "
          "regexp_hyperscan, normalizer_id, description) VALUES (3, '分组银行卡号', '银行卡号', "
          "51, '\\b\\d{4}[ -]\\d{4}[ -]\\d{4}[ -]\\d{4}\\b', "
          "'\\b\\d{4}[ -]\\d{4}[ -]\\d{4}[ -]\\d{4}\\b', 4, 'Card numbers in groups');"
          "INSERT INTO dlp_detection_rule_data_identifier(id, name, data_identifier_id, "
          "maxmatches, \"distinct\", description) VALUES (3, '分组卡号检测', 3, 0, 0, '');"
          "INSERT INTO dlp_detection_rule_inused(policy_id, rule_id, rule_type_id) "
          "VALUES (1, 3, 3);"
          "INSERT INTO dlp_response_rule_inused(id, policy_id, name, rule_type_id, description) "
          "VALUES (101, 1, '上报事件', 4, ''), (102, 1, '上报服务器', 5, '');"));
  const EngineRun run = Scan(ScanArgs(), {{"DEBUG", "1"}});
  ASSERT_FALSE(run.result.timed_out) << run.log;
  EXPECT_EQ(run.result.status, 0) << run.result.err;
  EXPECT_NE(run.result.out.find(kCompleted), std::string::npos) << run.log;

  // Rows: the masked values; the contexts keep the text as it was.
  std::multiset<std::string> stored;
  std::string contexts;
  for (const auto& row : Query(IncidentDb(),
                               "SELECT matchedsensitive, matchedsensitivectx "
                               "FROM dlp_sensitive_incident_v2 WHERE rule_type = 3")) {
    stored.insert(row[0]);
    contexts += row[1] + "\n";
  }
  EXPECT_EQ(stored, (std::multiset<std::string>{values[0].second, values[1].second,
                                                values[2].second, values[3].second}));
  for (const auto& [raw, masked] : values) {
    EXPECT_NE(contexts.find(raw), std::string::npos) << raw << "\n" << contexts;
  }

  std::string sent;  // the records and the reports, as they arrived
  const std::vector<sarvo::testing::QuilletCall> got = records.Records();
  EXPECT_EQ(got.size(), 2u);
  for (const auto& r : got) sent += r.raw + "\n";
  const auto requests = http.Requests();
  EXPECT_EQ(requests.size(), 2u);
  for (const auto& r : requests) sent += r.target + "\n";
  for (const auto& [raw, masked] : values) {
    std::string escaped;  // "*" travels as %2A in a report
    for (char c : masked) escaped += c == '*' ? std::string("%2A") : std::string(1, c);
    EXPECT_TRUE(sent.find(masked) != std::string::npos || sent.find(escaped) != std::string::npos)
        << masked << "\n"
        << sent;
  }
  // Nowhere the value in full: not in the records and reports, not in the log, not on the
  // console (debug mode echoes every message there).
  for (const auto& [raw, masked] : values) {
    std::string digits;
    for (char c : raw) {
      if (c != ' ' && c != '-') digits += c;
    }
    for (const std::string& text : {sent, run.log, run.result.out}) {
      EXPECT_EQ(text.find(raw), std::string::npos) << raw << "\n" << text;
      EXPECT_EQ(text.find(digits), std::string::npos) << digits << "\n" << text;
    }
  }
  // The pipeline's per-value lines and the logged report address show the masked values.
  for (const auto& [raw, masked] : values) {
    EXPECT_NE(run.log.find(": " + masked), std::string::npos) << masked << "\n" << run.log;
    EXPECT_NE(run.result.out.find(masked), std::string::npos) << masked;
  }
  EXPECT_NE(run.log.find("HTTP GET URL:"), std::string::npos) << run.log;
}

}  // namespace
