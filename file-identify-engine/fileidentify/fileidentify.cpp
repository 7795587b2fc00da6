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
  uint64_t Size() const override { return bytes_.size(); }
  std::optional<std::string_view> Whole() const override { return bytes_; }

 private:
  std::string_view bytes_;
};

class FdSource : public detail::ByteSource {
 public:
  FdSource(int fd, uint64_t size) : fd_(fd), size_(size) {}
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
  uint64_t Size() const override { return size_; }

 private:
  int fd_;
  uint64_t size_;  // as the file was when it was opened
};

using utilfunc::ErrnoText;

// How much of a leading run of NUL bytes one read of a file takes.
constexpr size_t kNulRunStep = 64 * 1024;

// Where a leading run of NUL bytes that goes on at least to `from` ends in the file: a sparse
// file's holes are passed over with SEEK_DATA, zero bytes that are stored are read in steps.
// The run is followed no further than the file's size when it was opened.
uint64_t NulRunEnd(int fd, const detail::ByteSource& source, uint64_t from, uint64_t size) {
  std::string step(kNulRunStep, '\0');
  uint64_t run = from;
  while (run < size) {
    const off_t data = ::lseek(fd, static_cast<off_t>(run), SEEK_DATA);
    if (data < 0 && errno == ENXIO) return size;  // nothing but a hole to the end
    if (data > static_cast<off_t>(run)) {
      run = std::min<uint64_t>(static_cast<uint64_t>(data), size);
      continue;
    }
    // Data here, or a file system that cannot tell: the bytes are read.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(step.size(), size - run));
    const size_t n = source.ReadAt(run, {reinterpret_cast<unsigned char*>(step.data()), want});
    const size_t nuls = detail::LeadingNulRun(std::string_view(step.data(), n));
    run += nuls;
    if (nuls < want) break;
  }
  return run;
}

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

size_t IdentifyPassableHead(std::string_view head) {
  if (head.empty() || head[0] != '\0') return 0;
  const size_t run = detail::LeadingNulRun(head);
  return run > limits::kIdentifyWindow ? run - limits::kIdentifyWindow : 0;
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
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  const FdSource source(fd, size);
  detail::TypeName t = detail::Detect(window, cut, &source);
  if (MayBeTextAfterNulRun(window, t)) {
    // The run is followed through the file to its end, and the window after it is read from
    // there.
    uint64_t run = detail::LeadingNulRun(window);
    if (run == got) run = NulRunEnd(fd, source, run, size);
    std::string after(limits::kIdentifyWindow, '\0');
    after.resize(
        source.ReadAt(run, {reinterpret_cast<unsigned char*>(after.data()), after.size()}));
    const bool after_cut = st.st_size > static_cast<off_t>(run + after.size());
    if (auto text = detail::DetectTextAfterNulRun(after, after_cut)) t = std::move(*text);
  }
  return Identification{std::move(t.mime), std::string(t.extension), watch.ElapsedText()};
}

}  // namespace sarvo::fileidentify
