// Safe opening and whole reads of scanned files.
#include "content-extract-engine/contenttotext/docreaders/scanfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "content-extract-engine/contenttotext/extractor_interface/readrecord.h"
#include "utils/ctrlledprint/ctrlledprint.h"
#include "utils/utilfunc/belowroot.h"
#include "utils/utilfunc/errnotext.h"
#include "utils/utilfunc/limits.h"

namespace sarvo::docreaders {
namespace {

// Builds messages like "stat <path>: <errno text>".
std::string OsError(const char* op, const std::string& path, int err) {
  return std::string(op) + " " + path + ": " + utilfunc::ErrnoText(err);
}

}  // namespace

Result<utilfunc::UniqueFd> OpenScannedFile(const std::string& path) {
  auto opened = utilfunc::OpenScannedPath(path, O_RDONLY | O_NONBLOCK);
  if (!opened) return Fail("open " + path + ": " + opened.error().message);
  utilfunc::UniqueFd owned = std::move(*opened);
  // fstat runs on the opened descriptor, not the path, so the checked file is the very one that
  // was opened.
  struct stat st {};
  if (::fstat(owned.get(), &st) != 0) return Fail(OsError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail("open " + path + ": not a regular file");
  return owned;
}

Result<uint64_t> FileSize(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(std::string("stat: ") + utilfunc::ErrnoText(errno));
  return static_cast<uint64_t>(st.st_size);
}

Result<std::string> ReadOpenFile(int fd, uint64_t size, const std::string& path) {
  uint64_t want = size;
  // A file over the limit is cut to its first kWholeFileReadLimit bytes. The cut is warned about
  // and noted as unread.
  if (want > limits::kWholeFileReadLimit) {
    ctrlledprint::EchoWarning(
        ctrlledprint::Join("文件超过读取上限，只读取其开头:", limits::kWholeFileReadLimit, path));
    want = limits::kWholeFileReadLimit;
    extractor_interface::NoteUnreadPart();
  }
  // Memory that runs out here propagates: it is no fault of the file.
  std::string out(static_cast<size_t>(want), '\0');
  size_t got = 0;
  // read may return fewer bytes than asked, so the loop keeps reading until the buffer is full,
  // the file ends or an error occurs.
  while (got < out.size()) {
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n == 0) break;  // the file shrank meanwhile
    if (n < 0) {
      // A read interrupted by a signal is retried.
      if (errno == EINTR) continue;
      return Fail(OsError("read", path, errno));
    }
    got += static_cast<size_t>(n);
  }
  // Trims the buffer to the bytes actually read, so a file that shrank yields no trailing zeros.
  out.resize(got);
  return out;
}

// The size is taken right after opening. A file that grows during the read is cut at that size.
Result<std::string> ReadScannedFile(const std::string& path) {
  auto fd = OpenScannedFile(path);
  if (!fd) return tl::unexpected(fd.error());
  auto size = FileSize(fd->get());
  if (!size) return tl::unexpected(size.error());
  return ReadOpenFile(fd->get(), *size, path);
}

}  // namespace sarvo::docreaders
