// Reading a task's document and printing its text.
#include "task/taskio/taskio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <new>

#include "content-extract-engine/contenttotext/docreaders/scanfile.h"
#include "content-extract-engine/contenttotext/extractor_interface/readrecord.h"
#include "utils/childproc/worker.h"
#include "utils/utilfunc/diagnostics.h"
#include "utils/utilfunc/errnotext.h"
#include "utils/utilfunc/limits.h"

namespace sarvo::taskio {
namespace {

constexpr std::string_view kInheritedPrefix = "/dev/fd/";

std::atomic<ReaderProbe> g_probe{nullptr};

// The descriptor that "/dev/fd/<n>" names, or -1 when the path is not of that form.
int InheritedDescriptor(std::string_view path) {
  if (path.substr(0, kInheritedPrefix.size()) != kInheritedPrefix) return -1;
  const std::string_view digits = path.substr(kInheritedPrefix.size());
  int fd = -1;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), fd);
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) return -1;
  return fd;
}

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads from the start of `fd` at most `size` (and at most the member limit) bytes.
Result<std::string> ReadAt(int fd, const std::string& path, uint64_t size) {
  const uint64_t want = std::min<uint64_t>(size, limits::kArchiveMemberLimit);
  // Memory that runs out here ends the worker with its out-of-memory status (see Main).
  std::string out(static_cast<size_t>(want), '\0');
  size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail("read " + path + ": " + utilfunc::ErrnoText(errno));
    if (n == 0) break;  // the file shrank: what is there is the document
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

}  // namespace

bool IsHandedDescriptor(std::string_view path) { return InheritedDescriptor(path) >= 0; }

Result<std::string> ReadTaskFile(const std::string& path) {
  utilfunc::UniqueFd owned;
  int fd = InheritedDescriptor(path);
  if (fd < 0) {
    auto opened = docreaders::OpenScannedFile(path);
    if (!opened) return tl::unexpected(opened.error());
    owned = std::move(*opened);
    fd = owned.get();
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail("stat " + path + ": " + utilfunc::ErrnoText(errno));
  if (!S_ISREG(st.st_mode)) return Fail("open " + path + ": not a regular file");
  return ReadAt(fd, path, static_cast<uint64_t>(st.st_size));
}

void PrintText(std::string_view text) {
  const size_t room = limits::kWorkerOutputLimit - 1;
  if (text.size() > room) {
    text = text.substr(0, room);
    WriteAll(STDERR_FILENO, "text cut at " + std::to_string(room) + " bytes\n");
    extractor_interface::NoteUnreadPart();
  }
  // The text and its line end go out together from where they are: a copy of a text of
  // hundreds of MiB with its line end appended would hold it twice.
  static const char kLineEnd = '\n';
  iovec parts[2] = {{const_cast<char*>(text.data()), text.size()},
                    {const_cast<char*>(&kLineEnd), 1}};
  iovec* next = parts;
  int left = 2;
  while (left > 0) {
    const ssize_t n = ::writev(STDOUT_FILENO, next, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    // What the system took of the parts, from the first.
    auto taken = static_cast<size_t>(n);
    while (left > 0 && taken >= next->iov_len) {
      taken -= next->iov_len;
      ++next;
      --left;
    }
    if (left > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + taken;
      next->iov_len -= taken;
    }
  }
}

int RunRecorded(TaskBody body, void* arg) {
  int status;
  bool whole;
  {
    const extractor_interface::ScopedReadRecord record;
    status = body(arg);
    whole = record.whole();
  }
  if (status == 0 && !whole) {
    // Written from a constant: the text is already out and nothing more need be held.
    WriteAll(STDERR_FILENO, childproc::kWorkerPartialReadLine);
    WriteAll(STDERR_FILENO, "\n");
  }
  return status;
}

int ReportFailure(const Error& error) {
  std::string line;
  try {
    line.reserve(error.message.size() + 1);
    line.append(error.message);
    line += '\n';
  } catch (const std::bad_alloc&) {
    // The status alone still tells the engine that the read failed.
    return kReaderFailed;
  }
  WriteAll(STDERR_FILENO, line);
  return kReaderFailed;
}

int PrintResult(const Result<std::string>& text) {
  if (!text) return ReportFailure(text.error());
  PrintText(*text);
  return 0;
}

int RunBuffer(const char* bytes, int64_t count, BufferReader reader) {
  if (count < 1) return 0;
  RunReaderProbe();
  return PrintResult(reader(std::string_view(bytes, static_cast<size_t>(count))));
}

int RunReadFile(const std::string& path, BufferReader reader) {
  auto bytes = ReadTaskFile(path);
  if (!bytes) return ReportFailure(bytes.error());
  RunReaderProbe();
  return PrintResult(reader(*bytes));
}

int RunOfficeFile(const std::string& path, FileReader by_path, BufferReader by_bytes,
                  std::string_view unreadable) {
  RunReaderProbe();
  if (!IsHandedDescriptor(path)) return PrintResult(by_path(path));
  auto bytes = ReadTaskFile(path);
  if (!bytes) {
    if (!unreadable.empty()) {
      utilfunc::ReportDiagnostic(std::string(unreadable) + bytes.error().message);
    }
    return ReportFailure(bytes.error());
  }
  return PrintResult(by_bytes(*bytes));
}

void SetReaderProbe(ReaderProbe probe) { g_probe.store(probe); }

void RunReaderProbe() {
  if (ReaderProbe probe = g_probe.load()) probe();
}

ReaderProbe CurrentReaderProbe() { return g_probe.load(); }

}  // namespace sarvo::taskio
