// The diagnostic HTTP server over cpp-httplib, with gperftools' processor profiler.
#include "cmd/control-discovery/diagserver.h"

#include <dirent.h>
#include <fcntl.h>
#include <gperftools/profiler.h>
#include <httplib.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include "utils/ctrlledprint/ctrlledprint.h"
#include "utils/log/log.h"
#include "utils/utilfunc/errnotext.h"
#include "utils/utilfunc/limits.h"
#include "utils/utilfunc/threadfault.h"

namespace sarvo::controldiscovery {

namespace {

// Only one processor profile can run in a process at a time.
std::atomic<bool> profiling{false};

// A file that cannot be opened gives an empty string rather than an error.
std::string ReadSmallFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A number field ("Threads:", "VmRSS:") of /proc/self/status; -1 when absent.
int64_t StatusField(const std::string& status, std::string_view key) {
  // Only the first occurrence of key is used. The colon is part of key, so it matches the field
  // name rather than other text.
  const size_t at = status.find(key);
  if (at == std::string::npos) return -1;
  size_t p = at + key.size();
  while (p < status.size() && (status[p] == ' ' || status[p] == '\t')) ++p;
  int64_t v = -1;
  // When no digits follow, from_chars leaves v at -1. For example, "VmRSS:\t  5120 kB" gives 5120,
  // which is in KiB.
  std::from_chars(status.data() + p, status.data() + status.size(), v);
  return v;
}

double CpuSeconds() {
  rusage ru{};
  // If getrusage fails, the result is 0 rather than an error.
  if (getrusage(RUSAGE_SELF, &ru) != 0) return 0;
  auto secs = [](const timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
  };
  // User time and system time are summed. For example, 1.5 s of user time and 0.25 s of system
  // time give 1.75.
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

// One line per thread of the process: id, name and scheduler state, from /proc/self/task.
std::string ThreadList() {
  std::vector<std::string> lines;
  DIR* dir = opendir("/proc/self/task");
  if (dir != nullptr) {
    while (dirent* e = readdir(dir)) {
      // Only entries whose names start with a digit are kept, which skips "." and "..".
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      const std::string stat = ReadSmallFile(std::string("/proc/self/task/") + e->d_name + "/stat");
      // "tid (name) S ...": the name may itself hold parentheses, so take the last ')'.
      const size_t open = stat.find('(');
      const size_t close = stat.rfind(')');
      std::string name;
      std::string state;
      if (open != std::string::npos && close != std::string::npos && close > open) {
        name = stat.substr(open + 1, close - open - 1);
        // The state is the single character after ") ". Files too short for it leave the state
        // empty.
        if (close + 2 < stat.size()) state = stat.substr(close + 2, 1);
      }
      lines.push_back(std::string(e->d_name) + "\t" + name + "\t" + state);
    }
    closedir(dir);
  }
  std::string out = "threads: " + std::to_string(lines.size()) + "\n";
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

std::string HeapInfo() {
  char* buf = nullptr;
  size_t size = 0;
  // open_memstream sets buf and size only when the stream is flushed or closed. Closing the stream
  // before reading them is therefore required, and buf must be freed afterwards.
  FILE* mem = open_memstream(&buf, &size);
  if (mem == nullptr) return {};
  malloc_info(0, mem);
  std::fclose(mem);
  std::string out(buf, size);
  std::free(buf);
  return out;
}

constexpr char kIndexPage[] =
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>sarvo-control-discovery "
    "diagnostics</title></head><body><h1>sarvo-control-discovery diagnostics</h1><ul>"
    "<li><a href=\"/debug/pprof/profile?seconds=30\">profile</a>: processor profile "
    "(google-pprof format; seconds=1..60)</li>"
    "<li><a href=\"/debug/pprof/heap\">heap</a>: allocator state (malloc_info)</li>"
    "<li><a href=\"/debug/pprof/threads\">threads</a>: the process's threads</li>"
    "<li><a href=\"/debug/charts/\">charts</a>: live CPU, memory and thread charts</li>"
    "</ul></body></html>\n";

// The page polls the data endpoint once a second and keeps the last 240 points of each chart. CPU
// is the rise in cpu_seconds divided by the elapsed time_ms. For example, 0.5 s of CPU over 1000
// ms is shown as 50%.
constexpr char kChartsPage[] = R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>sarvo-control-discovery live charts</title>
<style>body{font-family:sans-serif;margin:1em}canvas{border:1px solid #ccc;margin:.5em 0}
h2{font-size:1em;margin:.8em 0 0}</style></head><body>
<h1>sarvo-control-discovery</h1>
<h2>CPU (% of one core) <span id="cpuv"></span></h2><canvas id="cpu" width="720" height="140"></canvas>
<h2>Resident memory (MiB) <span id="rssv"></span></h2><canvas id="rss" width="720" height="140"></canvas>
<h2>Threads <span id="thrv"></span></h2><canvas id="thr" width="720" height="140"></canvas>
<script>
const keep = 240, series = {cpu: [], rss: [], thr: []};
let last = null;
function draw(id, data) {
  const c = document.getElementById(id), g = c.getContext('2d');
  g.clearRect(0, 0, c.width, c.height);
  if (data.length < 2) return;
  const max = Math.max(1, ...data) * 1.1;
  g.strokeStyle = '#1565c0'; g.lineWidth = 2; g.beginPath();
  data.forEach((v, i) => {
    const x = i * (c.width - 1) / (keep - 1), y = c.height - 1 - v / max * (c.height - 2);
    if (i === 0) g.moveTo(x, y); else g.lineTo(x, y);
  });
  g.stroke(); g.fillStyle = '#555'; g.fillText(max.toFixed(1), 4, 12);
}
function push(name, v) { const s = series[name]; s.push(v); if (s.length > keep) s.shift(); }
async function poll() {
  try {
    const r = await fetch('/debug/charts/data', {cache: 'no-store'});
    const d = await r.json();
    if (last) {
      const dt = (d.time_ms - last.time_ms) / 1000;
      if (dt > 0) push('cpu', Math.max(0, (d.cpu_seconds - last.cpu_seconds) / dt * 100));
    }
    last = d;
    push('rss', d.rss_bytes / 1048576); push('thr', d.threads);
    document.getElementById('cpuv').textContent = series.cpu.length ? series.cpu[series.cpu.length - 1].toFixed(1) : '';
    document.getElementById('rssv').textContent = (d.rss_bytes / 1048576).toFixed(1);
    document.getElementById('thrv').textContent = d.threads;
    draw('cpu', series.cpu); draw('rss', series.rss); draw('thr', series.thr);
  } catch (e) {}
  setTimeout(poll, 1000);
}
poll();
</script></body></html>
)";

// Runs a processor profile of `seconds` into a private temporary file and returns its bytes.
Result<std::string> Profile(int seconds) {
  bool expected = false;
  // Only the caller that changes the flag from false to true may profile. A second caller fails at
  // once and leaves the flag set for the first one.
  if (!profiling.compare_exchange_strong(expected, true)) {
    return Fail("a processor profile is already running");
  }
  // The flag is cleared on every return after the claim, including the returns after a failed
  // mkstemp or a failed profiler start.
  struct Release {
    ~Release() { profiling.store(false); }
  } release;
  std::string path = (std::filesystem::temp_directory_path() / "sarvo-cpu-XXXXXX").string();
  // mkstemp fills in the XXXXXX in place and creates the file. Its descriptor is closed at once
  // because the profiler reopens the file by its path.
  const int fd = mkstemp(path.data());
  if (fd < 0)
    return Fail(std::string("cannot create the profile file: ") + utilfunc::ErrnoText(errno));
  close(fd);
  // ProfilerStart returns 0 when it cannot start, and the empty file is removed in that case.
  if (ProfilerStart(path.c_str()) == 0) {
    unlink(path.c_str());
    return Fail("the profiler did not start");
  }
  // This blocks the handler's thread for the whole profile.
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  ProfilerStop();
  std::string data = ReadSmallFile(path);
  unlink(path.c_str());
  return data;
}

}  // namespace

std::string ChartFigures() {
  const std::string status = ReadSmallFile("/proc/self/status");
  // VmRSS is given in KiB, so the value is multiplied by 1024 to give bytes. A field that is
  // missing is reported as 0.
  const int64_t rss_kib = StatusField(status, "VmRSS:");
  const int64_t threads = StatusField(status, "Threads:");
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  char cpu[64];
  std::snprintf(cpu, sizeof cpu, "%.3f", CpuSeconds());
  // The keys are written in a fixed order with no spaces between them, and the charts page and the
  // tests read them in that form.
  return "{\"time_ms\":" + std::to_string(now) +
         ",\"rss_bytes\":" + std::to_string(rss_kib < 0 ? 0 : rss_kib * 1024) +
         ",\"threads\":" + std::to_string(threads < 0 ? 0 : threads) + ",\"cpu_seconds\":" + cpu +
         "}";
}

bool DiagnosticHostAllowed(const std::string& host, int port) {
  const std::string suffix = ":" + std::to_string(port);
  return host == "127.0.0.1" + suffix || host == "localhost" + suffix;
}

struct DiagnosticServer::Impl {
  httplib::Server server;
  // The port is atomic because Bind writes it while the pre-routing handler reads it on the
  // server's threads. Before Bind it is 0, so no request passes.
  std::atomic<int> port{0};
};

DiagnosticServer::DiagnosticServer() : impl_(std::make_unique<Impl>()) {
  httplib::Server& s = impl_->server;
  // Before any route: a request for another host gets nothing but the refusal.
  s.set_pre_routing_handler(
      [impl = impl_.get()](const httplib::Request& req, httplib::Response& res) {
        const std::string host = req.has_header("Host") ? req.get_header_value("Host") : "";
        if (DiagnosticHostAllowed(host, impl->port.load())) {
          return httplib::Server::HandlerResponse::Unhandled;
        }
        // 421 is Misdirected Request. The answer names both accepted forms of the host with the
        // bound port.
        res.status = 421;
        res.set_content("misdirected request: this server answers only 127.0.0.1:" +
                            std::to_string(impl->port.load()) +
                            " and localhost:" + std::to_string(impl->port.load()) + "\n",
                        "text/plain");
        // Handled ends the request here, so no route runs, not even the route that would answer
        // 404.
        return httplib::Server::HandlerResponse::Handled;
      });
  // Address reuse only: a port that another listener holds must fail here, not be shared.
  s.set_socket_options([](int sock) {
    int yes = 1;
    // Only SO_REUSEADDR is set. A second server binding the same port therefore fails, as
    // TakenPortFailsWithItsReason expects.
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  s.Get("/debug/pprof/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kIndexPage, "text/html; charset=utf-8");
  });
  s.Get("/debug/pprof",
        [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/debug/pprof/"); });
  s.Get("/debug/pprof/profile", [](const httplib::Request& req, httplib::Response& res) {
    int seconds = limits::kProfileDefaultSeconds;
    if (req.has_param("seconds")) {
      const std::string v = req.get_param_value("seconds");
      int parsed = 0;
      // A value is rejected if it does not parse, has trailing text such as "1x", overflows or
      // lies outside 1 to kProfileMaxSeconds.
      const auto r = std::from_chars(v.data(), v.data() + v.size(), parsed);
      if (r.ec != std::errc() || r.ptr != v.data() + v.size() || parsed < 1 ||
          parsed > limits::kProfileMaxSeconds) {
        res.status = 400;
        res.set_content("seconds must be a whole number from 1 to " +
                            std::to_string(limits::kProfileMaxSeconds) + "\n",
                        "text/plain");
        return;
      }
      seconds = parsed;
    }
    Result<std::string> data = Profile(seconds);
    if (!data) {
      // If the flag is still set, another profile holds it and the answer is 409. Otherwise this
      // profile's own failure already cleared the flag, and the answer is 500.
      res.status = profiling.load() ? 409 : 500;
      res.set_content(data.error().message + "\n", "text/plain");
      return;
    }
    res.set_header("Content-Disposition", "attachment; filename=\"profile\"");
    res.set_content(std::move(*data), "application/octet-stream");
  });
  s.Get("/debug/pprof/heap", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(HeapInfo(), "text/xml");
  });
  s.Get("/debug/pprof/threads", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(ThreadList(), "text/plain; charset=utf-8");
  });
  s.Get("/debug/charts/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kChartsPage, "text/html; charset=utf-8");
  });
  s.Get("/debug/charts", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/debug/charts/");
  });
  s.Get("/debug/charts/data", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    res.set_content(ChartFigures(), "application/json");
  });
}

// The destructor stops the server, so a running Serve returns before Impl is destroyed.
DiagnosticServer::~DiagnosticServer() { Stop(); }

Status DiagnosticServer::Bind(const std::string& host, int port) {
  host_ = host;
  // errno is cleared first so that a failure which sets no errno is reported as "cannot listen"
  // instead of an old error.
  errno = 0;
  if (port == 0) {
    // bind_to_any_port returns the chosen port, or a value of 0 or less on failure. The chosen
    // port is then stored for port() and for the host check.
    const int bound = impl_->server.bind_to_any_port(host);
    if (bound > 0) {
      port_ = bound;
      impl_->port.store(bound);
      return Ok();
    }
  } else if (impl_->server.bind_to_port(host, port)) {
    port_ = port;
    impl_->port.store(port);
    return Ok();
  }
  // errno is saved before the message is built, because building strings may change it.
  const int err = errno;
  return Fail("listen tcp " + host + ":" + std::to_string(port) +
              ": bind: " + (err != 0 ? utilfunc::ErrnoText(err) : "cannot listen"));
}

Status DiagnosticServer::Serve() {
  // This blocks until Stop is called. A false result means the listener ended by itself.
  if (!impl_->server.listen_after_bind()) {
    return Fail("listen tcp " + host_ + ":" + std::to_string(port_) + ": the server ended");
  }
  return Ok();
}

void DiagnosticServer::Stop() {
  // The is_running check means that a server which never served, or was already stopped, is not
  // stopped again.
  if (impl_->server.is_running()) impl_->server.stop();
}

void StartDiagnosticServer() {
  // Binding here, before the scan starts, puts a taken port in the log deterministically;
  // the serving runs on its own thread.
  auto server = std::make_unique<DiagnosticServer>();
  // The failure is logged at info level, with the error text as the whole message, and the scan
  // goes on without diagnostics.
  if (Status s = server->Bind(kDiagnosticHost, kDiagnosticPort); !s) {
    log::Info(s.error().message);
    return;
  }
  // Lives as long as the process: the server is never stopped.
  try {
    // The thread holds a raw pointer. This works because the pointer is released below and the
    // server is never destroyed.
    std::thread([server = server.get()] {
      try {
        if (Status s = server->Serve(); !s) log::Info(s.error().message);
      } catch (const std::bad_alloc&) {
        // Memory ran out in the engine: the scan stops at its next batch, as for any of its
        // background threads.
        utilfunc::NoteThreadOutOfMemory("diagnostics");
      } catch (const std::exception& e) {
        // No exception leaves the thread, because an uncaught exception there would end the whole
        // process.
        log::Error(ctrlledprint::Join("Recovered from panic:", e.what()));
      } catch (...) {
        log::Error("Recovered from panic: unknown fault");
      }
    }).detach();
  } catch (const std::system_error& e) {
    // The diagnostics are not served; the scan does without them.
    log::Error(ctrlledprint::Join("创建诊断服务线程失败:", e.what()));
    // Here the unique_ptr still owns the server, so returning destroys it and closes the bound
    // socket.
    return;
  }
  (void)server.release();
}

}  // namespace sarvo::controldiscovery
