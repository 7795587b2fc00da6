// Child processes, the private system bus and the fake services of the system tests.
#include "tests/testing/testing.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

extern char** environ;

namespace sarvo::testing {

namespace {

using Clock = std::chrono::steady_clock;
using utilfunc::UniqueFd;

// Copies the environment into a map keyed by name, so a change replaces an entry instead of adding
// a second one. For example, environ {A=1, C=3} with changes {A:"2", C:nullopt} gives {"A=2"}.
// Entries without '=' are dropped, and when environ holds a name twice the later entry wins.
std::vector<std::string> BuildEnv(const EnvChanges& changes) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string kv(*e);
    const size_t eq = kv.find('=');
    if (eq == std::string::npos) continue;
    // Splitting at the first '=' keeps a value that contains '=' whole: "X=a=b" gives X → "a=b".
    vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [name, value] : changes) {
    if (value) {
      vars[name] = *value;
    } else {
      vars.erase(name);
    }
  }
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

// The pointers point into `strings`, so that vector must outlive the spawn call and must not be
// resized. Spawn therefore keeps `args` and `envs` alive until posix_spawn returns.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// A normal exit gives its code. A signal gives 128 + its number, as shells report it, so SIGKILL
// (9) gives 137. Any other status gives -1.
int DecodeStatus(int wstatus) {
  if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
  return -1;
}

// Starts argv with stdin from /dev/null and the given descriptors as stdout and stderr
// (-1 keeps ours). Returns the pid or -1 with *error set.
pid_t Spawn(const std::vector<std::string>& argv, const EnvChanges& env, int out_fd, int err_fd,
            std::vector<int> close_in_child, std::string* error) {
  if (argv.empty()) {
    *error = "no program";
    return -1;
  }
  // Pointers needs writable strings, and argv is const, so it is copied first.
  std::vector<std::string> args = argv;
  std::vector<std::string> envs = BuildEnv(env);
  std::vector<char*> argp = Pointers(args);
  std::vector<char*> envp = Pointers(envs);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Standard input comes from /dev/null, so a child that reads its input sees end of file at once
  // instead of waiting on the test's terminal.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  if (err_fd >= 0) posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
  for (int fd : close_in_child) posix_spawn_file_actions_addclose(&fa, fd);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // These three signals go back to their default action in the child. An ignored disposition
  // inherited from the test runner would otherwise stop Child::Stop's SIGTERM, or a broken pipe,
  // from ending the child.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  sigset_t none;
  sigemptyset(&none);
  // An empty mask means signals blocked in this thread are not inherited as blocked by the child.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  pid_t pid = -1;
  // A name without '/' is looked up in PATH by posix_spawnp, while a path is used as given.
  const int rc = argv[0].find('/') == std::string::npos
                     ? posix_spawnp(&pid, argp[0], &fa, &attr, argp.data(), envp.data())
                     : posix_spawn(&pid, argp[0], &fa, &attr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns its error number instead of setting errno, hence strerror(rc).
  if (rc != 0) {
    *error = "cannot start " + argv[0] + ": " + std::strerror(rc);
    return -1;
  }
  return pid;
}

// A pipe whose two ends close with their owners.
bool MakePipe(UniqueFd* read_end, UniqueFd* write_end) {
  int fds[2];
  // O_CLOEXEC keeps these ends out of every other child. The dup2 onto descriptors 1 and 2 in the
  // child yields descriptors without that flag, so the redirected output survives exec.
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  read_end->reset(fds[0]);
  write_end->reset(fds[1]);
  return true;
}

}  // namespace

// ---- Files ----

TempDir::TempDir() {
  // mkdtemp fills in the XXXXXX in place. When it fails, path_ stays empty and callers detect the
  // failure through path().empty().
  std::string tmpl = (std::filesystem::temp_directory_path() / "sarvo-test-XXXXXX").string();
  if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
}

TempDir::~TempDir() {
  // When creation failed there is nothing of ours to remove, and an empty path is never passed to
  // remove_all.
  if (path_.empty()) return;
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A missing or unreadable file gives the same empty text as an empty file.
  if (!in) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> ReadLines(const std::string& path) {
  std::vector<std::string> lines;
  std::istringstream in(ReadFile(path));
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

bool WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // This reflects a failed open as well as a failed write.
  return static_cast<bool>(out);
}

// ---- Child processes ----

size_t CountOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  // Each search restarts one past the previous match, so overlaps count: "aaa" with "aa" gives 2.
  // An empty `what` matches at every position including the end, giving text.size() + 1.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

void CapAddressSpace(long headroom_mib) {
  std::ifstream status("/proc/self/status");
  long held_kib = 0;
  for (std::string line; std::getline(status, line);) {
    // VmSize is in KiB. atol skips the leading spaces and stops at " kB".
    if (line.rfind("VmSize:", 0) == 0) held_kib = std::atol(line.c_str() + 7);
  }
  // Bytes = (held KiB + headroom MiB × 1024) × 1024. For example, 100000 KiB held with 64 MiB
  // headroom gives 165536 × 1024 = 169508864 bytes.
  const rlim_t cap = (static_cast<rlim_t>(held_kib) + headroom_mib * 1024) * 1024;
  const rlimit limit{cap, cap};
  // Soft and hard limits are both set, so the process cannot raise the cap again. _exit ends it
  // without running exit handlers.
  if (setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(30);
}

RunResult RunProgram(const std::vector<std::string>& argv, const EnvChanges& env,
                     std::chrono::milliseconds limit) {
  RunResult result;
  UniqueFd ends[2];  // the read ends of standard output and standard error
  UniqueFd out_write;
  UniqueFd err_write;
  // On a pipe failure the result keeps status -1 and empty outputs.
  if (!MakePipe(&ends[0], &out_write) || !MakePipe(&ends[1], &err_write)) return result;
  std::string error;
  const pid_t pid = Spawn(argv, env, out_write.get(), err_write.get(), {}, &error);
  // The parent's write ends must close right after the spawn; otherwise read never sees end of
  // file and the loop runs until the deadline.
  out_write.reset();
  err_write.reset();
  if (pid < 0) {
    result.err = error;
    return result;
  }
  // One deadline covers all reading, so many small writes cannot stretch the run past `limit`.
  const auto deadline = Clock::now() + limit;
  pollfd fds[2] = {{ends[0].get(), POLLIN, 0}, {ends[1].get(), POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  char buf[65536];
  // Output ends only when every holder of a write end closes it. Background processes of the child
  // that keep the pipes open therefore hold this loop until the deadline.
  while (open_count > 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // On time out the child gets SIGKILL and any output still unread is discarded. The waitpid
    // below then reports 137.
    if (left <= 0) {
      result.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    // poll waits no longer than the time left. An interrupted poll is retried with the time
    // recomputed.
    const int n = poll(fds, 2, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        ends[i].reset();
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  ends[0].reset();
  ends[1].reset();
  int wstatus = 0;
  // A blocking wait, retried on EINTR. It also reaps a child that was just killed, so no zombie
  // remains.
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  result.status = DecodeStatus(wstatus);
  return result;
}

Child::Child(const std::vector<std::string>& argv, const EnvChanges& env,
             const std::string& stderr_path) {
  UniqueFd out_read;
  UniqueFd out_write;
  if (!MakePipe(&out_read, &out_write)) {
    error_ = "pipe failed";
    return;
  }
  UniqueFd err_file;
  if (!stderr_path.empty()) {
    // O_APPEND lets several children share one log file without overwriting each other's lines.
    err_file.reset(open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  }
  // out_write closes when the constructor returns, leaving only the child holding the write end,
  // so ReadLine sees end of file once the child and its descendants close it.
  pid_ = Spawn(argv, env, out_write.get(), err_file.get(), {}, &error_);
  if (pid_ > 0) out_fd_ = std::move(out_read);
}

Child::~Child() { Stop(); }

// Complete lines already buffered are returned before anything else, even after the descriptor has
// closed. A trailing fragment without '\n' is never returned.
std::optional<std::string> Child::ReadLine(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (true) {
    const size_t nl = buffered_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    if (!out_fd_.valid()) return std::nullopt;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd p{out_fd_.get(), POLLIN, 0};
    const int n = poll(&p, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 means the time ran out. A poll error other than EINTR also ends the wait with
    // nullopt.
    if (n <= 0) return std::nullopt;
    char buf[4096];
    const ssize_t got = read(out_fd_.get(), buf, sizeof buf);
    if (got > 0) {
      buffered_.append(buf, static_cast<size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      out_fd_.reset();
    }
  }
}

std::optional<int> Child::Wait(std::chrono::milliseconds limit) {
  // A child already reaped, or one that never started, gives its stored status (-1 for the latter)
  // without waiting.
  if (pid_ <= 0) return status_;
  const auto deadline = Clock::now() + limit;
  while (true) {
    int wstatus = 0;
    // WNOHANG is polled every 5 ms, so Wait never blocks past its deadline.
    const pid_t r = waitpid(pid_, &wstatus, WNOHANG);
    if (r == pid_) {
      status_ = DecodeStatus(wstatus);
      pid_ = -1;
      return status_;
    }
    // A waitpid error other than EINTR gives nullopt at once; the child counts as still running.
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// SIGTERM comes first, with up to 3 s of polling for the exit. Then SIGKILL and a blocking wait
// follow. A second call finds pid_ at -1 and only returns the stored status.
int Child::Stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int wstatus = 0;
    bool reaped = false;
    const auto deadline = Clock::now() + std::chrono::seconds(3);
    while (Clock::now() < deadline) {
      const pid_t r = waitpid(pid_, &wstatus, WNOHANG);
      if (r == pid_) {
        reaped = true;
        break;
      }
      if (r < 0 && errno != EINTR) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A waitpid error breaks the loop unreaped, so this path also covers it.
    if (!reaped) {
      kill(pid_, SIGKILL);
      while (waitpid(pid_, &wstatus, 0) < 0 && errno == EINTR) {
      }
    }
    status_ = DecodeStatus(wstatus);
    pid_ = -1;
  }
  // The pipe closes even when the child never started or was already reaped by Wait.
  out_fd_.reset();
  return status_;
}

// ---- The private system bus ----

PrivateBus::PrivateBus() {
  if (dir_.path().empty()) {
    error_ = "no temporary directory";
    return;
  }
  // The policy below needs a user name. Without a passwd entry the numeric uid is used instead.
  const passwd* pw = getpwuid(getuid());
  const std::string user = pw != nullptr ? pw->pw_name : std::to_string(getuid());
  const std::string socket = dir_.path() + "/bus.sock";
  const std::string config = dir_.path() + "/bus.conf";
  // The daemon listens on a socket inside the temporary directory, so parallel tests each get
  // their own bus.
  const std::string text =
      "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
      " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
      "<busconfig>\n"
      "  <listen>unix:path=" +
      socket +
      "</listen>\n"
      "  <auth>EXTERNAL</auth>\n"
      "  <policy context=\"default\">\n"
      "    <allow user=\"" +
      user +
      "\"/>\n"
      "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
      "    <allow eavesdrop=\"true\"/>\n"
      "    <allow own=\"*\"/>\n"
      "  </policy>\n"
      "</busconfig>\n";
  if (!WriteFile(config, text)) {
    error_ = "cannot write " + config;
    return;
  }
  // The daemon's own complaints (an fd limit it may not raise) stay out of the test output.
  daemon_.emplace(std::vector<std::string>{SARVO_DBUS_DAEMON, "--nofork", "--nosyslog",
                                           "--print-address=1", "--config-file=" + config},
                  EnvChanges{}, dir_.path() + "/daemon.log");
  if (!daemon_->ok()) {
    error_ = daemon_->error();
    return;
  }
  // The daemon prints its address once it listens, however long a busy host takes.
  std::optional<std::string> line = daemon_->ReadLine(kHangGuard);
  // An empty line counts as no address. The daemon is stopped so that a failed setup leaves no bus
  // running.
  if (!line || line->empty()) {
    error_ = "dbus-daemon printed no address";
    daemon_->Stop();
    return;
  }
  // The previous value is saved before setenv overwrites it; the destructor restores it from here.
  if (const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) saved_env_ = old;
  // A non-empty address_ is what makes ok() true and what tells the destructor to restore the
  // variable. A failed construction therefore leaves the environment untouched.
  address_ = *line;
  setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
}

PrivateBus::~PrivateBus() {
  if (!address_.empty()) {
    if (saved_env_) {
      setenv("DBUS_SYSTEM_BUS_ADDRESS", saved_env_->c_str(), 1);
    } else {
      unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
  }
  // The environment is restored before the daemon stops.
  if (daemon_) daemon_->Stop();
}

SilentBus::SilentBus() {
  if (dir_.path().empty()) {
    error_ = "no temporary directory";
    return;
  }
  const std::string socket_path = dir_.path() + "/silent.sock";
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // sun_path has a fixed size and must also hold the terminating NUL, hence the >= test.
  if (socket_path.size() >= sizeof sa.sun_path) {
    error_ = "socket path too long: " + socket_path;
    return;
  }
  std::memcpy(sa.sun_path, socket_path.c_str(), socket_path.size() + 1);
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The eventfd is the destructor's way to wake the acceptor out of its unbounded poll.
  UniqueFd stop(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!fd.valid() || !stop.valid() ||
      bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      listen(fd.get(), 16) != 0) {
    // errno comes from whichever of the calls failed.
    error_ = std::string("cannot listen on ") + socket_path + ": " + std::strerror(errno);
    return;
  }
  listen_fd_ = std::move(fd);
  stop_fd_ = std::move(stop);
  // The thread reads listen_fd_ and stop_fd_, so both are moved in before it starts. The
  // destructor joins it before members are destroyed.
  acceptor_ = std::thread([this] {
    // Held connections are closed only when the thread ends. Until then a client sees a connected
    // socket that never replies.
    std::vector<UniqueFd> held;  // accepted connections, kept open and never served
    while (true) {
      pollfd fds[2] = {{listen_fd_.get(), POLLIN, 0}, {stop_fd_.get(), POLLIN, 0}};
      if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
      // The stop request is checked before accepting, so shutdown wins even while connections are
      // waiting.
      if ((fds[1].revents & POLLIN) != 0) break;
      if ((fds[0].revents & POLLIN) == 0) continue;
      UniqueFd c(accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (c.valid()) {
        held.push_back(std::move(c));
        ++accepted_;
      }
    }
  });
  // The address is published only after the listener and its thread are running.
  address_ = "unix:path=" + socket_path;
  if (const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) saved_env_ = old;
  setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
}

SilentBus::~SilentBus() {
  if (!address_.empty()) {
    if (saved_env_) {
      setenv("DBUS_SYSTEM_BUS_ADDRESS", saved_env_->c_str(), 1);
    } else {
      unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
  }
  if (acceptor_.joinable()) {
    const uint64_t one = 1;
    (void)!write(stop_fd_.get(), &one, sizeof one);
    acceptor_.join();
  }
}

// SARVO_SOURCE_DIR must expand to a string literal for the concatenation to compile.
std::string FakesDir() { return SARVO_SOURCE_DIR "/tests/testing/fakes"; }

std::string DbusPython() { return SARVO_DBUS_PYTHON; }

std::string DocxPackagePython() {
  return "w.writestr('[Content_Types].xml', '<?xml version=\"1.0\"?><Types xmlns=\"http://schemas."
         "openxmlformats.org/package/2006/content-types\"><Default Extension=\"rels\" ContentType="
         "\"application/vnd.openxmlformats-package.relationships+xml\"/><Default Extension=\"xml\" "
         "ContentType=\"application/xml\"/><Override PartName=\"/word/document.xml\" ContentType="
         "\"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/>"
         "</Types>')\n"
         "w.writestr('_rels/.rels', '<?xml version=\"1.0\"?><Relationships xmlns=\"http://schemas."
         "openxmlformats.org/package/2006/relationships\"><Relationship Id=\"rId1\" Type=\"http://"
         "schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" Target="
         "\"word/document.xml\"/></Relationships>')\n";
}

RunResult WriteTextAndDocxZip(const std::string& path, const std::string& notes,
                              const std::string& document_xml) {
  // The DOCX is built in a BytesIO first and stored as one member of the outer zip. The script
  // reads path, notes and document_xml as sys.argv[1], [2] and [3].
  const std::string script =
      "import io, sys, zipfile\n"
      "d = io.BytesIO()\n"
      "w = zipfile.ZipFile(d, 'w')\n" +
      DocxPackagePython() +
      "w.writestr('word/document.xml', sys.argv[3])\n"
      "w.close()\n"
      "z = zipfile.ZipFile(sys.argv[1], 'w')\n"
      "z.writestr('notes.txt', sys.argv[2])\n"
      "z.writestr('report.docx', d.getvalue())\n"
      "z.close()\n";
  // "python3" is looked up in PATH; this script does not use DbusPython().
  return RunProgram({"python3", "-c", script, path, notes, document_xml}, {}, kHangGuard);
}

namespace {
std::vector<std::string> FakeArgv(const std::string& script, const std::vector<std::string>& args) {
  // The interpreter comes first, then the script's full path, then the caller's arguments.
  std::vector<std::string> argv{DbusPython(), FakesDir() + "/" + script};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}
}  // namespace

FakeService::FakeService(const std::string& script, const std::vector<std::string>& args)
    : child_(FakeArgv(script, args)) {
  if (!child_.ok()) {
    error_ = child_.error();
    return;
  }
  // The fake says READY once it owns its name, however long a busy host takes.
  std::optional<std::string> line = child_.ReadLine(kHangGuard);
  // Any other first line, or no line within kHangGuard, counts as failure, and the child is
  // stopped so no half-started fake keeps running.
  if (line && *line == "READY") {
    ready_ = true;
  } else {
    error_ = script + " did not get ready";
    child_.Stop();
  }
}

bool SettleBus(const std::string& name, pid_t pid) {
  std::vector<std::string> argv{DbusPython(), FakesDir() + "/bus_settle.py", "--name", name};
  // A pid of 0 omits --pid; bus_settle.py then waits for every connection that owns no well-known
  // name.
  if (pid > 0) {
    argv.push_back("--pid");
    argv.push_back(std::to_string(pid));
  }
  const RunResult settled = RunProgram(argv, {}, kHangGuard);
  // The script's standard error goes to ours, so the reason for a failed settle shows in the test
  // log.
  if (settled.status != 0) std::fprintf(stderr, "bus_settle.py: %s\n", settled.err.c_str());
  return settled.status == 0;
}

RecordingService::RecordingService(const std::string& name, const std::string& path,
                                   const std::string& reply)
    : name_(name), record_(dir_.path() + "/calls.jsonl") {
  // The fake is started only after record_ holds its path. If it fails, service_ stays engaged and
  // ok() and error() report through it.
  service_.emplace("bus_recorder.py",
                   std::vector<std::string>{"--name", name, "--path", path, "--record", record_,
                                            "--reply", reply});
}

}  // namespace sarvo::testing
