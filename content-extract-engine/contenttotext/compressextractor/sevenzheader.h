// A look at a 7z archive's header before libarchive reads it, so that a header whose counts
// and coder settings ask for more memory than the header or the archive could describe is
// refused before the library allocates for it.
//
// libarchive sizes its tables by the counts that the header declares (folders, packed
// streams, unpacked streams, files) before it reads the entries they count, and frees them
// entry by entry, so a damaged count in a header of a hundred bytes makes it allocate and
// touch gigabytes before it calls the archive damaged. The check walks the header with a
// cursor bounded by the header's own length, as libarchive would read it, and refuses a count
// whose entries cannot fit in the bytes left, a header whose checksum does not hold, and a
// coder whose dictionary or model memory exceeds both what its folder unpacks and the largest
// member read whole.
#ifndef SARVO_CONTENT_EXTRACT_ENGINE_CONTENTTOTEXT_COMPRESSEXTRACTOR_SEVENZHEADER_H_
#define SARVO_CONTENT_EXTRACT_ENGINE_CONTENTTOTEXT_COMPRESSEXTRACTOR_SEVENZHEADER_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "utils/utilfunc/result.h"

namespace sarvo::compressextractor::detail {

// The archive's bytes at given offsets: an open file read with pread (its offset is left as
// it was) or bytes in memory.
class ArchiveBytes {
 public:
  virtual ~ArchiveBytes() = default;
  virtual uint64_t Size() const = 0;
  // Fills `dst` with `n` bytes at `offset`; false when they are not all there.
  virtual bool ReadAt(uint64_t offset, char* dst, size_t n) const = 0;
};

class FdBytes final : public ArchiveBytes {
 public:
  // `fd` is not owned and must stay open while this is used; `size` is its length.
  FdBytes(int fd, uint64_t size) : fd_(fd), size_(size) {}
  uint64_t Size() const override { return size_; }
  bool ReadAt(uint64_t offset, char* dst, size_t n) const override;

 private:
  int fd_;
  uint64_t size_;
};

class MemoryBytes final : public ArchiveBytes {
 public:
  // `bytes` must outlive this.
  explicit MemoryBytes(std::string_view bytes) : bytes_(bytes) {}
  uint64_t Size() const override { return bytes_.size(); }
  bool ReadAt(uint64_t offset, char* dst, size_t n) const override;

 private:
  std::string_view bytes_;
};

// The text that a refused archive's error begins with, libarchive's own word for it.
inline constexpr char kDamagedSevenZip[] = "Damaged 7-Zip archive";

// Fails with kDamagedSevenZip and the reason when the 7z header at the start of `bytes` asks
// for what it could not hold. Succeeds for every header that it finds sound, and also for
// what it cannot judge (no 7z signature at the start, a header outside the archive, an
// encrypted header, a layout libarchive does not read either), which libarchive then reads and
// reports in its own words. An encoded header is decoded when it is coded by one Copy, LZMA,
// LZMA2, Deflate or BZip2 coder; a header of any other coders is refused. The call and jump
// streams of a BCJ2 folder that libarchive holds whole are held, together, to the largest
// member read whole.
// Memory: a few buffers of 64 KiB, a record of 16 bytes per folder, and the dictionary of an
// encoded header (at most the size of the header it decodes) or a bzip2 decoder's few MiB.
Status CheckSevenZipHeader(const ArchiveBytes& bytes);

}  // namespace sarvo::compressextractor::detail

#endif  // SARVO_CONTENT_EXTRACT_ENGINE_CONTENTTOTEXT_COMPRESSEXTRACTOR_SEVENZHEADER_H_
