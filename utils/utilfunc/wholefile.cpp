// Opening a document file below its scan root, and whole reads of it bounded by the size seen
// at open.
#include "utils/utilfunc/wholefile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <new>
#include <string_view>

#include "utils/utilfunc/errnotext.h"

namespace sarvo::utilfunc {
namespace {

std::string OsError(const char* op, const std::string& path, int err) {
  return std::string(op) + " " + path + ": " + ErrnoText(err);
}

// The descriptor number of a "/dev/fd/<n>" path, or -1.
int InheritedDescriptor(const std::string& path) {
  constexpr std::string_view kPrefix = "/dev/fd/";
  const std::string_view p(path);
  if (p.size() <= kPrefix.size() || p.substr(0, kPrefix.size()) != kPrefix) return -1;
  const std::string_view digits = p.substr(kPrefix.size());
  int fd = -1;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), fd);
  if (ec != std::errc() || end != digits.data() + digits.size() || fd < 0) return -1;
  return fd;
}

Result<std::string> ReadOpen(int fd, const std::string& path, uint64_t limit) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(OsError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail("open " + path + ": not a regular file");
  const uint64_t want = std::min<uint64_t>(static_cast<uint64_t>(st.st_size), limit);
  // Memory that runs out here propagates: it is no fault of the file.
  std::string out(static_cast<size_t>(want), '\0');
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(OsError("read", path, errno));
    }
    if (n == 0) break;  // the file shrank while it was read
    done += static_cast<size_t>(n);
  }
  out.resize(done);
  return out;
}

}  // namespace

tl::expected<DocumentFile, OpenError> OpenDocumentFile(const std::string& path) {
  DocumentFile out;
  out.fd = InheritedDescriptor(path);
  if (out.fd >= 0) return out;
  auto opened = OpenScannedPath(path, O_RDONLY | O_NONBLOCK);
  if (!opened) return tl::unexpected(opened.error());
  out.owned = std::move(*opened);
  out.fd = out.owned.get();
  return out;
}

Result<std::string> ReadWholeFile(const std::string& path, uint64_t limit) {
  auto file = OpenDocumentFile(path);
  if (!file) return Fail("open " + path + ": " + file.error().message);
  return ReadOpen(file->fd, path, limit);
}

}  // namespace sarvo::utilfunc
