// Unix stream socket servers: bind, chmod 0600, listen; accept with close-on-exec; peers
// read with SO_PEERCRED; writes with MSG_NOSIGNAL; shutdown() to end a blocked accept.
#include "utils/unixsock/unixsock.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <new>
#include <system_error>
#include <utility>
#include <vector>

#include "utils/utilfunc/errnotext.h"
#include "utils/utilfunc/faultpoint.h"
#include "utils/utilfunc/limits.h"
#include "utils/utilfunc/threadfault.h"

namespace sarvo::unixsock {
namespace {

using utilfunc::ErrnoText;

// Only len bytes of the address are filled, so the name is cut to len minus the sun_path offset. A
// leading NUL marks an abstract name and shows as '@', and trailing NULs are dropped. Example: an
// abstract address of a NUL then 'w', with len = offset + 2, gives "@w".
std::string AddressText(const sockaddr_un& addr, socklen_t len) {
  const auto path_offset = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path));
  if (len <= path_offset) return "@";  // an unnamed client socket
  std::string path(addr.sun_path, static_cast<size_t>(len - path_offset));
  if (!path.empty() && path[0] == '\0') path[0] = '@';
  while (!path.empty() && path.back() == '\0') path.pop_back();
  return path.empty() ? "@" : path;
}

// Accept failures that pass: the listener is fine and a later accept can succeed.
bool IsPassingAcceptError(int err) {
  // AcceptLoop pauses and retries on these; any other errno ends the loop.
  switch (err) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EINTR:
    case EPROTO:
      return true;
    default:
      return false;
  }
}

// 1500ms gives tv_sec 1 and tv_usec 500000. A zero duration gives a zero timeval, which for
// SO_RCVTIMEO and SO_SNDTIMEO means no limit.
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
  // SO_PEERCRED reports the credentials fixed when the peer connected; the group id it also
  // returns is dropped.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return Fail(ErrnoText(errno));
  return PeerCred{cred.pid, cred.uid};
}

// send may write only part of the data, so the view is advanced by each count and the rest is sent
// again. Example: 10 bytes with a first send of 4 leaves 6. On a blocking socket, EAGAIN means the
// SO_SNDTIMEO limit expired.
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

// The buffer starts at max bytes and is shrunk to what one read returned, so a message split
// across reads comes back in pieces. With max zero the read returns 0, which is reported as EOF.
Result<std::string> ReadOnce(int fd, size_t max) {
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

// When either limit expires, ReadOnce and SendAll report "i/o timeout".
void SetTimeouts(int fd, std::chrono::milliseconds recv, std::chrono::milliseconds send) {
  const timeval r = ToTimeval(recv);
  const timeval s = ToTimeval(send);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &r, sizeof r);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &s, sizeof s);
}

Status RemoveStaleSocket(const std::string& path) {
  // A missing file counts as removed, so this can run before any Listen.
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return Ok();
  return Fail(ErrnoText(errno));
}

Status PrepareSocketDirectory(const std::string& dir) {
  struct stat st {};
  // lstat does not follow links, so a symlink to a directory fails the S_ISDIR check below.
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return Fail(dir + ": " + ErrnoText(errno));
    // EEXIST covers a directory made between the two calls; the second lstat then checks whatever
    // is there, as for an existing one.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      return Fail(dir + ": " + ErrnoText(errno));
    }
    if (::lstat(dir.c_str(), &st) != 0) return Fail(dir + ": " + ErrnoText(errno));
  }
  if (!S_ISDIR(st.st_mode)) return Fail("the socket directory " + dir + " is not a directory");
  if (st.st_uid != ::geteuid()) {
    return Fail(
        fmt::format("the socket directory {} belongs to another user (uid {})", dir, st.st_uid));
  }
  // The sticky bit does not help: mode 01777 has S_IWOTH and is refused with "mode 1777".
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Fail(fmt::format("the socket directory {} can be written by other users (mode {:04o})",
                            dir, st.st_mode & 07777));
  }
  return Ok();
}

// Accepted connections and the threads that serve them. A thread is added while connections
// wait and fewer threads than limits::kSocketHandlerThreads exist; threads wait for the next
// connection until the server stops.
struct SocketServer::Handlers {
  std::mutex mu;
  std::condition_variable cv;
  // Accepted descriptors no thread has taken yet; Stop closes them, and Add closes one when no
  // thread exists.
  std::deque<int> pending;  // guarded by mu
  // Started serving threads that have not returned, capped at limits::kSocketHandlerThreads.
  size_t threads = 0;       // guarded by mu
  // Threads inside cv.wait; Add compares this with pending to decide whether to start a thread.
  size_t idle = 0;          // guarded by mu
  bool stopped = false;     // guarded by mu
  std::function<void(int fd)> serve;
  std::string path;  // the socket's, for the fault probe of test builds

  // mu is held only while waiting or taking a descriptor. serve runs unlocked, so Add and other
  // threads go on meanwhile. The connection is closed after serve returns or throws
  // std::bad_alloc. A thread busy at Stop finishes its connection and leaves at its next wait; the
  // shared_ptr keeps Handlers alive for it.
  static void Serve(const std::shared_ptr<Handlers>& h) {
    std::unique_lock<std::mutex> lock(h->mu);
    for (;;) {
      ++h->idle;
      h->cv.wait(lock, [&] { return h->stopped || !h->pending.empty(); });
      --h->idle;
      if (h->stopped) break;
      const int conn = h->pending.front();
      h->pending.pop_front();
      lock.unlock();
      try {
        if (h->serve) h->serve(conn);
      } catch (const std::bad_alloc&) {
        // The peer sees its connection end; the scan stops at its next batch.
        utilfunc::NoteThreadOutOfMemory("socket server");
      }
      ::close(conn);
      lock.lock();
    }
    --h->threads;
  }

  // Queues an accepted connection for a serving thread.
  void Add(const std::shared_ptr<Handlers>& self, int conn) {
    std::lock_guard<std::mutex> lock(mu);
    pending.push_back(conn);
    // A thread starts only when queued connections outnumber waiting threads. Example: with one
    // idle thread, a second pending connection starts another, up to the cap. threads is counted
    // only once std::thread is built, and the lambda's copy of self keeps Handlers alive.
    if (pending.size() > idle && threads < limits::kSocketHandlerThreads) {
      try {
        utilfunc::ProbeFault(utilfunc::FaultPoint::kServeThread, path);
        std::thread([self] { Serve(self); }).detach();
        ++threads;
      } catch (const std::system_error&) {
        // No new thread: the connection waits for a running one.
      }
    }
    // Reached only when no serving thread exists, such as when the first start failed; with
    // threads running, a failed start leaves the connection queued.
    if (threads == 0) {
      // Nothing can serve it: the peer sees the connection end.
      pending.pop_back();
      ::close(conn);
      return;
    }
    // Wakes one waiting thread; a newly started thread sees the pending connection without this.
    cv.notify_one();
  }

  // Closes the connections that no thread has taken and lets the threads end.
  void Stop() {
    std::lock_guard<std::mutex> lock(mu);
    stopped = true;
    // Waiting threads wake and exit; queued descriptors are closed here because no thread will
    // take them.
    for (int conn : pending) ::close(conn);
    pending.clear();
    cv.notify_all();
  }
};

utilfunc::UniqueFd ConnectTo(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return utilfunc::UniqueFd();
  std::memcpy(addr.sun_path, path.data(), path.size());
  utilfunc::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fd;
  int rc;
  do {
    // The full sizeof addr is passed; the zero-filled rest of sun_path ends the name. An
    // interrupted connect is retried.
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) fd.reset();
  return fd;
}

SocketServer::~SocketServer() { Stop(); }

Status SocketServer::Listen(const std::string& path) {
  // mu_ is held throughout, so two Listen calls cannot both bind.
  std::lock_guard<std::mutex> lock(mu_);
  if (fd_.valid()) return Fail("already listening on " + path_);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    return Fail("socket path too long: " + path);
  }
  // The directory is the text before the last slash: "s.sock" gives ".", "/s.sock" gives "/", and
  // "/run/x/s.sock" gives "/run/x".
  const size_t slash = path.rfind('/');
  const std::string dir =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  if (Status ready = PrepareSocketDirectory(dir); !ready) return ready;
  std::memcpy(addr.sun_path, path.data(), path.size());
  utilfunc::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Fail(ErrnoText(errno));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return Fail(ErrnoText(errno));
  }
  // Nobody can connect before listen(), so the mode is right before the first peer.
  struct stat st {};
  // lstat records the file's device and inode so Stop can recognise it later. Any failure here
  // closes the socket and removes the file that bind just made.
  if (::chmod(path.c_str(), 0600) != 0 || ::lstat(path.c_str(), &st) != 0 ||
      ::listen(fd.get(), SOMAXCONN) != 0) {
    // errno is saved first because reset and unlink may overwrite it.
    const int err = errno;
    fd.reset();
    ::unlink(path.c_str());
    return Fail(ErrnoText(err));
  }
  fd_ = std::move(fd);
  // Stop set this; clearing it lets a stopped server listen again.
  stopping_ = false;
  path_ = path;
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  return Ok();
}

void SocketServer::StartAccepting(Hooks hooks) {
  std::lock_guard<std::mutex> lock(mu_);
  // Does nothing before a successful Listen or once the accept thread exists.
  if (!fd_.valid() || accept_thread_.joinable()) return;
  // handlers_ is set before the thread starts, so AcceptLoop finds it when it copies it under mu_.
  // If the probe or the thread constructor throws, handlers_ stays and Stop clears it.
  handlers_ = std::make_shared<Handlers>();
  handlers_->serve = hooks.serve;
  handlers_->path = path_;
  utilfunc::ProbeFault(utilfunc::FaultPoint::kThread, "");
  // The thread uses this, so the server must outlive it; Stop, also run by the destructor, joins
  // it.
  accept_thread_ = std::thread([this, h = std::move(hooks)] {
    utilfunc::RunThreadBody("socket accept", [&] { AcceptLoop(h); });
  });
}

bool SocketServer::listening() const {
  std::lock_guard<std::mutex> lock(mu_);
  return fd_.valid();
}

bool SocketServer::PauseBeforeRetry() {
  std::unique_lock<std::mutex> lock(mu_);
  // wait_for returns true once stopping_ is set. Stop sets it under mu_ before notifying, so the
  // wakeup cannot be missed. A full pause returns true here, meaning try again.
  return !stop_cv_.wait_for(lock, limits::kAcceptRetryPause, [this] { return stopping_; });
}

void SocketServer::AcceptLoop(Hooks hooks) {
  int listen_fd;
  std::shared_ptr<Handlers> handlers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Both are copied under mu_, and accept4 then blocks without the lock so Stop can take it. The
    // descriptor stays open until Stop has joined this thread.
    listen_fd = fd_.get();
    handlers = handlers_;
  }
  bool failing = false;  // inside a run of passing failures, reported at its first
  for (;;) {
    sockaddr_un addr{};
    socklen_t len = sizeof addr;
    const int conn = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC);
    if (conn < 0) {
      const int err = errno;
      bool stopping;
      {
        std::lock_guard<std::mutex> lock(mu_);
        stopping = stopping_;
      }
      // A passing error while stopping is not retried; the stop is reported instead.
      if (!stopping && IsPassingAcceptError(err)) {
        // Only the first failure of a run is reported; failing stays set until an accept succeeds.
        if (!failing && hooks.on_accept_retry) hooks.on_accept_retry(ErrnoText(err));
        failing = true;
        if (PauseBeforeRetry()) continue;
        // The pause ended because Stop began.
        stopping = true;
      }
      if (hooks.on_accept_error) {
        hooks.on_accept_error(stopping ? "use of closed network connection" : ErrnoText(err));
      }
      return;
    }
    failing = false;
    // on_accept runs on this thread, so a slow hook delays the next accept.
    if (hooks.on_accept) hooks.on_accept(AddressText(addr, len));
    handlers->Add(handlers, conn);
  }
}

// Order matters. Setting stopping_ and notifying end a retry pause, and shutdown() wakes a blocked
// accept4. The join comes before fd_.reset, so the loop never accepts on a closed or reused
// descriptor number. A second call finds fd_ invalid and returns.
void SocketServer::Stop() {
  int fd;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!fd_.valid()) return;
    stopping_ = true;
    fd = fd_.get();
  }
  stop_cv_.notify_all();
  ::shutdown(fd, SHUT_RDWR);
  if (accept_thread_.joinable()) accept_thread_.join();
  std::lock_guard<std::mutex> lock(mu_);
  // Runs after the accept loop has ended, so Add queues nothing more.
  if (handlers_ != nullptr) handlers_->Stop();
  handlers_.reset();
  fd_.reset();
  // Another process may have replaced the file since; remove only our own.
  struct stat st {};
  // A file at the same path with another device or inode is left in place.
  if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) {
    ::unlink(path_.c_str());
  }
}

}  // namespace sarvo::unixsock
