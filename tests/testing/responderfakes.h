// Test support for the responses: a fake log-transmission service, a fake desktop
// notification daemon on a private session bus, and a local HTTP listener that records what
// reaches it.
#ifndef SARVO_TESTS_TESTING_RESPONDERFAKES_H_
#define SARVO_TESTS_TESTING_RESPONDERFAKES_H_

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/testing/testing.h"

namespace sarvo::testing {

// The text behind a hexadecimal record field of the fakes ("-" stands for an empty text).
std::string FromHex(std::string_view hex);

// Makes a private bus the session bus as well (DBUS_SESSION_BUS_ADDRESS) while it lives; the
// previous value comes back on destruction.
class SessionBusOn {
 public:
  explicit SessionBusOn(const PrivateBus& bus);
  ~SessionBusOn();
  SessionBusOn(const SessionBusOn&) = delete;
  SessionBusOn& operator=(const SessionBusOn&) = delete;

 private:
  std::optional<std::string> saved_;
};

// One record as the fake log-transmission service received it.
struct QuilletCall {
  std::string signature = "s";
  std::string raw;  // the string argument, byte for byte
  // The members as a strict JSON decoder (Python's) reads them, in document order; flags
  // read "true" or "false".
  std::vector<std::pair<std::string, std::string>> members;
  std::string decode_error;  // set when the text is not JSON
};

// The log-transmission service "org.log.sys_transmit" at "/org/log/sys_transmit"
// (fakes/log_transmit.py) on the bus that DBUS_SYSTEM_BUS_ADDRESS names. With `refuse` it
// answers every call with an error reply.
class FakeLogTransmit {
 public:
  explicit FakeLogTransmit(bool refuse = false);
  bool ok() const { return service_ && service_->ok(); }
  std::string error() const { return service_ ? service_->error() : "not started"; }
  // The records received so far, in order of arrival.
  std::vector<QuilletCall> Records() const;
  void Stop() {
    if (service_) service_->Stop();
  }

 private:
  TempDir dir_;
  std::string record_;
  std::optional<FakeService> service_;
};

// One notification as the fake daemon received it.
struct Notification {
  std::string app_name;
  std::string summary;  // the title
  std::string body;
  int expire_timeout = 0;
};

// A desktop notification daemon "org.freedesktop.Notifications"
// (fakes/notification_daemon.py) on the bus that DBUS_SESSION_BUS_ADDRESS names.
class FakeNotificationDaemon {
 public:
  FakeNotificationDaemon();
  bool ok() const { return service_ && service_->ok(); }
  std::string error() const { return service_ ? service_->error() : "not started"; }
  std::vector<Notification> Notifications() const;

 private:
  TempDir dir_;
  std::string record_;
  std::optional<FakeService> service_;
};

// An HTTP server on 127.0.0.1 at a free port (cpp-httplib) that records every request and
// answers GET in one of three ways.
class HttpListener {
 public:
  enum class Mode {
    kAnswer,    // the configured status and body
    kHang,      // never answers while the listener lives
    kRedirect,  // 302 to the configured location
  };
  struct Request {
    std::string request_line;  // method, target and version as the server parsed them
    std::string target;        // the request target as sent
    std::string query;         // the part of the target after the first "?"
  };

  explicit HttpListener(Mode mode = Mode::kAnswer, int status = 200, std::string body = "ok",
                        std::string location = "");
  ~HttpListener();
  HttpListener(const HttpListener&) = delete;
  HttpListener& operator=(const HttpListener&) = delete;

  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by path.
  std::string Url(const std::string& path = "/") const;
  std::vector<Request> Requests() const;
  // The requests received once there are `count` of them, or, when they do not all come
  // within kHangGuard, those received by then.
  std::vector<Request> WaitForRequests(size_t count) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  int port_ = -1;
};

}  // namespace sarvo::testing

#endif  // SARVO_TESTS_TESTING_RESPONDERFAKES_H_
