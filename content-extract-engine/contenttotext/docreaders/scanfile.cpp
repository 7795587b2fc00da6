// Safe opening and whole reads of scanned files.
#include "content-extract-engine/contenttotext/docreaders/scanfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sarvo::docreaders {
namespace {

std::string OsError(const char* op, const std::string& path, int err) {
  return std::string(op) + " " + path + ": " + std::strerror(err);
}

}  // namespace

ScopedFd& ScopedFd::operator=(ScopedFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

ScopedFd::~ScopedFd() {
  if (fd_ >= 0) ::close(fd_);
}

Result<ScopedFd> OpenScannedFile(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(OsError("open", path, errno));
  ScopedFd owned(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(OsError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail("open " + path + ": not a regular file");
  return owned;
}

Result<uint64_t> FileSize(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(std::string("stat: ") + std::strerror(errno));
  return static_cast<uint64_t>(st.st_size);
}

Result<std::string> ReadScannedFile(const std::string& path) {
  auto fd = OpenScannedFile(path);
  if (!fd) return tl::unexpected(fd.error());
  auto size = FileSize(fd->get());
  if (!size) return tl::unexpected(size.error());
  std::string out;
  // The size is a hint only: the file may grow or shrink while it is read.
  out.reserve(static_cast<size_t>(*size));
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(OsError("read", path, errno));
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace sarvo::docreaders
