// Owner-only unix stream socket servers whose peers are identified by SO_PEERCRED; the
// document socket and the OCR socket are served through this.
#ifndef SARVO_CONTENT_EXTRACT_ENGINE_CONTENTTOTEXT_DOCEXTRACTOR_UNIXSOCKET_H_
#define SARVO_CONTENT_EXTRACT_ENGINE_CONTENTTOTEXT_DOCEXTRACTOR_UNIXSOCKET_H_

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "utils/utilfunc/result.h"

namespace sarvo::docextractor {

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

// One listening socket and its accept loop. Each accepted connection is served on a
// detached thread of its own and closed when the serving function returns.
class SocketServer {
 public:
  struct Hooks {
    std::function<void(const std::string& peer_address)> on_accept;  // before serving
    std::function<void(int fd)> serve;
    std::function<void(const std::string& error)> on_accept_error;  // the loop then ends
  };

  SocketServer() = default;
  SocketServer(const SocketServer&) = delete;
  SocketServer& operator=(const SocketServer&) = delete;
  ~SocketServer();

  // Binds a unix stream socket at path, makes the file 0600 and listens. The caller
  // removes a stale file first. Fails with the error text; fails when already listening.
  Status Listen(const std::string& path);
  // Starts the accept loop on a background thread. REQUIRES: Listen succeeded.
  void StartAccepting(Hooks hooks);
  bool listening() const;
  // Stops accepting (shutdown wakes a blocked accept), waits for the accept loop to end,
  // closes the listener and removes the socket file when it is still the one we made.
  // Connections being served are not waited for. Does nothing when not listening.
  void Stop();

 private:
  void AcceptLoop(Hooks hooks);

  mutable std::mutex mu_;
  int fd_ = -1;  // guarded by mu_
  bool stopping_ = false;
  std::string path_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  std::thread accept_thread_;
};

}  // namespace sarvo::docextractor

#endif  // SARVO_CONTENT_EXTRACT_ENGINE_CONTENTTOTEXT_DOCEXTRACTOR_UNIXSOCKET_H_
