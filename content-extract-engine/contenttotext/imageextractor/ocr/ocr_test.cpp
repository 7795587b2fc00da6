// Tests of the OCR service: sizing, the result channel, start and stop in each mode, and the
// OCR socket serving an image only to the worker started for it.
#include "content-extract-engine/contenttotext/imageextractor/ocr/ocr.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "utils/log/log.h"
#include "utils/unixsock/unixsock.h"
#include "utils/utilfunc/installroot.h"
#include "utils/utilfunc/uniquefd.h"

namespace sarvo::ocr {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Connects to the OCR socket and reads to the end of the stream.
std::string Fetch(const std::string& path) {
  const utilfunc::UniqueFd fd = unixsock::ConnectTo(path);
  if (!fd.valid()) return "<connect failed>";
  std::string got;
  while (Result<std::string> chunk = unixsock::ReadOnce(fd.get(), 512)) got += *chunk;
  return got;
}

TEST(OcrSizeTest, HalfTheProcessorsRoundedUp) {
  const std::pair<unsigned, int> cases[] = {{1, 1}, {2, 1}, {3, 2}, {4, 2}, {5, 3}, {8, 4}, {0, 1}};
  for (const auto& [cpus, want] : cases) EXPECT_EQ(ServiceSizeFor(cpus), want) << cpus;
  EXPECT_EQ(OcrTaskResultChan().room(), size_t(ServiceSize()));
}

// The pool is sized from the processors that the process may run on, not from all of the
// host's processors.
TEST(OcrSizeTest, ProcessorsAreTheAffinitySet) {
  EXPECT_EQ(ServiceSize(), ServiceSizeFor(ProcessorCount()));
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(ProcessorCount(), static_cast<unsigned>(CPU_COUNT(&all)));
  // sched_setaffinity(0) narrows only the calling thread: do it on a thread of its own.
  unsigned narrowed = 0;
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &all)) {
        CPU_SET(cpu, &one);
        break;
      }
    }
    if (sched_setaffinity(0, sizeof one, &one) == 0) narrowed = ProcessorCount();
  }).join();
  EXPECT_EQ(narrowed, 1u);
}

TEST(ChannelTest, FirstInFirstOutUntilClosed) {
  Channel<int> chan(2);
  EXPECT_TRUE(chan.Send(1));
  EXPECT_TRUE(chan.Send(2));
  // A third send waits for room.
  auto third = std::async(std::launch::async, [&] { return chan.Send(3); });
  EXPECT_EQ(chan.Receive(), 1);
  EXPECT_TRUE(third.get());
  EXPECT_EQ(chan.Receive(), 2);
  EXPECT_EQ(chan.Receive(), 3);
  // A waiting receiver is woken by Close and gets nothing.
  auto waiting = std::async(std::launch::async, [&] { return chan.Receive(); });
  chan.Close();
  EXPECT_EQ(waiting.get(), std::nullopt);
  EXPECT_FALSE(chan.Send(4));
  EXPECT_EQ(chan.Receive(), std::nullopt);
}

// A sender that waits for room gives up once its abandon flag is set and it is woken.
TEST(ChannelTest, WaitingSenderGivesUpWhenAbandoned) {
  Channel<int> chan(1);
  std::atomic<bool> abandon{false};
  EXPECT_TRUE(chan.Send(1, abandon));
  auto waiting = std::async(std::launch::async, [&] { return chan.Send(2, abandon); });
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  abandon = true;
  chan.WakeSenders();
  EXPECT_FALSE(waiting.get());
  EXPECT_EQ(chan.size(), 1u);
}

class OcrServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("sarvo-ocr-" + std::to_string(getpid()));
    fs::remove_all(root_);
    for (const char* d : {"bin", "sock", "log"}) fs::create_directories(root_ / d);
    fs::create_symlink(SARVO_FAKE_WORKER, root_ / "bin" / "sarvo-tasktransfer");
    setenv(utilfunc::kInstallRootEnv, root_.c_str(), 1);
    unsetenv("USE_MULTIPROCESS_MODE");
    unsetenv("SARVO_FAKE_WORKER");
    log::Init();
  }
  void TearDown() override {
    Destroy();
    log::Destroy();
    for (const char* v : {"USE_MULTIPROCESS_MODE", "SARVO_FAKE_WORKER", "SARVO_FAKE_GATE",
                          utilfunc::kInstallRootEnv}) {
      unsetenv(v);
    }
    fs::remove_all(root_);
  }
  std::string Log() const {
    std::string text;
    for (const auto& e : fs::directory_iterator(root_ / "log")) text += ReadFile(e.path());
    return text;
  }
  size_t Count(const std::string& part) const {
    std::string quoted = log::FormatValue(part);
    if (quoted.size() >= 2 && quoted.front() == '"') quoted = quoted.substr(1, quoted.size() - 2);
    const std::string text = Log();
    size_t n = 0;
    for (size_t at = text.find(quoted); at != std::string::npos; at = text.find(quoted, at + 1))
      ++n;
    return n;
  }
  bool Logged(const std::string& part) const { return Count(part) > 0; }

  fs::path root_;
};

TEST_F(OcrServiceTest, SwitchedOffMakesAndLogsNothing) {
  ASSERT_TRUE(Init(false).has_value());
  EXPECT_FALSE(fs::exists(OcrSocketPath()));
  Destroy();
  EXPECT_EQ(Log(), "");
}

TEST_F(OcrServiceTest, SingleProcessMakesOnlyThePool) {
  setenv("USE_MULTIPROCESS_MODE", "off", 1);
  ASSERT_TRUE(Init(true).has_value());
  EXPECT_FALSE(fs::exists(OcrSocketPath()));
  EXPECT_FALSE(SubmitImage("/a.png", "img", "image/png", {}).has_value());
  Destroy();
  EXPECT_TRUE(Logged("初始化OCR引擎..."));
  EXPECT_TRUE(Logged("\t创建OCR并发池成功!"));
  EXPECT_TRUE(Logged("完成OCR引擎初始化!"));
  EXPECT_FALSE(Logged("任务队列"));
  EXPECT_TRUE(Logged("OCR并发池正在运行的任务数: 0"));
  EXPECT_TRUE(Logged("OCR并发池的总任务数: " + std::to_string(ServiceSize())));
}

TEST_F(OcrServiceTest, MultiprocessServesOnlyTheWorkerStartedForTheImage) {
  const std::string sock = OcrSocketPath();
  std::ofstream(sock) << "stale";
  ASSERT_TRUE(Init(true).has_value());
  ASSERT_TRUE(Init(true).has_value());  // a second start makes nothing new
  EXPECT_EQ(Count("\t创建OCR并发池成功!"), 1u);
  struct stat st {};
  ASSERT_EQ(lstat(sock.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(Logged("\t创建OCR(buffer)任务传输服务端监听器成功! Listening on: " + sock));
  EXPECT_TRUE(Logged("\t创建OCR(file)任务队列成功! OCR任务队列初始容量: "));

  // Nothing queued: a connection gets no data.
  EXPECT_EQ(Fetch(sock), "");
  EXPECT_TRUE(Logged("OCR(buffer)任务出队失败: empty queue"));

  // An image queued for a worker that waits: this process is not that worker.
  const std::string gate = (root_ / "gate").string();
  setenv("SARVO_FAKE_WORKER", "gate", 1);
  setenv("SARVO_FAKE_GATE", gate.c_str(), 1);
  ASSERT_TRUE(SubmitImage("/scan/a.png", "\n image text \n", "image/png", std::any(7)).has_value());
  while (BufferQueueFigures().length == 0) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(Fetch(sock), "");
  EXPECT_TRUE(
      Logged("OCR(buffer)任务出队失败: no task queued for worker pid " + std::to_string(getpid())));
  EXPECT_EQ(BufferQueueFigures().length, 1u);

  std::ofstream(gate) << "";
  std::optional<OcrTaskResult> result = OcrTaskResultChan().Receive();
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->Error.has_value());
  EXPECT_EQ(result->Text, " image text ");
  EXPECT_EQ(result->ImagePath, "/scan/a.png");
  EXPECT_EQ(result->ImageSize, 14);
  EXPECT_EQ(result->ImageType, "image/png");
  EXPECT_EQ(std::any_cast<int>(result->Context), 7);
  EXPECT_FALSE(result->Elapsed.empty());
  EXPECT_EQ(BufferQueueFigures().length, 0u);
  EXPECT_TRUE(Logged("OCR(buffer)任务传输完成! 大小: 14 耗时:"));

  // A worker that fails gives a result with the error.
  setenv("SARVO_FAKE_WORKER", "fail", 1);
  ASSERT_TRUE(SubmitImage("/scan/b.png", "x", "image/png", {}).has_value());
  result = OcrTaskResultChan().Receive();
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->Error.has_value());
  EXPECT_EQ(result->Text, "");

  Destroy();
  EXPECT_FALSE(fs::exists(sock));
  EXPECT_TRUE(Logged("OCR(file)任务队列容量: "));
  EXPECT_TRUE(Logged("OCR(buffer)任务队列容量: "));
  EXPECT_TRUE(Logged("\t服务器端退出或接收客户端连接出错:"));
}

// A worker that ends without a word on standard error is reported by how it ended, in the log
// line and in the image's result: killed by a signal, or with a non-zero status.
TEST_F(OcrServiceTest, SilentWorkerIsReportedByHowItEnded) {
  ASSERT_TRUE(Init(true).has_value());
  struct Case {
    const char* mode;
    const char* reason;
  } cases[] = {{"killed", "signal: killed"}, {"quiet", "exit status 4"}};
  for (const Case& c : cases) {
    setenv("SARVO_FAKE_WORKER", c.mode, 1);
    ASSERT_TRUE(SubmitImage("/scan/a.png", "x", "image/png", {}).has_value()) << c.mode;
    const std::optional<OcrTaskResult> result = OcrTaskResultChan().Receive();
    ASSERT_TRUE(result.has_value()) << c.mode;
    ASSERT_TRUE(result->Error.has_value()) << c.mode;
    EXPECT_EQ(result->Error->message, c.reason);
    EXPECT_EQ(result->Text, "") << c.mode;
    EXPECT_TRUE(
        Logged(std::string("执行sarvo-tasktransfer命令处理OCR(buffer)任务出错: ") + c.reason))
        << c.mode << "\n"
        << Log();
  }
  EXPECT_EQ(BufferQueueFigures().length, 0u);
}

// More results than the channel holds, and nobody receiving: Destroy still returns, and the
// results that found no room are dropped with a warning.
TEST_F(OcrServiceTest, DestroyReturnsWhenResultsFillTheChannel) {
  ASSERT_TRUE(Init(true).has_value());
  Channel<OcrTaskResult>& chan = OcrTaskResultChan();
  const size_t images = chan.room() + static_cast<size_t>(ServiceSize()) + 1;
  for (size_t i = 0; i < images; ++i) {
    ASSERT_TRUE(SubmitImage("/scan/" + std::to_string(i) + ".png", "text", "image/png", {}));
  }
  // The channel fills however slowly the host runs the services.
  while (chan.size() < chan.room()) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(chan.size(), chan.room());
  std::this_thread::sleep_for(100ms);  // the next results wait for room
  // Destroy returns: a Destroy that waited for room would never return, and the test with it.
  std::async(std::launch::async, [] { Destroy(); }).get();
  EXPECT_TRUE(Logged("OCR任务结果未被接收，已丢弃:"));
  while (chan.size() > 0) chan.Receive();
}

}  // namespace
}  // namespace sarvo::ocr
