// The install root's engine lock over flock(2), with the holder's pid in the file.
#include "cmd/control-discovery/rootlock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <thread>

#include "utils/unixsock/unixsock.h"
#include "utils/utilfunc/errnotext.h"
#include "utils/utilfunc/limits.h"

namespace sarvo::controldiscovery {

namespace {

// The pid written in the lock file, or an empty text while the holder has not written it.
std::string HolderPid(int fd) {
  char buf[32];
  const ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return {};
  std::string_view text(buf, static_cast<size_t>(n));
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  int64_t pid = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size() || pid <= 0) return {};
  return std::to_string(pid);
}

// The lock file must be a regular file of this user with no other name: a hard link would make
// the pid land in the linked file.
Status CheckLockFile(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return Fail(utilfunc::ErrnoText(errno));
  if (!S_ISREG(st.st_mode)) return Fail("the lock file is not a regular file");
  if (st.st_uid != geteuid()) {
    return Fail("the lock file belongs to another user (uid " + std::to_string(st.st_uid) + ")");
  }
  if (st.st_nlink != 1) {
    return Fail("the lock file has " + std::to_string(st.st_nlink) + " links");
  }
  return Ok();
}

}  // namespace

Status HoldRootLock(const std::string& root, const std::string& sock_dir) {
  const std::string path = sock_dir + "/" + kRootLockFile;
  // The directory must be ours alone, as for the document socket: a user who can write it could
  // put a link to any file in place of the lock file, or hold the lock and so stop every scan.
  if (Status ready = unixsock::PrepareSocketDirectory(sock_dir); !ready) {
    return Fail("无法锁定安装目录: " + ready.error().message);
  }
  // No O_TRUNC: a second engine must leave the holder's file as it is. Nothing is written before
  // the file is known to be our own one-link regular file and the lock is held.
  const int fd =
      open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, 0600);
  if (fd < 0) {
    const int err = errno;
    if (err == ELOOP)
      return Fail("无法锁定安装目录: " + path + ": the lock file is a symbolic link");
    return Fail("无法锁定安装目录: " + path + ": " + utilfunc::ErrnoText(err));
  }
  if (Status own = CheckLockFile(fd); !own) {
    close(fd);
    return Fail("无法锁定安装目录: " + path + ": " + own.error().message);
  }
  int rc;
  do {
    rc = flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    if (err != EWOULDBLOCK) {
      close(fd);
      return Fail("无法锁定安装目录: " + path + ": " + utilfunc::ErrnoText(err));
    }
    // The holder writes its pid right after it took the lock; give it that moment.
    std::string pid = HolderPid(fd);
    const auto until = std::chrono::steady_clock::now() + limits::kRootLockPidWait;
    while (pid.empty() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      pid = HolderPid(fd);
    }
    close(fd);
    return Fail("另一个引擎正在使用安装目录: " + root + " (pid " + (pid.empty() ? "?" : pid) + ")");
  }
  const std::string text = std::to_string(getpid()) + "\n";
  if (ftruncate(fd, 0) != 0 ||
      pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
    const int err = errno;
    close(fd);
    return Fail("无法锁定安装目录: " + path + ": " + utilfunc::ErrnoText(err));
  }
  // The descriptor stays open, and the lock held, until the process ends.
  return Ok();
}

}  // namespace sarvo::controldiscovery
