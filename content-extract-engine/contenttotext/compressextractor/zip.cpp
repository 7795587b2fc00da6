// CompressZip: zip archives through libzip, from a scanned file or from bytes.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "content-extract-engine/contenttotext/compressextractor/compressextractor.h"
#include "content-extract-engine/contenttotext/docreaders/scanfile.h"
#include "content-extract-engine/contenttotext/docreaders/ziperror.h"
#include "content-extract-engine/contenttotext/extractor_interface/readrecord.h"
#include "utils/ctrlledprint/ctrlledprint.h"
#include "utils/utilfunc/duration.h"
#include "utils/utilfunc/errnotext.h"
#include "utils/utilfunc/limits.h"
#include "utils/utilfunc/uniquefd.h"

namespace sarvo::compressextractor {
namespace {

using ctrlledprint::Join;
using extractor_interface::NoteUnreadPart;

constexpr uint64_t kLimit = limits::kArchiveMemberLimit;

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
using ZipHandle = std::unique_ptr<zip_t, ZipCloser>;

using docreaders::detail::ThrowIfZipOutOfMemory;
using docreaders::detail::ZipArchiveError;
using docreaders::detail::ZipErrorText;
using docreaders::detail::ZipFileError;
using docreaders::detail::ZipOutOfMemory;

// Opens a zip reader over a source; the source is released on failure. `code` receives
// libzip's error code on failure.
Result<ZipHandle> OpenSource(zip_source_t* source, int* code = nullptr) {
  zip_error_t error;
  zip_error_init(&error);
  zip_t* z = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (z == nullptr) {
    zip_source_free(source);
    if (code != nullptr) *code = zip_error_code_zip(&error);
    return Fail(ZipErrorText(error));
  }
  zip_error_fini(&error);
  return ZipHandle(z);
}

// ---- Members whose central directory fields make libzip refuse the whole archive ----
//
// libzip refuses to open an archive in which one member of method 99 (AES) lacks the extra
// field that describes its encryption. The other members are sound, so the archive is opened
// once more through a view of its bytes in which such a member's method reads as one that no
// reader supports: that member alone then fails to open (with its line) and the others are
// read.

constexpr uint16_t kMethodAes = 99;
constexpr uint16_t kAesExtraField = 0x9901;
constexpr uint16_t kMethodUnknown = 0xFFFF;
constexpr uint32_t kCentralEntrySignature = 0x02014B50;
constexpr uint32_t kEndSignature = 0x06054B50;
constexpr uint32_t kZip64EndSignature = 0x06064B50;
constexpr uint32_t kZip64LocatorSignature = 0x07064B50;
constexpr size_t kCentralEntryFixed = 46;
constexpr size_t kEndFixed = 22;
constexpr size_t kEndSearch = kEndFixed + 0xFFFF;  // the record and the longest comment

// The archive's bytes, read at any offset: an open file (its own descriptor) or memory.
class ArchiveBytes {
 public:
  // Takes a duplicate of `fd`.
  static Result<ArchiveBytes> OfFile(int fd, uint64_t size) {
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return Fail(fmt::format("dup: {}", utilfunc::ErrnoText(errno)));
    return ArchiveBytes(utilfunc::UniqueFd(own), {}, size);
  }
  static ArchiveBytes OfMemory(std::string_view bytes) {
    return ArchiveBytes(utilfunc::UniqueFd(), bytes, bytes.size());
  }

  uint64_t size() const { return size_; }

  // Reads up to `n` bytes at `offset` (none past the end); the count read, or -1 with errno.
  int64_t ReadAt(uint64_t offset, char* into, size_t n) const {
    if (offset >= size_) return 0;
    n = static_cast<size_t>(std::min<uint64_t>(n, size_ - offset));
    if (!fd_.valid()) {
      std::memcpy(into, memory_.data() + offset, n);
      return static_cast<int64_t>(n);
    }
    size_t got = 0;
    while (got < n) {
      const ssize_t r = ::pread(fd_.get(), into + got, n - got, static_cast<off_t>(offset + got));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return -1;
      if (r == 0) break;
      got += static_cast<size_t>(r);
    }
    return static_cast<int64_t>(got);
  }

  // Exactly `n` bytes at `offset`; false when they cannot all be read.
  bool ReadExact(uint64_t offset, char* into, size_t n) const {
    return ReadAt(offset, into, n) == static_cast<int64_t>(n);
  }

 private:
  ArchiveBytes(utilfunc::UniqueFd fd, std::string_view memory, uint64_t size)
      : fd_(std::move(fd)), memory_(memory), size_(size) {}

  utilfunc::UniqueFd fd_;
  std::string_view memory_;
  uint64_t size_;
};

uint16_t Le16(const char* p) {
  return static_cast<uint16_t>(static_cast<unsigned char>(p[0]) |
                               (static_cast<unsigned char>(p[1]) << 8));
}
uint32_t Le32(const char* p) {
  return static_cast<uint32_t>(Le16(p)) | (static_cast<uint32_t>(Le16(p + 2)) << 16);
}
uint64_t Le64(const char* p) {
  return static_cast<uint64_t>(Le32(p)) | (static_cast<uint64_t>(Le32(p + 4)) << 32);
}

// Where the central directory lies: its offset and size, from the end record (or the zip64
// end record that it points to); nullopt when they cannot be found.
std::optional<std::pair<uint64_t, uint64_t>> CentralDirectory(const ArchiveBytes& bytes) {
  if (bytes.size() < kEndFixed) return std::nullopt;
  const uint64_t from = bytes.size() - std::min<uint64_t>(bytes.size(), kEndSearch);
  std::string tail(static_cast<size_t>(bytes.size() - from), '\0');
  if (!bytes.ReadExact(from, tail.data(), tail.size())) return std::nullopt;
  for (size_t at = tail.size() - kEndFixed + 1; at-- > 0;) {
    if (Le32(tail.data() + at) != kEndSignature) continue;
    uint64_t size = Le32(tail.data() + at + 12);
    uint64_t offset = Le32(tail.data() + at + 16);
    const uint64_t end_at = from + at;
    if ((size == 0xFFFFFFFFu || offset == 0xFFFFFFFFu) && end_at >= 20) {
      char locator[20];
      char end64[56];
      if (!bytes.ReadExact(end_at - 20, locator, sizeof locator) ||
          Le32(locator) != kZip64LocatorSignature ||
          !bytes.ReadExact(Le64(locator + 8), end64, sizeof end64) ||
          Le32(end64) != kZip64EndSignature) {
        return std::nullopt;
      }
      size = Le64(end64 + 40);
      offset = Le64(end64 + 48);
    }
    if (offset > bytes.size() || size > bytes.size() - offset) return std::nullopt;
    return std::make_pair(offset, size);
  }
  return std::nullopt;
}

// The offsets of the method fields of the central directory entries of method 99 that carry
// no AES extra field.
std::vector<uint64_t> BareAesMethods(const ArchiveBytes& bytes) {
  std::vector<uint64_t> out;
  const auto directory = CentralDirectory(bytes);
  if (!directory) return out;
  uint64_t at = directory->first;
  const uint64_t end = directory->first + directory->second;
  std::string extra;
  while (end - at >= kCentralEntryFixed) {
    char fixed[kCentralEntryFixed];
    if (!bytes.ReadExact(at, fixed, sizeof fixed) || Le32(fixed) != kCentralEntrySignature) break;
    const uint16_t method = Le16(fixed + 10);
    const uint64_t name_length = Le16(fixed + 28);
    const uint64_t extra_length = Le16(fixed + 30);
    const uint64_t comment_length = Le16(fixed + 32);
    const uint64_t next = at + kCentralEntryFixed + name_length + extra_length + comment_length;
    if (next > end) break;
    if (method == kMethodAes) {
      extra.resize(static_cast<size_t>(extra_length));
      if (!bytes.ReadExact(at + kCentralEntryFixed + name_length, extra.data(), extra.size())) {
        break;
      }
      bool described = false;
      for (size_t f = 0; f + 4 <= extra.size();) {
        const uint16_t id = Le16(extra.data() + f);
        const size_t length = Le16(extra.data() + f + 2);
        if (id == kAesExtraField) described = true;
        f += 4 + length;
      }
      if (!described) out.push_back(at + 10);
    }
    at = next;
  }
  return out;
}

// A libzip source over the archive's bytes with each patched method field read as
// kMethodUnknown.
struct PatchedSource {
  ArchiveBytes bytes;
  std::vector<uint64_t> methods;  // offsets of 2-byte method fields, ascending
  uint64_t position = 0;
  zip_error_t error;

  static zip_int64_t Call(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command) {
    auto* self = static_cast<PatchedSource*>(state);
    switch (command) {
      case ZIP_SOURCE_OPEN:
        self->position = 0;
        return 0;
      case ZIP_SOURCE_READ: {
        const int64_t got = self->bytes.ReadAt(self->position, static_cast<char*>(data),
                                               static_cast<size_t>(length));
        if (got < 0) {
          zip_error_set(&self->error, ZIP_ER_READ, errno);
          return -1;
        }
        self->Patch(static_cast<char*>(data), static_cast<uint64_t>(got));
        self->position += static_cast<uint64_t>(got);
        return got;
      }
      case ZIP_SOURCE_CLOSE:
        return 0;
      case ZIP_SOURCE_STAT: {
        if (length < sizeof(zip_stat_t)) {
          zip_error_set(&self->error, ZIP_ER_INVAL, 0);
          return -1;
        }
        auto* st = static_cast<zip_stat_t*>(data);
        zip_stat_init(st);
        st->size = self->bytes.size();
        st->valid |= ZIP_STAT_SIZE;
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&self->error, data, length);
      case ZIP_SOURCE_FREE:
        zip_error_fini(&self->error);
        delete self;
        return 0;
      case ZIP_SOURCE_SEEK: {
        const zip_int64_t to = zip_source_seek_compute_offset(self->position, self->bytes.size(),
                                                              data, length, &self->error);
        if (to < 0) return -1;
        self->position = static_cast<uint64_t>(to);
        return 0;
      }
      case ZIP_SOURCE_TELL:
        return static_cast<zip_int64_t>(self->position);
      case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(
            ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR,
            ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_SUPPORTS, -1);
      default:
        zip_error_set(&self->error, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }

  // Rewrites the patched bytes that fall in the `n` bytes read at `position`.
  void Patch(char* data, uint64_t n) const {
    auto it = std::lower_bound(methods.begin(), methods.end(), position > 0 ? position - 1 : 0);
    for (; it != methods.end() && *it < position + n; ++it) {
      for (uint64_t b = *it; b < *it + 2; ++b) {
        if (b >= position && b < position + n) {
          data[b - position] = static_cast<char>((kMethodUnknown >> (8 * (b - *it))) & 0xFF);
        }
      }
    }
  }
};

// Opens the archive once more with its bare AES members' methods patched; the first failure
// when it has none.
Result<ZipHandle> OpenPatched(ArchiveBytes bytes, Error first_failure) {
  std::vector<uint64_t> methods = BareAesMethods(bytes);
  if (methods.empty()) return tl::unexpected(std::move(first_failure));
  auto* state = new PatchedSource{std::move(bytes), std::move(methods), 0, {}};
  zip_error_init(&state->error);
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_function_create(&PatchedSource::Call, state, &error);
  if (source == nullptr) {
    zip_error_fini(&state->error);
    delete state;
    return Fail(ZipErrorText(error));
  }
  zip_error_fini(&error);
  return OpenSource(source);
}

// A zip reader over the first `size` bytes of an open scanned file. `refused` is set when
// libzip refused the archive as inconsistent, also through the patched view.
Result<ZipHandle> OpenFd(int fd, uint64_t size, bool* refused) {
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return Fail(fmt::format("dup: {}", utilfunc::ErrnoText(errno)));
  FILE* file = ::fdopen(own, "rb");
  if (file == nullptr) {
    ::close(own);
    return Fail(fmt::format("fdopen: {}", utilfunc::ErrnoText(errno)));
  }
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_filep_create(file, 0, static_cast<zip_int64_t>(size), &error);
  if (source == nullptr) {
    std::fclose(file);
    return Fail(ZipErrorText(error));
  }
  zip_error_fini(&error);
  int code = ZIP_ER_OK;
  auto z = OpenSource(source, &code);
  if (z || code != ZIP_ER_INCONS) return z;
  *refused = true;
  auto bytes = ArchiveBytes::OfFile(fd, size);
  if (!bytes) return z;
  auto patched = OpenPatched(std::move(*bytes), std::move(z.error()));
  *refused = !patched;
  return patched;
}

Result<ZipHandle> OpenBytes(std::string_view bytes, bool* refused) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (source == nullptr) return Fail(ZipErrorText(error));
  zip_error_fini(&error);
  int code = ZIP_ER_OK;
  auto z = OpenSource(source, &code);
  if (z || code != ZIP_ER_INCONS) return z;
  auto patched = OpenPatched(ArchiveBytes::OfMemory(bytes), std::move(z.error()));
  *refused = !patched;
  return patched;
}

// One entry of the central directory.
struct Entry {
  std::string name;  // as stored, without conversion
  uint64_t size = 0;
  bool directory = false;
};

bool IsDirectory(zip_t* z, zip_uint64_t index, const std::string& name) {
  if (!name.empty() && name.back() == '/') return true;
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(z, index, 0, &opsys, &attributes) != 0) return false;
  switch (opsys) {
    case ZIP_OPSYS_UNIX:
    case ZIP_OPSYS_OS_X:
      return S_ISDIR(attributes >> 16);
    case ZIP_OPSYS_DOS:
    case ZIP_OPSYS_WINDOWS_NTFS:
    case 0x0bu:  // the NTFS code that some writers use
    case ZIP_OPSYS_VFAT:
      return (attributes & 0x10u) != 0;
    default:
      return false;
  }
}

Result<Entry> EntryAt(zip_t* z, zip_uint64_t index) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(z, index, ZIP_FL_ENC_RAW, &st) != 0) return Fail(ZipArchiveError(z));
  Entry e;
  if ((st.valid & ZIP_STAT_NAME) != 0 && st.name != nullptr) e.name = st.name;
  if ((st.valid & ZIP_STAT_SIZE) != 0) e.size = st.size;
  e.directory = IsDirectory(z, index, e.name);
  return e;
}

// What a member's data failure does to its stream.
enum class OnDamage {
  kFails,  // the read fails with the error
  kEnds,   // logged with the scanned file and noted; the stream ends there
};

// A member's data as libzip inflates it, to the end of its compressed data. A member whose
// data runs past its recorded size (a writer that recorded the size wrong; unzip extracts
// it all) is read on to the end of its deflate stream, up to the member limit: past it the
// member ends with a warning naming the scanned file. At the end of the data libzip's checks
// (CRC-32, sizes) report.
//
// Zip members are independent, each found through the central directory, so in the callback
// walks a member whose data fails (short of its recorded size, a CRC-32 that does not hold,
// data that cannot be inflated) ends there like a member of that length: the bytes it gave
// before the failure are handed on and searched, and the walk goes on with the next member.
class ZipMember final : public MemberStream {
 public:
  // `file` is the open data of the member at `index` of `z`. REQUIRES: `z` and `path` (the
  // scanned file) outlive the stream.
  ZipMember(zip_t* z, zip_uint64_t index, zip_file_t* file, uint64_t size, const std::string& path,
            OnDamage on_damage)
      : z_(z),
        index_(index),
        file_(file),
        size_(size),
        cap_(std::max(size, detail::MemberLimit())),
        path_(path),
        on_damage_(on_damage) {}
  ~ZipMember() override { zip_fclose(file_); }
  ZipMember(const ZipMember&) = delete;
  ZipMember& operator=(const ZipMember&) = delete;

  Result<Chunk> Read(std::span<char> buffer) override {
    Chunk chunk;
    if (damaged_) {
      chunk.end = true;
      return chunk;
    }
    while (chunk.n < buffer.size()) {
      if (delivered_ >= cap_) {
        char probe;
        const zip_int64_t more = zip_fread(file_, &probe, 1);
        if (more < 0) return Damaged(chunk, ZipFileError(file_));
        if (more > 0) PastTheLimit();
        chunk.end = true;
        return chunk;
      }
      const uint64_t want = std::min<uint64_t>(buffer.size() - chunk.n, cap_ - delivered_);
      const zip_int64_t got = zip_fread(file_, buffer.data() + chunk.n, want);
      if (got < 0) {
        const std::string error = ZipFileError(file_);
        if (on_damage_ == OnDamage::kEnds && BadCompressedData()) {
          chunk.n += ReadUpToTheDamage(buffer.subspan(chunk.n, static_cast<size_t>(want)));
        }
        return Damaged(chunk, error);
      }
      if (got == 0) {
        // libzip ends the data without a complaint short of the recorded size.
        if (delivered_ < size_) {
          return Damaged(chunk,
                         fmt::format("member data ends after {} of {} bytes", delivered_, size_));
        }
        chunk.end = true;
        return chunk;
      }
      chunk.n += static_cast<size_t>(got);
      delivered_ += static_cast<uint64_t>(got);
    }
    return chunk;
  }

  int64_t DeclaredSize() const override {
    return size_ > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(size_);
  }

 private:
  // The data failed after `chunk` was read into the buffer.
  Result<Chunk> Damaged(Chunk chunk, std::string_view error) {
    if (on_damage_ == OnDamage::kFails) return Fail(std::string(error));
    damaged_ = true;
    ctrlledprint::EchoError(Join("分块读取压缩包的子文件出错:", error, path_));
    NoteUnreadPart();
    chunk.end = true;
    return chunk;
  }

  // The data goes on past the member limit: what follows is not read.
  void PastTheLimit() {
    ctrlledprint::EchoWarning(Join(path_, "Archive member is larger then limit", cap_));
    NoteUnreadPart();
  }

  bool BadCompressedData() {
    const int code = zip_error_code_zip(zip_file_get_error(file_));
    return code == ZIP_ER_ZLIB || code == ZIP_ER_COMPRESSED_DATA;
  }

  // libzip drops what the inflate call that meets bad data had produced, up to a whole read.
  // The member is opened once more, read up to where the failed read began, and from there in
  // small steps into `room`; where a step fails, once more in single bytes from the last good
  // step, so that no more than the last byte before the damage stays unread. Returns the
  // bytes placed.
  size_t ReadUpToTheDamage(std::span<char> room) {
    size_t placed = 0;
    for (const size_t step : {size_t{64}, size_t{1}}) {
      zip_file_t* again = zip_fopen_index(z_, index_, 0);
      if (again == nullptr) {
        ThrowIfZipOutOfMemory(zip_get_error(z_));
        break;
      }
      const bool there = Skip(again, delivered_ + placed);
      if (!there && ZipOutOfMemory(zip_file_get_error(again))) {
        zip_fclose(again);
        throw std::bad_alloc();
      }
      bool failed = false;
      while (there && placed < room.size()) {
        const zip_int64_t got =
            zip_fread(again, room.data() + placed, std::min(step, room.size() - placed));
        failed = got < 0;
        if (failed && ZipOutOfMemory(zip_file_get_error(again))) {
          zip_fclose(again);
          throw std::bad_alloc();
        }
        if (got <= 0) break;
        placed += static_cast<size_t>(got);
      }
      zip_fclose(again);
      if (!there || !failed) break;
    }
    return placed;
  }

  // Reads and drops the first `n` bytes of `file`; false when they cannot be read.
  static bool Skip(zip_file_t* file, uint64_t n) {
    std::string scratch(static_cast<size_t>(std::min<uint64_t>(n, limits::kArchiveReadChunk)),
                        '\0');
    for (uint64_t skipped = 0; skipped < n;) {
      const zip_int64_t got =
          zip_fread(file, scratch.data(), std::min<uint64_t>(scratch.size(), n - skipped));
      if (got <= 0) return false;
      skipped += static_cast<uint64_t>(got);
    }
    return true;
  }

  zip_t* z_;
  zip_uint64_t index_;
  zip_file_t* file_;
  uint64_t size_;
  uint64_t cap_;  // the most bytes read: the recorded size, or the member limit past it
  const std::string& path_;
  OnDamage on_damage_;
  uint64_t delivered_ = 0;
  bool damaged_ = false;
};

// ---- Archives that libzip refuses as a whole ----
//
// libzip refuses an archive whose central directory does not hold together (one member's
// extra field that does not parse, for one). unzip reads the members of such an archive, and
// so do the walks: member by member from the local headers, each found after the one before
// by its recorded sizes (or, for a member whose sizes follow its data, by the end of its
// deflate stream), stored and deflated members inflated here with their CRC-32 checked. The
// walk advances by at least a header's size at each step, so it ends within the archive.

constexpr uint32_t kLocalSignature = 0x04034B50;
constexpr uint32_t kDescriptorSignature = 0x08074B50;
constexpr size_t kLocalFixed = 30;
constexpr uint16_t kFlagEncrypted = 0x0001;
constexpr uint16_t kFlagDescriptor = 0x0008;
constexpr uint16_t kMethodStored = 0;
constexpr uint16_t kMethodDeflated = 8;
constexpr uint16_t kZip64ExtraField = 0x0001;
constexpr uint32_t kSizeInZip64 = 0xFFFFFFFFu;

// A member as its local header records it.
struct LocalEntry {
  std::string name;
  uint16_t flags = 0;
  uint16_t method = 0;
  uint32_t crc = 0;
  uint64_t compressed = 0;
  uint64_t size = 0;
  uint64_t data_at = 0;     // where its data begins
  bool sizes_known = true;  // false: its CRC-32 and sizes follow the data
};

// The local header at `at`; nullopt when there is none there.
std::optional<LocalEntry> LocalHeaderAt(const ArchiveBytes& bytes, uint64_t at) {
  char fixed[kLocalFixed];
  if (!bytes.ReadExact(at, fixed, sizeof fixed) || Le32(fixed) != kLocalSignature) {
    return std::nullopt;
  }
  LocalEntry e;
  e.flags = Le16(fixed + 6);
  e.method = Le16(fixed + 8);
  e.crc = Le32(fixed + 14);
  e.compressed = Le32(fixed + 18);
  e.size = Le32(fixed + 22);
  const size_t name_length = Le16(fixed + 26);
  const size_t extra_length = Le16(fixed + 28);
  std::string name_extra(name_length + extra_length, '\0');
  if (!bytes.ReadExact(at + kLocalFixed, name_extra.data(), name_extra.size())) {
    return std::nullopt;
  }
  e.name = name_extra.substr(0, name_length);
  // Sizes that do not fit 32 bits are in the zip64 extra field; the other fields, and a field
  // that does not parse, are passed over as unzip passes them over.
  const std::string_view extra(name_extra.data() + name_length, extra_length);
  for (size_t f = 0; f + 4 <= extra.size();) {
    const uint16_t id = Le16(extra.data() + f);
    const size_t length = Le16(extra.data() + f + 2);
    if (f + 4 + length > extra.size()) break;
    if (id == kZip64ExtraField) {
      size_t p = f + 4;
      const size_t end = p + length;
      if (e.size == kSizeInZip64 && p + 8 <= end) {
        e.size = Le64(extra.data() + p);
        p += 8;
      }
      if (e.compressed == kSizeInZip64 && p + 8 <= end) e.compressed = Le64(extra.data() + p);
      break;
    }
    f += 4 + length;
  }
  e.data_at = at + kLocalFixed + name_length + extra_length;
  e.sizes_known = (e.flags & kFlagDescriptor) == 0 || e.compressed != 0;
  return e;
}

// True when a central directory entry or the end record begins at `at`: the local headers
// end there.
bool DirectoryAt(const ArchiveBytes& bytes, uint64_t at) {
  char sig[4];
  if (!bytes.ReadExact(at, sig, sizeof sig)) return false;
  const uint32_t s = Le32(sig);
  return s == kCentralEntrySignature || s == kEndSignature || s == kZip64EndSignature;
}

// Where the next header begins after a member's data ends at `after`: past its data
// descriptor when it has one (with or without its signature, of 32-bit or 64-bit sizes).
uint64_t NextHeader(const ArchiveBytes& bytes, uint64_t after, bool descriptor) {
  if (!descriptor) return after;
  for (const uint64_t length : {16, 12, 24, 20}) {
    if (LocalHeaderAt(bytes, after + length) || DirectoryAt(bytes, after + length)) {
      return after + length;
    }
  }
  return after + 16;
}

// The CRC-32 that a member's data descriptor at `after` records; nullopt when none is read.
std::optional<uint32_t> DescriptorCrc(const ArchiveBytes& bytes, uint64_t after) {
  char d[8];
  if (!bytes.ReadExact(after, d, sizeof d)) return std::nullopt;
  return Le32(d) == kDescriptorSignature ? Le32(d + 4) : Le32(d);
}

// A member's data, stored or deflated, read from the archive's bytes: its CRC-32 and size
// are checked at its end. Damage is handled as ZipMember handles it.
class LocalMember final : public MemberStream {
 public:
  // REQUIRES: `bytes`, `entry` and `path` outlive the stream.
  LocalMember(const ArchiveBytes& bytes, const LocalEntry& entry, const std::string& path,
              OnDamage on_damage)
      : bytes_(bytes),
        entry_(entry),
        path_(path),
        on_damage_(on_damage),
        left_(entry.sizes_known ? entry.compressed : bytes.size() - entry.data_at),
        cap_(entry.sizes_known ? std::max(entry.size, detail::MemberLimit())
                               : detail::MemberLimit()),
        at_(entry.data_at),
        crc_(static_cast<uint32_t>(crc32(0, nullptr, 0))) {
    if (entry_.method == kMethodDeflated) {
      in_.reset(new unsigned char[limits::kArchiveReadChunk]);
      const int init = inflateInit2(&zs_, -MAX_WBITS);
      if (init == Z_MEM_ERROR) throw std::bad_alloc();
      inflating_ = init == Z_OK;
    }
  }
  ~LocalMember() override {
    if (inflating_) inflateEnd(&zs_);
  }
  LocalMember(const LocalMember&) = delete;
  LocalMember& operator=(const LocalMember&) = delete;

  Result<Chunk> Read(std::span<char> buffer) override {
    Chunk chunk;
    // The data's end: its CRC-32 and size checked.
    const auto data_end = [&]() -> Status {
      ended_ = true;
      if (Status checked = Check(); !checked) {
        if (on_damage_ == OnDamage::kFails) return checked;
        ctrlledprint::EchoError(Join("分块读取压缩包的子文件出错:", checked.error(), path_));
        NoteUnreadPart();
      }
      return Ok();
    };
    while (!ended_ && chunk.n < buffer.size()) {
      if (delivered_ >= cap_) {
        // A member that fills the cap exactly ends there: one byte more tells.
        char probe;
        auto more = entry_.method == kMethodStored ? Stored(&probe, 1) : Inflated(&probe, 1);
        if (more && *more == 0 && data_ended_) {
          if (Status s = data_end(); !s) return tl::unexpected(s.error());
          break;
        }
        ctrlledprint::EchoWarning(
            Join(path_, "Archive member is larger then limit", detail::MemberLimit()));
        NoteUnreadPart();
        ended_ = true;
        lost_end_ = !entry_.sizes_known;
        break;
      }
      const size_t room =
          static_cast<size_t>(std::min<uint64_t>(buffer.size() - chunk.n, cap_ - delivered_));
      auto n = entry_.method == kMethodStored ? Stored(buffer.data() + chunk.n, room)
                                              : Inflated(buffer.data() + chunk.n, room);
      if (!n) {
        if (on_damage_ == OnDamage::kFails) return tl::unexpected(n.error());
        ctrlledprint::EchoError(Join("分块读取压缩包的子文件出错:", n.error(), path_));
        NoteUnreadPart();
        ended_ = true;
        lost_end_ = !entry_.sizes_known;
        break;
      }
      crc_ = static_cast<uint32_t>(crc32(
          crc_, reinterpret_cast<const Bytef*>(buffer.data() + chunk.n), static_cast<uInt>(*n)));
      chunk.n += *n;
      delivered_ += *n;
      if (data_ended_) {
        if (Status s = data_end(); !s) return tl::unexpected(s.error());
      }
    }
    chunk.end = ended_;
    return chunk;
  }

  int64_t DeclaredSize() const override {
    if (!entry_.sizes_known) return -1;
    return entry_.size > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX
                                                          : static_cast<int64_t>(entry_.size);
  }

  // Reads the rest of the data without keeping it, so that its end is known.
  void Drain() {
    std::string scratch(limits::kArchiveReadChunk, '\0');
    while (!ended_) {
      auto chunk = Read(std::span<char>(scratch.data(), scratch.size()));
      if (!chunk) break;
    }
  }

  // Where the next header begins, or nullopt when the member's end could not be found.
  std::optional<uint64_t> Next() const {
    const bool descriptor = (entry_.flags & kFlagDescriptor) != 0;
    if (entry_.sizes_known)
      return NextHeader(bytes_, entry_.data_at + entry_.compressed, descriptor);
    if (!data_ended_ || lost_end_) return std::nullopt;
    return NextHeader(bytes_, at_ - zs_.avail_in, descriptor);
  }

 private:
  Result<size_t> Stored(char* into, size_t room) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(room, left_));
    if (want == 0) {
      data_ended_ = true;
      return 0;
    }
    // What the archive still holds is handed out; the read after it fails.
    const int64_t got = bytes_.ReadAt(at_, into, want);
    if (got <= 0) return Fail("member data cannot be read");
    at_ += static_cast<uint64_t>(got);
    left_ -= static_cast<uint64_t>(got);
    if (left_ == 0) data_ended_ = true;
    return static_cast<size_t>(got);
  }

  Result<size_t> Inflated(char* into, size_t room) {
    if (!inflating_) return Fail("Zlib error: the inflater cannot start");
    if (zs_.avail_in == 0 && left_ > 0) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(left_, limits::kArchiveReadChunk));
      const int64_t got = bytes_.ReadAt(at_, reinterpret_cast<char*>(in_.get()), want);
      if (got <= 0) return Fail("member data cannot be read");
      at_ += static_cast<uint64_t>(got);
      left_ -= static_cast<uint64_t>(got);
      zs_.next_in = in_.get();
      zs_.avail_in = static_cast<uInt>(got);
    }
    zs_.next_out = reinterpret_cast<Bytef*>(into);
    zs_.avail_out = static_cast<uInt>(std::min<size_t>(room, UINT32_MAX));
    const uInt before = zs_.avail_out;
    const int ret = inflate(&zs_, Z_NO_FLUSH);
    if (ret == Z_MEM_ERROR) throw std::bad_alloc();
    const size_t produced = before - zs_.avail_out;
    if (ret == Z_STREAM_END) {
      data_ended_ = true;
    } else if (ret == Z_BUF_ERROR && zs_.avail_in == 0 && left_ == 0) {
      return Fail("unexpected EOF");
    } else if (ret != Z_OK && ret != Z_BUF_ERROR) {
      return Fail(std::string("Zlib error: ") + (zs_.msg != nullptr ? zs_.msg : "data error"));
    }
    return produced;
  }

  // The CRC-32 and size that the archive records hold for the data read.
  Status Check() const {
    uint32_t crc = entry_.crc;
    if (!entry_.sizes_known) {
      const auto recorded = DescriptorCrc(bytes_, at_ - zs_.avail_in);
      if (!recorded) return Ok();
      crc = *recorded;
    } else if (delivered_ != entry_.size) {
      return Fail(fmt::format("member data ends after {} of {} bytes", delivered_, entry_.size));
    }
    if (crc != crc_) return Fail("CRC error");
    return Ok();
  }

  const ArchiveBytes& bytes_;
  const LocalEntry& entry_;
  const std::string& path_;
  OnDamage on_damage_;
  uint64_t left_;  // compressed bytes not yet read
  // What it may deliver: its recorded size, or the member limit when that is larger or its size
  // is not recorded here (read in blocks, a text member of any recorded size is read whole).
  uint64_t cap_;
  uint64_t at_;  // where they begin
  uint32_t crc_;
  z_stream zs_{};
  std::unique_ptr<unsigned char[]> in_;
  bool inflating_ = false;
  bool data_ended_ = false;  // the data's end was met
  bool ended_ = false;       // the stream ends
  bool lost_end_ = false;    // it ended before the end of data that has no recorded size
  uint64_t delivered_ = 0;
};

// Steps through the members by their local headers: directories are passed over, and so are
// members that cannot be read (encrypted, of a method other than stored and deflated), each
// with its line. `visit(entry, member)` reads the member as far as it likes and returns false
// to end the walk. A walk that meets no header where one should begin ends with a line.
template <typename Visit>
void ForEachLocalMember(const std::string& path, const ArchiveBytes& bytes, OnDamage on_damage,
                        Visit visit) {
  uint64_t at = 0;
  while (at < bytes.size()) {
    const std::optional<LocalEntry> entry = LocalHeaderAt(bytes, at);
    if (!entry) {
      if (!DirectoryAt(bytes, at)) {
        ctrlledprint::EchoError(Join(
            "Error opening of sub file:", fmt::format("no local header at offset {}", at), path));
        NoteUnreadPart();
      }
      return;
    }
    const bool directory = !entry->name.empty() && entry->name.back() == '/';
    const bool readable = (entry->flags & kFlagEncrypted) == 0 &&
                          (entry->method == kMethodStored || entry->method == kMethodDeflated) &&
                          (entry->sizes_known || entry->method == kMethodDeflated);
    std::optional<uint64_t> next;
    if (!readable) {
      ctrlledprint::EchoError(
          Join("Error opening of sub file:",
               (entry->flags & kFlagEncrypted) != 0
                   ? std::string("Encryption method not supported")
                   : fmt::format("Compression method not supported: {}", entry->method),
               path));
      NoteUnreadPart();
      if (entry->sizes_known) {
        next = NextHeader(bytes, entry->data_at + entry->compressed,
                          (entry->flags & kFlagDescriptor) != 0);
      }
    } else {
      LocalMember member(bytes, *entry, path, on_damage);
      const bool go_on = directory || visit(*entry, member);
      if (!go_on) return;
      if (!entry->sizes_known) member.Drain();
      next = member.Next();
    }
    if (!next || *next <= at) {
      ctrlledprint::EchoError(Join("Error opening of sub file:",
                                   fmt::format("the member at offset {} has no end", at), path));
      NoteUnreadPart();
      return;
    }
    at = *next;
  }
}

// libzip refused the archive: its members are read by their local headers.
void LogRefused(const std::string& path, const Error& error) {
  ctrlledprint::EchoWarning(
      Join("Error creating zip reader:", error, "(members read by their local headers)", path));
}

// A zip held in memory (a member of another archive) of the limit or more is not opened.
void RefuseTooLarge(const std::string& path) {
  ctrlledprint::EchoWarning(Join(path, "Zip file is larger then limit", kLimit));
  NoteUnreadPart();
}

// The archive cannot be opened: nothing of it is read. Every error line of a walk ends with
// the scanned file's path, so that a log of many damaged files tells which one failed.
void LogOpenFailure(const std::string& path, const Error& error) {
  ctrlledprint::EchoError(Join("Error creating zip reader:", error, path));
  NoteUnreadPart();
}

// Steps through the central directory in order: an entry that cannot be read is logged and
// passed over, and so are directories. `visit(index, entry)` returns false to end the walk.
template <typename Visit>
void ForEachFileEntry(const std::string& path, zip_t* z, Visit visit) {
  const zip_int64_t count = zip_get_num_entries(z, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    auto entry = EntryAt(z, index);
    if (!entry) {
      ctrlledprint::EchoError(Join("Error opening of sub file:", entry.error(), path));
      NoteUnreadPart();
      continue;
    }
    if (entry->directory) continue;
    if (!visit(index, *entry)) return;
  }
}

// Opens the data of the member at index; null, after logging, when it cannot be opened.
zip_file_t* OpenMemberData(const std::string& path, zip_t* z, zip_uint64_t index) {
  zip_file_t* file = zip_fopen_index(z, index, 0);
  if (file == nullptr) {
    // Encrypted, an unsupported method, a damaged local header: the member stays unread.
    ctrlledprint::EchoError(Join("Error opening of sub file:", ZipArchiveError(z), path));
    NoteUnreadPart();
  }
  return file;
}

// The member walk of the callback operations. A member of any size is streamed: text in
// blocks, other content read whole within the member limit (a larger one is passed over by
// the member streaming with its warning). A damaged member ends no walk (ZipMember).
CallbackResult zipGetText(const std::string& path, zip_t* z, int64_t depth,
                          const MemberHandler& handler, const Context& context) {
  const utilfunc::Stopwatch clock;
  const detail::MemberFilter filter(context);
  int result = 0;
  ForEachFileEntry(path, z, [&](zip_uint64_t index, const Entry& entry) {
    if (filter.Excludes(entry.name, static_cast<int64_t>(entry.size), true)) return true;
    zip_file_t* file = OpenMemberData(path, z, index);
    if (file == nullptr) return true;
    ZipMember member(z, index, file, entry.size, path, OnDamage::kEnds);
    detail::Throttle();
    result = ExtractMember(path, member, depth, handler, context);
    return result == 0 && !detail::BudgetSpent();
  });
  return {result, {}, clock.ElapsedText()};
}

// Whether an accumulating walk goes on to the next member after one whose read failed.
enum class AfterFailedRead {
  kGoesOn,  // libzip's directory names the next member
  kEnds,    // the local headers: the next one is found only past this member's data
};

// Appends to `out` the text collected from one member's read `content`; false when the walk
// is to end there. The budget's end reads as the member's end: a member cut there is not
// routed.
bool CollectRead(const std::string& path, const Result<std::string>& content, int64_t depth,
                 bool as_string, AfterFailedRead after_failed, std::string& out) {
  if (detail::BudgetSpent()) return false;
  if (!content) {
    ctrlledprint::EchoError(Join("Error reading content of sub file:", content.error(), path));
    NoteUnreadPart();
    return after_failed == AfterFailedRead::kGoesOn;
  }
  if (content->empty()) {
    ctrlledprint::EchoInfo("No content readed from sub file.");
    return true;
  }
  return detail::AppendCollected(out, detail::CollectMember(path, *content, depth, as_string)) &&
         !detail::BudgetSpent();
}

// The member walk of the accumulating operations. Its reads are charged to the content
// budget of the scanned file, as the callback walks' are: a zip of zips holds far more text
// than bytes, and the text gathered at each level is held until the walk returns.
std::string zipCollect(const std::string& path, zip_t* z, int64_t depth, bool as_string) {
  std::string out;
  ForEachFileEntry(path, z, [&](zip_uint64_t index, const Entry& entry) {
    zip_file_t* file = OpenMemberData(path, z, index);
    if (file == nullptr) return true;
    Result<std::string> content;
    {
      ZipMember member(z, index, file, entry.size, path, OnDamage::kFails);
      detail::BudgetedStream stream(member, path);
      content = detail::ReadWhole(stream, {});
    }
    return CollectRead(path, content, depth, as_string, AfterFailedRead::kGoesOn, out);
  });
  return out;
}

// The callback walk over the local headers of an archive that libzip refused.
CallbackResult localGetText(const std::string& path, const ArchiveBytes& bytes, int64_t depth,
                            const MemberHandler& handler, const Context& context) {
  const utilfunc::Stopwatch clock;
  const detail::MemberFilter filter(context);
  int result = 0;
  ForEachLocalMember(path, bytes, OnDamage::kEnds,
                     [&](const LocalEntry& entry, LocalMember& member) {
                       if (filter.Excludes(entry.name, static_cast<int64_t>(entry.size), true))
                         return true;
                       detail::Throttle();
                       result = ExtractMember(path, member, depth, handler, context);
                       return result == 0 && !detail::BudgetSpent();
                     });
  return {result, {}, clock.ElapsedText()};
}

// The accumulating walk over the local headers of an archive that libzip refused.
std::string localCollect(const std::string& path, const ArchiveBytes& bytes, int64_t depth,
                         bool as_string) {
  std::string out;
  ForEachLocalMember(path, bytes, OnDamage::kFails, [&](const LocalEntry&, LocalMember& member) {
    Result<std::string> content;
    {
      detail::BudgetedStream stream(member, path);
      content = detail::ReadWhole(stream, {});
    }
    return CollectRead(path, content, depth, as_string, AfterFailedRead::kEnds, out);
  });
  return out;
}

// The file road reads the archive from the file as libzip asks for it, so a zip of any size
// is walked; the member limit and the content budget bound what is read.
CallbackResult WalkFile(const std::string& path, int64_t, const std::string&, int64_t depth,
                        const MemberHandler& handler, const Context& context) {
  auto fd = docreaders::OpenScannedFile(path);
  if (!fd) {
    ctrlledprint::EchoError(Join("Error opening zip file:", fd.error(), path));
    NoteUnreadPart();
    return {};
  }
  auto size = docreaders::FileSize(fd->get());
  if (!size) {
    ctrlledprint::EchoInfo(Join("Error opening zip filepath:", size.error(), path));
    NoteUnreadPart();
    return {};
  }
  bool refused = false;
  auto z = OpenFd(fd->get(), *size, &refused);
  if (!z && refused) {
    if (auto bytes = ArchiveBytes::OfFile(fd->get(), *size)) {
      LogRefused(path, z.error());
      return localGetText(path, *bytes, depth, handler, context);
    }
  }
  if (!z) {
    LogOpenFailure(path, z.error());
    return {};
  }
  return zipGetText(path, z->get(), depth, handler, context);
}

CallbackResult WalkBuffer(const std::string& path, std::string_view buffer, int64_t,
                          const std::string&, int64_t depth, const MemberHandler& handler,
                          const Context& context) {
  if (buffer.size() >= kLimit) {
    RefuseTooLarge(path);
    return {};
  }
  bool refused = false;
  auto z = OpenBytes(buffer, &refused);
  if (!z && refused) {
    LogRefused(path, z.error());
    return localGetText(path, ArchiveBytes::OfMemory(buffer), depth, handler, context);
  }
  if (!z) {
    LogOpenFailure(path, z.error());
    return {};
  }
  return zipGetText(path, z->get(), depth, handler, context);
}

TextResult CollectFile(const std::string& path, int64_t, const std::string&, int64_t depth,
                       bool as_string) {
  const utilfunc::Stopwatch clock;
  std::optional<ArchiveBytes> refused_bytes;
  const auto open = [&]() -> Result<ZipHandle> {
    auto fd = docreaders::OpenScannedFile(path);
    if (!fd) return tl::unexpected(fd.error());
    auto size = docreaders::FileSize(fd->get());
    if (!size) return tl::unexpected(size.error());
    bool refused = false;
    auto z = OpenFd(fd->get(), *size, &refused);
    if (!z && refused) {
      if (auto bytes = ArchiveBytes::OfFile(fd->get(), *size)) refused_bytes = std::move(*bytes);
    }
    return z;
  };
  auto z = open();
  if (!z && refused_bytes) {
    LogRefused(path, z.error());
    std::string text = localCollect(path, *refused_bytes, depth, as_string);
    return {std::move(text), clock.ElapsedText()};
  }
  if (!z) {
    LogOpenFailure(path, z.error());
    return {};
  }
  std::string text = zipCollect(path, z->get(), depth, as_string);
  return {std::move(text), clock.ElapsedText()};
}

TextResult CollectBuffer(const std::string& path, std::string_view buffer, int64_t,
                         const std::string&, int64_t depth, bool as_string) {
  if (buffer.size() >= kLimit) {
    RefuseTooLarge(path);
    return {};
  }
  const utilfunc::Stopwatch clock;
  bool refused = false;
  auto z = OpenBytes(buffer, &refused);
  if (!z && refused) {
    LogRefused(path, z.error());
    std::string text = localCollect(path, ArchiveBytes::OfMemory(buffer), depth, as_string);
    return {std::move(text), clock.ElapsedText()};
  }
  if (!z) {
    LogOpenFailure(path, z.error());
    return {};
  }
  std::string text = zipCollect(path, z->get(), depth, as_string);
  return {std::move(text), clock.ElapsedText()};
}

constexpr detail::ArchiveFormat kZipFormat{"zip", WalkFile, WalkBuffer, CollectFile, CollectBuffer};

}  // namespace

CompressZip::CompressZip() : ArchiveExtractor(kZipFormat) {}

}  // namespace sarvo::compressextractor
