// Unix stream socket servers: bind, chmod 0600, listen; accept with close-on-exec; peers
// read with SO_PEERCRED; writes with MSG_NOSIGNAL; shutdown() to end a blocked accept.
#include "content-extract-engine/contenttotext/docextractor/unixsocket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

namespace sarvo::docextractor {
namespace {

std::string ErrnoText(int err) { return std::strerror(err); }

// Formats a peer address for logs: an unnamed client gives "@", an abstract name "\0foo" gives
// "@foo", and trailing NUL padding is removed.
std::string AddressText(const sockaddr_un& addr, socklen_t len) {
  const auto path_offset = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path));
  if (len <= path_offset) return "@";  // an unnamed client socket
  std::string path(addr.sun_path, static_cast<size_t>(len - path_offset));
  if (!path.empty() && path[0] == '\0') path[0] = '@';
  while (!path.empty() && path.back() == '\0') path.pop_back();
  return path.empty() ? "@" : path;
}

// Splits milliseconds for the socket options: 1500 ms gives 1 second and 500000 microseconds.
timeval ToTimeval(std::chrono::milliseconds d) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  return tv;
}

}  // namespace

Result<PeerCred> PeerCredentials(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // SO_PEERCRED returns the pid and uid the kernel recorded at connect, so the peer cannot alter
  // them later.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return Fail(ErrnoText(errno));
  return PeerCred{cred.pid, cred.uid};
}

// Loops over partial sends and retries EINTR; EAGAIN here means the SO_SNDTIMEO limit passed,
// reported as "i/o timeout".
Status SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Fail("i/o timeout");
      return Fail(ErrnoText(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Result<std::string> ReadOnce(int fd, size_t max) {
  // The buffer is sized to max and shrunk to what was read; a max of zero reads nothing and so
  // reports "EOF".
  std::string buf(max, '\0');
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n > 0) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    if (n == 0) return Fail("EOF");
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Fail("i/o timeout");
    return Fail(ErrnoText(errno));
  }
}

void SetTimeouts(int fd, std::chrono::milliseconds recv, std::chrono::milliseconds send) {
  const timeval r = ToTimeval(recv);
  const timeval s = ToTimeval(send);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &r, sizeof r);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &s, sizeof s);
}

Status RemoveStaleSocket(const std::string& path) {
  // A file that is already absent counts as removed.
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return Ok();
  return Fail(ErrnoText(errno));
}

SocketServer::~SocketServer() { Stop(); }

Status SocketServer::Listen(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  if (fd_ >= 0) return Fail("already listening on " + path_);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must leave room in sun_path for the terminating NUL, so a path of sizeof(sun_path)
  // bytes or more is refused, as is an empty one.
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    return Fail("socket path too long: " + path);
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(ErrnoText(errno));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    const int err = errno;
    ::close(fd);
    return Fail(ErrnoText(err));
  }
  // Nobody can connect before listen(), so the mode is right before the first peer.
  struct stat st {};
  // The lstat device and inode are kept so that Stop removes only this socket file; on any failure
  // the bound file is unlinked and the descriptor closed.
  if (::chmod(path.c_str(), 0600) != 0 || ::lstat(path.c_str(), &st) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    const int err = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return Fail(ErrnoText(err));
  }
  fd_ = fd;
  // Cleared so a server that was stopped can listen again and report real accept errors.
  stopping_ = false;
  path_ = path;
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  return Ok();
}

void SocketServer::StartAccepting(Hooks hooks) {
  std::lock_guard<std::mutex> lock(mu_);
  // Does nothing when not listening or when the loop already runs, so a second call starts no
  // second thread.
  if (fd_ < 0 || accept_thread_.joinable()) return;
  accept_thread_ = std::thread([this, h = std::move(hooks)] { AcceptLoop(h); });
}

bool SocketServer::listening() const {
  std::lock_guard<std::mutex> lock(mu_);
  return fd_ >= 0;
}

void SocketServer::AcceptLoop(Hooks hooks) {
  int listen_fd;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The descriptor is read once under the lock; Stop closes it only after joining this thread,
    // so the number stays valid for the whole loop.
    listen_fd = fd_;
  }
  for (;;) {
    sockaddr_un addr{};
    socklen_t len = sizeof addr;
    const int conn = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC);
    if (conn < 0) {
      const int err = errno;
      if (err == EINTR || err == ECONNABORTED) continue;
      bool stopping;
      {
        std::lock_guard<std::mutex> lock(mu_);
        stopping = stopping_;
      }
      if (hooks.on_accept_error) {
        // When Stop caused the failure, a fixed text is reported instead of the errno text, so
        // callers can tell a deliberate stop from a fault.
        hooks.on_accept_error(stopping ? "use of closed network connection" : ErrnoText(err));
      }
      return;
    }
    if (hooks.on_accept) hooks.on_accept(AddressText(addr, len));
    try {
      // Each connection gets its own detached thread that owns `conn` and closes it after serving;
      // Stop does not wait for these.
      std::thread([conn, serve = hooks.serve] {
        if (serve) serve(conn);
        ::close(conn);
      }).detach();
    } catch (const std::system_error&) {
      ::close(conn);  // no thread to serve it: the peer sees the connection end
    }
  }
}

void SocketServer::Stop() {
  int fd;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (fd_ < 0) return;
    // Set before shutdown, so the accept error that shutdown causes is reported as a stop.
    stopping_ = true;
    fd = fd_;
  }
  ::shutdown(fd, SHUT_RDWR);
  // Joined before closing, so the loop never calls accept on a closed descriptor whose number
  // could have been reused.
  if (accept_thread_.joinable()) accept_thread_.join();
  std::lock_guard<std::mutex> lock(mu_);
  ::close(fd_);
  fd_ = -1;
  // Another process may have replaced the file since; remove only our own.
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) {
    ::unlink(path_.c_str());
  }
}

}  // namespace sarvo::docextractor
