// What the DOC and PPT text readers need of a compound file: the signature test, the
// directory entries in stored order and the bytes of a stream, found through the compound-file
// reader's sector chains. Shared by doc-parse and ppt-parse.
#ifndef SARVO_OFFICE_PARSE_DOC_PARSE_COMPOUND_H_
#define SARVO_OFFICE_PARSE_DOC_PARSE_COMPOUND_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/utilfunc/result.h"

namespace sarvo::docparse::compound {

// A bounds-checked little-endian view: every read outside the bytes gives nullopt.
class ByteView {
 public:
  ByteView() = default;
  explicit ByteView(std::string_view bytes) : bytes_(bytes) {}

  size_t size() const { return bytes_.size(); }
  std::string_view bytes() const { return bytes_; }
  std::optional<uint8_t> U8(size_t off) const {
    if (off >= bytes_.size()) return std::nullopt;
    return static_cast<uint8_t>(bytes_[off]);
  }
  std::optional<uint16_t> U16(size_t off) const {
    if (off > bytes_.size() || bytes_.size() - off < 2) return std::nullopt;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes_.data()) + off;
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
  }
  std::optional<uint32_t> U32(size_t off) const {
    if (off > bytes_.size() || bytes_.size() - off < 4) return std::nullopt;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes_.data()) + off;
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
  }
  // The `n` bytes at `off`, or nullopt when they are not all there.
  std::optional<std::string_view> Bytes(size_t off, size_t n) const {
    if (off > bytes_.size() || bytes_.size() - off < n) return std::nullopt;
    return bytes_.substr(off, n);
  }

 private:
  std::string_view bytes_;
};

// One directory entry as the text readers keep it.
struct DirectoryEntry {
  std::string Name;          // decoded by the reader that asks (the two decode names apart)
  uint32_t StreamStart = 0;  // first sector (first mini sector for a mini-stream stream)
  uint32_t StreamSize = 0;   // the low 32 bits of the size field
  uint8_t ObjectType = 0;
  uint16_t NameLength = 0;
  std::string RawName;  // the 64 name bytes as stored
  uint32_t index = 0;   // the entry's number in the directory
};

// How a directory scan ended.
enum class ScanEnd {
  kNone,           // every entry that was asked for was read
  kEof,            // the directory ended at an entry boundary
  kUnexpectedEof,  // the directory ended inside an entry
};

// "EOF", "unexpected EOF", or for kNone the text that stands for it in messages.
std::string EndText(ScanEnd end);

struct DirectoryScan {
  std::vector<DirectoryEntry> entries;
  ScanEnd end = ScanEnd::kNone;
};

// True when `data` begins with the compound-file signature D0 CF 11 E0 A1 B1 1A E1.
bool isValidOLE(std::string_view data);

// The directory name decodings: every printable unit of the 64 bytes (the zero padding and
// control characters such as the leading 0x01 or 0x05 dropped), and the units before the
// first zero unit (surrogate halves as U+FFFD).
std::string decodeUTF16LE2Name(std::string_view raw);
std::string decodeUTF16LEName(std::string_view raw);

// An opened compound file over bytes in memory. REQUIRES: the bytes outlive it.
class CompoundFile {
 public:
  // Fails with "EOF" or "unexpected EOF" when the header's directory field is missing or
  // cut short, or with the compound-file reader's error.
  static Result<CompoundFile> Open(std::string_view data);

  CompoundFile(CompoundFile&&) noexcept;
  CompoundFile& operator=(CompoundFile&&) noexcept;
  ~CompoundFile();

  // Up to `max_entries` 128-byte entries of the directory, in stored order.
  DirectoryScan ScanDirectory(int max_entries) const;

  // The stream's bytes: at most StreamSize, fewer when its chain ends first. A stream below
  // the cutoff is read from the mini stream inside `root`'s chain.
  std::string ReadStream(const DirectoryEntry& entry, const DirectoryEntry& root) const;

 private:
  struct Impl;
  explicit CompoundFile(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace sarvo::docparse::compound

#endif  // SARVO_OFFICE_PARSE_DOC_PARSE_COMPOUND_H_
