// CompressGz: gzip data from a scanned file or from bytes, either a tar.gz walked member by
// member or one compressed member: text streamed in blocks, other content decompressed whole.
#include <fmt/format.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <utility>

#include "content-extract-engine/contenttotext/compressextractor/compressextractor.h"
#include "content-extract-engine/contenttotext/compressextractor/gzipstream.h"
#include "content-extract-engine/contenttotext/compressextractor/tarreader.h"
#include "content-extract-engine/contenttotext/docreaders/scanfile.h"
#include "content-extract-engine/contenttotext/extractor_interface/readrecord.h"
#include "file-identify-engine/fileidentify/fileidentify.h"
#include "utils/ctrlledprint/ctrlledprint.h"
#include "utils/utilfunc/duration.h"
#include "utils/utilfunc/limits.h"

namespace sarvo::compressextractor {
namespace {

using ctrlledprint::Join;
using detail::ByteSource;
using detail::GzipStream;
using detail::MemberLimit;
using extractor_interface::NoteUnreadPart;

constexpr char kReadError[] = "[gz] Error reading content of sub file:";
constexpr char kTrailingZeros[] = "[gz] decompression OK, trailing zero bytes ignored";
constexpr char kTrailingGarbage[] = "[gz] decompression OK, trailing garbage ignored";

// The decompressed data cannot be read: the error names the scanned file, and the file is
// noted as not read whole.
void LogReadError(const std::string& path, const Error& error) {
  ctrlledprint::EchoError(Join(kReadError, error, path));
  NoteUnreadPart();
}

// ISIZE: the last 4 bytes of the data, little-endian; 0 for data shorter than 8 bytes.
uint32_t TrailerSize(std::string_view tail8) {
  if (tail8.size() < 8) return 0;
  const auto* b = reinterpret_cast<const unsigned char*>(tail8.data() + tail8.size() - 4);
  return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
         (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24);
}

// ISIZE of an open file of `size` bytes, or 0 when it cannot be read.
uint32_t gzGetOrigSizeByFd(int fd, uint64_t size) {
  if (size < 8) return 0;
  char tail[8];
  if (::pread(fd, tail, sizeof tail, static_cast<off_t>(size - 8)) != 8) return 0;
  return TrailerSize(std::string_view(tail, sizeof tail));
}

Status ReachedLimit(bool* too_large) {
  *too_large = true;
  return Fail(fmt::format("gzip data reaches the limit of {} bytes", MemberLimit()));
}

// Decompresses the rest of a stream, keeping nothing, up to the limit.
Status Drain(ByteSource& stream, uint64_t already, bool* too_large) {
  std::string scratch(limits::kArchiveReadChunk, '\0');
  const uint64_t limit = MemberLimit();
  uint64_t total = already;
  for (;;) {
    auto n = stream.Read(std::span<char>(scratch.data(), scratch.size()));
    if (!n) return tl::unexpected(n.error());
    if (*n == 0) return Ok();
    total += *n;
    if (total >= limit) return ReachedLimit(too_large);
  }
}

// The bytes that identification may look at: the identification window and the compound
// file directory that it may read past it.
constexpr size_t kIdentifyHead = limits::kIdentifyWindow + limits::kOleDirectoryReadLimit;

// The decompressed data of a single member, held once: a buffer made at the size that the
// trailer announces (up to kReserveCap) and filled in steps of one read. Data beyond it
// (several gzip members, an announced size that lies, or a member past the cap) grows the
// buffer.
//
// Memory for decompressed data, left uninitialised, so that a trailer that announces more
// than the data holds costs address space, not memory. Blocks of kHugeBlock bytes or more are
// mapped directly and asked for huge pages: where a page fault is dear (virtual machines),
// touching a fresh block one 4 KiB page at a time costs more than inflating into it. A mapped
// block grows by remapping its pages, never by copying them, so the memory held stays the
// data's size while it grows, however far past its first size it goes.
class DataBlock {
 public:
  static constexpr size_t kHugeBlock = 2 << 20;

  DataBlock() = default;
  explicit DataBlock(size_t size) : size_(size) {
    if (size_ >= kHugeBlock) {
      data_ = static_cast<char*>(Map(size_));
    } else if (size_ > 0) {
      data_ = new char[size_];
    }
  }
  ~DataBlock() { Release(); }
  DataBlock(DataBlock&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  DataBlock& operator=(DataBlock&& other) noexcept {
    if (this != &other) {
      Release();
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }

  // Makes the block `size` bytes long (REQUIRES: more than now), keeping its first `used`
  // bytes.
  void Grow(size_t size, size_t used) {
    if (size_ >= kHugeBlock) {
      void* p = ::mremap(data_, size_, size, MREMAP_MAYMOVE);
      if (p == MAP_FAILED) throw std::bad_alloc();
      ::madvise(p, size, MADV_HUGEPAGE);
      data_ = static_cast<char*>(p);
      size_ = size;
      return;
    }
    DataBlock bigger(size);
    if (used > 0) std::memcpy(bigger.get(), data_, used);
    *this = std::move(bigger);
  }

  char* get() const { return data_; }

 private:
  static void* Map(size_t size) {
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    ::madvise(p, size, MADV_HUGEPAGE);
    return p;
  }

  void Release() {
    if (data_ == nullptr) return;
    if (size_ >= kHugeBlock) {
      ::munmap(data_, size_);
    } else {
      delete[] data_;
    }
    data_ = nullptr;
  }

  char* data_ = nullptr;
  size_t size_ = 0;
};

// The trailer's size is the member's own word: up to this much is reserved on it at once, and
// a member that really is larger grows its buffer as the data comes (so a 30-byte member that
// announces 4 GiB reserves no more than this).
constexpr uint64_t kReserveCap = 64 << 20;

class MemberData {
 public:
  explicit MemberData(uint64_t announced)
      : buffer_(static_cast<size_t>(std::min(announced, kReserveCap))),
        capacity_(static_cast<size_t>(std::min(announced, kReserveCap))) {}

  // Room for the next read of at most `max` bytes; empty when the buffer is full.
  std::span<char> Room(size_t max) {
    return {buffer_.get() + size_, std::min(max, capacity_ - size_)};
  }
  // Appends bytes that did not fit, growing the buffer (data beyond the announced size).
  void Append(std::string_view bytes) {
    if (capacity_ - size_ < bytes.size()) {
      const size_t grown = std::max<size_t>(
          size_ + bytes.size(), static_cast<size_t>(std::min<uint64_t>(
                                    std::max<size_t>(2 * capacity_, 1), MemberLimit())));
      buffer_.Grow(grown, size_);
      capacity_ = grown;
    }
    std::memcpy(buffer_.get() + size_, bytes.data(), bytes.size());
    size_ += bytes.size();
  }
  void Grow(size_t n) { size_ += n; }
  std::string_view view() const { return {buffer_.get(), size_}; }
  size_t size() const { return size_; }

 private:
  DataBlock buffer_;
  size_t capacity_;
  size_t size_ = 0;
};

// The decompressed member and its identification. The type is judged on the head first:
// content that no extractor reads is decompressed to its end (so that damage is still
// reported) without being kept, its data then only the head; any other is read whole and
// identified on all of it. Data that fails (a cut, a trailer that does not hold, a damaged
// member) keeps what was inflated before the failure, with the failure.
struct Member {
  explicit Member(uint32_t isize) : data(std::max<uint64_t>(isize, kIdentifyHead)) {}
  MemberData data;
  fileidentify::Identification id;
  std::optional<Error> error;
};

// Decompressed data charged to the scanned file's content budget; its end reads as the end
// of the data.
class BudgetedSource final : public ByteSource {
 public:
  BudgetedSource(ByteSource& inner, const std::string& path) : inner_(inner), path_(path) {}
  Result<size_t> Read(std::span<char> buffer) override {
    const uint64_t left = detail::BudgetLeft();
    if (left == 0) {
      detail::SpendBudget(path_);
      return 0;
    }
    auto n =
        inner_.Read(buffer.first(static_cast<size_t>(std::min<uint64_t>(buffer.size(), left))));
    if (n) detail::ChargeBudget(*n);
    return n;
  }

 private:
  ByteSource& inner_;
  const std::string& path_;
};

// The first bytes of decompressed data, as many as identification looks at.
struct Head {
  std::string bytes;
  bool ended = false;          // the data ends within them, or fails there
  uint64_t passed = 0;         // bytes of a leading run of NUL bytes before them, not kept
  std::optional<Error> error;  // the failure that ended them
};

// A failed read ends the head: the bytes before it are kept.
Head ReadHead(ByteSource& stream) {
  Head head;
  const size_t want = kIdentifyHead;
  head.bytes.resize(want);
  size_t got = 0;
  while (got < want) {
    auto n = stream.Read(std::span<char>(head.bytes.data() + got, want - got));
    if (!n) head.error = std::move(n.error());
    if (!n || *n == 0) {
      head.ended = true;
      break;
    }
    got += *n;
    const std::string_view held(head.bytes.data(), got);
    if (got == want && fileidentify::IdentifyHeadSize(held) > got) {
      // A run of NUL bytes that reaches the head's end is passed over within the content
      // budget, however long: only its last window is kept, and the head goes on after it.
      // The run is never held, so the member limit does not bound it; the content after it
      // that is read whole counts it in its size.
      const size_t passed = fileidentify::IdentifyPassableHead(held);
      if (passed > detail::BudgetLeft()) break;
      detail::ChargeBudget(passed);
      std::memmove(head.bytes.data(), head.bytes.data() + passed, got - passed);
      got -= passed;
      head.passed += passed;
    }
  }
  head.bytes.resize(got);
  return head;
}

// Reads the data whole after its head: `too_large` is set when it reaches the limit, and only
// then does it fail. Content that no extractor reads is decompressed to its end without being
// kept.
Result<Member> ReadMember(ByteSource& stream, uint32_t isize, const Head& head, bool* too_large) {
  Member m(isize);
  m.data.Append(head.bytes);
  m.id = fileidentify::IdentifyFromBuffer(m.data.view());
  m.error = head.error;
  // Content other than text is read whole, its leading run counted in its size: data of
  // zeros only (a gzip bomb) is too large once its run, drained, reaches the limit.
  if (!detail::StreamsAsText(m.id.mime_type) && head.passed + m.data.size() >= MemberLimit()) {
    return tl::unexpected(ReachedLimit(too_large).error());
  }
  if (head.ended) return m;
  if (detail::RoutedNowhere(m.id.mime_type)) {
    if (Status s = Drain(stream, head.passed + m.data.size(), too_large); !s) {
      if (*too_large) return tl::unexpected(s.error());
      m.error = std::move(s.error());
    }
    return m;
  }
  // Reads into the buffer until the data ends; a full buffer is grown only when the data
  // turns out to go on: the read that meets the end of data of exactly the announced size
  // goes to a scratch step.
  std::unique_ptr<char[]> scratch;
  const uint64_t limit = MemberLimit();
  for (;;) {
    if (m.data.size() >= limit) return tl::unexpected(ReachedLimit(too_large).error());
    const size_t step =
        static_cast<size_t>(std::min<uint64_t>(limits::kArchiveReadChunk, limit - m.data.size()));
    std::span<char> room = m.data.Room(step);
    const bool full = room.empty();
    if (full) {
      if (scratch == nullptr) scratch.reset(new char[limits::kArchiveReadChunk]);
      room = std::span<char>(scratch.get(), step);
    }
    auto n = stream.Read(room);
    if (!n) {
      m.error = std::move(n.error());
      break;
    }
    if (*n == 0) break;
    if (full) {
      m.data.Append(std::string_view(scratch.get(), *n));
    } else {
      m.data.Grow(*n);
    }
  }
  // Read whole, the member is identified on all of it: a compound file's directory may lie
  // past the head.
  m.id = fileidentify::IdentifyFromBuffer(m.data.view());
  return m;
}

// The head and the rest of a text stream as a member stream for the member streaming. A read
// that fails is logged with the gzip message and the scanned file's path and ends the data
// there: the text before it is still handed on, and the file is noted as not read whole.
class TextStream final : public MemberStream {
 public:
  // REQUIRES: `path` and `rest` outlive the stream.
  TextStream(const std::string& path, std::string_view head, ByteSource& rest)
      : path_(path), head_(head), rest_(rest) {}

  Result<Chunk> Read(std::span<char> buffer) override {
    Chunk chunk;
    while (chunk.n < buffer.size()) {
      if (!head_.empty()) {
        const size_t n = std::min(head_.size(), buffer.size() - chunk.n);
        std::memcpy(buffer.data() + chunk.n, head_.data(), n);
        head_.remove_prefix(n);
        chunk.n += n;
        continue;
      }
      if (ended_) break;
      auto n = rest_.Read(buffer.subspan(chunk.n));
      if (!n) {
        LogReadError(path_, n.error());
        ended_ = true;
        break;
      }
      if (*n == 0) {
        ended_ = true;
        break;
      }
      chunk.n += *n;
    }
    chunk.end = ended_ && head_.empty();
    return chunk;
  }

 private:
  const std::string& path_;
  std::string_view head_;
  ByteSource& rest_;
  bool ended_ = false;
};

// Bytes after the last whole member are passed over as gzip passes them, with a warning.
void WarnTrailing(const std::string& path, const GzipStream& stream) {
  switch (stream.trailing()) {
    case GzipStream::Trailing::kNone:
      return;
    case GzipStream::Trailing::kZeros:
      ctrlledprint::EchoWarning(Join(kTrailingZeros, path));
      return;
    case GzipStream::Trailing::kOther:
      ctrlledprint::EchoWarning(Join(kTrailingGarbage, path));
      return;
  }
}

// Other content than text that is too large to read whole is passed over.
void RefuseTooLarge(const std::string& path) {
  ctrlledprint::EchoWarning(Join(path, "Gz file is larger then limit", MemberLimit()));
  NoteUnreadPart();
}

// The plain road: the single member, filtered, then judged on its first bytes. Text read as
// stored (plain text, JSON, XML, HTML) is streamed in blocks like a text member of any
// archive, up to the content budget, and stays of its first type to its end; other content is
// read whole within the limit and routed by its content, and content that no extractor reads
// is passed over with the line that a scanned file of that content gives.
CallbackResult singleGzGetText(const std::string& path, GzipStream& plain, int64_t compressed_size,
                               uint32_t isize, int64_t depth, const MemberHandler& handler,
                               const Context& context) {
  const utilfunc::Stopwatch clock;
  const detail::MemberFilter filter(context);
  if (filter.Excludes(plain.Name(), compressed_size, true)) return {};
  detail::Throttle();
  // The head is read outside the budget: the text road charges it with the rest, the whole
  // read charges it here.
  auto head = ReadHead(plain);
  if (head.error && head.bytes.empty()) {
    LogReadError(path, *head.error);
    return {};
  }
  if (!head.ended) {
    const auto id = fileidentify::IdentifyFromBuffer(head.bytes);
    if (detail::StreamsAsText(id.mime_type)) {
      // The member streaming identifies the head again and applies the type filter; a read
      // that fails after the head is logged there.
      TextStream text(path, head.bytes, plain);
      const int result = ExtractMember(path, text, depth, handler, context);
      return {result, {}, clock.ElapsedText()};
    }
    // The trailer's size is the size of the last gzip member (modulo 4 GiB), never more than
    // the data holds unless it lies, and a lying trailer fails the read at its end.
    if (isize >= MemberLimit()) {
      RefuseTooLarge(path);
      return {};
    }
  }
  if (head.bytes.size() > detail::BudgetLeft()) {
    detail::SpendBudget(path);
    return {0, {}, clock.ElapsedText()};
  }
  detail::ChargeBudget(head.bytes.size());
  BudgetedSource budgeted(plain, path);
  bool too_large = false;
  auto member = ReadMember(budgeted, isize, head, &too_large);
  if (!member) {
    RefuseTooLarge(path);
    return {};
  }
  // The data inflated before a failure is routed all the same.
  if (member->error) LogReadError(path, *member->error);
  // Only part of the data was read: it is not routed.
  if (detail::BudgetSpent()) return {0, {}, clock.ElapsedText()};
  const std::string_view data = member->data.view();
  const fileidentify::Identification& id = member->id;
  if (filter.Rejects(id.mime_type, id.extension)) return {0, {}, "0s"};
  if (detail::RoutedNowhere(id.mime_type)) {
    // The warning that the file would give on disk, naming it.
    extractor_interface::UnknownType::Instance().GetTextFromFile(
        path, static_cast<int64_t>(data.size()), id.mime_type, depth);
    return {0, {}, clock.ElapsedText()};
  }
  const int result = RouteMember(path, data, id.mime_type, depth, handler, context).result;
  return {result, {}, clock.ElapsedText()};
}

// The tar test and the choice between the tar walk and the plain road.
CallbackResult tarGzGetText(const std::string& path, GzipStream& plain, GzipStream& tar,
                            int64_t compressed_size, uint32_t isize, int64_t depth,
                            const MemberHandler& handler, const Context& context) {
  detail::TarReader reader(tar);
  if (auto first = detail::TestTarReader(reader)) {
    ctrlledprint::EchoInfo(Join(path, "是一个.tar.gz压缩文件!"));
    CallbackResult walked =
        detail::tarGetText(path, reader, std::move(first), depth, handler, context);
    WarnTrailing(path, tar);
    return walked;
  }
  ctrlledprint::EchoInfo(Join(path, "这是一个纯.gz压缩文件!"));
  CallbackResult read =
      singleGzGetText(path, plain, compressed_size, isize, depth, handler, context);
  WarnTrailing(path, plain);
  return read;
}

// Both decompressors over two independent sources of the same data.
CallbackResult OverSources(const std::string& path, ByteSource& one, ByteSource& two,
                           int64_t compressed_size, uint32_t isize, int64_t depth,
                           const MemberHandler& handler, const Context& context) {
  auto plain = GzipStream::Create(one);
  if (!plain) {
    ctrlledprint::EchoError(Join("Error creating gz reader:", plain.error(), path));
    NoteUnreadPart();
    return {};
  }
  auto tar = GzipStream::Create(two);
  if (!tar) {
    ctrlledprint::EchoError(Join("Error creating tar.gz reader:", tar.error(), path));
    NoteUnreadPart();
    return {};
  }
  return tarGzGetText(path, **plain, **tar, compressed_size, isize, depth, handler, context);
}

// The accumulating walk over one source.
TextResult Collect(const std::string& path, ByteSource& source, uint32_t isize, int64_t depth,
                   bool as_string, const utilfunc::Stopwatch& clock) {
  auto stream = GzipStream::Create(source);
  if (!stream) {
    ctrlledprint::EchoError(Join("Error creating gz reader:", stream.error(), path));
    NoteUnreadPart();
    return {};
  }
  const Head head = ReadHead(**stream);
  bool too_large = false;
  auto member = head.error && head.bytes.empty() ? Result<Member>(tl::unexpected(*head.error))
                                                 : ReadMember(**stream, isize, head, &too_large);
  if (!member || member->error) {
    ctrlledprint::Println(Join(kReadError, member ? *member->error : member.error(), path));
    NoteUnreadPart();
    if (!member) return {};
  }
  std::string text = detail::CollectMember(path, member->data.view(), depth, as_string);
  WarnTrailing(path, **stream);
  return {std::move(text), clock.ElapsedText()};
}

CallbackResult WalkFile(const std::string& path, int64_t, const std::string&, int64_t depth,
                        const MemberHandler& handler, const Context& context) {
  auto fd = docreaders::OpenScannedFile(path);
  if (!fd) {
    ctrlledprint::EchoError(Join("Error opening gz file:", fd.error(), path));
    NoteUnreadPart();
    return {};
  }
  auto size = docreaders::FileSize(fd->get());
  if (!size) {
    ctrlledprint::EchoInfo(Join("Get file size failed:", size.error(), path));
    NoteUnreadPart();
    return {};
  }
  if (*size == 0) {
    ctrlledprint::EchoInfo("Get file size failed:");
    return {};
  }
  // No size is refused here: a tar.gz is walked as a stream and text is streamed in blocks,
  // both within the content budget; only other content read whole keeps the limit.
  const uint32_t isize = gzGetOrigSizeByFd(fd->get(), *size);
  detail::FdSource one(fd->get(), *size);
  detail::FdSource two(fd->get(), *size);
  return OverSources(path, one, two, static_cast<int64_t>(*size), isize, depth, handler, context);
}

CallbackResult WalkBuffer(const std::string& path, std::string_view buffer, int64_t,
                          const std::string&, int64_t depth, const MemberHandler& handler,
                          const Context& context) {
  detail::BufferSource one(buffer);
  detail::BufferSource two(buffer);
  return OverSources(path, one, two, static_cast<int64_t>(buffer.size()), TrailerSize(buffer),
                     depth, handler, context);
}

TextResult CollectFile(const std::string& path, int64_t, const std::string&, int64_t depth,
                       bool as_string) {
  const utilfunc::Stopwatch clock;
  auto fd = docreaders::OpenScannedFile(path);
  if (!fd) {
    ctrlledprint::EchoError(Join("Error opening gz file:", fd.error(), path));
    NoteUnreadPart();
    return {};
  }
  auto size = docreaders::FileSize(fd->get());
  if (!size || *size == 0) {
    ctrlledprint::EchoInfo(size ? std::string("Get gz file size failed:")
                                : Join("Get gz file size failed:", size.error(), path));
    if (!size) NoteUnreadPart();
    return {};
  }
  // The accumulating walk holds the data whole.
  if (*size >= MemberLimit()) {
    RefuseTooLarge(path);
    return {};
  }
  detail::FdSource source(fd->get(), *size);
  return Collect(path, source, gzGetOrigSizeByFd(fd->get(), *size), depth, as_string, clock);
}

TextResult CollectBuffer(const std::string& path, std::string_view buffer, int64_t,
                         const std::string&, int64_t depth, bool as_string) {
  const utilfunc::Stopwatch clock;
  if (buffer.size() >= MemberLimit()) {
    RefuseTooLarge(path);
    return {};
  }
  detail::BufferSource source(buffer);
  return Collect(path, source, TrailerSize(buffer), depth, as_string, clock);
}

constexpr detail::ArchiveFormat kGzFormat{"gz", WalkFile, WalkBuffer, CollectFile, CollectBuffer};

}  // namespace

CompressGz::CompressGz() : ArchiveExtractor(kGzFormat) {}

}  // namespace sarvo::compressextractor
