// A client connection to the D-Bus system bus: method calls with time limits whose arguments
// are strings, integers and string-to-integer tables, shared safely by concurrent callers.
#ifndef SARVO_UTILS_SYSBUS_SYSBUS_H_
#define SARVO_UTILS_SYSBUS_SYSBUS_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "utils/utilfunc/result.h"

namespace sdbus {
class IConnection;
}

namespace sarvo::sysbus {

// A string-to-32-bit-integer table, sent as the bus type a{si}.
using CountTable = std::map<std::string, int32_t>;

// One argument of a method call; its bus type follows from the alternative held:
// std::string "s", int32_t "i", int64_t "x", CountTable "a{si}".
using Arg = std::variant<std::string, int32_t, int64_t, CountTable>;

// The bus signature of a list of arguments ("ssx", "ssi", "ssa{si}", "sa{si}", "s", ...).
std::string Signature(const std::vector<Arg>& args);

// The text as the bus can carry it: valid UTF-8 is kept byte for byte; every byte that does
// not begin a valid sequence, and every NUL (which a bus string cannot hold), becomes
// U+FFFD.
std::string BusString(std::string_view text);

// Whether a bus library error of this name is its -ENOMEM ("org.freedesktop.DBus.Error.NoMemory").
bool IsOutOfMemoryErrorName(std::string_view name);

// One connection to the system bus. The bus is the one named by DBUS_SYSTEM_BUS_ADDRESS when
// that variable is set, else the system's standard socket.
//
// A reader thread of the connection reads every message that arrives, hands each reply to
// the call that waits for it and drops the rest (signals). A caller holds no lock while it
// waits, so calls of different threads wait side by side, each for its own reply and at most
// its time limit. A bus that goes away only makes calls fail (it never ends the process).
// Safe for concurrent use. Memory that runs out here (std::bad_alloc, or the bus library's
// -ENOMEM) is no failed call: it leaves the opening and the calls as std::bad_alloc.
class Connection {
 public:
  // Connects to the system bus, authenticates and registers, giving up after `limit`
  // (limits::kBusConnectTimeout by default); calls then wait at most `call_limit` for their
  // reply. The error text says why it failed (no bus at the address, a peer that did not
  // answer in time, ...).
  static Result<std::unique_ptr<Connection>> OpenSystemBus();
  static Result<std::unique_ptr<Connection>> OpenSystemBus(std::chrono::milliseconds limit,
                                                           std::chrono::milliseconds call_limit);

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Closes the connection without waiting on the peer; calls that wait end with "bus
  // connection closed", and so does every later call. Idempotent.
  void Close();
  bool IsOpen() const;

  // Calls `method` (its full name: interface name, ".", member name) on the object `path` of
  // `destination` with no call flags, and waits for the reply, at most the call limit.
  // Succeeds when a method reply arrives, whatever it holds; fails with the error's text on an
  // error reply, a missing service, a time-out ("Method call timed out") or a broken
  // connection.
  Status Call(std::string_view destination, std::string_view path, std::string_view method,
              const std::vector<Arg>& args);

  // The same, then reads the reply's first value, which may be of any integer bus type
  // (y n q i u x t); an unsigned 64-bit value above the signed range reads as INT64_MAX.
  // A reply whose first value is missing or not an integer is a failed call.
  Result<int64_t> CallForInteger(std::string_view destination, std::string_view path,
                                 std::string_view method, const std::vector<Arg>& args);

 private:
  struct Pending;

  Connection(std::unique_ptr<sdbus::IConnection> connection, std::chrono::milliseconds call_limit);
  Result<int64_t> Invoke(std::string_view destination, std::string_view path,
                         std::string_view method, const std::vector<Arg>& args, bool want_integer,
                         std::chrono::milliseconds limit);
  void ReadLoop();

  const std::chrono::milliseconds call_limit_;
  int stop_fd_ = -1;  // an eventfd that ends the reader thread
  std::thread reader_;

  // Held shared while a caller uses connection_ (never while it waits), exclusively to close.
  mutable std::shared_mutex use_mu_;
  std::unique_ptr<sdbus::IConnection> connection_;  // GUARDED_BY(use_mu_); null once closed

  // The end of every call, of the reader and of the connection is announced here.
  mutable std::mutex done_mu_;
  std::condition_variable done_cv_;
  bool closing_ = false;               // GUARDED_BY(done_mu_)
  int in_flight_ = 0;                  // GUARDED_BY(done_mu_): calls between their start and end
  bool reader_ended_ = false;          // GUARDED_BY(done_mu_)
  bool reader_out_of_memory_ = false;  // GUARDED_BY(done_mu_): the reader ended for it
  std::string reader_error_;           // GUARDED_BY(done_mu_): why the reader ended
};

// A remote object bound on a connection: a destination and an object path.
// REQUIRES: *connection outlives the object and every call through it.
class BusObject {
 public:
  BusObject() = default;
  BusObject(Connection* connection, std::string destination, std::string path)
      : connection_(connection), destination_(std::move(destination)), path_(std::move(path)) {}

  bool IsBound() const { return connection_ != nullptr; }
  const std::string& destination() const { return destination_; }
  const std::string& path() const { return path_; }

  // Connection::Call and CallForInteger on this object; an unbound object fails with
  // "bus object not bound".
  Status Call(std::string_view method, const std::vector<Arg>& args) const;
  Result<int64_t> CallForInteger(std::string_view method, const std::vector<Arg>& args) const;

 private:
  Connection* connection_ = nullptr;
  std::string destination_;
  std::string path_;
};

}  // namespace sarvo::sysbus

#endif  // SARVO_UTILS_SYSBUS_SYSBUS_H_
