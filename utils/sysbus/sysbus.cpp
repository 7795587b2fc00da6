// The system-bus client over sdbus-c++: one connection, blocking calls under a mutex.
#include "utils/sysbus/sysbus.h"

#include <sdbus-c++/sdbus-c++.h>

#include <exception>
#include <limits>
#include <utility>

#include "utils/utilfunc/limits.h"
#include "utils/utilfunc/utf8.h"

namespace sarvo::sysbus {

namespace {

// The text of a library error as a log line carries it: the error's message, or its name
// when it has none.
std::string ErrorText(const sdbus::Error& e) {
  if (!e.getMessage().empty()) return e.getMessage();
  return e.getName();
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

Result<std::unique_ptr<Connection>> Connection::OpenSystemBus() {
  try {
    std::unique_ptr<sdbus::IConnection> c = sdbus::createSystemBusConnection();
    // Waits for the bus's answer to the registration, so that a peer that accepts the socket
    // but is no bus fails here rather than at the first call.
    (void)c->getUniqueName();
    return std::unique_ptr<Connection>(new Connection(std::move(c)));
  } catch (const sdbus::Error& e) {
    return Fail(ErrorText(e));
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}

Connection::Connection(std::unique_ptr<sdbus::IConnection> connection)
    : connection_(std::move(connection)) {}

Connection::~Connection() { Close(); }

void Connection::Close() {
  std::unique_ptr<sdbus::IConnection> doomed;
  {
    std::lock_guard<std::mutex> lock(mu_);
    doomed = std::move(connection_);
  }
  try {
    doomed.reset();
  } catch (...) {
    // Closing a connection whose peer is gone must not end the process.
  }
}

bool Connection::IsOpen() const {
  std::lock_guard<std::mutex> lock(mu_);
  return connection_ != nullptr;
}

Status Connection::Call(std::string_view destination, std::string_view path,
                        std::string_view method, const std::vector<Arg>& args) {
  Result<int64_t> r = Invoke(destination, path, method, args, /*want_integer=*/false);
  if (!r) return tl::unexpected<Error>(r.error());
  return Ok();
}

Result<int64_t> Connection::CallForInteger(std::string_view destination, std::string_view path,
                                           std::string_view method, const std::vector<Arg>& args) {
  return Invoke(destination, path, method, args, /*want_integer=*/true);
}

Result<int64_t> Connection::Invoke(std::string_view destination, std::string_view path,
                                   std::string_view method, const std::vector<Arg>& args,
                                   bool want_integer) {
  std::string interface_name;
  std::string member;
  if (!SplitMethod(method, interface_name, member)) {
    return Fail("invalid method name " + std::string(method));
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (connection_ == nullptr) return Fail("bus connection closed");
  try {
    auto proxy = sdbus::createProxy(*connection_, std::string(destination), std::string(path));
    sdbus::MethodCall call = proxy->createMethodCall(interface_name, member);
    for (const Arg& a : args) std::visit(ArgAppender{call}, a);
    sdbus::MethodReply reply = proxy->callMethod(call);
    // Nothing here listens for signals; what the bus sent meanwhile is dropped so that it
    // does not pile up on a connection that lives for the whole run.
    for (int i = 0; i < limits::kBusDrainMessages && connection_->processPendingRequest(); ++i) {
    }
    if (!want_integer) return int64_t{0};
    return FirstInteger(reply);
  } catch (const sdbus::Error& e) {
    return Fail(ErrorText(e));
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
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
