// Tests of the socket server under load: an accept that fails because descriptors ran out
// does not end the server, connections are served by a bounded set of threads, and the
// socket's directory is made private and refused when another user could write it.
#include "utils/unixsock/unixsock.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "utils/childproc/childproc.h"
#include "utils/utilfunc/limits.h"
#include "utils/utilfunc/threadfault.h"
#include "utils/utilfunc/uniquefd.h"

namespace sarvo::unixsock {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kChildEnv[] = "SARVO_SOCKET_LIMIT_CHILD";

// A private temporary directory for one test's socket.
class TempDir {
 public:
  TempDir() {
    std::string pattern = fs::temp_directory_path().string() + "/sarvo-sock-XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Sends `request` and reads the answer to its end, giving up after `limit`.
std::string Ask(const std::string& path, const std::string& request,
                std::chrono::milliseconds limit) {
  const utilfunc::UniqueFd fd = ConnectTo(path);
  if (!fd.valid()) return "<no connection>";
  SetTimeouts(fd.get(), limit, limit);
  (void)SendAll(fd.get(), request);
  std::string got;
  char buf[256];
  ssize_t n;
  while ((n = read(fd.get(), buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  if (n < 0) got += "<timeout>";
  return got;
}

size_t OpenDescriptors() {
  size_t n = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++n;
  }
  return n;
}

// Run only in a child process of the next test, under a low descriptor limit: idle
// connections use up the descriptors, so accepting fails with EMFILE for a while; once they
// are gone, a new connection must still be served.
TEST(SocketServerChild, DISABLED_AcceptGoesOnAfterDescriptorsRunOut) {
  if (std::getenv(kChildEnv) == nullptr) GTEST_SKIP();
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string path = dir.path() + "/s.sock";
  SocketServer server;
  ASSERT_TRUE(server.Listen(path));
  std::atomic<int> retries{0};
  std::atomic<int> ended{0};
  server.StartAccepting(SocketServer::Hooks{nullptr,
                                            [](int fd) {
                                              SetTimeouts(fd, 200ms, 200ms);
                                              if (auto got = ReadOnce(fd, 64))
                                                (void)SendAll(fd, "served:" + *got);
                                            },
                                            [&](const std::string&) { ++ended; },
                                            [&](const std::string&) { ++retries; }});

  // Every serving thread is started, and every code path run once, while descriptors are
  // plenty: the sanitizers' checks need a descriptor of their own the first time they see a
  // type, and would fail for want of one below.
  {
    std::vector<utilfunc::UniqueFd> warm;
    for (size_t i = 0; i < limits::kSocketHandlerThreads + 4; ++i) warm.push_back(ConnectTo(path));
    std::this_thread::sleep_for(100ms);
    warm.clear();
    EXPECT_EQ(Ask(path, "w", 3s), "served:w");
  }

  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = OpenDescriptors() + 24;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  // Sockets are made until no descriptor is left, then connected: the server has none left
  // to accept them with.
  std::vector<utilfunc::UniqueFd> idle;
  for (int i = 0; i < 200; ++i) {
    utilfunc::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) break;
    idle.push_back(std::move(fd));
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  for (const utilfunc::UniqueFd& fd : idle) {
    EXPECT_EQ(connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  // Descriptors stay short until the server has met the shortage at least once.
  while (retries.load() == 0) std::this_thread::sleep_for(1ms);
  idle.clear();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);

  EXPECT_EQ(Ask(path, "x", 3s), "served:x");
  EXPECT_GE(retries.load(), 1);
  EXPECT_EQ(ended.load(), 0);
  server.Stop();
  EXPECT_EQ(ended.load(), 1);
}

TEST(SocketServerTest, AcceptGoesOnAfterDescriptorsRunOut) {
  setenv(kChildEnv, "1", 1);
  auto run = childproc::RunChild(
      "/proc/self/exe",
      {"--gtest_also_run_disabled_tests",
       "--gtest_filter=SocketServerChild.DISABLED_AcceptGoesOnAfterDescriptorsRunOut"},
      60s, 1 << 20);
  unsetenv(kChildEnv);
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_TRUE(run->exited && run->exit_status == 0) << run->out << run->err;
  EXPECT_NE(run->out.find("[  PASSED  ] 1 test"), std::string::npos) << run->out;
}

// Many connections at once are served by at most kSocketHandlerThreads threads; the rest
// wait their turn and are all served in the end.
TEST(SocketServerTest, ConnectionsAreServedByABoundedSetOfThreads) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string path = dir.path() + "/s.sock";
  SocketServer server;
  ASSERT_TRUE(server.Listen(path));
  std::mutex mu;
  std::condition_variable cv;
  bool open_gate = false;
  int serving = 0;
  int peak = 0;
  server.StartAccepting(SocketServer::Hooks{nullptr,
                                            [&](int fd) {
                                              std::unique_lock<std::mutex> lock(mu);
                                              peak = std::max(peak, ++serving);
                                              cv.notify_all();
                                              cv.wait(lock, [&] { return open_gate; });
                                              --serving;
                                              lock.unlock();
                                              (void)SendAll(fd, "ok");
                                            },
                                            nullptr, nullptr});
  const int kClients = static_cast<int>(limits::kSocketHandlerThreads) * 2;
  std::vector<std::thread> clients;
  std::atomic<int> answered{0};
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      if (Ask(path, "", 20s) == "ok") ++answered;
    });
  }
  {
    // Every handler thread is busy, however long the host takes to start them.
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return serving >= static_cast<int>(limits::kSocketHandlerThreads); });
  }
  // A moment for a thread beyond the bound to show up, were there one.
  std::this_thread::sleep_for(100ms);
  {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(peak, static_cast<int>(limits::kSocketHandlerThreads));
    open_gate = true;
  }
  cv.notify_all();
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(answered.load(), kClients);
  server.Stop();
}

// Memory that runs out while a connection is served ends that connection alone: the fault is
// noted for the scan to stop at, and the next connection is served as ever.
TEST(SocketServerTest, MemoryFaultWhileServingEndsTheConnectionOnly) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string path = dir.path() + "/s.sock";
  utilfunc::ClearThreadOutOfMemory();
  SocketServer server;
  ASSERT_TRUE(server.Listen(path));
  server.StartAccepting(SocketServer::Hooks{nullptr,
                                            [](int fd) {
                                              char c = 0;
                                              if (read(fd, &c, 1) == 1 && c == 'm') {
                                                throw std::bad_alloc();
                                              }
                                              (void)SendAll(fd, "ok");
                                            },
                                            nullptr, nullptr});
  EXPECT_EQ(Ask(path, "m", 20s), "");
  EXPECT_EQ(Ask(path, "x", 20s), "ok");
  server.Stop();
  ASSERT_TRUE(utilfunc::ThreadOutOfMemory().has_value());
  EXPECT_EQ(*utilfunc::ThreadOutOfMemory(), "socket server");
  utilfunc::ClearThreadOutOfMemory();
}

// The socket's directory is created owner-only when missing; one that another user owns or
// that other users may write is refused, so nobody else can slip a socket of their own in.
TEST(SocketServerTest, DirectoryIsPrivateOrRefused) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string sock = dir.path() + "/sock";
  {
    SocketServer server;
    ASSERT_TRUE(server.Listen(sock + "/s.sock"));
    struct stat st {};
    ASSERT_EQ(lstat(sock.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    server.Stop();
  }
  struct Case {
    const char* name;
    mode_t mode;
    uid_t owner;
    std::string want;
  } cases[] = {
      {"others may write", 0777, geteuid(),
       "the socket directory " + sock + " can be written by other users (mode 0777)"},
      {"group may write", 0770, geteuid(),
       "the socket directory " + sock + " can be written by other users (mode 0770)"},
      {"sticky and open", 01777, geteuid(),
       "the socket directory " + sock + " can be written by other users (mode 1777)"},
      {"another owner", 0755, 65534,
       "the socket directory " + sock + " belongs to another user (uid 65534)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.owner != geteuid() && geteuid() != 0) continue;  // only root can give it away
    ASSERT_EQ(chown(sock.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
    ASSERT_EQ(chmod(sock.c_str(), c.mode), 0);
    SocketServer server;
    Status listened = server.Listen(sock + "/s.sock");
    ASSERT_FALSE(listened);
    EXPECT_EQ(listened.error().message, c.want);
    EXPECT_FALSE(fs::exists(sock + "/s.sock"));
    ASSERT_EQ(chown(sock.c_str(), geteuid(), static_cast<gid_t>(-1)), 0);
  }
  ASSERT_EQ(chmod(sock.c_str(), 0700), 0);
  fs::remove(sock);
  std::ofstream(sock) << "not a directory";
  SocketServer server;
  Status listened = server.Listen(sock + "/s.sock");
  ASSERT_FALSE(listened);
  EXPECT_EQ(listened.error().message, "the socket directory " + sock + " is not a directory");
}

// The client end: a connection to a listening server, and none to a path nobody serves or to
// one too long for the address (never shortened to a name that may be another socket).
TEST(ConnectToTest, ConnectsOnlyToTheNamedServer) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string path = dir.path() + "/s.sock";
  SocketServer server;
  ASSERT_TRUE(server.Listen(path));
  server.StartAccepting(
      SocketServer::Hooks{nullptr, [](int fd) { (void)SendAll(fd, "hi"); }, nullptr, nullptr});
  {
    const utilfunc::UniqueFd fd = ConnectTo(path);
    ASSERT_TRUE(fd.valid());
    SetTimeouts(fd.get(), 5s, 5s);
    auto got = ReadOnce(fd.get(), 16);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, "hi");
  }
  EXPECT_FALSE(ConnectTo(dir.path() + "/none.sock").valid());
  EXPECT_FALSE(ConnectTo(path + std::string(sizeof(sockaddr_un{}.sun_path), 'x')).valid());
  server.Stop();
}

}  // namespace
}  // namespace sarvo::unixsock
