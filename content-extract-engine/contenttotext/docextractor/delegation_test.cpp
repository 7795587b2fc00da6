// Tests of the worker delegation against a stand-in worker program that keeps the real
// worker's command line and socket exchange: real processes, a real socket, the real log.
#include "content-extract-engine/contenttotext/docextractor/delegation.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <new>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "content-extract-engine/contenttotext/docextractor/docextractor.h"
#include "content-extract-engine/contenttotext/extractor_interface/readrecord.h"
#include "utils/childproc/worker.h"
#include "utils/ctrlledprint/ctrlledprint.h"
#include "utils/log/log.h"
#include "utils/unixsock/unixsock.h"
#include "utils/utilfunc/faultpoint.h"
#include "utils/utilfunc/installroot.h"
#include "utils/utilfunc/limits.h"
#include "utils/utilfunc/threadfault.h"
#include "utils/utilfunc/uniquefd.h"

namespace sarvo::docextractor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const fs::path& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

// A client of the document socket: sends `request` (when not empty) and reads to the end.
std::string Exchange(const std::string& socket_path, const std::string& request) {
  const utilfunc::UniqueFd fd = unixsock::ConnectTo(socket_path);
  if (!fd.valid()) return "<connect failed>";
  if (!request.empty()) {
    EXPECT_TRUE(unixsock::SendAll(fd.get(), request));
  }
  shutdown(fd.get(), SHUT_WR);
  std::string got;
  while (Result<std::string> chunk = unixsock::ReadOnce(fd.get(), 512)) got += *chunk;
  return got;
}

// Each test runs the delegation over a fresh install root whose worker is the stand-in.
class DelegationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("sarvo-delegation-" + std::to_string(getpid()));
    fs::remove_all(root_);
    for (const char* d : {"bin", "sock", "log", "docs", "pids"}) fs::create_directories(root_ / d);
    fs::create_symlink(SARVO_FAKE_WORKER, root_ / "bin" / "sarvo-tasktransfer");
    setenv(utilfunc::kInstallRootEnv, root_.c_str(), 1);
    unsetenv("USE_MULTIPROCESS_MODE");
    unsetenv("SARVO_FAKE_WORKER");
    setenv("SARVO_FAKE_PIDDIR", (root_ / "pids").c_str(), 1);
    log::Init();
    childproc::SetWorkerTimeLimit(20s);
    SetConnectionReadLimit(
        std::chrono::duration_cast<std::chrono::milliseconds>(limits::kSocketReadLimit));
  }
  void TearDown() override {
    Destroy();
    log::Destroy();
    multiprocessMode = false;
    for (const char* v : {"USE_MULTIPROCESS_MODE", "SARVO_FAKE_WORKER", "SARVO_FAKE_PIDDIR",
                          "SARVO_FAKE_GATE", utilfunc::kInstallRootEnv}) {
      unsetenv(v);
    }
    fs::remove_all(root_);
  }

  void Start() {
    ASSERT_TRUE(Init().has_value());
    ASSERT_TRUE(multiprocessMode);
  }
  std::string Log() const {
    std::string text;
    for (const auto& e : fs::directory_iterator(root_ / "log")) text += ReadFile(e.path());
    return text;
  }
  // Whether a message containing `part` was logged.
  bool Logged(const std::string& part) const {
    std::string quoted = log::FormatValue(part);
    if (quoted.size() >= 2 && quoted.front() == '"') quoted = quoted.substr(1, quoted.size() - 2);
    return Log().find(quoted) != std::string::npos;
  }
  // How many logged messages contain `part`.
  size_t Count(const std::string& part) const {
    std::string quoted = log::FormatValue(part);
    if (quoted.size() >= 2 && quoted.front() == '"') quoted = quoted.substr(1, quoted.size() - 2);
    const std::string log = Log();
    size_t n = 0;
    for (size_t at = log.find(quoted); at != std::string::npos; at = log.find(quoted, at + 1)) ++n;
    return n;
  }
  fs::path Doc(const std::string& name, const std::string& content) const {
    const fs::path p = root_ / "docs" / name;
    WriteFile(p, content);
    return p;
  }
  std::vector<pid_t> WorkerPids() const {
    std::vector<pid_t> pids;
    for (const auto& e : fs::directory_iterator(root_ / "pids")) {
      pids.push_back(static_cast<pid_t>(std::stol(e.path().filename().string())));
    }
    return pids;
  }
  size_t QueueLength(DelegatedFormat f) const { return QueueFigures(f).length; }

  fs::path root_;
};

TEST(MultiprocessModeTest, FromTheEnvironmentValue) {
  struct Case {
    const char* value;
    bool on;
  } cases[] = {
      {nullptr, true}, {"", true},        {"1", true},      {"TRUE", true}, {" yes ", true},
      {"On", true},    {"0", false},      {"false", false}, {"off", false}, {"no", false},
      {"2", false},    {"enable", false}, {" ", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(childproc::ParseMultiprocessMode(c.value), c.on) << (c.value ? c.value : "(unset)");
  }
}

TEST_F(DelegationTest, SingleProcessModeMakesNoSocketAndLogsNothing) {
  setenv("USE_MULTIPROCESS_MODE", "off", 1);
  ASSERT_TRUE(Init().has_value());
  EXPECT_FALSE(multiprocessMode);
  EXPECT_FALSE(fs::exists(DocumentSocketPath()));
  Destroy();
  EXPECT_EQ(Log(), "");
}

TEST_F(DelegationTest, FileModeCommandLineOfEveryFormat) {
  Start();
  setenv("SARVO_FAKE_WORKER", "args", 1);
  const std::string doc = Doc("a b.pdf", "x").string();
  const std::string sock = root_.string() + "/sock/document-ipc.sock";
  struct Case {
    DelegatedText (*fn)(const std::string&, int64_t, const std::string&);
    const char* task;
  } cases[] = {
      {pdfGetTextFromFile, "pdftask"},         {oleGetTextFromFile, "olestoragetask"},
      {docxGetTextFromFile, "docxtask"},       {xlsGetStringTextFromFile, "xlstask"},
      {xlsxGetTextFromFile, "xlsxtask"},       {pptGetTextFromFile, "ppttask"},
      {pptxGetStringTextFromFile, "pptxtask"},
  };
  for (const Case& c : cases) {
    const DelegatedText got = c.fn(doc, 1, "application/pdf");
    EXPECT_EQ(got.text, "--socket\n" + sock + "\n--task\n" + c.task + "\n--file\n/dev/fd/3");
    EXPECT_FALSE(got.elapsed.empty());
  }
}

TEST_F(DelegationTest, FileModeTextIsTheWholeStandardOutput) {
  Start();
  const std::string doc = Doc("report.pdf", "第一页 text").string();
  const DelegatedText got = pdfGetTextFromFile(doc, 11, "application/pdf");
  EXPECT_EQ(got.text, "第一页 text");
  EXPECT_TRUE(Logged("提取文本: 正在解析pdf(file)文档..."));
  EXPECT_TRUE(Logged("执行sarvo-tasktransfer命令处理PDF(file)任务成功，文件: " + doc));
  // The output itself is only printed in debug mode, never logged.
  EXPECT_FALSE(Logged("任务成功，输出:"));
}

TEST_F(DelegationTest, DebugModePrintsTheOutputWithoutLoggingIt) {
  Start();
  ctrlledprint::setDebugMode(true);
  testing::internal::CaptureStdout();
  const DelegatedText got = xlsxGetTextFromFile(Doc("a.xlsx", "cells").string(), 5, "xlsx");
  const std::string printed = testing::internal::GetCapturedStdout();
  ctrlledprint::setDebugMode(false);
  EXPECT_EQ(got.text, "cells");
  EXPECT_NE(printed.find("执行sarvo-tasktransfer命令处理XLSX(file)任务成功，输出: cells\n"),
            std::string::npos)
      << printed;
  EXPECT_EQ(printed.find("任务成功，文件:"), std::string::npos);
  EXPECT_FALSE(Logged("任务成功，输出:"));
  EXPECT_TRUE(Logged("任务成功，文件:"));
}

TEST_F(DelegationTest, BufferModeServesTheQueuedDocument) {
  Start();
  const DelegatedText got =
      pptxGetTextFromBuffer("/scan/archive.zip", "slide bytes", 11, "application/pptx");
  EXPECT_EQ(got.text, "slide bytes");
  EXPECT_EQ(QueueLength(DelegatedFormat::kPptx), 0u);
  for (const char* m :
       {"提取文本: 正在解析pptx(buffer)文档...", "PPTX文档任务入队成功!",
        "---> PPTX文档任务队列容量:", "接收任务传输客户端发来的\"任务类型\": pptxtask",
        "<--- PPTX(buffer)文档任务队列容量:", "PPTX(buffer)文档任务出队成功!",
        "PPTX(buffer)文档任务传输完成! 大小: 11 耗时:",
        "执行sarvo-tasktransfer命令处理PPTX(buffer)任务成功，文件: "
        "/scan/archive.zip"}) {
    EXPECT_TRUE(Logged(m)) << m;
  }
}

TEST_F(DelegationTest, ZeroLengthDocumentIsServedAsZeroBytes) {
  Start();
  const DelegatedText got = xlsGetTextFromBuffer("/scan/a.tar", "", 0, "application/vnd.ms-excel");
  EXPECT_EQ(got.text, "");
  EXPECT_TRUE(Logged("XLS(buffer)文档任务传输完成! 大小: 0 耗时:"));
}

TEST_F(DelegationTest, ConcurrentWorkersEachReceiveTheirOwnDocument) {
  Start();
  setenv("SARVO_FAKE_WORKER", "jitter", 1);  // workers connect in a shuffled order
  constexpr int kWorkers = 16;
  std::vector<std::future<std::string>> results;
  for (int i = 0; i < kWorkers; ++i) {
    results.push_back(std::async(std::launch::async, [i] {
      const std::string doc = "document-" + std::to_string(i) + std::string(size_t(i) * 997, 'x');
      const DelegatedText got = i % 4 == 3 ? xlsxGetTextFromBuffer("/scan/z.zip", doc, 1, "xlsx")
                                           : pdfGetTextFromBuffer("/scan/z.zip", doc, 1, "pdf");
      return got.text == doc ? std::string("ok") : "got " + got.text.substr(0, 20);
    }));
  }
  for (int i = 0; i < kWorkers; ++i) EXPECT_EQ(results[size_t(i)].get(), "ok") << i;
  EXPECT_EQ(QueueLength(DelegatedFormat::kPdf), 0u);
  EXPECT_EQ(QueueLength(DelegatedFormat::kXlsx), 0u);
}

TEST_F(DelegationTest, WorkerThatNeverConnectsLeavesNothingQueued) {
  Start();
  setenv("SARVO_FAKE_WORKER", "noconnect", 1);
  EXPECT_EQ(pdfGetTextFromBuffer("/scan/a.zip", "orphan", 6, "pdf").text, "");
  EXPECT_EQ(QueueLength(DelegatedFormat::kPdf), 0u);
  // The next worker gets its own document, never the orphan.
  unsetenv("SARVO_FAKE_WORKER");
  EXPECT_EQ(pdfGetTextFromBuffer("/scan/b.zip", "mine", 4, "pdf").text, "mine");
}

TEST_F(DelegationTest, ForeignConnectionsGetNothing) {
  Start();
  const std::string gate = (root_ / "gate").string();
  setenv("SARVO_FAKE_WORKER", "gate", 1);
  setenv("SARVO_FAKE_GATE", gate.c_str(), 1);
  auto worker = std::async(std::launch::async, [] {
    return pdfGetTextFromBuffer("/scan/a.zip", "private bytes", 13, "pdf").text;
  });
  while (QueueLength(DelegatedFormat::kPdf) == 0) std::this_thread::sleep_for(1ms);

  // This process is not a worker: right task name, wrong peer.
  const std::string sock = DocumentSocketPath();
  for (const char* request : {"pdftask", "PDFTASK", "notatask", ""}) {
    EXPECT_EQ(Exchange(sock, request), "") << request;
  }
  EXPECT_EQ(QueueLength(DelegatedFormat::kPdf), 1u);
  EXPECT_TRUE(Logged("PDF(buffer)文档任务出队失败: no task queued for worker pid " +
                     std::to_string(getpid())));
  EXPECT_TRUE(Logged("接收任务传输客户端发来的\"任务类型\"出错: EOF"));
  // A name that is no task is said so before the connection is closed.
  EXPECT_TRUE(Logged("未知的\"任务类型\"，连接已关闭: PDFTASK"));
  EXPECT_TRUE(Logged("未知的\"任务类型\"，连接已关闭: notatask"));

  WriteFile(gate, "");
  EXPECT_EQ(worker.get(), "private bytes");
  EXPECT_EQ(QueueLength(DelegatedFormat::kPdf), 0u);
}

// A process of another user: the owner-only socket keeps it out, and should the file's mode
// be loosened, the server still gives it nothing.
TEST_F(DelegationTest, OtherUsersGetNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  Start();
  const std::string sock = DocumentSocketPath();
  auto as_nobody = [&sock]() -> int {
    const pid_t pid = fork();
    if (pid == 0) {
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
      const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::memcpy(addr.sun_path, sock.data(), sock.size());
      if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(20);
      // The server may already have closed the connection: no SIGPIPE, and no data either way.
      send(fd, "pdftask", 7, MSG_NOSIGNAL);
      shutdown(fd, SHUT_WR);
      char c;
      _exit(read(fd, &c, 1) <= 0 ? 0 : 12);  // end of stream or reset: no data
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(as_nobody(), 20);  // connection refused by the file's mode
  ASSERT_EQ(chmod(sock.c_str(), 0666), 0);
  EXPECT_EQ(as_nobody(), 0);  // connected, served nothing
  EXPECT_TRUE(Logged("拒绝其他用户进程的连接:"));
  EXPECT_FALSE(Logged("接收任务传输客户端发来的\"任务类型\": pdftask"));
}

TEST_F(DelegationTest, EmptyQueueReportsItsReason) {
  Start();
  EXPECT_EQ(Exchange(DocumentSocketPath(), "xlstask"), "");
  EXPECT_TRUE(Logged("XLS(buffer)文档任务出队失败: empty queue"));
}

TEST_F(DelegationTest, HungWorkerIsKilledAtTheLimit) {
  Start();
  childproc::SetWorkerTimeLimit(300ms);
  setenv("SARVO_FAKE_WORKER", "hang", 1);
  EXPECT_EQ(docxGetTextFromFile(Doc("a.docx", "x").string(), 1, "docx").text, "");
  EXPECT_EQ(docxGetTextFromBuffer("/scan/a.zip", "x", 1, "docx").text, "");
  EXPECT_EQ(QueueLength(DelegatedFormat::kDocx), 0u);
  EXPECT_TRUE(Logged("执行sarvo-tasktransfer命令处理DOCX(file)任务超时，已终止: 300ms"));
  EXPECT_TRUE(Logged("执行sarvo-tasktransfer命令处理DOCX(buffer)任务超时，已终止: 300ms"));
  // The kill at the limit is the engine's own: one line says it, no failure line follows.
  EXPECT_EQ(Count("任务超时，已终止:"), 2u) << Log();
  EXPECT_FALSE(Logged("任务出错:")) << Log();
  const std::vector<pid_t> pids = WorkerPids();
  ASSERT_EQ(pids.size(), 2u);
  for (pid_t pid : pids) {
    EXPECT_NE(kill(pid, 0), 0) << pid;  // killed and reaped
    EXPECT_EQ(errno, ESRCH);
  }
}

TEST_F(DelegationTest, FailingWorkerYieldsNoTextAndItsErrorIsLogged) {
  Start();
  struct Case {
    const char* mode;
    const char* stderr_text;
  } cases[] = {{"crash", "fake worker crashed"}, {"fail", "bad input"}};
  for (const Case& c : cases) {
    setenv("SARVO_FAKE_WORKER", c.mode, 1);
    // A failure gives no text and no elapsed time either.
    const std::string doc = Doc("a.ppt", "x").string();
    const DelegatedText from_file = pptGetTextFromFile(doc, 1, "ppt");
    EXPECT_EQ(from_file.text, "") << c.mode;
    EXPECT_EQ(from_file.elapsed, "") << c.mode;
    const DelegatedText from_buffer = pptGetTextFromBuffer("/scan/a.zip", "x", 1, "ppt");
    EXPECT_EQ(from_buffer.text, "") << c.mode;
    EXPECT_EQ(from_buffer.elapsed, "") << c.mode;
    // The worker's standard error (its line end dropped), then the path of the file read.
    EXPECT_TRUE(Logged(std::string("执行sarvo-tasktransfer命令处理PPT(file)任务出错: ") +
                       c.stderr_text + " " + doc))
        << c.mode;
    EXPECT_TRUE(Logged(std::string("执行sarvo-tasktransfer命令处理PPT(buffer)任务出错: ") +
                       c.stderr_text + " /scan/a.zip"))
        << c.mode;
  }
  EXPECT_EQ(QueueLength(DelegatedFormat::kPpt), 0u);
}

TEST_F(DelegationTest, SilentWorkerIsReportedByHowItEnded) {
  Start();
  struct Case {
    const char* mode;
    const char* reason;
  } cases[] = {{"killed", "signal: killed"}, {"quiet", "exit status 4"}};
  for (const Case& c : cases) {
    setenv("SARVO_FAKE_WORKER", c.mode, 1);
    EXPECT_EQ(xlsGetTextFromFile(Doc("a.xls", "x").string(), 1, "xls").text, "") << c.mode;
    EXPECT_EQ(xlsGetTextFromBuffer("/scan/a.zip", "x", 1, "xls").text, "") << c.mode;
    for (const char* form : {"(file)", "(buffer)"}) {
      EXPECT_TRUE(
          Logged(std::string("执行sarvo-tasktransfer命令处理XLS") + form + "任务出错: " + c.reason))
          << c.mode << form << "\n"
          << Log();
    }
  }
  EXPECT_EQ(QueueLength(DelegatedFormat::kXls), 0u);
}

// How a worker ended decides what the read of its document noted: memory that ran out (its own
// out-of-memory status, an end by a signal that the engine did not send, a loader that could
// not map it, a document it was never handed or not handed whole) or a failed read (a reader's
// failure, a library that is missing, an end at the time limit).
TEST_F(DelegationTest, WorkersThatRanOutOfMemoryAreNotedSo) {
  Start();
  using extractor_interface::ReadOutcome;
  const std::string mapped =
      "worker not started: sarvo-tasktransfer: error while loading shared libraries: "
      "libpoppler.so.126: failed to map segment from shared object";
  struct Case {
    const char* mode;
    bool buffer;
    ReadOutcome outcome;
    std::string reason;
  } cases[] = {
      {"killed", false, ReadOutcome::kOutOfMemory, "signal: killed"},
      {"killed", true, ReadOutcome::kOutOfMemory, "signal: killed"},
      {"crash", false, ReadOutcome::kOutOfMemory, "fake worker crashed"},  // SIGABRT
      {"crash", true, ReadOutcome::kOutOfMemory, "fake worker crashed"},
      {"segv", false, ReadOutcome::kOutOfMemory, "fake worker faulted"},
      {"segv", true, ReadOutcome::kOutOfMemory, "fake worker faulted"},
      {"oom", false, ReadOutcome::kOutOfMemory, "out of memory"},
      {"oom", true, ReadOutcome::kOutOfMemory, "out of memory"},
      {"loader", false, ReadOutcome::kOutOfMemory, mapped},
      {"loader", true, ReadOutcome::kOutOfMemory, mapped},
      {"noconnect", true, ReadOutcome::kOutOfMemory, "document not served to the worker"},
      {"hangup", true, ReadOutcome::kOutOfMemory, "document not sent whole to the worker"},
      {"nolib", false, ReadOutcome::kFailed, "exit status 127"},
      {"quiet", true, ReadOutcome::kFailed, "exit status 4"},
      {"fail", false, ReadOutcome::kFailed, "exit status 3"},
      {"hang", true, ReadOutcome::kFailed, "worker timed out"},
  };
  // More than a socket holds: a worker that goes away unread makes the sending fail.
  const std::string document(4 << 20, 'x');
  for (const Case& c : cases) {
    setenv("SARVO_FAKE_WORKER", c.mode, 1);
    childproc::SetWorkerTimeLimit(std::string_view(c.mode) == "hang" ? 200ms : 20s);
    const extractor_interface::ScopedReadRecord record;
    const DelegatedText got = c.buffer
                                  ? docxGetTextFromBuffer("/scan/a.zip", document, 1, "docx")
                                  : docxGetTextFromFile(Doc("a.docx", "x").string(), 1, "docx");
    EXPECT_EQ(got.text, "") << c.mode << c.buffer;
    EXPECT_EQ(record.outcome(), c.outcome) << c.mode << c.buffer;
    EXPECT_EQ(record.reason(), c.reason) << c.mode << c.buffer;
  }
  EXPECT_EQ(QueueLength(DelegatedFormat::kDocx), 0u);
  EXPECT_FALSE(Logged("任务成功")) << Log();
}

// Memory that runs out in the server's thread after it took a worker's document: the worker
// reads nothing and ends as after an empty document, but the read is noted as one that memory
// did not suffice for, never as an empty success.
TEST_F(DelegationTest, DocumentTakenButNotSentIsNotAnEmptySuccess) {
  Start();
  utilfunc::SetFaultProbe([](utilfunc::FaultPoint point, std::string_view) {
    if (point == utilfunc::FaultPoint::kServeDocument) throw std::bad_alloc();
  });
  const extractor_interface::ScopedReadRecord record;
  const DelegatedText got = pdfGetTextFromBuffer("/scan/a.zip", "secret", 6, "pdf");
  utilfunc::SetFaultProbe(nullptr);
  utilfunc::ClearThreadOutOfMemory();
  EXPECT_EQ(got.text, "");
  EXPECT_EQ(record.outcome(), extractor_interface::ReadOutcome::kOutOfMemory);
  EXPECT_EQ(record.reason(), "document not sent whole to the worker");
  EXPECT_TRUE(Logged("PDF(buffer)文档任务出队成功!"));
  EXPECT_TRUE(
      Logged("执行sarvo-tasktransfer命令处理PDF(buffer)任务出错: document not sent whole to the "
             "worker /scan/a.zip"))
      << Log();
  EXPECT_FALSE(Logged("任务成功")) << Log();
  EXPECT_EQ(QueueLength(DelegatedFormat::kPdf), 0u);
  // The next document is served whole again.
  EXPECT_EQ(pdfGetTextFromBuffer("/scan/b.zip", "again", 5, "pdf").text, "again");
}

// The worker's diagnostic lines are logged one each, with the path, as their messages: an
// entry of the worker's own log gives its message, not the whole entry. The worker's line for
// a cut text is no diagnostic: it makes the read partial.
TEST_F(DelegationTest, WorkerDiagnosticsAreLoggedOnceEachAsMessages) {
  Start();
  setenv("SARVO_FAKE_WORKER", "diag", 1);
  const std::string doc = Doc("a.docx", "x").string();
  const extractor_interface::ScopedReadRecord record;
  EXPECT_EQ(docxGetTextFromFile(doc, 1, "docx").text, "said");
  // The worker said that its text was cut: the rest of the document was not read.
  EXPECT_EQ(record.outcome(), extractor_interface::ReadOutcome::kPartial);
  EXPECT_EQ(Count("执行sarvo-tasktransfer命令处理DOCX(file)任务诊断: 加密文档 " + doc), 1u)
      << Log();
  EXPECT_EQ(Count("执行sarvo-tasktransfer命令处理DOCX(file)任务诊断: "
                  "文档文本超过上限，其后的内容已截断: 5 " +
                  doc),
            1u)
      << Log();
  EXPECT_EQ(Count("任务诊断:"), 2u) << Log();
  EXPECT_EQ(Log().find("2026-01-02T03:04:05"), std::string::npos) << Log();
}

TEST_F(DelegationTest, MissingWorkerProgramStartsNothingAndKeepsNothingQueued) {
  Start();
  fs::remove(root_ / "bin" / "sarvo-tasktransfer");
  EXPECT_EQ(oleGetTextFromBuffer("/scan/a.zip", "doc", 3, "ole").text, "");
  EXPECT_EQ(QueueLength(DelegatedFormat::kOle), 0u);
  // The line says why the worker never ran and names the file.
  std::istringstream lines(Log());
  int said = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("执行sarvo-tasktransfer命令处理OLE(buffer)任务出错: ") == std::string::npos)
      continue;
    ++said;
    EXPECT_NE(line.find(" /scan/a.zip\" func="), std::string::npos) << line;
  }
  EXPECT_EQ(said, 1) << Log();
  EXPECT_TRUE(Logged("提取文本: 正在解析OLE(buffer)文档..."));
}

TEST_F(DelegationTest, StaleSocketFileIsReplacedAndRemovedAtStop) {
  const std::string sock = DocumentSocketPath();
  WriteFile(sock, "left by an earlier run");
  Start();
  struct stat st {};
  ASSERT_EQ(lstat(sock.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(pdfGetTextFromBuffer("/scan/a.zip", "ok", 2, "pdf").text, "ok");
  EXPECT_TRUE(Logged("\t创建文档任务传输服务端监听器成功! Listening on: " + sock));
  Destroy();
  EXPECT_FALSE(fs::exists(sock));
  EXPECT_TRUE(Logged("关闭文档任务传输服务端监听器"));
  EXPECT_TRUE(Logged("\t服务器端退出或接收客户端连接出错:"));
  EXPECT_TRUE(Logged("PDF(buffer)文档任务队列容量:"));
}

TEST_F(DelegationTest, DestroyReturnsWhileAConnectionIsBlocked) {
  Start();
  const utilfunc::UniqueFd fd = unixsock::ConnectTo(DocumentSocketPath());
  ASSERT_TRUE(fd.valid());
  // The handler now waits for a task name that never comes.
  auto stopped = std::async(std::launch::async, [] { Destroy(); });
  EXPECT_EQ(stopped.wait_for(60s), std::future_status::ready);
  EXPECT_FALSE(fs::exists(DocumentSocketPath()));
}

TEST_F(DelegationTest, SilentPeerIsClosedAtTheReadLimit) {
  Start();
  SetConnectionReadLimit(200ms);
  const utilfunc::UniqueFd fd = unixsock::ConnectTo(DocumentSocketPath());
  ASSERT_TRUE(fd.valid());
  char c;
  EXPECT_EQ(read(fd.get(), &c, 1), 0);  // the server gives up and closes; nothing was sent
  EXPECT_TRUE(Logged("接收任务传输客户端发来的\"任务类型\"出错: i/o timeout"));
}

TEST_F(DelegationTest, NoDescriptorLeaksIntoWorkers) {
  Start();
  setenv("SARVO_FAKE_WORKER", "fds", 1);
  // Hold a connection open on the server side and keep other workers running meanwhile.
  const utilfunc::UniqueFd held = unixsock::ConnectTo(DocumentSocketPath());
  ASSERT_TRUE(held.valid());
  std::vector<std::future<std::string>> results;
  for (int i = 0; i < 6; ++i) {
    results.push_back(std::async(std::launch::async, [this, i] {
      return i % 2 == 0 ? pdfGetTextFromFile(Doc("f" + std::to_string(i), "x").string(), 1, "").text
                        : pdfGetTextFromBuffer("/scan/a.zip", "x", 1, "").text;
    }));
  }
  // A file-mode worker holds its document as descriptor 3, and nothing else of ours.
  for (size_t i = 0; i < results.size(); ++i) {
    EXPECT_EQ(results[i].get(), i % 2 == 0 ? "0\n1\n2\n3" : "0\n1\n2");
  }
}

// The worker reads the very file that the engine opened, through descriptor 3; a path that
// is not a regular file reached without a link starts no worker.
TEST_F(DelegationTest, FileModeHandsTheOpenDocumentToTheWorker) {
  Start();
  const fs::path doc = Doc("handed.pdf", "handed text");
  EXPECT_EQ(pdfGetTextFromFile(doc.string(), 1, "").text, "handed text");

  fs::create_symlink(doc, root_ / "docs" / "link.pdf");
  ASSERT_EQ(mkfifo((root_ / "docs" / "fifo.pdf").c_str(), 0600), 0);
  for (const char* name : {"link.pdf", "fifo.pdf", "missing.pdf"}) {
    const std::string p = (root_ / "docs" / name).string();
    const DelegatedText got = pdfGetTextFromFile(p, 1, "");
    EXPECT_EQ(got.text, "") << name;
    EXPECT_TRUE(Logged("执行sarvo-tasktransfer命令处理PDF(file)任务出错: open " + p)) << name;
  }
  EXPECT_EQ(WorkerPids().size(), 1u);  // only the first document started a worker
}

// In multiprocess mode the extractors' callback operations of the seven formats go to the
// worker, each with its own task name; their plain operations and plain text stay here.
TEST_F(DelegationTest, ExtractorsHandCallbackOperationsToTheWorker) {
  Start();
  setenv("SARVO_FAKE_WORKER", "args", 1);
  const std::string doc = Doc("d", "not really a document").string();
  const std::string sock = DocumentSocketPath();
  struct Case {
    const char* type;
    const char* task;
  } cases[] = {
      {"application/pdf", "pdftask"},
      {"application/x-ole-storage", "olestoragetask"},
      {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", "docxtask"},
      {"application/vnd.ms-excel", "xlstask"},
      {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "xlsxtask"},
      {"application/vnd.ms-powerpoint", "ppttask"},
      {"application/vnd.openxmlformats-officedocument.presentationml.presentation", "pptxtask"},
  };
  for (const Case& c : cases) {
    const TextExtractor& ex = TextExtractorFactory(c.type);
    std::vector<std::string> seen;
    OnTextDetectHandler bytes = [&](const std::string& path, int64_t size, const std::string& type,
                                    std::string_view text, int64_t length, const Context&) {
      EXPECT_EQ(size, 21);
      EXPECT_EQ(type, c.type);
      EXPECT_EQ(length, int64_t(text.size()));
      seen.push_back(path + "|" + std::string(text));
      return extractor_interface::HandlerResult{};
    };
    OnStringTextDetectHandler strings = [&](const std::string& path, int64_t, const std::string&,
                                            const std::string& text, int64_t, const Context&) {
      seen.push_back(path + "|" + text);
      return extractor_interface::HandlerResult{};
    };
    const std::string file_args =
        std::string("--socket\n") + sock + "\n--task\n" + c.task + "\n--file\n/dev/fd/3";
    const std::string buffer_args =
        std::string("--socket\n") + sock + "\n--task\n" + c.task + "\n--buffer";
    EXPECT_EQ(ex.GetTextFromFileWithCallback(doc, 21, c.type, 1, bytes, {}).text, file_args);
    EXPECT_EQ(ex.GetStringTextFromFileWithCallback(doc, 21, c.type, 1, strings, {}).text,
              file_args);
    EXPECT_EQ(ex.GetTextFromBufferWithCallback("/a.zip", "member", 21, c.type, 1, bytes, {}).text,
              buffer_args);
    EXPECT_EQ(
        ex.GetStringTextFromBufferWithCallback("/a.zip", "member", 21, c.type, 1, strings, {}).text,
        buffer_args);
    EXPECT_EQ(seen, (std::vector<std::string>{doc + "|" + file_args, doc + "|" + file_args,
                                              "/a.zip|" + buffer_args, "/a.zip|" + buffer_args}))
        << c.type;
    // The plain operations parse here: the bytes are no document, so nothing comes back.
    EXPECT_NE(ex.GetTextFromFile(doc, 21, c.type, 1).text, file_args) << c.type;
  }
  EXPECT_EQ(WorkerPids().size(), 4 * std::size(cases));
  // Plain text is never delegated.
  const TextExtractor& text = TextExtractorFactory("text/plain; charset=utf-8");
  EXPECT_EQ(text.GetTextFromFile(doc, 21, "text/plain; charset=utf-8", 1).text,
            "not really a document");
  for (int i = 0; i < kDelegatedFormatCount; ++i) {
    EXPECT_EQ(QueueLength(static_cast<DelegatedFormat>(i)), 0u) << i;
  }
}

// Output beyond the limit is cut there: the document yields the text gathered so far, and
// the cut is logged.
TEST_F(DelegationTest, OverlongWorkerOutputIsCutAtTheLimit) {
  Start();
  SetWorkerOutputLimit(1000);
  setenv("SARVO_FAKE_WORKER", "flood", 1);
  const DelegatedText got = xlsxGetTextFromFile(Doc("a.xlsx", "x").string(), 1, "xlsx");
  SetWorkerOutputLimit(limits::kWorkerOutputLimit);
  EXPECT_EQ(got.text, std::string(1000, 'o'));
  EXPECT_FALSE(got.elapsed.empty());
  EXPECT_TRUE(Logged("执行sarvo-tasktransfer命令处理XLSX(file)任务输出过大，已截断: 1000 " +
                     (root_ / "docs" / "a.xlsx").string()));
}

// A socket directory that another user owns or can write is refused at start: nothing is
// listened on there, and no buffer-mode worker is started, since it would connect to
// whatever socket sits at the path.
TEST_F(DelegationTest, ForeignWritableSocketDirectoryIsRefused) {
  const std::string dir = (root_ / "sock").string();
  struct Case {
    const char* name;
    mode_t mode;
    uid_t owner;
    std::string reason;
  } cases[] = {
      {"writable by others", 0777, geteuid(),
       "the socket directory " + dir + " can be written by other users (mode 0777)"},
      {"owned by another user", 0700, 65534,
       "the socket directory " + dir + " belongs to another user (uid 65534)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.owner != geteuid() && geteuid() != 0) continue;
    ASSERT_EQ(chown(dir.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
    ASSERT_EQ(chmod(dir.c_str(), c.mode), 0);
    Start();
    EXPECT_TRUE(Logged("\t创建文档任务传输服务端监听器出错: " + c.reason));
    EXPECT_FALSE(fs::exists(DocumentSocketPath()));
    EXPECT_EQ(pdfGetTextFromBuffer("/scan/a.zip", "secret", 6, "pdf").text, "");
    EXPECT_TRUE(Logged("PDF(buffer)文档任务入队失败: the document socket is not being served"));
    EXPECT_TRUE(WorkerPids().empty());
    EXPECT_EQ(QueueLength(DelegatedFormat::kPdf), 0u);
    Destroy();
    ASSERT_EQ(chown(dir.c_str(), geteuid(), static_cast<gid_t>(-1)), 0);
  }
  // A missing directory is made, for the owner only, and served.
  ASSERT_EQ(chmod(dir.c_str(), 0700), 0);
  fs::remove_all(dir);
  Start();
  struct stat st {};
  ASSERT_EQ(lstat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(pdfGetTextFromBuffer("/scan/a.zip", "ok", 2, "pdf").text, "ok");
}

// A document leaves its queue on every way out of the wait for its worker: when starting
// the worker throws, and when the code that waits for it throws.
TEST(DocumentQueueTest, ThrowingWaitLeavesNothingQueued) {
  DocumentQueue queue;
  auto first = queue.Push(DocumentBufferTask{"a", 1, "pdf"});
  ASSERT_TRUE(first);
  EXPECT_THROW(queue.PairWorker(*first, []() -> Result<pid_t> { throw std::bad_alloc(); }),
               std::bad_alloc);
  EXPECT_EQ(queue.figures().length, 0u);

  auto second = queue.Push(DocumentBufferTask{"b", 1, "pdf"});
  ASSERT_TRUE(second);
  ASSERT_TRUE(queue.PairWorker(*second, []() -> Result<pid_t> { return 4242; }));
  try {
    DocumentQueue::DropOnExit drop(&queue, *second);
    throw std::runtime_error("collecting the output failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(queue.figures().length, 0u);
  EXPECT_FALSE(queue.TakeFor(4242));
}

// Once its worker has ended, a document tells whether it was taken and sent whole; one taken
// and never settled counts as cut once the wait for it has passed.
TEST(DocumentQueueTest, FinishTellsWhatBecameOfTheDocument) {
  DocumentQueue queue;
  const auto paired = [&](pid_t pid) {
    auto ticket = queue.Push(DocumentBufferTask{"doc", 3, "pdf"});
    EXPECT_TRUE(ticket);
    EXPECT_TRUE(queue.PairWorker(*ticket, [pid]() -> Result<pid_t> { return pid; }));
    return *ticket;
  };
  const auto untaken = paired(101);
  const auto whole = paired(102);
  const auto cut = paired(103);
  const auto unsettled = paired(104);
  for (pid_t pid : {102, 103, 104}) EXPECT_TRUE(queue.TakeFor(pid)) << pid;
  // Taken documents are no longer counted as queued, nor taken twice.
  EXPECT_EQ(queue.figures().length, 1u);
  EXPECT_FALSE(queue.TakeFor(102));
  queue.Settle(102, true);
  queue.Settle(103, false);
  EXPECT_EQ(queue.Finish(untaken, 0ms), DocumentQueue::Delivery::kUntaken);
  EXPECT_EQ(queue.Finish(whole, 0ms), DocumentQueue::Delivery::kWhole);
  EXPECT_EQ(queue.Finish(cut, 0ms), DocumentQueue::Delivery::kCut);
  EXPECT_EQ(queue.Finish(unsettled, 10ms), DocumentQueue::Delivery::kCut);
  EXPECT_EQ(queue.figures().length, 0u);
  EXPECT_EQ(queue.Finish(whole, 0ms), DocumentQueue::Delivery::kUntaken);  // gone already
}

}  // namespace
}  // namespace sarvo::docextractor
