// The engine's diagnostic HTTP server: processor and heap profiles, the process's threads
// and a page of live charts of its CPU, memory and thread count, on the loopback interface.
#ifndef SARVO_CMD_CONTROL_DISCOVERY_DIAGSERVER_H_
#define SARVO_CMD_CONTROL_DISCOVERY_DIAGSERVER_H_

#include <memory>
#include <string>

#include "utils/utilfunc/result.h"

namespace sarvo::controldiscovery {

// The address the engine serves its diagnostics on.
inline constexpr char kDiagnosticHost[] = "127.0.0.1";
inline constexpr int kDiagnosticPort = 6060;

// A diagnostic server. Endpoints (GET):
//   /debug/pprof/                      index of the endpoints
//   /debug/pprof/profile?seconds=N     processor profile of N seconds (1 to 60, default 30;
//                                      one at a time) in the gperftools format that
//                                      google-pprof reads
//   /debug/pprof/heap                  the allocator's state (glibc malloc_info, XML)
//   /debug/pprof/threads               the process's threads: id, name and state
//   /debug/charts/                     a page of live charts that polls /debug/charts/data
//   /debug/charts/data                 {"time_ms","rss_bytes","threads","cpu_seconds"}
// No endpoint shows memory contents, arguments or the environment.
//
// Only requests whose Host header names the loopback server itself, "127.0.0.1:<port>" or
// "localhost:<port>" with the bound port (so "127.0.0.1:6060" and "localhost:6060" for the
// engine), are served; every other request, one without a Host included, is answered 421 so
// that a web page cannot reach the server through a name that it rebinds to the loopback.
class DiagnosticServer {
 public:
  DiagnosticServer();
  ~DiagnosticServer();
  DiagnosticServer(const DiagnosticServer&) = delete;
  DiagnosticServer& operator=(const DiagnosticServer&) = delete;

  // Binds host:port (port 0: any free port). The error text says why binding failed, e.g.
  // "listen tcp 127.0.0.1:6060: bind: Address already in use".
  Status Bind(const std::string& host, int port);
  // The bound port.
  int port() const { return port_; }
  // Serves until Stop; returns the error text of a listener that ended by itself.
  Status Serve();
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  std::string host_;
};

// Whether a request's Host header value is one that a server bound to `port` answers.
bool DiagnosticHostAllowed(const std::string& host, int port);

// Starts the engine's diagnostic server on 127.0.0.1:6060 on a background thread that lives
// as long as the process. A failure to listen, or the end of the listener, is logged at info
// level with its text as the whole message; nothing else is affected.
void StartDiagnosticServer();

// The figures of /debug/charts/data for this process, as JSON.
std::string ChartFigures();

}  // namespace sarvo::controldiscovery

#endif  // SARVO_CMD_CONTROL_DISCOVERY_DIAGSERVER_H_
