// A streaming tar reader of our own over any byte source (a file, bytes in memory, a
// decompressed gzip stream): ustar, GNU and PAX headers, checksums checked, every field read
// through bounds-checked views, every entry's data ended at its recorded size.
#ifndef SARVO_CONTENT_EXTRACT_ENGINE_CONTENTTOTEXT_COMPRESSEXTRACTOR_TARREADER_H_
#define SARVO_CONTENT_EXTRACT_ENGINE_CONTENTTOTEXT_COMPRESSEXTRACTOR_TARREADER_H_

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "content-extract-engine/contenttotext/compressextractor/archiveframe.h"
#include "utils/utilfunc/result.h"

namespace sarvo::compressextractor::detail {

// Where a reader takes its bytes from. One call is one read; 0 means the end of the source.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual Result<size_t> Read(std::span<char> buffer) = 0;
};

// Bytes of an open file, read with pread from `offset` on and ending at `end` (the size
// the file had when it was opened: a file that grows is not followed). Several sources may
// read one descriptor independently. Small reads (tar headers, short members) are served
// from one read-ahead of kReadAhead bytes, so that a member costs no system call of its own;
// once the read-ahead is used up, reads of kDirectRead bytes or more (a member's full reads)
// go to the file directly, so that its data is copied once, not twice.
class FdSource final : public ByteSource {
 public:
  static constexpr size_t kReadAhead = 64 * 1024;
  static constexpr size_t kDirectRead = 32 * 1024;

  FdSource(int fd, uint64_t end, uint64_t offset = 0) : fd_(fd), end_(end), offset_(offset) {}
  Result<size_t> Read(std::span<char> buffer) override;

 private:
  Result<size_t> ReadFile(char* into, size_t max);

  int fd_;
  uint64_t end_;
  uint64_t offset_;  // of the next byte read from the file
  std::unique_ptr<char[]> ahead_;
  size_t ahead_at_ = 0;
  size_t ahead_end_ = 0;
};

// Bytes held in memory. REQUIRES: they outlive the source.
class BufferSource final : public ByteSource {
 public:
  explicit BufferSource(std::string_view bytes) : bytes_(bytes) {}
  Result<size_t> Read(std::span<char> buffer) override;

 private:
  std::string_view bytes_;
};

// One entry as the walk sees it.
struct TarEntry {
  char type = '0';   // the type flag; an old regular file ('\0') reads as '0', or '5' for "x/"
  std::string name;  // the PAX path, the GNU long name, or prefix "/" name
  int64_t size = 0;  // the data length (the PAX size when one is given)
};

// Reads entries one after another. PAX extended headers ('x') and GNU long names and links
// ('L', 'K') are applied to the entry that follows them and never delivered; a PAX global
// header ('g') is delivered as an entry of its own. Before the next header the rest of the
// current entry's data and its padding are skipped.
class TarReader {
 public:
  explicit TarReader(ByteSource& source) : source_(source) {}

  // The next entry; nullopt at the end of the archive (two zero blocks, one zero block at the
  // end of the data, or the end of the data where a header would start). An error for a
  // header whose checksum fails, a zero block followed by another block, a header or entry
  // data cut short, a field that does not parse, or an extended header over its limit.
  //
  // A damaged header (its checksum fails, a field or extended record does not parse) ends
  // only its own entry: after that error Resumable() is true, and the next call goes on block
  // by block after it, passing over blocks whose checksum fails, up to the next header that
  // holds (as GNU tar does). After any other error the archive is over.
  Result<std::optional<TarEntry>> Next();

  // True after an error of Next() for a damaged header: the next call looks for the next
  // valid header.
  bool Resumable() const { return resync_ && !ended_; }

  // Reads the current entry's data; a short count only at its end or just before a fault.
  // When the data fails (it ends before the recorded size, or its source fails) after some
  // bytes were read, those bytes are returned and the fault is kept for TakeFault() and the
  // next call; a fault with nothing read is returned at once. The archive is then over.
  Result<size_t> ReadData(std::span<char> buffer);

  // The fault that ended the current entry's data after the bytes last returned, if any;
  // taken once.
  std::optional<Error> TakeFault() { return std::exchange(fault_, std::nullopt); }

  // What is left of the current entry's data.
  int64_t Remaining() const { return remaining_; }

 private:
  Result<bool> ReadBlock(std::array<char, 512>& block);  // false at a clean end of the data
  Status Skip(int64_t count);
  Result<std::string> ReadSpecial(int64_t size);
  // The error of a damaged header: the walk may go on after it.
  tl::unexpected<Error> Damaged(Error error);
  // The error after which nothing more is read.
  tl::unexpected<Error> Over(Error error);

  ByteSource& source_;
  int64_t remaining_ = 0;  // data of the current entry not yet read
  int64_t padding_ = 0;    // padding after it
  bool ended_ = false;
  bool resync_ = false;         // looking for the next valid header after a damaged one
  std::optional<Error> fault_;  // what ended the current entry's data, not yet reported
};

// The current entry of a reader as a member stream for the member streaming.
//
// Without a path, a read that fails fails the stream. With the scanned file's path (the
// callback walks), data that fails (an archive that ends inside the member, a source that
// fails) ends the member there like a member of that length: the failure is logged with the
// path, the file is noted as not read whole, and the bytes read before it are still handed
// on and searched.
class TarMember final : public MemberStream {
 public:
  // REQUIRES: `reader` and `path` (when given) outlive the stream.
  TarMember(TarReader& reader, int64_t size, const std::string* path = nullptr)
      : reader_(reader), size_(size), path_(path) {}
  Result<Chunk> Read(std::span<char> buffer) override;
  int64_t DeclaredSize() const override { return size_; }

 private:
  TarReader& reader_;
  int64_t size_;
  const std::string* path_;
  bool damaged_ = false;
};

// Reads the first header set of a stream: its entry, the reader then standing at the entry's
// data; nullopt (after a debug line) when no header can be read, the end included.
std::optional<TarEntry> TestTarReader(TarReader& reader);

// The tar callback walk over an open reader, from `first` (an entry already read) on. Makes
// no depth check: its callers have.
CallbackResult tarGetText(const std::string& path, TarReader& reader, std::optional<TarEntry> first,
                          int64_t depth, const MemberHandler& handler, const Context& context);

}  // namespace sarvo::compressextractor::detail

#endif  // SARVO_CONTENT_EXTRACT_ENGINE_CONTENTTOTEXT_COMPRESSEXTRACTOR_TARREADER_H_
