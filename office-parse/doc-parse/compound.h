// What the DOC and PPT text readers need of a compound file: the signature test, the streams
// of the root storage found by name and their bytes, read through the compound-file reader's
// directory tree and sector chains. Shared by doc-parse and ppt-parse.
#ifndef SARVO_OFFICE_PARSE_DOC_PARSE_COMPOUND_H_
#define SARVO_OFFICE_PARSE_DOC_PARSE_COMPOUND_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "office-parse/ole2/ole2.h"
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

// True when `data` begins with the compound-file signature D0 CF 11 E0 A1 B1 1A E1.
bool isValidOLE(std::string_view data);

// An opened compound file over bytes in memory. REQUIRES: the bytes outlive it.
class CompoundFile {
 public:
  // Fails with "EOF" or "unexpected EOF" when the header's directory field is missing or
  // cut short, or with the compound-file reader's error.
  static Result<CompoundFile> Open(std::string_view data);

  CompoundFile(CompoundFile&&) noexcept;
  CompoundFile& operator=(CompoundFile&&) noexcept;
  ~CompoundFile();

  // The root storage (entry 0), or none with "EOF" or "unexpected EOF" (ole2::Ole::Root).
  ole2::Lookup Root() const;
  // The stream or storage named `name` (compared without case) among the entries of
  // `storage`, never those of a storage below it (ole2::Ole::FindChild).
  ole2::Lookup Find(const ole2::File& storage, std::string_view name, uint8_t type) const;

  // The stream's bytes through its sector chain: at most its Size, fewer when its chain ends
  // first, so never more than the file holds. A stream below the cutoff is read from the mini
  // stream inside `root`'s chain.
  std::string ReadStream(const ole2::File& entry, const ole2::File& root) const;

 private:
  struct Impl;
  explicit CompoundFile(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace sarvo::docparse::compound

#endif  // SARVO_OFFICE_PARSE_DOC_PARSE_COMPOUND_H_
