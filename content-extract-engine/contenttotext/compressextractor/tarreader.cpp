// The tar reader: header blocks, numeric fields, checksums, GNU long names and PAX records.
#include "content-extract-engine/contenttotext/compressextractor/tarreader.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "content-extract-engine/contenttotext/extractor_interface/readrecord.h"
#include "utils/ctrlledprint/ctrlledprint.h"
#include "utils/utilfunc/errnotext.h"
#include "utils/utilfunc/limits.h"

namespace sarvo::compressextractor::detail {
namespace {

using namespace std::string_view_literals;

// The block size as size_t for buffers and loops; kBlock64 is the same 512 as int64_t so that
// padding arithmetic on signed sizes needs no casts.
constexpr size_t kBlock = 512;
constexpr int64_t kBlock64 = 512;
using Block = std::array<char, kBlock>;

constexpr char kUnexpectedEnd[] = "unexpected EOF";

// Reads until `buffer` is full or the source ends; the count read.
Result<size_t> ReadFull(ByteSource& source, std::span<char> buffer) {
  // A source may return fewer bytes than asked, so reads repeat until the buffer is full. A short
  // count means only that the source ended. An error drops whatever count was already read.
  size_t got = 0;
  while (got < buffer.size()) {
    auto n = source.Read(buffer.subspan(got));
    if (!n) return tl::unexpected(n.error());
    if (*n == 0) break;
    got += *n;
  }
  return got;
}

// Offsets and lengths passed here are the fixed ustar field positions, all inside the 512-byte
// block.
std::string_view Field(const Block& b, size_t at, size_t len) {
  return std::string_view(b.data() + at, len);
}

// A NUL-terminated text field.
std::string CString(std::string_view field) {
  const size_t end = field.find('\0');
  return std::string(field.substr(0, end == std::string_view::npos ? field.size() : end));
}

// An octal number, surrounded by blanks or NULs as writers leave them; empty is 0.
Result<int64_t> ParseOctal(std::string_view f) {
  while (!f.empty() && (f.front() == ' ' || f.front() == '\0')) f.remove_prefix(1);
  while (!f.empty() && (f.back() == ' ' || f.back() == '\0')) f.remove_suffix(1);
  // Example: "0000644 " trims to "0000644" and gives 420.
  uint64_t v = 0;
  for (char c : f) {
    if (c < '0' || c > '7') return Fail("invalid tar header: bad octal field");
    // Rejecting v above INT64_MAX >> 3 before the shift keeps (v << 3) | digit at or below
    // INT64_MAX, so the final cast never yields a negative value.
    if (v > (static_cast<uint64_t>(INT64_MAX) >> 3)) {
      return Fail("invalid tar header: octal field overflows");
    }
    v = (v << 3) | static_cast<uint64_t>(c - '0');
  }
  return static_cast<int64_t>(v);
}

// A numeric field: octal, or the base-256 form (first byte 0x80 positive, 0xFF negative).
Result<int64_t> ParseNumeric(std::string_view f) {
  // In base-256 the bytes after the marker are a big-endian value; a negative field starts from
  // all ones so the sign carries through the shifts.
  if (f.empty() || (static_cast<unsigned char>(f[0]) & 0x80) == 0) return ParseOctal(f);
  const bool negative = static_cast<unsigned char>(f[0]) == 0xFF;
  uint64_t v = negative ? ~uint64_t{0} : 0;
  for (size_t i = 1; i < f.size(); ++i) {
    // The top byte must still be pure sign fill before shifting, or the shift would drop
    // significant bits. Example: 0xFF followed by all 0xFF bytes stays -1 at every step.
    if ((v >> 56) != (negative ? 0xFFu : 0u)) {
      return Fail("invalid tar header: numeric field overflows");
    }
    v = (v << 8) | static_cast<unsigned char>(f[i]);
  }
  if (!negative && v > static_cast<uint64_t>(INT64_MAX)) {
    return Fail("invalid tar header: numeric field overflows");
  }
  return static_cast<int64_t>(v);
}

bool AllZero(const Block& b) {
  return std::all_of(b.begin(), b.end(), [](char c) { return c == '\0'; });
}

// The stored checksum equals the sum of the header's bytes with the checksum field read as
// blanks, summed as unsigned or (as some old writers did) as signed bytes.
Status CheckSum(const Block& b) {
  // The checksum field sits at bytes 148 to 155 and counts as eight blanks (8 × 32 = 256). A
  // header whose other bytes are all NUL therefore sums to 256 both ways.
  auto stored = ParseOctal(Field(b, 148, 8));
  if (!stored) return Fail("invalid tar header: bad checksum field");
  int64_t unsigned_sum = 0;
  int64_t signed_sum = 0;
  for (size_t i = 0; i < kBlock; ++i) {
    const char c = (i >= 148 && i < 156) ? ' ' : b[i];
    unsigned_sum += static_cast<unsigned char>(c);
    signed_sum += static_cast<signed char>(c);
  }
  if (*stored != unsigned_sum && *stored != signed_sum) {
    return Fail("invalid tar header: checksum mismatch");
  }
  return Ok();
}

// Types whose header carries no data, whatever its size field says.
bool HeaderOnly(char type) { return type >= '1' && type <= '6'; }

// The records of a PAX extended header: "<length> <key>=<value>\n" each.
struct PaxValues {
  std::optional<std::string> path;
  std::optional<int64_t> size;
};

// The length counts the whole record: digits, blank, key, '=', value and newline. Example: "10
// path=a\n" is 2 + 1 + 6 + 1 = 10 bytes. Keys other than those below are passed over, and a
// repeated key keeps its last value.
Status ParsePax(std::string_view data, PaxValues& out) {
  while (!data.empty()) {
    const size_t blank = data.find(' ');
    if (blank == std::string_view::npos || blank == 0) return Fail("invalid PAX record");
    uint64_t len = 0;
    const auto [end, ec] = std::from_chars(data.data(), data.data() + blank, len);
    // len > blank + 1 leaves at least one byte after the blank, and len <= data.size() keeps the
    // record inside the data.
    if (ec != std::errc() || end != data.data() + blank || len <= blank + 1 || len > data.size()) {
      return Fail("invalid PAX record");
    }
    const std::string_view record = data.substr(blank + 1, len - blank - 1);
    data.remove_prefix(len);
    if (record.empty() || record.back() != '\n') return Fail("invalid PAX record");
    const size_t eq = record.find('=');
    if (eq == std::string_view::npos) return Fail("invalid PAX record");
    const std::string_view key = record.substr(0, eq);
    // The value runs from after '=' up to, but not including, the trailing newline; hence the -2.
    const std::string_view value = record.substr(eq + 1, record.size() - eq - 2);
    if (key == "path" || key == "GNU.sparse.name") {
      out.path = std::string(value);
    } else if (key == "size") {
      int64_t size = 0;
      const auto [vend, vec] = std::from_chars(value.data(), value.data() + value.size(), size);
      if (vec != std::errc() || vend != value.data() + value.size() || size < 0) {
        return Fail("invalid PAX record: bad size");
      }
      out.size = size;
    }
  }
  return Ok();
}

}  // namespace

Result<size_t> FdSource::ReadFile(char* into, size_t max) {
  // Reads stop at end_. min(end_, offset_) keeps the subtraction from wrapping when offset_ is
  // already past end_. pread leaves the descriptor's shared position alone, which is what lets
  // several sources read one descriptor.
  const size_t want = static_cast<size_t>(std::min<uint64_t>(max, end_ - std::min(end_, offset_)));
  if (want == 0) return 0;
  for (;;) {
    const ssize_t n = ::pread(fd_, into, want, static_cast<off_t>(offset_));
    if (n >= 0) {
      offset_ += static_cast<uint64_t>(n);
      return static_cast<size_t>(n);
    }
    // A read interrupted by a signal is retried; any other failure is reported with its errno
    // text.
    if (errno == EINTR) continue;
    return Fail(std::string("read: ") + utilfunc::ErrnoText(errno));
  }
}

Result<size_t> FdSource::Read(std::span<char> buffer) {
  // A direct read is taken only once the read-ahead is drained, so buffered bytes are never
  // overtaken by later ones.
  if (ahead_at_ == ahead_end_) {
    if (buffer.size() >= kDirectRead) return ReadFile(buffer.data(), buffer.size());
    if (ahead_ == nullptr) ahead_.reset(new char[kReadAhead]);
    auto n = ReadFile(ahead_.get(), kReadAhead);
    // A failed fill leaves ahead_at_ == ahead_end_, so the next call tries again. A fill of 0
    // bytes makes this call return 0, the end.
    if (!n) return n;
    ahead_at_ = 0;
    ahead_end_ = *n;
  }
  const size_t n = std::min(buffer.size(), ahead_end_ - ahead_at_);
  std::memcpy(buffer.data(), ahead_.get() + ahead_at_, n);
  ahead_at_ += n;
  return n;
}

Result<size_t> BufferSource::Read(std::span<char> buffer) {
  // The view is consumed from the front, so each call continues where the last one stopped.
  const size_t n = std::min(buffer.size(), bytes_.size());
  if (n == 0) return n;
  std::memcpy(buffer.data(), bytes_.data(), n);
  bytes_.remove_prefix(n);
  return n;
}

Result<bool> TarReader::ReadBlock(Block& block) {
  auto n = ReadFull(source_, block);
  if (!n) return tl::unexpected(n.error());
  // No bytes at a block boundary is a clean end; some but fewer than 512 bytes is a truncated
  // archive.
  if (*n == 0) return false;
  if (*n < kBlock) return Fail(kUnexpectedEnd);
  return true;
}

// ByteSource has no seek, so skipped bytes are read and discarded in 32 KiB pieces. A count of
// zero or below reads nothing.
Status TarReader::Skip(int64_t count) {
  char scratch[32768];
  while (count > 0) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(count, int64_t{sizeof scratch}));
    auto n = ReadFull(source_, std::span<char>(scratch, want));
    if (!n) return tl::unexpected(n.error());
    if (*n < want) return Fail(kUnexpectedEnd);
    count -= static_cast<int64_t>(want);
  }
  return Ok();
}

Result<std::string> TarReader::ReadSpecial(int64_t size) {
  // The limit is checked before the string is allocated.
  if (static_cast<uint64_t>(size) > limits::kTarExtendedHeaderLimit) {
    return Fail(fmt::format("extended header of {} bytes is over the limit of {} bytes", size,
                            limits::kTarExtendedHeaderLimit));
  }
  std::string data(static_cast<size_t>(size), '\0');
  auto n = ReadFull(source_, data);
  if (!n) return tl::unexpected(n.error());
  if (*n < data.size()) return Fail(kUnexpectedEnd);
  // The data is padded to a whole block. Example: 700 bytes leave 700 % 512 = 188, so 324 bytes
  // are skipped.
  if (Status s = Skip((kBlock64 - size % kBlock64) % kBlock64); !s)
    return tl::unexpected(s.error());
  return data;
}

tl::unexpected<Error> TarReader::Damaged(Error error) {
  // Clearing remaining_ and padding_ keeps the next call from skipping the damaged header's
  // declared data. That call scans those blocks one by one instead.
  resync_ = true;
  remaining_ = padding_ = 0;
  return tl::unexpected(std::move(error));
}

tl::unexpected<Error> TarReader::Over(Error error) {
  ended_ = true;
  return tl::unexpected(std::move(error));
}

Result<std::optional<TarEntry>> TarReader::Next() {
  if (ended_) return std::nullopt;
  // A fault of the previous entry that was never taken is dropped here.
  fault_.reset();
  // The rest of the previous entry's data and its padding are passed over, so the loop starts at a
  // block boundary.
  if (Status s = Skip(remaining_ + padding_); !s) return Over(s.error());
  remaining_ = padding_ = 0;

  PaxValues pax;
  std::optional<std::string> long_name;
  bool extended = false;  // an extended header waits for its entry
  for (;;) {
    Block block;
    auto more = ReadBlock(block);
    if (!more) return Over(more.error());
    if (!*more) {
      ended_ = true;
      if (extended) return Fail(kUnexpectedEnd);
      return std::nullopt;
    }
    // An end-of-data right after a single zero block also counts as a clean end.
    if (AllZero(block)) {
      auto second = ReadBlock(block);
      if (!second) return Over(second.error());
      ended_ = true;
      if (*second && !AllZero(block)) return Fail("invalid tar header: data after a zero block");
      if (extended) return Fail(kUnexpectedEnd);
      return std::nullopt;
    }
    if (Status s = CheckSum(block); !s) {
      // After a damaged header its data follows: each block is looked at in turn until one
      // is a header again.
      if (resync_) continue;
      return Damaged(s.error());
    }
    // A header that passes its checksum ends any resync in progress.
    resync_ = false;
    auto size = ParseNumeric(Field(block, 124, 12));
    if (!size) return Damaged(size.error());
    if (*size < 0) return Damaged(Error{"invalid tar header: negative size"});
    char type = block[156];

    std::string name = CString(Field(block, 0, 100));
    const std::string_view magic = Field(block, 257, 6);
    // GNU headers carry "ustar  \0" and use the prefix area for other fields, so their name gets
    // no prefix.
    const bool gnu = magic == std::string_view("ustar ", 6) && Field(block, 263, 2) == " \0"sv;
    if (!gnu && magic == std::string_view("ustar\0", 6)) {
      // Headers with "tar\0" at byte 508 have a prefix of only 131 bytes.
      const bool star = Field(block, 508, 4) == std::string_view("tar\0", 4);
      const std::string prefix = CString(Field(block, 345, star ? 131 : 155));
      if (!prefix.empty()) name = prefix + "/" + name;
    }

    // Checking the limit here makes an oversized extended header a resumable Damaged error. Left
    // to ReadSpecial, the same size would end the archive through Over.
    if ((type == 'x' || type == 'L' || type == 'K') &&
        static_cast<uint64_t>(*size) > limits::kTarExtendedHeaderLimit) {
      return Damaged(Error{fmt::format("extended header of {} bytes is over the limit of {} bytes",
                                       *size, limits::kTarExtendedHeaderLimit)});
    }
    switch (type) {
      case 'x': {
        auto data = ReadSpecial(*size);
        // A failed read leaves the stream position unknown, so the archive ends. A record that
        // does not parse was fully consumed, so only this entry is damaged.
        if (!data) return Over(data.error());
        if (Status s = ParsePax(*data, pax); !s) return Damaged(s.error());
        extended = true;
        continue;
      }
      case 'L': {
        auto data = ReadSpecial(*size);
        if (!data) return Over(data.error());
        long_name = CString(*data);
        extended = true;
        continue;
      }
      case 'K': {
        // The link name is read and discarded, since TarEntry has no field for it.
        auto data = ReadSpecial(*size);
        if (!data) return Over(data.error());
        extended = true;
        continue;
      }
      default:
        break;
    }

    TarEntry entry;
    entry.name = std::move(name);
    // A global header keeps its own name and size; pending long names and PAX values are not
    // applied to it.
    if (type != 'g') {
      if (long_name) entry.name = *long_name;
      if (pax.path) entry.name = *pax.path;
      if (pax.size) *size = *pax.size;
    }
    // An old-style regular file whose name ends in '/' is a directory. Example: "x/" reads as '5'
    // and "x" as '0'.
    if (type == '\0') type = (!entry.name.empty() && entry.name.back() == '/') ? '5' : '0';
    entry.type = type;
    entry.size = *size;
    // Types '1' to '6' have no data even when the size field is non-zero. Example: a data size of
    // 1000 gives padding (512 - 1000 % 512) % 512 = 24; a size of 0 gives 0.
    remaining_ = HeaderOnly(type) ? 0 : *size;
    padding_ = (kBlock64 - remaining_ % kBlock64) % kBlock64;
    return entry;
  }
}

Result<size_t> TarReader::ReadData(std::span<char> buffer) {
  // A fault kept after a partial read is returned on the call that follows it.
  if (fault_) return tl::unexpected(*TakeFault());
  const size_t want =
      static_cast<size_t>(std::min<int64_t>(remaining_, static_cast<int64_t>(buffer.size())));
  // Zero at the entry's end or for an empty buffer, without touching the source.
  if (want == 0) return 0;
  size_t got = 0;
  std::optional<Error> fault;
  while (got < want) {
    auto n = source_.Read(buffer.subspan(got, want - got));
    if (!n) {
      fault = std::move(n.error());
      break;
    }
    if (*n == 0) {
      fault = Error{kUnexpectedEnd};
      break;
    }
    got += *n;
  }
  remaining_ -= static_cast<int64_t>(got);
  if (!fault) return got;
  // Any fault ends the archive, so the next Next() returns nullopt.
  ended_ = true;
  if (got == 0) return tl::unexpected(std::move(*fault));
  fault_ = std::move(fault);
  return got;
}

Result<MemberStream::Chunk> TarMember::Read(std::span<char> buffer) {
  // Once a member is cut short, every later read returns an empty final chunk.
  if (damaged_) return Chunk{0, true};
  auto n = reader_.ReadData(buffer);
  std::optional<Error> fault;
  if (!n) {
    fault = std::move(n.error());
  } else if (path_ != nullptr) {
    // With a path, a fault after partial data is taken now, so the member ends at those bytes
    // instead of failing on the next call.
    fault = reader_.TakeFault();
  }
  // The flag is set only when the entry's data is used up and the count came short of the buffer.
  // If the last bytes exactly fill the buffer, the following call returns 0 with the flag set.
  if (!fault) return Chunk{*n, reader_.Remaining() == 0 && *n < buffer.size()};
  if (path_ == nullptr) return tl::unexpected(std::move(*fault));
  damaged_ = true;
  ctrlledprint::EchoError(ctrlledprint::Join("分块读取压缩包的子文件出错:", *fault, *path_));
  extractor_interface::NoteUnreadPart();
  return Chunk{n ? *n : 0, true};
}

}  // namespace sarvo::compressextractor::detail
