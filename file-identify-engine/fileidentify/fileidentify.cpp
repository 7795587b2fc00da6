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

// How much of a leading run of NUL bytes one read of a file takes.
constexpr size_t kNulRunStep = 64 * 1024;

Identification Failed(const std::string& error, const utilfunc::Stopwatch& watch) {
  log::Error(ctrlledprint::Join("识别文件类型错误:", error));
  return Identification{"", "", watch.ElapsedText()};
}

// Content that begins with a NUL byte and that the signatures name binary data may be text
// after a run of NUL bytes.
bool MayBeTextAfterNulRun(std::string_view window, const detail::TypeName& t) {
  return !window.empty() && window[0] == '\0' && t.mime == kMimeOctetStream;
}

}  // namespace

Identification IdentifyFromBuffer(std::string_view bytes) {
  const utilfunc::Stopwatch watch;
  const BufferSource source(bytes);
  const bool cut = bytes.size() > limits::kIdentifyWindow;
  const std::string_view window = bytes.substr(0, limits::kIdentifyWindow);
  detail::TypeName t = detail::Detect(window, cut, &source);
  if (MayBeTextAfterNulRun(window, t)) {
    const size_t run = detail::LeadingNulRun(bytes);
    const std::string_view after = bytes.substr(run, limits::kIdentifyWindow);
    if (auto text = detail::DetectTextAfterNulRun(after, bytes.size() - run > after.size())) {
      t = std::move(*text);
    }
  }
  return Identification{std::move(t.mime), std::string(t.extension), watch.ElapsedText()};
}

size_t IdentifyHeadSize(std::string_view head) {
  if (head.empty() || head[0] != '\0') return limits::kIdentifyWindow;
  return detail::LeadingNulRun(head) + limits::kIdentifyWindow;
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
  if (MayBeTextAfterNulRun(window, t)) {
    // The run is followed through the file in steps, up to its limit, and the window after it
    // is read from where it ends.
    uint64_t run = detail::LeadingNulRun(window);
    if (run == got) {
      std::string step(kNulRunStep, '\0');
      while (run < limits::kLeadingNulLimit) {
        const size_t want = std::min<uint64_t>(step.size(), limits::kLeadingNulLimit - run);
        const size_t n = source.ReadAt(run, {reinterpret_cast<unsigned char*>(step.data()), want});
        const size_t nuls = detail::LeadingNulRun(std::string_view(step.data(), n));
        run += nuls;
        if (nuls < want) break;
      }
    }
    std::string after(limits::kIdentifyWindow, '\0');
    after.resize(
        source.ReadAt(run, {reinterpret_cast<unsigned char*>(after.data()), after.size()}));
    const bool after_cut = st.st_size > static_cast<off_t>(run + after.size());
    if (auto text = detail::DetectTextAfterNulRun(after, after_cut)) t = std::move(*text);
  }
  return Identification{std::move(t.mime), std::string(t.extension), watch.ElapsedText()};
}

}  // namespace sarvo::fileidentify
