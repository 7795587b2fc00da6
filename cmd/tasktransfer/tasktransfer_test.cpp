// The worker program run as a real child process: its command-line cases, its side of the
// socket exchange against a small server of the test, and the OCR task on a printed image.
#include "cmd/tasktransfer/tasktransfer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "office-parse/doc-parse/docparse.h"
#include "office-parse/doc-parse/testing/office_builder.h"
#include "office-parse/ppt-parse/pptparse.h"
#include "office-parse/xls-parse/xlsparse.h"
#include "office-parse/xls/testdata/biff_builder.h"
#include "utils/childproc/childproc.h"
#include "utils/childproc/worker.h"
#include "utils/unixsock/unixsock.h"
#include "utils/utilfunc/diagnostics.h"
#include "utils/utilfunc/result.h"

namespace sarvo::tasktransfer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kWorker = SARVO_WORKER;

const std::string kFlagList =
    "  -buffer\n    \tWhether transfer the content of file or not.\n"
    "  -file string\n    \tThe full path of task file.\n"
    "  -help\n    \tShow help options.\n"
    "  -socket string\n    \tThe full path of unix socket file.\n"
    "  -task string\n    \tThe type of task.\n";
const std::string kUsage = "Usage of " + kWorker + ":\n" + kFlagList;

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

childproc::ChildOutcome RunWorker(const std::vector<std::string>& args) {
  auto r = childproc::RunChild(kWorker, args, 60s, size_t{1} << 30);
  EXPECT_TRUE(r.has_value());
  return r ? *r : childproc::ChildOutcome{};
}

// A one-connection server on a unix socket: it reads what the worker sends within a short
// wait, then writes `reply` in pieces and closes. A later connection gets nothing.
class OneShotServer {
 public:
  OneShotServer(const fs::path& path, std::string reply, bool read_first = true)
      : state_(std::make_shared<State>()) {
    state_->reply = std::move(reply);
    state_->read_first = read_first;
    state_->done = state_->served.get_future();
    fs::remove(path);
    EXPECT_TRUE(server_.Listen(path.string()));
    unixsock::SocketServer::Hooks hooks;
    // The state is shared with the serving thread, which the server does not wait for.
    hooks.serve = [state = state_](int c) { Serve(*state, c); };
    server_.StartAccepting(std::move(hooks));
  }
  ~OneShotServer() {
    server_.Stop();
    Wait();
  }
  // What the worker sent; valid once the worker has ended.
  std::string request() {
    Wait();
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->request;
  }

 private:
  struct State {
    std::string reply;
    bool read_first = true;
    std::atomic<bool> taken{false};
    std::mutex mu;
    std::string request;  // guarded by mu
    std::promise<void> served;
    std::future<void> done;
  };

  static void Serve(State& state, int c) {
    if (state.taken.exchange(true)) return;
    pollfd p{c, POLLIN, 0};
    // The worker names its task at once; "ocrtask" sends nothing, so the wait is short.
    if (state.read_first && poll(&p, 1, 2000) == 1) {
      if (Result<std::string> got = unixsock::ReadOnce(c, 1024)) {
        std::lock_guard<std::mutex> lock(state.mu);
        state.request = *got;
      }
    }
    // Written in pieces with pauses, so the worker takes it in several reads.
    for (size_t at = 0; at < state.reply.size(); at += 700) {
      if (!unixsock::SendAll(c, std::string_view(state.reply).substr(at, 700))) break;
      std::this_thread::sleep_for(2ms);
    }
    state.served.set_value();
  }

  // Waits for the connection being served to be done with; a worker that never connected
  // leaves nothing to wait for.
  void Wait() {
    if (state_->taken.load()) state_->done.wait_for(60s);
  }

  std::shared_ptr<State> state_;
  unixsock::SocketServer server_;
};

class WorkerProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("sarvo-tasktransfer-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    text_ = (dir_ / "plain.txt").string();
    std::ofstream(text_, std::ios::binary) << "身份证 110101199003074477\nline two";
    sock_ = (dir_ / "doc.sock").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  std::string text_;
  std::string sock_;
};

struct CommandCase {
  std::vector<std::string> args;
  int status;
  std::string out;
  std::string err;
};

TEST_F(WorkerProgramTest, CommandLineCases) {
  // These runs test the command line only: in sanitizer builds they skip the leak check at
  // exit, which would double their time; the buffer-mode runs below keep it.
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string saved = asan == nullptr ? "" : asan;
  setenv("ASAN_OPTIONS", (saved + ":detect_leaks=0").c_str(), 1);
  const std::string text = "身份证 110101199003074477\nline two\n";
  const CommandCase cases[] = {
      {{}, 0, "", kFlagList},
      {{"-help"}, 0, "", kFlagList},
      {{"--help", "-socket", sock_, "-task", "docxtask", "-file", text_}, 0, "", kFlagList},
      {{"-h"}, 0, "", kUsage},
      {{"--h"}, 0, "", kUsage},
      {{"-x"}, 2, "", "flag provided but not defined: -x\n" + kUsage},
      {{"-task"}, 2, "", "flag needs an argument: -task\n" + kUsage},
      {{"-buffer=maybe"},
       2,
       "",
       "invalid boolean value \"maybe\" for -buffer: parse error\n" + kUsage},
      // The socket is required in file mode too, and the file is then not read.
      {{"-task", "docxtask", "-file", text_}, 0, "", kFlagList},
      {{"-socket", sock_, "-file", text_}, 0, "", kFlagList},
      {{"-socket", sock_, "-task", "docxtask"}, 0, "", kFlagList},
      // File mode, whatever -buffer says; the socket is never used.
      {{"-socket", sock_, "-task", "docxtask", "-file", text_}, 0, text, ""},
      {{"--socket=" + sock_, "--task=docxtask", "--file=" + text_, "--buffer"}, 0, text, ""},
      {{"-socket", sock_, "-task", "docxtask", "-file", text_, "-buffer=false"}, 0, text, ""},
      // Names are compared exactly; "ocrtask" has no file mode.
      {{"-socket", sock_, "-task", "DOCXTASK", "-file", text_}, 0, "", ""},
      {{"-socket", sock_, "-task", "ocrtask", "-file", text_}, 0, "", ""},
      // A file that cannot be read is a failed read: its error, status 1.
      {{"-socket", sock_, "-task", "docxtask", "-file", (dir_ / "missing").string()},
       1,
       "",
       "open " + (dir_ / "missing").string() + ": No such file or directory\n"},
      // Flags end at the first argument that is not one.
      {{"-socket", sock_, "-task", "docxtask", "stray", "-file", text_}, 0, "", kFlagList},
      // Nobody listens on the socket.
      {{"-socket", sock_, "-task", "pdftask", "-buffer"}, 0, "", ""},
      {{"-socket", (dir_ / std::string(200, 's')).string(), "-task", "pdftask", "-buffer"},
       0,
       "",
       ""},
  };
  for (const CommandCase& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += " " + a;
    const childproc::ChildOutcome o = RunWorker(c.args);
    EXPECT_TRUE(o.exited) << joined;
    EXPECT_EQ(o.exit_status, c.status) << joined;
    EXPECT_EQ(o.out, c.out) << joined;
    EXPECT_EQ(o.err, c.err) << joined;
  }
  setenv("ASAN_OPTIONS", saved.c_str(), 1);
}

// Buffer mode against a server of the test: what the worker sends, and what it prints of
// what it receives.
TEST_F(WorkerProgramTest, BufferModeExchange) {
  const std::string three_k = std::string(2990, 'x') + "0123456789";
  const struct {
    std::string task;
    std::string reply;
    std::string request;
    std::string out;
    bool fails = false;  // the reader fails: status 1 and its error on standard error
  } cases[] = {
      // 3000 bytes in several pieces reach the task as one document.
      {"docxtask", three_k, "docxtask", three_k + "\n"},
      {"docxtask", "短文本", "docxtask", "短文本\n"},
      // The server closes without writing: nothing is printed.
      {"docxtask", "", "docxtask", ""},
      {"pdftask", "", "pdftask", ""},
      {"xlsxtask", "", "xlsxtask", ""},
      {"pptxtask", "", "pptxtask", ""},
      // Another case of a name is still sent and its reply read, then nothing is done.
      {"DOCXTASK", "ignored", "DOCXTASK", ""},
      {"nosuchtask", "ignored", "nosuchtask", ""},
      // A document that does not parse prints nothing, and its worker fails.
      {"pdftask", "not a pdf", "pdftask", "", true},
      {"xlsxtask", "not a workbook", "xlsxtask", "", true},
  };
  for (const auto& c : cases) {
    OneShotServer server(sock_, c.reply);
    const childproc::ChildOutcome o = RunWorker({"-socket", sock_, "-task", c.task, "-buffer"});
    EXPECT_TRUE(o.exited && o.exit_status == (c.fails ? 1 : 0)) << c.task << " " << o.err;
    EXPECT_EQ(server.request(), c.request) << c.task;
    EXPECT_EQ(o.out, c.out) << c.task;
    if (c.fails) {
      EXPECT_NE(o.err, "") << c.task;
    } else {
      EXPECT_EQ(o.err, "") << c.task;
    }
  }
}

// A server that closes the connection at once, before the worker has named its task, or
// while the worker is still writing: the worker ends quietly with status 0.
TEST_F(WorkerProgramTest, PeerThatClosesEarly) {
  for (int round = 0; round < 3; ++round) {
    fs::remove(sock_);
    unixsock::SocketServer closer;
    ASSERT_TRUE(closer.Listen(sock_));
    unixsock::SocketServer::Hooks hooks;
    hooks.serve = [](int) {};  // the server closes the connection as soon as this returns
    closer.StartAccepting(std::move(hooks));
    const childproc::ChildOutcome o = RunWorker({"-socket", sock_, "-task", "pdftask", "-buffer"});
    closer.Stop();
    EXPECT_TRUE(o.exited) << o.term_signal;
    EXPECT_EQ(o.exit_status, 0);
    EXPECT_EQ(o.out, "");
  }
}

// What an office reader gives in this process, as the worker reports it: the text that it
// prints, and on standard error its diagnostic lines, then its error when it fails.
struct ReaderReport {
  bool ok = false;
  std::string out;
  std::string err;
};

template <typename Read>
ReaderReport InProcess(Read read) {
  ReaderReport r;
  const utilfunc::ScopedDiagnosticSink sink([&r](std::string_view line) {
    r.err += line;
    r.err += '\n';
  });
  const Result<std::string> text = read();
  r.ok = text.has_value();
  if (text) {
    r.out = *text + "\n";
  } else {
    r.err += text.error().message + "\n";
  }
  return r;
}

// A reader that fails ends the worker with status 1: nothing on standard output, the reader's
// diagnostic lines and then its error on standard error, in file mode and in buffer mode. A
// reader's diagnostic lines are never the text, also when the reader succeeds.
TEST_F(WorkerProgramTest, AReaderThatFailsEndsTheWorkerWithItsError) {
  using FileRead = Result<std::string> (*)(const std::string&);
  using BufferRead = Result<std::string> (*)(std::string_view);
  const struct {
    std::string name;
    std::string task;
    std::string document;
    FileRead by_path;
    BufferRead by_bytes;
    bool fails;
    std::string said;  // a diagnostic line that standard error holds
  } cases[] = {
      {"encrypted doc", "olestoragetask", office_testing::EncryptedDoc("secret"),
       docparse::ProcessFile, docparse::ProcessBuffer, true, "加密文档\n"},
      {"encrypted xls", "xlstask", biff_testing::EncryptedWorkbook(u"secret"),
       xlsparse::ProcessFile, xlsparse::ProcessBuffer, true, "加密文档\n"},
      {"xls cut inside its directory", "xlstask", biff_testing::CutWorkbook(),
       xlsparse::ProcessFile, xlsparse::ProcessBuffer, true, "Error "},
      {"xls that is no compound file", "xlstask", "PK\x03\x04 not a workbook at all",
       xlsparse::ProcessFile, xlsparse::ProcessBuffer, true, "not an excel file\n"},
      {"ppt that is no compound file", "ppttask", "not a presentation", pptparse::ProcessFile,
       pptparse::ProcessBuffer, true, "Error reading ppt file: 非OLE格式文件\n"},
      {"encrypted ppt", "ppttask", office_testing::EncryptedPpt("secret 13800138000"),
       pptparse::ProcessFile, pptparse::ProcessBuffer, true, "加密文档\n"},
      {"compound file without a workbook", "xlstask", biff_testing::CompoundFileWithoutAWorkbook(),
       xlsparse::ProcessFile, xlsparse::ProcessBuffer, true, "no Workbook or Book stream\n"},
  };
  for (const auto& c : cases) {
    const fs::path doc = dir_ / "document";
    std::ofstream(doc, std::ios::binary) << c.document;
    for (const bool buffer : {false, true}) {
      SCOPED_TRACE(c.name + (buffer ? " (buffer)" : " (file)"));
      const ReaderReport want = buffer ? InProcess([&] { return c.by_bytes(c.document); })
                                       : InProcess([&] { return c.by_path(doc.string()); });
      ASSERT_EQ(want.ok, !c.fails);
      std::unique_ptr<OneShotServer> server;
      std::vector<std::string> args = {"-socket", sock_, "-task", c.task};
      if (buffer) {
        server = std::make_unique<OneShotServer>(sock_, c.document);
        args.push_back("-buffer");
      } else {
        args.insert(args.end(), {"-file", doc.string()});
      }
      const childproc::ChildOutcome o = RunWorker(args);
      EXPECT_TRUE(o.exited);
      EXPECT_EQ(o.exit_status, c.fails ? 1 : 0);
      EXPECT_EQ(o.out, want.out);
      EXPECT_EQ(o.err, want.err);
      EXPECT_NE(o.err.find(c.said), std::string::npos) << o.err;
      if (c.fails) {
        EXPECT_EQ(o.out, "");
      } else {
        EXPECT_EQ(o.out, "\n");
      }
    }
  }
}

// The libraries that a run of the worker loads, as the dynamic loader reports them.
std::string LoadedLibraries(const std::string& program, const std::vector<std::string>& args,
                            childproc::ChildOutcome* outcome) {
  setenv("LD_DEBUG", "files", 1);
  auto r = childproc::RunChild(program, args, 60s, size_t{1} << 30);
  unsetenv("LD_DEBUG");
  EXPECT_TRUE(r.has_value());
  if (!r) return {};
  *outcome = *r;
  return r->err;
}

// A run loads the libraries of its own task only: a PPT, DOC or XLS document never pays for
// the PDF, OOXML or OCR readers, which are loaded by the tasks that call them.
TEST_F(WorkerProgramTest, EachTaskLoadsOnlyTheLibrariesOfItsReader) {
  const std::vector<std::string> heavy = {"libpoppler", "libtesseract", "liblept", "libzip",
                                          "libexpat",   "libarchive",   "libcurl"};
  struct Case {
    const char* task;
    std::vector<std::string> loaded;  // of `heavy`, those that must be loaded
    std::vector<std::string> absent;  // of `heavy`, those that must not
  } cases[] = {
      {"ppttask", {}, heavy},
      {"olestoragetask", {}, heavy},
      {"xlstask", {}, heavy},
      {"pdftask", {"libpoppler"}, {"libtesseract", "liblept", "libzip", "libarchive"}},
      {"docxtask", {"libzip", "libexpat"}, {"libpoppler", "libtesseract", "liblept"}},
      {"xlsxtask", {"libzip"}, {"libpoppler", "libtesseract", "liblept"}},
      {"pptxtask", {"libzip"}, {"libpoppler", "libtesseract", "liblept"}},
  };
  for (const Case& c : cases) {
    childproc::ChildOutcome o;
    const std::string libs =
        LoadedLibraries(kWorker, {"-socket", sock_, "-task", c.task, "-file", text_}, &o);
    // The reader ran (most of them fail on plain text, with status 1), its module was loaded.
    EXPECT_TRUE(o.exited && (o.exit_status == 0 || o.exit_status == 1))
        << c.task << ": " << o.exit_status;
    EXPECT_EQ(libs.find("cannot load the reader module"), std::string::npos) << c.task;
    for (const std::string& lib : c.loaded) {
      EXPECT_NE(libs.find(lib), std::string::npos) << c.task << " without " << lib;
    }
    for (const std::string& lib : c.absent) {
      EXPECT_EQ(libs.find(lib), std::string::npos) << c.task << " with " << lib;
    }
  }
  // The DOCX task passes other content through as it is: its reader ran from its module.
  const childproc::ChildOutcome docx =
      RunWorker({"-socket", sock_, "-task", "docxtask", "-file", text_});
  EXPECT_EQ(docx.out, "身份证 110101199003074477\nline two\n");
}

// A text many times the size of the pipe goes out whole, with its one line end after it.
TEST_F(WorkerProgramTest, ALargeTextIsPrintedWhole) {
  std::string text;
  for (int i = 0; text.size() < (size_t{13} << 20); ++i) {
    text += "第" + std::to_string(i) + "行 13800138000\n";
  }
  const std::string large = (dir_ / "large.txt").string();
  std::ofstream(large, std::ios::binary) << text;
  const childproc::ChildOutcome out =
      RunWorker({"-socket", sock_, "-task", "docxtask", "-file", large});
  EXPECT_TRUE(out.Succeeded()) << out.err;
  EXPECT_EQ(out.out.size(), text.size() + 1);
  EXPECT_TRUE(out.out == text + "\n");
}

// A reader module that is missing is a failed run with the reason on standard error, never
// an empty text that passes for a document without text; the built-in tasks still run.
TEST_F(WorkerProgramTest, AMissingReaderModuleFailsItsTaskOnly) {
  const fs::path lone = dir_ / "bin" / "sarvo-tasktransfer";
  fs::create_directories(lone.parent_path());
  fs::copy_file(kWorker, lone);
  for (const char* task : {"pdftask", "docxtask", "xlsxtask", "pptxtask"}) {
    auto r = childproc::RunChild(lone.string(), {"-socket", sock_, "-task", task, "-file", text_},
                                 60s, size_t{1} << 30);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->exited) << task;
    EXPECT_EQ(r->exit_status, 1) << task;
    EXPECT_EQ(r->out, "") << task;
    EXPECT_NE(r->err.find("cannot load the reader module " + (dir_ / "bin").string() +
                          "/sarvo-tasktransfer-"),
              std::string::npos)
        << task << ": " << r->err;
  }
  auto ppt = childproc::RunChild(
      lone.string(), {"-socket", sock_, "-task", "ppttask", "-file", text_}, 60s, size_t{1} << 30);
  ASSERT_TRUE(ppt.has_value());
  // The PPT reader itself ran: plain text is no presentation.
  EXPECT_TRUE(ppt->exited);
  EXPECT_EQ(ppt->out, "");
  EXPECT_EQ(ppt->err, "Error reading ppt file: 非OLE格式文件\n非OLE格式文件\n");
}

// Under an address-space limit the worker ends in one of four ways: the loader cannot start
// it (status 127 and its words on standard error), it cannot load its reader module or runs
// out of memory later (its out-of-memory status), a library aborts, or its reader runs. A reader
// module that could not be loaded for lack of memory is never an ordinary failed run.
TEST_F(WorkerProgramTest, AReaderModuleThatCannotBeMappedIsMemoryThatRanOut) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's shadow memory needs more address space than any limit here";
#else
  const std::string prlimit = "/usr/bin/prlimit";
  if (!fs::exists(prlimit)) GTEST_SKIP() << "no prlimit";
  int module_unmapped = 0;
  for (int mib = 4; mib <= 160; mib += 2) {
    SCOPED_TRACE(std::to_string(mib) + " MiB");
    auto r = childproc::RunChild(prlimit,
                                 {"--as=" + std::to_string(size_t(mib) << 20), kWorker, "-socket",
                                  sock_, "-task", "pdftask", "-file", text_},
                                 60s, size_t{1} << 20);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->out, "");
    // A library whose allocation fails may abort (the PDF library does): the engine takes an
    // end by a signal that it did not send for lack of memory too.
    if (!r->exited) continue;
    const bool unmapped = r->err.find("failed to map segment") != std::string::npos ||
                          r->err.find("annot allocate memory") != std::string::npos;
    if (r->exit_status == 127) {
      EXPECT_NE(r->err.find("error while loading shared libraries"), std::string::npos) << r->err;
      EXPECT_TRUE(unmapped) << r->err;
    } else if (r->err.find("cannot load the reader module") != std::string::npos) {
      EXPECT_TRUE(unmapped) << r->err;
      EXPECT_EQ(r->exit_status, childproc::kWorkerOutOfMemoryStatus) << r->err;
      EXPECT_NE(r->err.find("\nout of memory\n"), std::string::npos) << r->err;
      ++module_unmapped;
    } else {
      EXPECT_TRUE(r->exit_status == childproc::kWorkerOutOfMemoryStatus || r->exit_status == 1)
          << r->exit_status << ": " << r->err;
    }
  }
  // Some limit lets the program start but not map the PDF module with its libraries.
  EXPECT_GT(module_unmapped, 0);
#endif
}

TEST(LoadFailureTest, TellsMemoryFromOtherReasons) {
  EXPECT_TRUE(
      LoadFailedForLackOfMemory("libpoppler.so.126: failed to map segment from shared object"));
  EXPECT_TRUE(LoadFailedForLackOfMemory("/x/sarvo-tasktransfer-pdf.so: Cannot allocate memory"));
  EXPECT_FALSE(LoadFailedForLackOfMemory(
      "libpoppler.so.126: cannot open shared object file: No such file or directory"));
  EXPECT_FALSE(LoadFailedForLackOfMemory("/x/sarvo-tasktransfer-pdf.so: invalid ELF header"));
}

// One run of the worker with its standard output read, waited for with wait4 so that its own
// peak resident memory is known.
struct MeasuredRun {
  bool exited = false;
  int exit_status = -1;
  std::string out;  // the first 64 MiB of standard output
  size_t out_size = 0;
  long peak_rss_kib = -1;
};

MeasuredRun RunMeasured(const std::vector<std::string>& args) {
  MeasuredRun run;
  std::vector<std::string> argv_s = {kWorker};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2 failed";
    return run;
  }
  const int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(null_in, 0);
    ::dup2(out[1], 1);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(null_in);
  if (pid < 0) {
    ::close(out[0]);
    ADD_FAILURE() << "fork failed";
    return run;
  }
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  char buf[65536];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{out[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) == 0) {
      ADD_FAILURE() << "the worker outlived its time";
      ::kill(pid, SIGKILL);
      break;
    }
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    run.out_size += static_cast<size_t>(n);
    if (run.out.size() < (size_t{64} << 20)) run.out.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  rusage usage{};
  while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  run.exited = WIFEXITED(status);
  run.exit_status = run.exited ? WEXITSTATUS(status) : -1;
  run.peak_rss_kib = usage.ru_maxrss;
  return run;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A workbook of a few KB with a hyperlink over the whole sheet and a cell in its last corner:
// the link gives its text once, after the first cell under it, and every cell keeps its value,
// so the text and the worker stay small, in file mode and in buffer mode.
TEST_F(WorkerProgramTest, HyperlinkOverTheWholeSheetStaysSmall) {
  const std::string book = SARVO_SOURCE_DIR "/office-parse/xls-parse/testdata/link_whole_sheet.xls";
  const std::string link = "邮箱 zhang.san@example.com(mailto:zhang.san@example.com)";
  for (const bool buffer : {false, true}) {
    std::unique_ptr<OneShotServer> server;
    std::vector<std::string> args = {"-socket", sock_, "-task", "xlstask"};
    if (buffer) {
      server = std::make_unique<OneShotServer>(sock_, ReadAll(book));
      args.push_back("-buffer");
    } else {
      args.insert(args.end(), {"-file", book});
    }
    const MeasuredRun run = RunMeasured(args);
    SCOPED_TRACE(buffer ? "buffer mode" : "file mode");
    EXPECT_TRUE(run.exited && run.exit_status == 0) << run.exit_status;
    EXPECT_LT(run.out_size, size_t{16} << 20);
    EXPECT_EQ(Count(run.out, link), 1u);
    EXPECT_EQ(Count(run.out, "身份证 110101199003077777\t" + link + "\n"), 1u);
    EXPECT_EQ(Count(run.out, "\t\t\t6222020200112233\n"), 1u);
    EXPECT_EQ(Count(run.out, "手机 13800138000"), 1u);
    EXPECT_GT(run.peak_rss_kib, 0);
    EXPECT_LT(run.peak_rss_kib, 200 * 1024);
    RecordProperty(buffer ? "buffer_peak_rss_kib" : "file_peak_rss_kib",
                   std::to_string(run.peak_rss_kib));
  }
}

// The OCR task reads the image without naming itself and prints the recognised text.
class OcrTaskTest : public WorkerProgramTest {
 protected:
  void SetUp() override {
    WorkerProgramTest::SetUp();
    // One recognition thread: the engine's own parallel loops only slow a loaded machine.
    setenv("OMP_THREAD_LIMIT", "1", 1);
  }
  void TearDown() override {
    unsetenv("OMP_THREAD_LIMIT");
    WorkerProgramTest::TearDown();
  }
  childproc::ChildOutcome Recognise(const std::string& image) {
    OneShotServer server(sock_, image, /*read_first=*/false);
    childproc::ChildOutcome o = RunWorker({"-socket", sock_, "-task", "ocrtask", "-buffer"});
    EXPECT_EQ(server.request(), "");
    EXPECT_TRUE(o.exited && o.exit_status == 0) << o.err;
    return o;
  }
};

TEST_F(OcrTaskTest, RecognisesPrintedChineseAndAscii) {
  const std::string png = ReadAll(fs::path(SARVO_SOURCE_DIR) / "task/ocrtask/testdata/printed.png");
  ASSERT_FALSE(png.empty());
  const childproc::ChildOutcome o = Recognise(png);
  EXPECT_NE(o.out.find("敏感数据发现"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("SARVO"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("2024"), std::string::npos) << o.out;
  ASSERT_GE(o.out.size(), 2u);
  EXPECT_NE(o.out.front(), '\n');
  EXPECT_EQ(o.out.back(), '\n');
  EXPECT_NE(o.out[o.out.size() - 2], '\n');
}

TEST_F(OcrTaskTest, NoTextAndNoImageGiveAnEmptyLine) {
  // A white page, drawn by make_ocr_image.py beside the printed one.
  const std::string blank = ReadAll(fs::path(SARVO_SOURCE_DIR) / "task/ocrtask/testdata/blank.png");
  ASSERT_FALSE(blank.empty());
  EXPECT_EQ(Recognise(blank).out, "\n");
  EXPECT_EQ(Recognise("this is not an image at all").out, "\n");
  // No bytes at all: nothing.
  EXPECT_EQ(Recognise("").out, "");
}

}  // namespace
}  // namespace sarvo::tasktransfer
