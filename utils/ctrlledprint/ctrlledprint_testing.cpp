// The terminal model and the child runner of the console tests.
#include "utils/ctrlledprint/ctrlledprint_testing.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "utils/utilfunc/uniquefd.h"

// Copied into each child's environment by ExecArgs before the extra entries.
extern char** environ;

namespace sarvo::ctrlledprint::testing {
namespace {

// The cells a code point takes in the model: two for the CJK and full-width blocks.
int CellWidth(char32_t c) {
  // The model's own width table; it has no emoji ranges, and every code point from 0x20000 up
  // counts as two cells.
  if ((c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF) ||
      (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) ||
      (c >= 0xFF00 && c <= 0xFF60) || (c >= 0xFFE0 && c <= 0xFFE6) || c >= 0x20000) {
    return 2;
  }
  return 1;
}

// A control-sequence parameter in decimal: "12" gives 12; empty text or any non-digit, as in
// "2;3", gives the fallback.
int Param(std::string_view params, int fallback) {
  if (params.empty()) return fallback;
  int n = 0;
  for (char ch : params) {
    if (ch < '0' || ch > '9') return fallback;
    n = n * 10 + (ch - '0');
  }
  return n;
}

// Exit code as a shell reports it: a child killed by SIGKILL (9) gives 137; any other state gives
// -1.
int StatusOf(int wstatus) {
  if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
  return -1;
}

// argv and envp as execve wants them, built before fork so the child only calls execve.
struct ExecArgs {
  // argv and envp point into the strings of args and env, all of which are in place before the
  // pointers are taken, so no later growth moves them.
  std::vector<std::string> args, env;
  std::vector<char*> argv, envp;
  ExecArgs(const std::vector<std::string>& a, const std::vector<std::string>& extra) : args(a) {
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.insert(env.end(), extra.begin(), extra.end());
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
  }
};

// Reads fd until end of output (or EIO, which a terminal's master gives once the child's
// side is closed), then reaps pid; kills it when `limit` passes first.
Result<ChildOutput> Collect(pid_t pid, utilfunc::UniqueFd fd, std::chrono::milliseconds limit) {
  ChildOutput result;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool timed_out = false;
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{fd.get(), POLLIN, 0};
    // Waits at most 100 ms at a time so the deadline is checked again even when the child is
    // silent.
    const int ready = poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 100)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    const ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      result.out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;  // 0, or EIO from a terminal whose other side has closed
  }
  fd.reset();
  // Killed only after the descriptor is closed; waitpid then reaps it either way, so no zombie is
  // left.
  if (timed_out) kill(pid, SIGKILL);
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  // The output gathered so far goes into the error to show where the child stopped.
  if (timed_out) return Fail("the child did not end in time; it wrote: " + result.out);
  result.status = StatusOf(wstatus);
  return result;
}

}  // namespace

// Every cell holds the bytes of one character (empty for the right half of a wide one); rows grow
// past `rows` as lines scroll, keeping scrollback.
Screen::Screen(int columns, int rows)
    : columns_(columns),
      rows_(rows),
      cells_(static_cast<size_t>(rows),
             std::vector<std::string>(static_cast<size_t>(columns), " ")) {}

// Index of the first visible row: with 12 rows and 15 in cells_, it is 3.
int Screen::Top() const { return static_cast<int>(cells_.size()) - rows_; }

// At the bottom a row is appended instead of scrolling, so rows above the window are kept for
// Lines.
void Screen::LineFeed() {
  if (row_ + 1 == static_cast<int>(cells_.size())) {
    cells_.emplace_back(static_cast<size_t>(columns_), " ");
  }
  ++row_;
}

void Screen::Put(std::string cell, int width) {
  // The cursor may rest at column columns_ after filling the last cell; the wrap happens only when
  // the next character comes, as ScreenRows counts. A wide character at column 39 of 40 needs 41
  // columns and wraps.
  if (col_ + width > columns_) {
    LineFeed();
    col_ = 0;
  }
  auto& row = cells_[static_cast<size_t>(row_)];
  row[static_cast<size_t>(col_)] = std::move(cell);
  if (width == 2) row[static_cast<size_t>(col_ + 1)] = "";
  col_ += width;
}

void Screen::ControlSequence(std::string_view params, char final_byte) {
  auto& row = cells_[static_cast<size_t>(row_)];
  const int last = columns_ - 1;
  switch (final_byte) {
    case 'A':
      // Cursor-up never goes above the visible window, and the column is pulled back from the
      // pending-wrap position.
      row_ = std::max(Top(), row_ - std::max(1, Param(params, 1)));
      col_ = std::min(col_, last);
      return;
    case 'B':
      row_ = std::min(static_cast<int>(cells_.size()) - 1, row_ + std::max(1, Param(params, 1)));
      col_ = std::min(col_, last);
      return;
    case 'C':
      col_ = std::min(last, col_ + std::max(1, Param(params, 1)));
      return;
    case 'D':
      col_ = std::max(0, std::min(col_, last) - std::max(1, Param(params, 1)));
      return;
    case 'G':
      col_ = std::clamp(Param(params, 1) - 1, 0, last);
      return;
    case 'K': {
      const int mode = Param(params, 0);
      // Mode 0 clears from the cursor to the end of the row, 1 from the start through the cursor,
      // any other the whole row.
      const int from = mode == 0 ? std::min(col_, columns_) : 0;
      const int to = mode == 1 ? std::min(col_ + 1, columns_) : columns_;
      for (int c = from; c < to; ++c) row[static_cast<size_t>(c)] = " ";
      return;
    }
    case 'J': {
      const int mode = Param(params, 0);
      // Mode 0 clears from the cursor to the end of the whole buffer, mode 2 the visible window;
      // other modes fall through to the unknown list.
      if (mode == 0) {
        for (int c = std::min(col_, columns_); c < columns_; ++c) row[static_cast<size_t>(c)] = " ";
        for (size_t r = static_cast<size_t>(row_) + 1; r < cells_.size(); ++r) {
          std::fill(cells_[r].begin(), cells_[r].end(), " ");
        }
        return;
      }
      if (mode == 2) {
        for (size_t r = static_cast<size_t>(Top()); r < cells_.size(); ++r) {
          std::fill(cells_[r].begin(), cells_[r].end(), " ");
        }
        return;
      }
      break;
    }
    case 'm':
      return;
    default:
      break;
  }
  // Sequences the model does not handle are recorded, so a test can require that the writer
  // emitted only known ones.
  unknown_.push_back("ESC[" + std::string(params) + final_byte);
}

void Screen::Feed(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b == 0x1b) {
      // The parameters run from after "[" to the first byte in 0x40-0x7E, the same ending
      // ScreenRows's SkipEscape uses.
      if (i + 1 < bytes.size() && bytes[i + 1] == '[') {
        size_t j = i + 2;
        while (j < bytes.size() && !(static_cast<unsigned char>(bytes[j]) >= 0x40 &&
                                     static_cast<unsigned char>(bytes[j]) <= 0x7E)) {
          ++j;
        }
        if (j == bytes.size()) {
          // The rest of the input is dropped once a sequence runs off the end.
          unknown_.push_back("unfinished ESC[");
          return;
        }
        ControlSequence(bytes.substr(i + 2, j - i - 2), bytes[j]);
        i = j + 1;
        continue;
      }
      // Any other escape is recorded with its next byte, and both are skipped.
      unknown_.push_back("ESC" + std::string(bytes.substr(i + 1, 1)));
      i += 2;
      continue;
    }
    if (b == '\r') {
      col_ = 0;
    } else if (b == '\n') {
      LineFeed();
    } else if (b == '\b') {
      // From the pending-wrap column, backspace lands on the column before the last.
      if (col_ > 0) col_ = std::min(col_, columns_ - 1) - 1;
    } else if (b == '\t') {
      col_ = std::max(col_, std::min((col_ / 8 + 1) * 8, columns_ - 1));
    } else if (b == '\a') {
    } else if (b < 0x20 || b == 0x7f) {
      unknown_.push_back("control " + std::to_string(b));
    } else {
      // One UTF-8 character into one cell (two for a wide one).
      size_t length = b < 0x80           ? 1
                      : (b >> 5) == 0x6  ? 2
                      : (b >> 4) == 0xE  ? 3
                      : (b >> 3) == 0x1E ? 4
                                         : 1;
      // A sequence cut off at the end of the input takes only the bytes that remain.
      length = std::min(length, bytes.size() - i);
      char32_t c = length == 1 ? b : b & (0x7F >> length);
      for (size_t k = 1; k < length; ++k)
        c = (c << 6) | (static_cast<unsigned char>(bytes[i + k]) & 0x3F);
      Put(std::string(bytes.substr(i, length)), CellWidth(c));
      i += length;
      continue;
    }
    ++i;
  }
}

std::vector<std::string> Screen::Lines() const {
  std::vector<std::string> lines;
  for (const auto& row : cells_) {
    std::string line;
    for (const auto& cell : row) line += cell;
    while (!line.empty() && line.back() == ' ') line.pop_back();
    lines.push_back(std::move(line));
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

Result<ChildOutput> RunOnTerminal(const std::vector<std::string>& argv,
                                  const std::vector<std::string>& env, int columns, int rows,
                                  std::chrono::milliseconds limit, Input input) {
  ExecArgs exec(argv, env);
  winsize ws{};
  ws.ws_col = static_cast<unsigned short>(columns);
  ws.ws_row = static_cast<unsigned short>(rows);
  int master = -1;
  // The child's standard input, output and error are the new terminal; its output is read through
  // master.
  const pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
  if (pid < 0) return Fail(std::string("forkpty: ") + std::strerror(errno));
  if (pid == 0) {
    if (input == Input::kDevNull) {
      const int null_fd = open("/dev/null", O_RDONLY);
      if (null_fd < 0 || dup2(null_fd, STDIN_FILENO) < 0) _exit(127);
      close(null_fd);
    }
    // argv[0] is used as the path itself, with no PATH search; 127 reports a failed exec.
    execve(exec.argv[0], exec.argv.data(), exec.envp.data());
    _exit(127);
  }
  return Collect(pid, utilfunc::UniqueFd(master), limit);
}

Result<ChildOutput> RunOnPipe(const std::vector<std::string>& argv,
                              const std::vector<std::string>& env,
                              std::chrono::milliseconds limit) {
  ExecArgs exec(argv, env);
  int fds[2];
  // O_CLOEXEC keeps these descriptors out of the executed program; the dup2 copies onto 0, 1 and 2
  // do not carry the flag.
  if (pipe2(fds, O_CLOEXEC) != 0) return Fail(std::string("pipe: ") + std::strerror(errno));
  utilfunc::UniqueFd read_end(fds[0]);
  utilfunc::UniqueFd write_end(fds[1]);
  utilfunc::UniqueFd devnull(open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!devnull.valid()) return Fail(std::string("/dev/null: ") + std::strerror(errno));
  const pid_t pid = fork();
  if (pid < 0) return Fail(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    dup2(devnull.get(), STDIN_FILENO);
    dup2(write_end.get(), STDOUT_FILENO);
    dup2(devnull.get(), STDERR_FILENO);
    execve(exec.argv[0], exec.argv.data(), exec.envp.data());
    _exit(127);
  }
  // The parent's write end must be closed, or read never returns 0 and Collect waits until the
  // deadline.
  write_end.reset();
  devnull.reset();
  return Collect(pid, std::move(read_end), limit);
}

}  // namespace sarvo::ctrlledprint::testing
