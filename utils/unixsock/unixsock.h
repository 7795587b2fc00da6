// Owner-only unix stream socket servers whose peers are identified by SO_PEERCRED, and the
// client end; the document socket and the OCR socket are served through this, and the
// worker connects to them through it.
#ifndef SARVO_UTILS_UNIXSOCK_UNIXSOCK_H_
#define SARVO_UTILS_UNIXSOCK_UNIXSOCK_H_

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "utils/utilfunc/result.h"
#include "utils/utilfunc/uniquefd.h"

namespace sarvo::unixsock {

// The process and user at the other end of a connection, as the kernel saw them connect.
struct PeerCred {
  pid_t pid = 0;
  uid_t uid = 0;
};
Result<PeerCred> PeerCredentials(int fd);

// Writes all of data with MSG_NOSIGNAL (a vanished peer gives an error, never SIGPIPE).
Status SendAll(int fd, std::string_view data);

// Reads once, at most max bytes. The end of the stream is the error "EOF"; a read that
// outlives the socket's receive time limit is "i/o timeout".
Result<std::string> ReadOnce(int fd, size_t max);

// Sets the receive and send time limits of a connection.
void SetTimeouts(int fd, std::chrono::milliseconds recv, std::chrono::milliseconds send);

// Removes the file at path. Fails with the error text unless it was removed or did not
// exist.
Status RemoveStaleSocket(const std::string& path);

// Makes the directory that holds a server's socket file ready: creates it with mode 0700
// when it is missing, and refuses (with the reason as error text) a directory that is not
// one, that another user owns, or that its group or other users can write, since another
// user could then put a socket of their own in place of ours.
Status PrepareSocketDirectory(const std::string& dir);

// A unix stream socket connected to the server at path; holds no descriptor when no socket
// can be made or the connection fails. A path that does not fit the address is not
// shortened (that could name another socket): it is a failed connection.
utilfunc::UniqueFd ConnectTo(const std::string& path);

// One listening socket and its accept loop. Accepted connections wait for one of at most
// limits::kSocketHandlerThreads serving threads; each is closed when the serving function
// returns. An accept that fails for a passing reason (descriptors or memory exhausted for a
// moment, an aborted connection) is reported once per run of failures and tried again after
// limits::kAcceptRetryPause; any other failure ends the loop.
class SocketServer {
 public:
  struct Hooks {
    std::function<void(const std::string& peer_address)> on_accept;  // before serving
    std::function<void(int fd)> serve;
    std::function<void(const std::string& error)> on_accept_error;  // the loop then ends
    std::function<void(const std::string& error)> on_accept_retry;  // first of a run only
  };

  SocketServer() = default;
  SocketServer(const SocketServer&) = delete;
  SocketServer& operator=(const SocketServer&) = delete;
  ~SocketServer();

  // Checks the socket's directory (PrepareSocketDirectory), binds a unix stream socket at
  // path, makes the file 0600 and listens. The caller removes a stale file first. Fails with
  // the error text; fails when already listening.
  Status Listen(const std::string& path);
  // Starts the accept loop on a background thread. REQUIRES: Listen succeeded. Throws
  // std::system_error when the thread cannot be started (the server then accepts nothing;
  // Stop closes it).
  void StartAccepting(Hooks hooks);
  bool listening() const;
  // Stops accepting (shutdown wakes a blocked accept), waits for the accept loop to end,
  // closes the listener and removes the socket file when it is still the one we made.
  // Connections not yet taken by a serving thread are closed; those being served are not
  // waited for. Does nothing when not listening.
  void Stop();

  // The serving threads, shared with them so that they may outlive the server.
  struct Handlers;

 private:
  void AcceptLoop(Hooks hooks);
  // Waits the retry pause; false when the server is stopping.
  bool PauseBeforeRetry();

  mutable std::mutex mu_;
  std::condition_variable stop_cv_;
  utilfunc::UniqueFd fd_;  // guarded by mu_
  bool stopping_ = false;
  std::string path_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  std::thread accept_thread_;
  std::shared_ptr<Handlers> handlers_;
};

}  // namespace sarvo::unixsock

#endif  // SARVO_UTILS_UNIXSOCK_UNIXSOCK_H_
