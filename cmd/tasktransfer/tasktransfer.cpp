// The worker's entry point: flags, modes, the task table and the socket client.
#include "cmd/tasktransfer/tasktransfer.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "task/docxtask/docxtask.h"
#include "task/ocrtask/ocrtask.h"
#include "task/olestoragetask/olestoragetask.h"
#include "task/pdftask/pdftask.h"
#include "task/ppttask/ppttask.h"
#include "task/pptxtask/pptxtask.h"
#include "task/xlstask/xlstask.h"
#include "task/xlsxtask/xlsxtask.h"
#include "utils/utilfunc/flags.h"
#include "utils/utilfunc/limits.h"

namespace sarvo::tasktransfer {
namespace {

using namespace std::chrono_literals;

// One task of the file-and-buffer family.
struct Task {
  std::string_view name;
  void (*process_file)(const std::string& path);
  void (*process_buffer)(const char* bytes, int64_t count);
};

constexpr Task kTasks[] = {
    {"pdftask", pdftask::ProcessFile, pdftask::ProcessBuffer},
    {"olestoragetask", olestoragetask::ProcessFile, olestoragetask::ProcessBuffer},
    {"docxtask", docxtask::ProcessFile, docxtask::ProcessBuffer},
    {"xlstask", xlstask::ProcessFile, xlstask::ProcessBuffer},
    {"xlsxtask", xlsxtask::ProcessFile, xlsxtask::ProcessBuffer},
    {"ppttask", ppttask::ProcessFile, ppttask::ProcessBuffer},
    {"pptxtask", pptxtask::ProcessFile, pptxtask::ProcessBuffer},
};

constexpr std::string_view kOcrTask = "ocrtask";

// Task names are compared exactly, case included.
const Task* FindTask(std::string_view name) {
  for (const Task& t : kTasks) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

void WriteStderr(std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// A connected unix stream socket, or -1. A path that does not fit the address is not
// shortened (that could name another socket); it is a failed connection.
int Connect(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return -1;
  std::memcpy(addr.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Closes the connection on every way out of buffer mode.
class Connection {
 public:
  explicit Connection(int fd) : fd_(fd) {}
  ~Connection() { ::close(fd_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

Result<size_t> sendTasktype(int connection, std::string_view task) {
  ssize_t n;
  do {
    // A peer that has gone is a failed write, not a SIGPIPE.
    n = ::send(connection, task.data(), task.size(), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Fail(std::strerror(errno));
  std::this_thread::sleep_for(10ms);
  return static_cast<size_t>(n);
}

std::string receivedata(int connection) {
  std::string data;
  char buf[1024];
  while (data.size() < limits::kArchiveMemberLimit) {
    const ssize_t n = ::read(connection, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

int Main(int argc, const char* const* argv) {
  utilfunc::FlagSet flags(argc > 0 ? argv[0] : "sarvo-tasktransfer");
  const std::string* socket_path = flags.String("socket", "", "The full path of unix socket file.");
  const std::string* task = flags.String("task", "", "The type of task.");
  const std::string* file = flags.String("file", "", "The full path of task file.");
  const bool* buffer = flags.Bool("buffer", false, "Whether transfer the content of file or not.");
  const bool* help = flags.Bool("help", false, "Show help options.");
  if (const int status = utilfunc::ParseCommandLine(flags, argc, argv); status >= 0) {
    return status;
  }

  if (*help || socket_path->empty() || task->empty()) {
    WriteStderr(flags.Defaults());
    return 0;
  }
  const Task* known = FindTask(*task);
  if (!file->empty()) {
    if (known != nullptr) known->process_file(*file);
    return 0;
  }
  if (!*buffer) {
    WriteStderr(flags.Defaults());
    return 0;
  }

  const int fd = Connect(*socket_path);
  if (fd < 0) return 0;
  const Connection connection(fd);
  if (*task == kOcrTask) {
    const std::string image = receivedata(connection.fd());
    ocrtask::ProcessBuffer(image.data(), static_cast<int64_t>(image.size()));
    return 0;
  }
  if (!sendTasktype(connection.fd(), *task)) return 0;
  const std::string document = receivedata(connection.fd());
  if (known != nullptr) {
    known->process_buffer(document.data(), static_cast<int64_t>(document.size()));
  }
  return 0;
}

}  // namespace sarvo::tasktransfer
