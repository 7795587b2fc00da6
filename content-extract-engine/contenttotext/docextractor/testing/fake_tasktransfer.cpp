// A stand-in for the document worker program, built for the tests. It keeps the worker's
// command line and its side of the socket exchange: file mode prints the file; buffer mode
// connects, names its task in one write (none for "ocrtask"), reads to the end of the
// stream and prints what it received. SARVO_FAKE_WORKER picks a misbehaviour instead:
//   crash       write to standard error, then abort
//   segv        write to standard error, then end by SIGSEGV
//   loader      exit 127 with the loader's words for a library it could not map
//   nolib       exit 127 with the loader's words for a library it could not find
//   hangup      buffer mode: close the connection once the document begins to arrive and print
//               nothing
//   fail        write to standard error, exit 3
//   killed      end by SIGKILL, as the kernel's out-of-memory killer ends a process, silently
//   quiet       exit 4 without a word on standard error
//   hang        never end
//   noconnect   buffer mode: end at once without connecting
//   gate        buffer mode: connect only once the file $SARVO_FAKE_GATE exists
//   jitter      buffer mode: wait a few random milliseconds before connecting
//   fds         print the open descriptors (other than our own socket) instead of the text
//   args        print the command line, one argument a line
//   flood       write 1 MiB on standard error and then on standard output before the text
// With SARVO_FAKE_PIDDIR set, the worker first creates a file named after its pid there.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

void Usage() {
  std::fputs(
      "Usage of sarvo-tasktransfer:\n"
      "  -buffer\n\tWhether transfer the content of file or not.\n"
      "  -file string\n\tThe full path of task file.\n"
      "  -help\n\tShow help options.\n"
      "  -socket string\n\tThe full path of unix socket file.\n"
      "  -task string\n\tThe type of task.\n",
      stderr);
}

void WriteAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    const ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

std::string OpenFds(int own_socket) {
  std::string out;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return "unreadable\n";
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    if (fd == ::dirfd(dir) || fd == own_socket) continue;
    out += std::to_string(fd) + "\n";
  }
  ::closedir(dir);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string socket_path, task, file;
  bool buffer = false, help = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--", 0) == 0) {
      a = a.substr(2);
    } else if (a.rfind("-", 0) == 0) {
      a = a.substr(1);
    } else {
      break;  // flags end at the first argument that is not one
    }
    std::string value;
    bool has_value = false;
    if (const size_t eq = a.find('='); eq != std::string::npos) {
      value = a.substr(eq + 1);
      a = a.substr(0, eq);
      has_value = true;
    }
    if (a == "buffer" || a == "help") {
      (a == "buffer" ? buffer : help) = !has_value || value == "true" || value == "1";
      continue;
    }
    if (a != "socket" && a != "task" && a != "file") {
      std::fprintf(stderr, "flag provided but not defined: -%s\n", a.c_str());
      Usage();
      return 2;
    }
    if (!has_value) {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "flag needs an argument: -%s\n", a.c_str());
        Usage();
        return 2;
      }
      value = argv[++i];
    }
    (a == "socket" ? socket_path : a == "task" ? task : file) = value;
  }
  if (help || socket_path.empty() || task.empty()) {
    Usage();
    return 0;
  }

  const char* env = std::getenv("SARVO_FAKE_WORKER");
  const std::string mode = env == nullptr ? "" : env;
  if (const char* dir = std::getenv("SARVO_FAKE_PIDDIR")) {
    const std::string p = std::string(dir) + "/" + std::to_string(::getpid());
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
  }
  if (mode == "crash") {
    std::fputs("fake worker crashed\n", stderr);
    std::fflush(stderr);
    std::abort();
  }
  if (mode == "segv") {
    std::fputs("fake worker faulted\n", stderr);
    std::fflush(stderr);
    ::signal(SIGSEGV, SIG_DFL);
    ::raise(SIGSEGV);
  }
  if (mode == "loader" || mode == "nolib") {
    std::fputs(mode == "loader"
                   ? "sarvo-tasktransfer: error while loading shared libraries: libpoppler.so.126: "
                     "failed to map segment from shared object\n"
                   : "sarvo-tasktransfer: error while loading shared libraries: libpoppler.so.126: "
                     "cannot open shared object file: No such file or directory\n",
               stderr);
    return 127;
  }
  if (mode == "fail") {
    std::fputs("bad input\n", stderr);
    return 3;
  }
  if (mode == "killed") ::raise(SIGKILL);
  if (mode == "quiet") return 4;
  if (mode == "oom") {
    std::fputs("out of memory\n", stderr);
    return 12;
  }
  if (mode == "diag") {
    // A reader's bare diagnostic line and an entry of the worker's own log that tells a cut, the
    // worker's line for a text that was cut, then the text.
    std::fputs(
        "加密文档\n"
        "time=\"2026-01-02T03:04:05+08:00\" level=warning msg=\"文档文本超过上限，"
        "其后的内容已截断: 5\" func=sarvo::docreaders::Cut file=\"ooxml_reader.cpp:601\"\n"
        "文档未完整读取\n",
        stderr);
    WriteAll(1, "said\n");
    return 0;
  }
  if (mode == "hang") {
    for (;;) ::pause();
  }
  // The command line as the text; in buffer mode once the document was taken, as a worker does.
  const auto print_args = [&] {
    std::string out;
    for (int i = 1; i < argc; ++i) out += std::string(argv[i]) + "\n";
    WriteAll(1, out);
    return 0;
  };
  if (mode == "args" && !buffer) return print_args();
  if (mode == "flood") {
    WriteAll(2, std::string(1 << 20, 'e'));
    WriteAll(1, std::string(1 << 20, 'o'));
  }

  std::string content;
  int own_socket = -1;
  if (!file.empty()) {
    FILE* f = std::fopen(file.c_str(), "rb");
    if (f == nullptr) return 0;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) content.append(buf, n);
    std::fclose(f);
  } else if (buffer) {
    if (mode == "noconnect") return 0;
    if (mode == "jitter") {
      std::mt19937 rng(static_cast<unsigned>(::getpid()));
      std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 30));
    }
    if (mode == "gate") {
      const char* gate = std::getenv("SARVO_FAKE_GATE");
      for (int i = 0; gate != nullptr && i < 2000 && ::access(gate, F_OK) != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    own_socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
    if (own_socket < 0 ||
        ::connect(own_socket, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      return 0;
    }
    if (task != "ocrtask") {
      if (::write(own_socket, task.data(), task.size()) < 0) {
        ::close(own_socket);
        return 0;
      }
      if (mode == "hangup") {
        // Once the document has begun to arrive, what the server sends after it finds no
        // reader.
        char first[1024];
        if (::read(own_socket, first, sizeof first) < 0) return 0;
        ::close(own_socket);
        return 0;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    char buf[1024];
    for (;;) {
      const ssize_t n = ::read(own_socket, buf, sizeof buf);
      if (n <= 0) break;
      content.append(buf, static_cast<size_t>(n));
    }
    if (mode != "fds") ::close(own_socket);
    if (mode == "args") return print_args();
    if (content.empty() && mode != "fds") return 0;
  } else {
    Usage();
    return 0;
  }
  if (mode == "fds") {
    WriteAll(1, OpenFds(own_socket));
    return 0;
  }
  WriteAll(1, content + "\n");
  return 0;
}
