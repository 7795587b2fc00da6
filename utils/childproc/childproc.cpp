// posix_spawn-based child processes: no shell, /dev/null input, no inherited descriptors,
// both output pipes drained together with poll, reaped by pid, killed at a time limit.
#include "utils/childproc/childproc.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <utility>

#include "utils/utilfunc/errnotext.h"
#include "utils/utilfunc/growingtext.h"
#include "utils/utilfunc/interrupt.h"
#include "utils/utilfunc/uniquefd.h"

extern char** environ;

namespace sarvo::childproc {
namespace {

using Clock = std::chrono::steady_clock;

// While the child has not been seen to end and no pidfd tells us when it does, poll wakes
// up this often to look.
constexpr int kExitCheckMs = 20;
constexpr size_t kReadChunk = 64 * 1024;

using utilfunc::ErrnoText;

// A pipe whose two ends are both close-on-exec; false with errno set when none is made.
bool MakePipe(utilfunc::UniqueFd* read_end, utilfunc::UniqueFd* write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  read_end->reset(fds[0]);
  write_end->reset(fds[1]);
  return true;
}

// RAII holders for the spawn attribute objects.
struct FileActions {
  posix_spawn_file_actions_t fa;
  bool ok;
  FileActions() : ok(posix_spawn_file_actions_init(&fa) == 0) {}
  ~FileActions() {
    if (ok) posix_spawn_file_actions_destroy(&fa);
  }
};
struct SpawnAttr {
  posix_spawnattr_t attr;
  bool ok;
  SpawnAttr() : ok(posix_spawnattr_init(&attr) == 0) {}
  ~SpawnAttr() {
    if (ok) posix_spawnattr_destroy(&attr);
  }
};

// True when the child has ended; it stays unreaped.
bool HasEnded(pid_t pid) {
  siginfo_t info{};
  for (;;) {
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
      return info.si_pid == pid;
    }
    if (errno != EINTR) return true;  // no such child: nothing left to wait for
  }
}

int OpenPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#else
  (void)pid;
#endif
  return -1;
}

}  // namespace

Child::Child(pid_t pid, utilfunc::UniqueFd out_fd, utilfunc::UniqueFd err_fd)
    : pid_(pid), out_fd_(std::move(out_fd)), err_fd_(std::move(err_fd)) {}

Child::~Child() {
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  CloseFds();
}

void Child::CloseFds() {
  out_fd_.reset();
  err_fd_.reset();
}

Result<std::unique_ptr<Child>> Child::Spawn(const std::string& program,
                                            const std::vector<std::string>& args, int handed_fd,
                                            int* error_number) {
  int ignored = 0;
  int& failure = error_number != nullptr ? *error_number : ignored;
  failure = 0;
  const auto fail = [&failure](int err) {
    failure = err;
    return Fail(ErrnoText(err));
  };
  // The handed descriptor is moved above 3 first: the child's dup2 calls onto 1 and 2 must
  // not overwrite it, and a dup2 onto itself would keep its close-on-exec flag.
  utilfunc::UniqueFd moved;
  if (handed_fd >= 0 && handed_fd <= kHandedFd) {
    moved.reset(::fcntl(handed_fd, F_DUPFD_CLOEXEC, kHandedFd + 1));
    if (!moved.valid()) return fail(errno);
    handed_fd = moved.get();
  }

  utilfunc::UniqueFd out_read, out_write, err_read, err_write;
  if (!MakePipe(&out_read, &out_write)) return fail(errno);
  if (!MakePipe(&err_read, &err_write)) return fail(errno);

  FileActions fa;
  SpawnAttr sa;
  if (!fa.ok || !sa.ok) {
    failure = ENOMEM;  // the attribute objects fail only for lack of memory
    return Fail("cannot prepare the child process");
  }
  int rc = posix_spawn_file_actions_addopen(&fa.fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&fa.fa, out_write.get(), STDOUT_FILENO);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&fa.fa, err_write.get(), STDERR_FILENO);
  const int first_closed = handed_fd >= 0 ? kHandedFd + 1 : STDERR_FILENO + 1;
  if (rc == 0 && handed_fd >= 0)
    rc = posix_spawn_file_actions_adddup2(&fa.fa, handed_fd, kHandedFd);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Our descriptors are close-on-exec already; this also catches any that a library opened
  // without the flag.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&fa.fa, first_closed);
#else
  (void)first_closed;
#endif
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&sa.attr, &all);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&sa.attr, &none);
  if (rc == 0) {
    rc = posix_spawnattr_setflags(
        &sa.attr, static_cast<short>(POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));
  }
  if (rc != 0) return fail(rc);

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  rc = posix_spawn(&pid, program.c_str(), &fa.fa, &sa.attr, argv.data(), environ);
  out_write.reset();
  err_write.reset();
  if (rc != 0) return fail(rc);
  for (int fd : {out_read.get(), err_read.get()}) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  return std::unique_ptr<Child>(new Child(pid, std::move(out_read), std::move(err_read)));
}

void Child::Collect(std::chrono::milliseconds time_limit, size_t output_limit) {
  if (collected_ || reaped_) return;
  collected_ = true;
  const Clock::time_point deadline = Clock::now() + time_limit;
  utilfunc::UniqueFd pidfd(OpenPidfd(pid_));
  bool ended = false;
  std::vector<char> chunk(kReadChunk);
  // Held about once at its largest, however large it grows.
  utilfunc::GrowingText out;

  auto drain = [&](utilfunc::UniqueFd& fd, bool is_out) {
    for (;;) {
      const ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
      if (n > 0) {
        const auto got = static_cast<size_t>(n);
        if (is_out) {
          out.Append(std::string_view(chunk.data(), got));
        } else if (outcome_.err.size() < kChildStderrKept) {
          outcome_.err.append(chunk.data(), std::min(got, kChildStderrKept - outcome_.err.size()));
        }
        if (is_out && out.size() > output_limit) return;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      fd.reset();  // end of the stream, or a read error: nothing more will come
      return;
    }
  };

  for (;;) {
    if (!ended) ended = HasEnded(pid_);
    if (ended && !out_fd_.valid() && !err_fd_.valid()) break;
    if (out.size() > output_limit) {
      if (!ended) ::kill(pid_, SIGKILL);
      outcome_.output_too_large = true;
      break;
    }
    const auto now = Clock::now();
    if (now >= deadline) {
      if (!ended) {
        ::kill(pid_, SIGKILL);
        outcome_.timed_out = true;
      }
      // A descendant that still holds the pipes does not keep us here.
      break;
    }
    if (!ended && !outcome_.interrupted && utilfunc::ScanInterrupted()) {
      // The scan is being given up: the child's work would be thrown away.
      ::kill(pid_, SIGKILL);
      outcome_.interrupted = true;
    }
    pollfd fds[4];
    nfds_t nfds = 0;
    if (out_fd_.valid()) fds[nfds++] = {out_fd_.get(), POLLIN, 0};
    if (err_fd_.valid()) fds[nfds++] = {err_fd_.get(), POLLIN, 0};
    const bool watch_pidfd = !ended && pidfd.valid();
    if (watch_pidfd) fds[nfds++] = {pidfd.get(), POLLIN, 0};
    // The interrupt only ends a child still running; once it ended, the descriptor (readable
    // for good) would make every poll return at once.
    if (const int interrupt_fd = utilfunc::InterruptFd();
        interrupt_fd >= 0 && !outcome_.interrupted && !ended) {
      fds[nfds++] = {interrupt_fd, POLLIN, 0};
    }
    auto wait_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
    if (!ended && !pidfd.valid()) wait_ms = std::min<long long>(wait_ms, kExitCheckMs);
    const int ready = ::poll(fds, nfds, static_cast<int>(std::min<long long>(wait_ms, 1 << 30)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (nfds_t i = 0; i < nfds; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == out_fd_.get()) {
        drain(out_fd_, true);
      } else if (fds[i].fd == err_fd_.get()) {
        drain(err_fd_, false);
      }
    }
  }
  pidfd.reset();
  CloseFds();
  outcome_.out = out.Take();
}

ChildOutcome Child::Reap() {
  if (reaped_) return std::move(outcome_);
  if (!collected_) {
    ::kill(pid_, SIGKILL);
    collected_ = true;
  }
  CloseFds();
  int status = 0;
  pid_t r;
  while ((r = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  if (r == pid_) {
    if (WIFEXITED(status)) {
      outcome_.exited = true;
      outcome_.exit_status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      outcome_.term_signal = WTERMSIG(status);
    }
  }
  return std::move(outcome_);
}

std::string FailureText(const ChildOutcome& outcome) {
  return outcome.err.empty() ? EndText(outcome) : outcome.err;
}

std::string EndText(const ChildOutcome& outcome) {
  if (outcome.exited) return "exit status " + std::to_string(outcome.exit_status);
  if (outcome.term_signal <= 0) return "no exit status";
  // The C library's description ("Killed", "Segmentation fault"), its first letter in lower
  // case where it begins a word ("CPU time limit exceeded" and "I/O possible" stay as they are).
  const char* descr = ::sigdescr_np(outcome.term_signal);
  if (descr == nullptr) return "signal: signal " + std::to_string(outcome.term_signal);
  std::string name = descr;
  if (name.size() > 1 && std::isupper(static_cast<unsigned char>(name[0])) &&
      std::islower(static_cast<unsigned char>(name[1]))) {
    name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  }
  return "signal: " + name;
}

Result<ChildOutcome> RunChild(const std::string& program, const std::vector<std::string>& args,
                              std::chrono::milliseconds time_limit, size_t output_limit) {
  auto child = Child::Spawn(program, args);
  if (!child) return tl::unexpected(child.error());
  (*child)->Collect(time_limit, output_limit);
  return (*child)->Reap();
}

}  // namespace sarvo::childproc
