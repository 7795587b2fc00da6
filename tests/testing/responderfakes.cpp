// The responders' fakes: log-transmission service, notification daemon and HTTP listener.
#include "tests/testing/responderfakes.h"

#include <httplib.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <thread>

namespace sarvo::testing {

// "-" stands for an empty string. Characters that are not hex digits count as zero, and an odd
// trailing character is dropped; "4a6" gives "J" (4*16+10 = 74).
std::string FromHex(std::string_view hex) {
  if (hex == "-") return {};
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
  };
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(digit(hex[i]) * 16 + digit(hex[i + 1])));
  }
  return out;
}

namespace {

// Splits on whitespace; runs of spaces do not make empty fields.
std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string f; in >> f;) out.push_back(f);
  return out;
}

}  // namespace

// The previous value is kept so the destructor can restore it, or unset the variable if it was
// unset; setenv changes the whole process.
SessionBusOn::SessionBusOn(const PrivateBus& bus) {
  if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) saved_ = old;
  setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
}

SessionBusOn::~SessionBusOn() {
  if (saved_) {
    setenv("DBUS_SESSION_BUS_ADDRESS", saved_->c_str(), 1);
  } else {
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
}

FakeLogTransmit::FakeLogTransmit(bool refuse) : record_(dir_.path() + "/records.txt") {
  service_.emplace("log_transmit.py", std::vector<std::string>{"--record", record_, "--reply",
                                                               refuse ? "error" : "ok"});
}

// S, R, M and X lines fill in the current call, and an E line closes it and starts a fresh one.
// Lines with too few fields are skipped, and a call without a closing E is left out.
std::vector<QuilletCall> FakeLogTransmit::Records() const {
  std::vector<QuilletCall> out;
  QuilletCall current;
  for (const std::string& line : ReadLines(record_)) {
    const std::vector<std::string> f = Fields(line);
    if (f.empty()) continue;
    if (f[0] == "S" && f.size() >= 2) {
      current.signature = f[1];
    } else if (f[0] == "R" && f.size() >= 2) {
      current.raw = FromHex(f[1]);
    } else if (f[0] == "M" && f.size() >= 3) {
      current.members.emplace_back(FromHex(f[1]), FromHex(f[2]));
    } else if (f[0] == "X" && f.size() >= 2) {
      current.decode_error = FromHex(f[1]);
    } else if (f[0] == "E") {
      out.push_back(std::move(current));
      current = QuilletCall{};
    }
  }
  return out;
}

FakeNotificationDaemon::FakeNotificationDaemon() : record_(dir_.path() + "/notifications.txt") {
  service_.emplace("notification_daemon.py", std::vector<std::string>{"--record", record_});
}

std::vector<Notification> FakeNotificationDaemon::Notifications() const {
  std::vector<Notification> out;
  for (const std::string& line : ReadLines(record_)) {
    const std::vector<std::string> f = Fields(line);
    // Only N lines with at least five fields are taken; atoi turns a non-numeric last field into
    // 0.
    if (f.size() < 5 || f[0] != "N") continue;
    out.push_back({FromHex(f[1]), FromHex(f[2]), FromHex(f[3]), std::atoi(f[4].c_str())});
  }
  return out;
}

struct HttpListener::State {
  httplib::Server server;
  std::thread thread;
  std::mutex mu;
  std::condition_variable released_cv;
  std::condition_variable arrived_cv;  // a request was recorded
  bool released = false;
  std::vector<Request> requests;  // GUARDED_BY(mu)
};

HttpListener::HttpListener(Mode mode, int status, std::string body, std::string location)
    : state_(std::make_shared<State>()) {
  State* s = state_.get();
  s->server.Get(
      ".*", [s, mode, status, body, location](const httplib::Request& req, httplib::Response& res) {
        Request r;
        r.target = req.target;
        r.request_line = req.method + " " + req.target + " " + req.version;
        const size_t q = req.target.find('?');
        if (q != std::string::npos) r.query = req.target.substr(q + 1);
        {
          std::unique_lock lock(s->mu);
          s->requests.push_back(std::move(r));
          s->arrived_cv.notify_all();
          if (mode == Mode::kHang) {
            // A hanging request blocks until the destructor sets released, then returns with the
            // response untouched.
            s->released_cv.wait(lock, [s] { return s->released; });
            return;
          }
        }
        if (mode == Mode::kRedirect) {
          res.status = 302;
          res.set_header("Location", location);
          return;
        }
        res.status = status;
        res.set_content(body, "text/plain");
      });
  port_ = s->server.bind_to_any_port("127.0.0.1");
  // A port of zero or less means binding failed; no thread is started and Url carries that port.
  if (port_ <= 0) return;
  s->thread = std::thread([s] { s->server.listen_after_bind(); });
  // stop() has no effect before the loop runs, so the listener is only handed out running.
  const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
  // Polls for at most kHangGuard, so a loop that never starts does not block the constructor
  // forever.
  while (!s->server.is_running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

HttpListener::~HttpListener() {
  {
    std::lock_guard lock(state_->mu);
    // Hanging handlers are released before stop() and join(), since the server thread could
    // otherwise wait on them.
    state_->released = true;
  }
  state_->released_cv.notify_all();
  state_->server.stop();
  if (state_->thread.joinable()) state_->thread.join();
}

std::string HttpListener::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<HttpListener::Request> HttpListener::Requests() const {
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

std::vector<HttpListener::Request> HttpListener::WaitForRequests(size_t count) const {
  std::unique_lock lock(state_->mu);
  // After kHangGuard this returns whatever has arrived, even fewer than count.
  state_->arrived_cv.wait_for(lock, kHangGuard,
                              [this, count] { return state_->requests.size() >= count; });
  return state_->requests;
}

}  // namespace sarvo::testing
