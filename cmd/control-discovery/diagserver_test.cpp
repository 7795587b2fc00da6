// Tests of the diagnostic server: its endpoints, its loopback-only binding and a taken port.
#include "cmd/control-discovery/diagserver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <future>
#include <thread>

namespace sarvo::controldiscovery {
namespace {

// A server on a free loopback port, served on a thread for one test.
class DiagServerTest : public ::testing::Test {
 protected:
  // Port 0 binds any free loopback port, so tests do not clash with each other or with a running
  // engine.
  void SetUp() override {
    Status s = server_.Bind(kDiagnosticHost, 0);
    ASSERT_TRUE(s) << s.error().message;
    thread_ = std::thread([this] { (void)server_.Serve(); });
    client_ = std::make_unique<httplib::Client>(kDiagnosticHost, server_.port());
    client_->set_read_timeout(std::chrono::seconds(20));
    // Served once the thread runs, however long the host takes to start it.
    while (!client_->Get("/debug/pprof/")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // Stop makes Serve return, so the join cannot hang.
  void TearDown() override {
    server_.Stop();
    if (thread_.joinable()) thread_.join();
  }
  DiagnosticServer server_;
  std::thread thread_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(DiagServerTest, EndpointsAnswer) {
  struct Case {
    const char* path;
    int status;
    const char* type;
    const char* contains;
  };
  const Case cases[] = {
      {"/debug/pprof/", 200, "text/html; charset=utf-8", "/debug/pprof/profile"},
      {"/debug/pprof/heap", 200, "text/xml", "<malloc version="},
      {"/debug/pprof/threads", 200, "text/plain; charset=utf-8", "threads: "},
      {"/debug/charts/", 200, "text/html; charset=utf-8", "/debug/charts/data"},
      {"/debug/charts/data", 200, "application/json", "\"rss_bytes\":"},
      {"/debug/pprof/profile?seconds=0", 400, "text/plain", "from 1 to 60"},
      {"/debug/pprof/profile?seconds=61", 400, "text/plain", "from 1 to 60"},
      {"/debug/pprof/profile?seconds=1x", 400, "text/plain", "from 1 to 60"},
      {"/debug/pprof/cmdline", 404, "", ""},
      {"/debug/pprof/environ", 404, "", ""},
  };
  for (const Case& c : cases) {
    auto res = client_->Get(c.path);
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, c.status) << c.path;
    // Only the 200 and 400 answers have type and body checked. A 404 is checked by its status
    // alone.
    if (c.status == 200 || c.status == 400) {
      EXPECT_EQ(res->get_header_value("Content-Type"), c.type) << c.path;
      EXPECT_NE(res->body.find(c.contains), std::string::npos) << c.path << ": " << res->body;
    }
  }
}

TEST_F(DiagServerTest, ChartFiguresDescribeThisProcess) {
  auto res = client_->Get("/debug/charts/data");
  ASSERT_TRUE(res);
  long long time_ms = 0, rss = 0, threads = 0;
  double cpu = -1;
  int used = 0;
  // %n records how much text was read, and it is not counted in the value 4. The check after this
  // therefore fails if anything trails the closing brace.
  ASSERT_EQ(
      std::sscanf(res->body.c_str(),
                  "{\"time_ms\":%lld,\"rss_bytes\":%lld,\"threads\":%lld,\"cpu_seconds\":%lf}%n",
                  &time_ms, &rss, &threads, &cpu, &used),
      4)
      << res->body;
  EXPECT_EQ(static_cast<size_t>(used), res->body.size()) << res->body;
  EXPECT_GT(time_ms, 0);
  EXPECT_GT(rss, 0);
  EXPECT_GE(threads, 2);  // this thread and the server's
  EXPECT_GE(cpu, 0);
}

TEST_F(DiagServerTest, ProcessorProfileRunsOneAtATime) {
  // The first profile runs long enough that the second request, sent once the first has
  // begun, arrives while it runs, even on a loaded host.
  auto first = std::async(std::launch::async,
                          [this] { return client_->Get("/debug/pprof/profile?seconds=5"); });
  // The profiler's timer of this process runs from the moment the first profile has begun.
  const auto profiling = [] {
    itimerval timer{};
    return getitimer(ITIMER_PROF, &timer) == 0 &&
           (timer.it_interval.tv_sec != 0 || timer.it_interval.tv_usec != 0);
  };
  // The wait also ends if the first request has already finished, so a failed first profile cannot
  // make the test loop forever.
  while (!profiling() && first.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(profiling()) << "the first profile ended before it was seen running";
  // A second client is used because client_ is busy with the first request on the other thread.
  httplib::Client other(kDiagnosticHost, server_.port());
  auto busy = other.Get("/debug/pprof/profile?seconds=1");
  ASSERT_TRUE(busy);
  // The request is refused with 409 while the first profile holds the flag.
  EXPECT_EQ(busy->status, 409);
  auto res = first.get();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/octet-stream");
  // gperftools' format begins with a header of five machine words: 0, 3, 0, period, 0.
  ASSERT_GE(res->body.size(), 5 * sizeof(uintptr_t));
  // Only the first two header words are checked, 0 and 3. They are the same on any host.
  uintptr_t words[2];
  std::memcpy(words, res->body.data(), sizeof words);
  EXPECT_EQ(words[0], 0u);
  EXPECT_EQ(words[1], 3u);
}

// True when a TCP connection to addr:port is accepted.
bool Connects(const std::string& addr, int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  // The address is parsed into sa's IPv4 address. The test passes only literal dotted addresses.
  inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  close(fd);
  return ok;
}

TEST_F(DiagServerTest, ListensOnTheLoopbackAddressOnly) {
  EXPECT_TRUE(Connects("127.0.0.1", server_.port()));
  EXPECT_FALSE(Connects("127.0.0.2", server_.port()));
  ifaddrs* ifs = nullptr;
  ASSERT_EQ(getifaddrs(&ifs), 0);
  int tried = 0;
  for (ifaddrs* i = ifs; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    // Loopback interfaces are skipped, so only the addresses of other interfaces are tried.
    if ((i->ifa_flags & IFF_LOOPBACK) != 0) continue;
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
    EXPECT_FALSE(Connects(text, server_.port())) << text;
    ++tried;
  }
  freeifaddrs(ifs);
  if (tried == 0) GTEST_LOG_(INFO) << "no non-loopback IPv4 address to try";
}

// The status code of a raw HTTP/1.1 GET of `path` to 127.0.0.1:port with the given header
// lines (each ending in CRLF), or -1 when no status line comes back.
int RawGetStatus(int port, const std::string& path, const std::string& headers) {
  // The request is written by hand so that the Host line is exactly the given text, or absent,
  // rather than one a client library fills in.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // The 10 s receive timeout makes a server that never answers give -1 instead of hanging the
  // test.
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  int status = -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    const std::string req = "GET " + path + " HTTP/1.1\r\n" + headers + "Connection: close\r\n\r\n";
    if (write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
      char buf[256];
      const ssize_t n = read(fd, buf, sizeof buf - 1);
      if (n > 0) {
        buf[n] = 0;
        // %*d skips the minor version. If no status line is parsed, status stays -1.
        std::sscanf(buf, "HTTP/1.%*d %d", &status);
      }
    }
  }
  close(fd);
  return status;
}

TEST_F(DiagServerTest, AnswersOnlyItsOwnLoopbackHost) {
  const std::string port = std::to_string(server_.port());
  struct Case {
    std::string headers;
    int status;
  };
  const Case cases[] = {
      {"Host: 127.0.0.1:" + port + "\r\n", 200},
      {"Host: localhost:" + port + "\r\n", 200},
      {"Host: attacker.example:" + port + "\r\n", 421},  // a rebound name
      {"Host: attacker.example\r\n", 421},
      {"Host: 127.0.0.1\r\n", 421},  // no port
      {"Host: localhost\r\n", 421},
      {"Host: 127.0.0.1:" + std::to_string(server_.port() + 1) + "\r\n", 421},
      {"Host: localhost." + std::string(":") + port + "\r\n", 421},
      {"Host: 127.0.0.1:" + port + ".evil\r\n", 421},
      {"Host: [::1]:" + port + "\r\n", 421},
      {"Host: \r\n", 421},
      {"", 421},  // no Host at all
  };
  for (const char* path : {"/debug/pprof/", "/debug/charts/data", "/no/such/page"}) {
    for (const Case& c : cases) {
      // The host check runs before routing, so a refused host gets 421 even for an unknown path.
      // An accepted host reaches the router, which answers 404 for an unknown path.
      const int want = c.status == 200 && std::string(path) == "/no/such/page" ? 404 : c.status;
      EXPECT_EQ(RawGetStatus(server_.port(), path, c.headers), want) << path << " " << c.headers;
    }
  }
}

TEST(DiagServerHostTest, TheEngineAnswersOnlyItsTwoHosts) {
  EXPECT_TRUE(DiagnosticHostAllowed("127.0.0.1:6060", kDiagnosticPort));
  EXPECT_TRUE(DiagnosticHostAllowed("localhost:6060", kDiagnosticPort));
  // These hosts fail because they lack the port, use another port, differ in letter case, use a
  // different address or name, or have a space before or after.
  for (const char* host :
       {"", "127.0.0.1", "localhost", "127.0.0.1:6061", "localhost:60600", "LOCALHOST:6060",
        "0.0.0.0:6060", "example.com:6060", " localhost:6060", "127.0.0.1:6060 "}) {
    EXPECT_FALSE(DiagnosticHostAllowed(host, kDiagnosticPort)) << "[" << host << "]";
  }
}

TEST(DiagServerBindTest, TakenPortFailsWithItsReason) {
  DiagnosticServer first;
  ASSERT_TRUE(first.Bind(kDiagnosticHost, 0));
  DiagnosticServer second;
  // Binding a port that the first server holds must fail. It is not shared, because only
  // SO_REUSEADDR is set.
  Status s = second.Bind(kDiagnosticHost, first.port());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "listen tcp 127.0.0.1:" + std::to_string(first.port()) +
                                   ": bind: Address already in use");
}

}  // namespace
}  // namespace sarvo::controldiscovery
