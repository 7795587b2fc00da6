// The system-bus client over sdbus-c++: one connection with a reader thread, and calls that
// wait for their replies side by side.
#include "utils/sysbus/sysbus.h"

#include <poll.h>
#include <sdbus-c++/sdbus-c++.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <limits>
#include <new>
#include <stdexcept>
#include <utility>

#include "utils/utilfunc/errnotext.h"
#include "utils/utilfunc/limits.h"
#include "utils/utilfunc/threadfault.h"
#include "utils/utilfunc/utf8.h"

namespace sarvo::sysbus {

namespace {

// The text of a library error as a log line carries it: the error's message, or its name
// when it has none.
// The text of a call that got no reply in time, as the bus library words its own.
constexpr char kTimedOut[] = "Method call timed out";
// How much longer than its limit a caller waits for the library's time-out error.
constexpr auto kReplyGrace = std::chrono::milliseconds(500);

std::string ErrorText(const sdbus::Error& e) {
  if (!e.getMessage().empty()) return e.getMessage();
  return e.getName();
}

// An error that the bus library raised here is a memory fault of ours when it is its -ENOMEM:
// it then leaves the call as std::bad_alloc. (An error reply of that name is the peer's.)
void ThrowIfOutOfMemory(const sdbus::Error& e) {
  if (IsOutOfMemoryErrorName(e.getName())) throw std::bad_alloc();
}

struct ArgAppender {
  sdbus::MethodCall& call;
  void operator()(const std::string& s) const { call << BusString(s); }
  void operator()(int32_t v) const { call << v; }
  void operator()(int64_t v) const { call << v; }
  void operator()(const CountTable& table) const {
    std::map<std::string, int32_t> clean;
    for (const auto& [key, value] : table) clean[BusString(key)] += value;
    call << clean;
  }
};

// Splits "a.b.Interface.Member" into "a.b.Interface" and "Member".
bool SplitMethod(std::string_view method, std::string& interface_name, std::string& member) {
  const size_t dot = method.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == method.size()) return false;
  interface_name.assign(method.substr(0, dot));
  member.assign(method.substr(dot + 1));
  return true;
}

// Reads the first value of a reply as an integer of any width and sign.
Result<int64_t> FirstInteger(sdbus::MethodReply& reply) {
  if (reply.isEmpty()) return Fail("reply holds no value");
  std::string type;
  std::string contents;
  reply.peekType(type, contents);
  if (type.size() != 1) return Fail("reply holds no value");
  switch (type[0]) {
    case 'y': {
      uint8_t v = 0;
      reply >> v;
      return int64_t{v};
    }
    case 'n': {
      int16_t v = 0;
      reply >> v;
      return int64_t{v};
    }
    case 'q': {
      uint16_t v = 0;
      reply >> v;
      return int64_t{v};
    }
    case 'i': {
      int32_t v = 0;
      reply >> v;
      return int64_t{v};
    }
    case 'u': {
      uint32_t v = 0;
      reply >> v;
      return int64_t{v};
    }
    case 'x': {
      int64_t v = 0;
      reply >> v;
      return v;
    }
    case 't': {
      uint64_t v = 0;
      reply >> v;
      constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
      return static_cast<int64_t>(v > kMax ? kMax : v);
    }
    default:
      return Fail("reply's first value is not an integer (type " + type + ")");
  }
}

}  // namespace

std::string Signature(const std::vector<Arg>& args) {
  std::string sig;
  for (const Arg& a : args) {
    switch (a.index()) {
      case 0:
        sig += "s";
        break;
      case 1:
        sig += "i";
        break;
      case 2:
        sig += "x";
        break;
      default:
        sig += "a{si}";
        break;
    }
  }
  return sig;
}

std::string BusString(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    const utilfunc::DecodedRune r = utilfunc::DecodeRune(text, pos);
    if (r.rune == 0 || (r.rune == utilfunc::kReplacementChar && r.width == 1)) {
      utilfunc::AppendRune(out, utilfunc::kReplacementChar);
    } else {
      out.append(text.substr(pos, r.width));
    }
    pos += r.width;
  }
  return out;
}

// One call in flight: written by the reader thread when its reply (or the bus's own
// time-out error) arrives, read by the caller. Shared by both, so that a reply that comes
// after the caller gave up finds it still there.
struct Connection::Pending {
  bool done = false;           // GUARDED_BY(Connection::done_mu_)
  bool out_of_memory = false;  // GUARDED_BY(Connection::done_mu_): the reply could not be read
  Result<int64_t> result = int64_t{0};
};

bool IsOutOfMemoryErrorName(std::string_view name) {
  return name == "org.freedesktop.DBus.Error.NoMemory";
}

Result<std::unique_ptr<Connection>> Connection::OpenSystemBus() {
  return OpenSystemBus(
      std::chrono::duration_cast<std::chrono::milliseconds>(limits::kBusConnectTimeout),
      std::chrono::duration_cast<std::chrono::milliseconds>(limits::kBusCallTimeout));
}

Result<std::unique_ptr<Connection>> Connection::OpenSystemBus(
    std::chrono::milliseconds limit, std::chrono::milliseconds call_limit) {
  // The library's opening connects, authenticates and registers, and waits for the bus's
  // answers with no limit that can be set from here (the peer may never answer). It runs on
  // a thread of its own; when the limit passes first, that thread is left to end by itself
  // and to drop what it made.
  struct Opening {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;                               // GUARDED_BY(mu)
    bool abandoned = false;                          // GUARDED_BY(mu)
    std::unique_ptr<sdbus::IConnection> connection;  // GUARDED_BY(mu)
    std::string error;                               // GUARDED_BY(mu)
    bool out_of_memory = false;                      // GUARDED_BY(mu)
  };
  auto opening = std::make_shared<Opening>();
  try {
    std::thread([opening] {
      std::unique_ptr<sdbus::IConnection> made;
      std::string error;
      bool out_of_memory = false;
      try {
        made = sdbus::createSystemBusConnection();
      } catch (const sdbus::Error& e) {
        out_of_memory = IsOutOfMemoryErrorName(e.getName());
        if (!out_of_memory) error = ErrorText(e);
      } catch (const std::bad_alloc&) {
        out_of_memory = true;
      } catch (const std::exception& e) {
        error = e.what();
      }
      std::lock_guard<std::mutex> lock(opening->mu);
      if (!opening->abandoned) {
        opening->connection = std::move(made);
        opening->error = std::move(error);
        opening->out_of_memory = out_of_memory;
      }
      opening->done = true;
      opening->cv.notify_all();
      // A connection that nobody waits for any more is dropped here, on this thread.
    }).detach();
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  std::unique_ptr<sdbus::IConnection> made;
  {
    std::unique_lock<std::mutex> lock(opening->mu);
    if (!opening->cv.wait_for(lock, limit, [&] { return opening->done; })) {
      opening->abandoned = true;
      return Fail("no answer from the system bus within " +
                  std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) +
                  " s");
    }
    if (opening->out_of_memory) throw std::bad_alloc();
    if (opening->connection == nullptr) return Fail(opening->error);
    made = std::move(opening->connection);
  }
  try {
    return std::unique_ptr<Connection>(new Connection(std::move(made), call_limit));
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}

Connection::Connection(std::unique_ptr<sdbus::IConnection> connection,
                       std::chrono::milliseconds call_limit)
    : call_limit_(call_limit), connection_(std::move(connection)) {
  stop_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop_fd_ < 0) throw std::runtime_error(std::string("eventfd: ") + utilfunc::ErrnoText(errno));
  reader_ = std::thread([this] { ReadLoop(); });
}

Connection::~Connection() {
  Close();
  if (stop_fd_ >= 0) ::close(stop_fd_);
}

void Connection::ReadLoop() {
  std::string why;
  bool out_of_memory = false;
  try {
    // connection_ stays while this thread runs: Close ends the thread before it drops it.
    sdbus::IConnection& c = *connection_;
    const int tick = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(limits::kBusLoopTick).count());
    while (true) {
      // Everything that has arrived is handled first: replies go to their callers, the rest
      // is dropped.
      while (c.processPendingRequest()) {
      }
      const sdbus::IConnection::PollData data = c.getEventLoopPollData();
      pollfd fds[2] = {{data.fd, data.events, 0}, {stop_fd_, POLLIN, 0}};
      int wait = data.getPollTimeout();
      if (wait < 0 || wait > tick) wait = tick;
      const int n = ::poll(fds, 2, wait);
      if (n < 0 && errno != EINTR) {
        why = std::string("poll: ") + utilfunc::ErrnoText(errno);
        break;
      }
      if (n > 0 && (fds[1].revents & POLLIN) != 0) break;
    }
  } catch (const sdbus::Error& e) {
    why = ErrorText(e);
    out_of_memory = IsOutOfMemoryErrorName(e.getName());
  } catch (const std::bad_alloc&) {
    why = "std::bad_alloc";
    out_of_memory = true;
  } catch (const std::exception& e) {
    why = e.what();
  }
  if (out_of_memory) {
    // The connection is lost for lack of memory: the scan stops at its next batch.
    utilfunc::NoteThreadOutOfMemory("D-Bus");
  }
  {
    std::lock_guard<std::mutex> lock(done_mu_);
    reader_ended_ = true;
    reader_out_of_memory_ = out_of_memory;
    reader_error_ = why.empty() ? "bus connection closed" : "bus connection lost: " + why;
  }
  done_cv_.notify_all();
}

void Connection::Close() {
  {
    // Calls that wait end at once; their proxies are dropped before the connection goes.
    std::unique_lock<std::mutex> lock(done_mu_);
    closing_ = true;
    done_cv_.notify_all();
    done_cv_.wait(lock, [&] { return in_flight_ == 0; });
  }
  std::unique_ptr<sdbus::IConnection> doomed;
  {
    std::unique_lock<std::shared_mutex> lock(use_mu_);
    if (connection_ == nullptr) return;
    if (reader_.joinable()) {
      const uint64_t one = 1;
      (void)!::write(stop_fd_, &one, sizeof one);
      reader_.join();
    }
    doomed = std::move(connection_);
  }
  try {
    // Dropping the connection first flushes what it still has to send, which waits on the
    // peer for as long as it does not read; nothing that is left is needed, so the socket is
    // shut first and the drop ends at once.
    const int fd = doomed->getEventLoopPollData().fd;
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  } catch (...) {
    // A connection that can no longer tell its socket is dropped as it is.
  }
  try {
    doomed.reset();
  } catch (...) {
    // Closing a connection whose peer is gone must not end the process.
  }
}

bool Connection::IsOpen() const {
  std::shared_lock<std::shared_mutex> lock(use_mu_);
  return connection_ != nullptr;
}

Status Connection::Call(std::string_view destination, std::string_view path,
                        std::string_view method, const std::vector<Arg>& args) {
  Result<int64_t> r = Invoke(destination, path, method, args, /*want_integer=*/false, call_limit_);
  if (!r) return tl::unexpected<Error>(r.error());
  return Ok();
}

Result<int64_t> Connection::CallForInteger(std::string_view destination, std::string_view path,
                                           std::string_view method, const std::vector<Arg>& args) {
  return Invoke(destination, path, method, args, /*want_integer=*/true, call_limit_);
}

Result<int64_t> Connection::Invoke(std::string_view destination, std::string_view path,
                                   std::string_view method, const std::vector<Arg>& args,
                                   bool want_integer, std::chrono::milliseconds limit) {
  std::string interface_name;
  std::string member;
  if (!SplitMethod(method, interface_name, member)) {
    return Fail("invalid method name " + std::string(method));
  }
  {
    std::lock_guard<std::mutex> lock(done_mu_);
    if (closing_) return Fail("bus connection closed");
    ++in_flight_;
  }
  // Declared before the proxy, so that Close learns of the call's end only once the proxy,
  // which needs the connection, is gone.
  struct Leave {
    Connection* c;
    ~Leave() {
      {
        std::lock_guard<std::mutex> lock(c->done_mu_);
        --c->in_flight_;
      }
      c->done_cv_.notify_all();
    }
  } leave{this};
  auto pending = std::make_shared<Pending>();
  std::unique_ptr<sdbus::IProxy> proxy;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  {
    std::shared_lock<std::shared_mutex> lock(use_mu_);
    if (connection_ == nullptr) return Fail("bus connection closed");
    try {
      proxy = sdbus::createProxy(*connection_, std::string(destination), std::string(path));
      sdbus::MethodCall call = proxy->createMethodCall(interface_name, member);
      for (const Arg& a : args) std::visit(ArgAppender{call}, a);
      const auto usec = std::chrono::duration_cast<std::chrono::microseconds>(limit);
      // The reply is handled on the reader thread; the bus library ends the call with its
      // time-out error when no reply came within the limit.
      proxy->callMethod(
          call,
          [this, pending, want_integer](sdbus::MethodReply& reply, const sdbus::Error* error) {
            Result<int64_t> r = int64_t{0};
            bool out_of_memory = false;
            try {
              if (error != nullptr) {
                r = Fail(ErrorText(*error));
              } else if (want_integer) {
                r = FirstInteger(reply);
              }
            } catch (const std::bad_alloc&) {
              out_of_memory = true;
            } catch (const sdbus::Error& e) {
              out_of_memory = IsOutOfMemoryErrorName(e.getName());
              if (!out_of_memory) r = Fail(e.what());
            } catch (const std::exception& e) {
              r = Fail(e.what());
            }
            {
              std::lock_guard<std::mutex> done(done_mu_);
              if (!out_of_memory) pending->result = std::move(r);
              pending->out_of_memory = out_of_memory;
              pending->done = true;
            }
            done_cv_.notify_all();
          },
          static_cast<uint64_t>(usec.count()));
    } catch (const sdbus::Error& e) {
      ThrowIfOutOfMemory(e);
      return Fail(ErrorText(e));
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::exception& e) {
      return Fail(e.what());
    }
  }
  Result<int64_t> result = int64_t{0};
  bool out_of_memory = false;
  {
    std::unique_lock<std::mutex> lock(done_mu_);
    // A little past the limit, so that the library's own time-out error normally ends the
    // call; the wait is bounded even when the reader has stopped.
    const bool ended = done_cv_.wait_until(
        lock, deadline + kReplyGrace, [&] { return pending->done || closing_ || reader_ended_; });
    if (pending->done) {
      out_of_memory = pending->out_of_memory;
      result = std::move(pending->result);
    } else if (!ended) {
      result = Fail(kTimedOut);
    } else if (closing_) {
      result = Fail("bus connection closed");
    } else {
      out_of_memory = reader_out_of_memory_;
      result = Fail(reader_error_);
    }
  }
  // Dropping the proxy gives up its call when no reply came.
  try {
    proxy.reset();
  } catch (...) {
  }
  if (out_of_memory) throw std::bad_alloc();
  return result;
}

Status BusObject::Call(std::string_view method, const std::vector<Arg>& args) const {
  if (connection_ == nullptr) return Fail("bus object not bound");
  return connection_->Call(destination_, path_, method, args);
}

Result<int64_t> BusObject::CallForInteger(std::string_view method,
                                          const std::vector<Arg>& args) const {
  if (connection_ == nullptr) return Fail("bus object not bound");
  return connection_->CallForInteger(destination_, path_, method, args);
}

}  // namespace sarvo::sysbus
