// The identification entry points: the window of a buffer or a file handed to the signature
// table, with the time it took.
#include "file-identify-engine/fileidentify/fileidentify.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "file-identify-engine/fileidentify/detect.h"
#include "utils/ctrlledprint/ctrlledprint.h"
#include "utils/log/log.h"
#include "utils/utilfunc/belowroot.h"
#include "utils/utilfunc/duration.h"
#include "utils/utilfunc/errnotext.h"
#include "utils/utilfunc/limits.h"
#include "utils/utilfunc/uniquefd.h"

namespace sarvo::fileidentify {
namespace {

class BufferSource : public detail::ByteSource {
 public:
  explicit BufferSource(std::string_view bytes) : bytes_(bytes) {}
  size_t ReadAt(uint64_t offset, std::span<unsigned char> dst) const override {
    if (offset >= bytes_.size()) return 0;
    const size_t n = std::min<uint64_t>(dst.size(), bytes_.size() - offset);
    std::memcpy(dst.data(), bytes_.data() + offset, n);
    return n;
  }

 private:
  std::string_view bytes_;
};

class FdSource : public detail::ByteSource {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  size_t ReadAt(uint64_t offset, std::span<unsigned char> dst) const override {
    size_t done = 0;
    while (done < dst.size()) {
      const ssize_t r =
          ::pread(fd_, dst.data() + done, dst.size() - done, static_cast<off_t>(offset + done));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      done += static_cast<size_t>(r);
    }
    return done;
  }

 private:
  int fd_;
};

using utilfunc::ErrnoText;

Identification Failed(const std::string& error, const utilfunc::Stopwatch& watch) {
  log::Error(ctrlledprint::Join("识别文件类型错误:", error));
  return Identification{"", "", watch.ElapsedText()};
}

}  // namespace

Identification IdentifyFromBuffer(std::string_view bytes) {
  const utilfunc::Stopwatch watch;
  const BufferSource source(bytes);
  const bool cut = bytes.size() > limits::kIdentifyWindow;
  detail::TypeName t = detail::Detect(bytes.substr(0, limits::kIdentifyWindow), cut, &source);
  return Identification{std::move(t.mime), std::string(t.extension), watch.ElapsedText()};
}

Identification IdentifyFromFile(const std::string& path) {
  const utilfunc::Stopwatch watch;
  // Opened once, without following a link and without blocking: a FIFO or a device put in the
  // file's place is refused by the check below instead of hanging the caller. Below a scan root
  // no link is followed anywhere, so a directory swapped for a link after the listing cannot
  // show a file outside the root.
  auto opened = utilfunc::OpenScannedPath(path, O_RDONLY | O_NONBLOCK);
  if (!opened) return Failed("open " + path + ": " + opened.error().message, watch);
  const int fd = opened->get();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Failed("stat " + path + ": " + ErrnoText(errno), watch);
  if (!S_ISREG(st.st_mode)) return Failed("open " + path + ": not a regular file", watch);

  std::string window(limits::kIdentifyWindow, '\0');
  size_t got = 0;
  while (got < window.size()) {
    const ssize_t r = ::read(fd, window.data() + got, window.size() - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Failed("read " + path + ": " + ErrnoText(errno), watch);
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  window.resize(got);
  const bool cut = got == limits::kIdentifyWindow && st.st_size > static_cast<off_t>(got);
  const FdSource source(fd);
  detail::TypeName t = detail::Detect(window, cut, &source);
  return Identification{std::move(t.mime), std::string(t.extension), watch.ElapsedText()};
}

}  // namespace sarvo::fileidentify
