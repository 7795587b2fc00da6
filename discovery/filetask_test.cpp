// The per-file task over real entries (regular files, links, pipes, sockets, vanished files),
// its count tables, the worker pool and the fault line with the traces of every thread.
#include "discovery/filetask.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "discovery/scanloop.h"
#include "utils/utilfunc/limits.h"

namespace sarvo::discovery {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using policydefinition::Policy;
using policydefinition::ScanTaskFileObject;
using sensitivedetect::PolicyMatchResult;
using sensitivedetect::RuleMatchResult;

// Counts every occurrence of what in text, overlapping ones included, because each search resumes
// one character past the previous hit; for example, "aaa" holds "aa" twice.
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Returns one name per entry of /proc/self/task, which is the thread id of each thread alive at
// the moment of reading; the tests look for these ids in the trace headers.
std::set<std::string> ThreadIds() {
  std::set<std::string> ids;
  for (const auto& e : fs::directory_iterator("/proc/self/task")) {
    ids.insert(e.path().filename().string());
  }
  return ids;
}

// Threads parked on a condition variable until the object goes.
class ParkedThreads {
 public:
  // The constructor returns only once all n threads have raised parked_ under the lock, so the
  // caller knows they are alive and blocked on cv_. Each thread notifies after counting itself so
  // that this wait checks the count again.
  explicit ParkedThreads(int n) {
    for (int i = 0; i < n; ++i) {
      threads_.emplace_back([this] {
        std::unique_lock lock(mu_);
        ++parked_;
        cv_.notify_all();
        cv_.wait(lock, [this] { return release_; });
      });
    }
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return parked_ == n; });
  }
  // release_ is set under the lock before the notify, so a thread cannot check the predicate and
  // then miss the wake. Every thread is joined, so none outlives mu_ and cv_.
  ~ParkedThreads() {
    {
      std::lock_guard lock(mu_);
      release_ = true;
    }
    cv_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int parked_ = 0;
  bool release_ = false;
  std::vector<std::thread> threads_;
};

// Three parked threads plus the test's own thread make at least four ids. Each id must head its
// own block "thread <id> (". Exactly one block is marked as the current thread, no thread failed
// to answer, and there is at least one "#0" frame per thread.
TEST(FaultLineTest, TracesCoverEveryThreadOfTheProcess) {
  ParkedThreads parked(3);
  const std::set<std::string> ids = ThreadIds();
  ASSERT_GE(ids.size(), 4u);
  const std::string traces = CollectThreadStacks(limits::kFaultTraceLimit);
  for (const std::string& id : ids) {
    EXPECT_NE(traces.find("thread " + id + " ("), std::string::npos) << id << "\n" << traces;
  }
  EXPECT_EQ(Count(traces, " current:"), 1u) << traces;
  EXPECT_EQ(Count(traces, "(no answer)"), 0u) << traces;
  EXPECT_GE(Count(traces, "  #0 "), ids.size()) << traces;
  // The traces are read by the process itself, several times in a row.
  EXPECT_NE(CollectThreadStacks(limits::kFaultTraceLimit), "");
}

// A trace cut at 200 bytes stays within the limit and starts the same way as the whole trace, so
// cutting only drops the tail.
TEST(FaultLineTest, TracesAreCutAtTheLimit) {
  ParkedThreads parked(2);
  const std::string whole = CollectThreadStacks(limits::kFaultTraceLimit);
  const std::string cut = CollectThreadStacks(200);
  EXPECT_LE(cut.size(), 200u);
  EXPECT_EQ(cut.substr(0, 10), whole.substr(0, 10));
}

// The first job throws a std::exception, whose text is logged. The second throws an int, which is
// logged as "unknown exception". Each fault gets its own trace line, which is why two trace lines
// are expected.
TEST(FaultLineTest, GuardedJobThatThrowsLogsBothLines) {
  ::testing::internal::CaptureStderr();
  RunGuarded([] { throw std::runtime_error("index out of range [3] with length 1"); });
  RunGuarded([] { throw 42; });
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(Count(log, "Recovered from panic: index out of range [3] with length 1"), 1u) << log;
  EXPECT_EQ(Count(log, "Recovered from panic: unknown exception"), 1u) << log;
  EXPECT_EQ(Count(log, "msg=\"panic堆栈信息: thread "), 2u) << log;
}

// A pool of 8 given 3 jobs starts no more than 3 threads. A pool of 2 given 20 jobs stays at 2
// threads and queues the rest, so 3 + 20 = 23 jobs run. The log is read after both pools are
// destroyed at the end of the block.
TEST(WorkerPoolTest, StartsThreadsAsNeededAndSurvivesFaultyJobs) {
  WaitGroup wg;
  std::atomic<int> ran{0};
  ::testing::internal::CaptureStderr();
  {
    detail::WorkerPool pool(8);
    wg.Add(3);
    for (int i = 0; i < 3; ++i) {
      pool.Submit([&, i] {
        ++ran;
        wg.Done();
        // The throw comes after wg.Done(), so Wait returns anyway; only this one fault line is
        // expected.
        if (i == 1) throw std::runtime_error("job fault");
      });
    }
    wg.Wait();
    EXPECT_LE(pool.ThreadCount(), 3u);
    // More jobs than threads queue up and all run.
    detail::WorkerPool small(2);
    wg.Add(20);
    for (int i = 0; i < 20; ++i) {
      small.Submit([&] {
        ++ran;
        wg.Done();
      });
    }
    wg.Wait();
    EXPECT_EQ(small.ThreadCount(), 2u);
  }
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(ran.load(), 23);
  EXPECT_EQ(Count(log, "Recovered from panic: job fault"), 1u) << log;
}

// ---- The per-file task over real entries ----

class ScanFileTest : public ::testing::Test {
 protected:
  // Each test gets its own directory from mkdtemp and a fresh progress bar of 100. The pause is
  // zero unless a test sets one.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "sarvo-file-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    run_.scanProgressBar = progressbar::CreateTotal(100);
    run_.file_pause = 0ms;
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Reads the step count as the number right after the first '(' of the progress line; stoll stops
  // at the first character that is not a digit.
  int64_t Steps() {
    const std::string line = run_.scanProgressBar->Line();
    return std::stoll(line.substr(line.find('(') + 1));
  }
  // Runs the task for one entry and returns the log.
  std::string Scan(const std::string& path, int64_t size) {
    // The task runs with task id 1 and first file id 3. The wait group is released by scanFile on
    // every way out, so Wait cannot hang. stderr is captured around the call to return the log.
    ScanTaskFileObject file{5, 1, path, size, "扫描中", 0};
    WaitGroup wg;
    wg.Add(1);
    ::testing::internal::CaptureStderr();
    scanFile(run_, "/root|/other", 1, 3, wg, file);
    wg.Wait();
    return ::testing::internal::GetCapturedStderr();
  }
  std::string dir_;
  ScanRun run_;
};

// A symbolic link, a named pipe and a socket are each logged once as skipped, and each advances
// the progress bar by exactly one step.
TEST_F(ScanFileTest, EntriesThatAreNotRegularContentAreSkippedWithAStep) {
  const std::string link = dir_ + "/link";
  fs::create_symlink("/etc/passwd", link);
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string sock = dir_ + "/sock";
  const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // addr is zero-initialised, so the bytes of sun_path after the copied path stay zero and
  // terminate it. Closing the descriptor leaves the socket file on disk for the scan.
  std::copy(sock.begin(), sock.end(), addr.sun_path);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ::close(s);
  struct Case {
    std::string path;
    std::string line;
  };
  const std::vector<Case> cases = {{link, "msg=\"\\n跳过链接文件: " + link + "\""},
                                   {fifo, "msg=\"\\n跳过命名管道文件: " + fifo + "\""},
                                   {sock, "msg=\"\\n跳过本地套接字文件: " + sock + "\""}};
  int64_t steps = 0;
  for (const Case& c : cases) {
    const std::string log = Scan(c.path, 10);
    EXPECT_EQ(Count(log, c.line), 1u) << log;
    EXPECT_EQ(Steps(), ++steps) << c.path;
  }
}

// For a path that does not exist, the lstat failure is logged with the system's error text, and
// the progress bar does not move.
TEST_F(ScanFileTest, VanishedFileLogsItsStatusFailureAndMakesNoStep) {
  const std::string log = Scan(dir_ + "/gone", 10);
  EXPECT_EQ(Count(log, "获取文件状态信息失败: lstat " + dir_ + "/gone: No such file or directory"),
            1u)
      << log;
  EXPECT_EQ(Steps(), 0);
}

// An empty file advances the bar but never calls the pause hook, even with a 2 s pause set. The
// same file holding 5 bytes calls the hook once with the full 2 s.
TEST_F(ScanFileTest, EmptyFileMakesAStepWithoutThePause) {
  const std::string path = dir_ + "/empty";
  std::ofstream(path).close();
  run_.file_pause = 2s;
  int pauses = 0;
  run_.take_file_pause = [&](std::chrono::nanoseconds) { ++pauses; };
  Scan(path, 0);
  EXPECT_EQ(pauses, 0);
  EXPECT_EQ(Steps(), 1);
  // The same file with content is paused once, for the run's pause.
  std::ofstream(path) << "hello";
  std::vector<std::chrono::nanoseconds> taken;
  run_.take_file_pause = [&](std::chrono::nanoseconds d) { taken.push_back(d); };
  Scan(path, 5);
  EXPECT_EQ(taken, std::vector<std::chrono::nanoseconds>{std::chrono::nanoseconds(2s)});
  EXPECT_EQ(Steps(), 2);
}

// No pause hook is set here, so the task itself must take at least the 150 ms pause before
// returning.
TEST_F(ScanFileTest, RegularFileGoesThroughThePipelineAndPauses) {
  const std::string path = dir_ + "/doc.txt";
  std::ofstream(path) << "hello";
  run_.file_pause = 150ms;
  const auto start = std::chrono::steady_clock::now();
  const std::string log = Scan(path, 5);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
  EXPECT_EQ(Steps(), 1);
  EXPECT_EQ(Count(log, "获取文件状态信息失败"), 0u) << log;
}

// ---- Count tables ----

Policy KeywordPolicy(int64_t id) {
  // Keyword rules 1 and 2 both start with "secret", rule 3 starts with "salary", and rule 4 has no
  // keywords. Rules 5 and 6 carry data-identifier group names.
  Policy p;
  p.Summary.Id = id;
  auto& rules = p.DetectionRuleSet.KeywordDetectRuleSet;
  rules[1].Body = {{1, 1, "secret", 0, false}, {2, 1, "confidential", 0, false}};
  rules[2].Body = {{3, 2, "secret", 0, false}};
  rules[3].Body = {{4, 3, "salary", 0, false}};
  rules[4].Body = {};
  auto& di = p.DetectionRuleSet.DataIdentifierDetectRuleSet;
  di[5].Body.DataIdentifierId.GroupName = "身份证";
  di[6].Body.DataIdentifierId.GroupName = "银行卡";
  return p;
}

// Builds a rule result of the given type holding values matched values, each with one context
// entry.
std::shared_ptr<RuleMatchResult> Found(int64_t type, int values) {
  auto r = std::make_shared<RuleMatchResult>();
  r->RuleContext.Type = type;
  for (int i = 0; i < values; ++i) {
    r->SensitiveData.push_back("v" + std::to_string(i));
    r->SensitiveDataCtx.push_back("c");
  }
  return r;
}

// Keyword counts: "secret" is 2 (rule 1) plus 3 (rule 2), giving 5, and "salary" is 1. Rule 4,
// rule 99, policy 12 and the null entry 13 add nothing. The only type-3 result, with 4 values,
// gives "身份证" 4.
TEST(CountTableTest, KeywordsCountUnderTheFirstKeywordOfEachRule) {
  const std::vector<Policy> policies = {KeywordPolicy(10), KeywordPolicy(11)};
  PolicyMatchTable table;
  auto p10 = std::make_shared<PolicyMatchResult>();
  p10->RulesMatchResult[1] = Found(1, 2);  // matched by "confidential": still counted as "secret"
  p10->RulesMatchResult[2] = Found(1, 3);  // another rule whose first keyword is "secret"
  p10->RulesMatchResult[3] = Found(1, 1);
  p10->RulesMatchResult[4] = Found(1, 7);          // no keywords: nothing to count under
  p10->RulesMatchResult[99] = Found(1, 1);         // not a rule of the policy
  p10->RulesMatchResult[200000005] = Found(3, 4);  // a data identifier
  p10->RulesMatchResult[100000001] = Found(2, 4);  // a regular expression
  table[10] = p10;
  table[12] = p10;  // a policy that is not loaded
  table[13] = nullptr;
  EXPECT_EQ(detail::KeywordCounts(table, policies), (CountTable{{"secret", 5}, {"salary", 1}}));
  EXPECT_EQ(detail::DataIdCounts(table, policies), (CountTable{{"身份证", 4}}));

  auto p11 = std::make_shared<PolicyMatchResult>();
  p11->RulesMatchResult[200000006] = Found(3, 2);
  p11->RulesMatchResult[200000005] = Found(3, 1);
  p11->RulesMatchResult[200000077] = Found(3, 1);  // missing rule: no group name
  // With p11 added, "身份证" becomes 4 + 1 = 5 and "银行卡" is 2. The result with no matching rule is
  // counted under an empty group name, and an empty table yields no counts.
  table[11] = p11;
  EXPECT_EQ(detail::DataIdCounts(table, policies),
            (CountTable{{"身份证", 5}, {"银行卡", 2}, {"", 1}}));
  EXPECT_EQ(detail::KeywordCounts({}, policies), CountTable{});
}

}  // namespace
}  // namespace sarvo::discovery
