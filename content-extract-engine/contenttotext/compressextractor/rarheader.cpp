// WalkRar5: the base headers of a RAR 5 archive and the block headers of its compressed data,
// walked as libarchive's RAR 5 reader walks them.
#include "content-extract-engine/contenttotext/compressextractor/rarheader.h"

#include <zlib.h>

#include <cstring>
#include <optional>

namespace sarvo::compressextractor::detail {
namespace {

constexpr char kSignature[] = "Rar!\x1a\x07\x01\x00";
constexpr size_t kSignatureSize = 8;
// libarchive refuses a base header larger than this before it reads it.
constexpr uint64_t kLibraryHeaderLimit = 2 * 1024 * 1024;
// A number takes at most this many bytes.
constexpr int kVintBytes = 10;

enum : uint64_t {
  kMainHeader = 1,
  kFileHeader = 2,
  kEndHeader = 5,
};
constexpr uint64_t kHasExtra = 0x0001;
constexpr uint64_t kHasData = 0x0002;
constexpr uint64_t kArchiveSolid = 0x0004;
constexpr uint64_t kFileHasMtime = 0x0002;
constexpr uint64_t kFileHasCrc = 0x0004;
constexpr uint64_t kEncryptionRecord = 0x01;

// Fields read from one header's bytes, never past them.
class Fields {
 public:
  explicit Fields(std::string_view bytes) : bytes_(bytes) {}

  std::optional<uint64_t> Number() {
    uint64_t value = 0;
    for (int i = 0; i < kVintBytes && pos_ < bytes_.size(); ++i) {
      const auto b = static_cast<uint8_t>(bytes_[pos_++]);
      value |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
      if ((b & 0x80) == 0) return value;
    }
    return std::nullopt;
  }
  bool Skip(uint64_t n) {
    if (n > bytes_.size() - pos_) return false;
    pos_ += static_cast<size_t>(n);
    return true;
  }
  std::optional<std::string_view> Take(uint64_t n) {
    if (n > bytes_.size() - pos_) return std::nullopt;
    const std::string_view out = bytes_.substr(pos_, static_cast<size_t>(n));
    pos_ += static_cast<size_t>(n);
    return out;
  }
  size_t pos() const { return pos_; }
  size_t size() const { return bytes_.size(); }

 private:
  std::string_view bytes_;
  size_t pos_ = 0;
};

// A number at `offset` of the archive; `length` receives its byte count.
std::optional<uint64_t> NumberAt(const ArchiveBytes& bytes, uint64_t offset, size_t& length) {
  char buffer[kVintBytes];
  const size_t n = static_cast<size_t>(
      std::min<uint64_t>(kVintBytes, bytes.Size() > offset ? bytes.Size() - offset : 0));
  if (n == 0 || !bytes.ReadAt(offset, buffer, n)) return std::nullopt;
  Fields f(std::string_view(buffer, n));
  auto value = f.Number();
  length = f.pos();
  return value;
}

// A compressed block's header at `at` as libarchive parses it: its length and the size of the
// block after it, or nullopt when libarchive refuses it (an unsupported size width or a check
// byte that does not hold) or the archive ends first.
struct BlockHeader {
  uint64_t length;
  uint64_t size;
};
std::optional<BlockHeader> BlockAt(const ArchiveBytes& bytes, uint64_t at) {
  uint8_t h[5] = {};
  if (at >= bytes.Size()) return std::nullopt;
  const size_t n = static_cast<size_t>(std::min<uint64_t>(sizeof(h), bytes.Size() - at));
  if (n < 3 || !bytes.ReadAt(at, reinterpret_cast<char*>(h), n)) return std::nullopt;
  const unsigned width = ((h[0] >> 3) & 3) + 1;
  if (width > 3 || 2 + width > n) return std::nullopt;
  uint64_t size = 0;
  for (unsigned i = 0; i < width; ++i) size |= uint64_t{h[2 + i]} << (8 * i);
  const uint8_t check = 0x5A ^ h[0] ^ static_cast<uint8_t>(size) ^ static_cast<uint8_t>(size >> 8) ^
                        static_cast<uint8_t>(size >> 16);
  if (check != h[1]) return std::nullopt;
  return BlockHeader{2 + width, size};
}

// libarchive reads a block together with this many bytes after it (for its bit reader), so a
// sound member's last block is read with the first bytes after the member's data.
constexpr uint64_t kLibraryBlockLookahead = 4;

// Where libarchive must stop being given bytes while it decodes the compressed data
// [start, end), or 0 when its block headers cannot lead it past `end`: a block header that
// straddles the end, a block that runs past it, or bytes at the end that libarchive would
// take for one more block header should the decoded data fall short. The bytes of such a
// header are refused, those that a block's read takes with it are not.
uint64_t GuardOf(const ArchiveBytes& bytes, uint64_t start, uint64_t end) {
  uint64_t at = start;
  while (at < end) {
    const auto block = BlockAt(bytes, at);
    // libarchive stops at a block header it refuses.
    if (!block) return 0;
    if (block->length > end - at) return at + kLibraryBlockLookahead;
    if (block->size > end - at - block->length) return end + kLibraryBlockLookahead;
    at += block->length + block->size;
  }
  return BlockAt(bytes, end) ? end + kLibraryBlockLookahead : 0;
}

// The fields of a file header after its common part; false when they do not parse.
bool ReadFile(Fields& f, uint64_t extra_size, Rar5File& file, bool& compressed) {
  const auto flags = f.Number();
  if (!flags || !f.Number() /* unpacked size */ || !f.Number() /* attributes */) return false;
  if ((*flags & kFileHasMtime) != 0 && !f.Skip(4)) return false;
  if ((*flags & kFileHasCrc) != 0 && !f.Skip(4)) return false;
  const auto compression = f.Number();
  if (!compression || !f.Number() /* host */) return false;
  const auto name_length = f.Number();
  if (!name_length) return false;
  const auto name = f.Take(*name_length);
  if (!name) return false;
  file.name.assign(*name);
  compressed = ((*compression >> 7) & 7) != 0;
  // The extra area is the header's last extra_size bytes.
  const std::string_view rest = *f.Take(f.size() - f.pos());
  if (extra_size > rest.size()) return false;
  Fields extra(rest.substr(rest.size() - static_cast<size_t>(extra_size)));
  while (extra.pos() < extra.size()) {
    const auto record_size = extra.Number();
    if (!record_size || *record_size == 0) break;
    const auto record = extra.Take(*record_size);
    if (!record) break;
    Fields r(*record);
    const auto type = r.Number();
    if (type && *type == kEncryptionRecord) file.encrypted = true;
  }
  return true;
}

}  // namespace

Rar5Layout WalkRar5(const ArchiveBytes& bytes) {
  Rar5Layout layout;
  char signature[kSignatureSize];
  if (bytes.Size() < kSignatureSize || !bytes.ReadAt(0, signature, kSignatureSize) ||
      std::memcmp(signature, kSignature, kSignatureSize) != 0) {
    return layout;
  }
  layout.rar5 = true;
  std::string header;
  // Each header takes at least six bytes, so the walk ends within the archive's size.
  for (uint64_t at = kSignatureSize; at + 4 < bytes.Size();) {
    uint8_t crc[4];
    if (!bytes.ReadAt(at, reinterpret_cast<char*>(crc), 4)) break;
    size_t size_length = 0;
    const auto size = NumberAt(bytes, at + 4, size_length);
    if (!size || *size == 0 || *size > kLibraryHeaderLimit) break;
    const uint64_t body = at + 4 + size_length;
    if (*size > bytes.Size() - body) break;
    header.resize(size_length + static_cast<size_t>(*size));
    if (!bytes.ReadAt(at + 4, header.data(), header.size())) break;
    const auto stored =
        uint32_t{crc[0]} | uint32_t{crc[1]} << 8 | uint32_t{crc[2]} << 16 | uint32_t{crc[3]} << 24;
    if (crc32(0, reinterpret_cast<const Bytef*>(header.data()), static_cast<uInt>(header.size())) !=
        stored) {
      break;  // libarchive stops here with its own error
    }
    Fields f(std::string_view(header).substr(size_length));
    const auto type = f.Number();
    const auto flags = f.Number();
    if (!type || !flags) break;
    uint64_t extra_size = 0;
    uint64_t data_size = 0;
    if ((*flags & kHasExtra) != 0) {
      const auto n = f.Number();
      if (!n) break;
      extra_size = *n;
    }
    if ((*flags & kHasData) != 0) {
      const auto n = f.Number();
      if (!n) break;
      data_size = *n;
    }
    const uint64_t data = body + *size;
    const uint64_t data_end = data_size > bytes.Size() - data ? bytes.Size() : data + data_size;
    if (*type == kMainHeader) {
      const auto archive_flags = f.Number();
      if (archive_flags && (*archive_flags & kArchiveSolid) != 0) layout.solid = true;
    } else if (*type == kFileHeader) {
      Rar5File file;
      bool compressed = false;
      if (!ReadFile(f, extra_size, file, compressed)) break;
      // Encrypted data is no block chain: a decoder that is given it may read anything.
      if (compressed) {
        file.guard_end =
            file.encrypted ? data_end + kLibraryBlockLookahead : GuardOf(bytes, data, data_end);
        if (file.guard_end != 0) layout.guarded = true;
      }
      file.index = layout.file_count++;
      if (file.encrypted || file.guard_end != 0) layout.files.push_back(std::move(file));
    } else if (*type == kEndHeader) {
      break;
    }
    at = data_end;
  }
  return layout;
}

}  // namespace sarvo::compressextractor::detail
