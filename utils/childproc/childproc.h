// Child processes started from an argument vector, with their output captured and a time
// limit: the document worker and the OCR worker are run through this.
#ifndef SARVO_UTILS_CHILDPROC_CHILDPROC_H_
#define SARVO_UTILS_CHILDPROC_CHILDPROC_H_

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "utils/utilfunc/result.h"
#include "utils/utilfunc/uniquefd.h"

namespace sarvo::childproc {

// How a child ended and what it wrote.
struct ChildOutcome {
  bool exited = false;  // ended through exit(); exit_status holds the status
  int exit_status = -1;
  int term_signal = 0;            // the signal that ended it, 0 when it exited
  bool timed_out = false;         // killed because it outlived its time limit
  bool output_too_large = false;  // killed because its standard output outgrew the limit
  bool interrupted = false;       // killed because the scan was interrupted
  std::string out;                // everything written on standard output
  std::string err;                // standard error, the first kChildStderrKept bytes

  // True when the child exited with status 0 and was not killed by us.
  bool Succeeded() const {
    return exited && exit_status == 0 && !timed_out && !output_too_large && !interrupted;
  }
};

// A started child process. It is ours until Reap(): its pid cannot be reused while it is
// not reaped, so the pid is a safe name for it in between.
class Child {
 public:
  // Starts `program` (a full path; no search path, no shell) with argv[0] = program and
  // `args` after it, this process's environment and working directory, standard input on
  // /dev/null and standard output and error on pipes. The child keeps no other descriptor
  // of ours, starts with an empty signal mask and every signal at its default action
  // (SIGPIPE included). When `handed_fd` is not negative, the child gets that open
  // descriptor of ours as its descriptor 3 (kHandedFd). Fails with the error text when the
  // program cannot be started, and then sets `*error_number` (when given) to the system's
  // error number (ENOMEM or EAGAIN when memory or processes ran short), 0 when it has none.
  static Result<std::unique_ptr<Child>> Spawn(const std::string& program,
                                              const std::vector<std::string>& args,
                                              int handed_fd = -1, int* error_number = nullptr);

  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Kills and reaps a child that was not reaped yet.
  ~Child();

  pid_t pid() const { return pid_; }

  // Reads standard output and standard error together until both are closed and the child
  // has ended, without reaping it. A child still running after `time_limit`, or whose
  // standard output grows beyond `output_limit` bytes, or once the scan is interrupted
  // (utilfunc::InterruptFd readable), is killed.
  void Collect(std::chrono::milliseconds time_limit, size_t output_limit);

  // Waits for the child by its pid, reaps it and returns its outcome, handing over the
  // output (a later call returns the same figures with empty output). Call Collect first;
  // the child is killed first when it was not collected.
  ChildOutcome Reap();

 private:
  Child(pid_t pid, utilfunc::UniqueFd out_fd, utilfunc::UniqueFd err_fd);
  void CloseFds();

  pid_t pid_;
  utilfunc::UniqueFd out_fd_;
  utilfunc::UniqueFd err_fd_;
  bool collected_ = false;
  bool reaped_ = false;
  ChildOutcome outcome_;
};

// How a child ended, in the words that a failure report gives when the child wrote nothing on
// standard error: "exit status <n>", or "signal: <name>" with the signal's description in
// lower case ("signal: killed" for SIGKILL, "signal: signal 40" for one without a name).
std::string EndText(const ChildOutcome& outcome);

// What a failure report says of a child that failed: what it wrote on standard error, or
// EndText when it wrote nothing there (an out-of-memory kill, for one).
std::string FailureText(const ChildOutcome& outcome);

// The descriptor number under which a child receives the descriptor handed to Spawn.
inline constexpr int kHandedFd = 3;

// Standard error kept of a child; the rest is read and dropped.
inline constexpr size_t kChildStderrKept = 64 * 1024;

// Spawn, Collect and Reap in one call. A child that cannot be started gives the error.
Result<ChildOutcome> RunChild(const std::string& program, const std::vector<std::string>& args,
                              std::chrono::milliseconds time_limit, size_t output_limit);

}  // namespace sarvo::childproc

#endif  // SARVO_UTILS_CHILDPROC_CHILDPROC_H_
