// The OLE2 compound-file (structured storage) reader shared by the XLS, DOC and PPT readers:
// the header, the sector allocation tables, the directory and seekable readers over streams.
#ifndef SARVO_OFFICE_PARSE_OLE2_OLE2_H_
#define SARVO_OFFICE_PARSE_OLE2_OLE2_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/utilfunc/result.h"

namespace sarvo::ole2 {

// The sector id that ends every chain.
inline constexpr uint32_t ENDOFCHAIN = 0xFFFFFFFE;
// The largest id of a real sector; the ids above it are markers (free, FAT, DIF, end).
inline constexpr uint32_t kMaxRegularSector = 0xFFFFFFFA;
// The id of an unused directory entry link.
inline constexpr uint32_t kNoStream = 0xFFFFFFFF;

// Error texts. kEof ends every stream; kUnexpectedEof is data that ends inside a fixed-size
// item (a directory entry cut short); kNotExcelFile is a source that is no compound file.
inline constexpr std::string_view kEof = "EOF";
inline constexpr std::string_view kUnexpectedEof = "unexpected EOF";
inline constexpr std::string_view kNotExcelFile = "not an excel file";
// A directory whose first entry is no root entry.
inline constexpr std::string_view kNoRoot = "no root entry";

// Directory entry types.
inline constexpr uint8_t kTypeUnused = 0;
inline constexpr uint8_t kTypeStorage = 1;
inline constexpr uint8_t kTypeStream = 2;
inline constexpr uint8_t kTypeRoot = 5;

// Random-access bytes: a document in memory or an open file. Thread-compatible; the
// implementations below may be read from several readers at once.
class Source {
 public:
  virtual ~Source() = default;
  // The size in bytes (for a file, the size at open; a file that grows is not followed).
  virtual uint64_t Size() const = 0;
  // Copies up to n bytes from position pos into buf and returns how many were copied: fewer
  // than n only at the end of the source or on a read error, whose text goes to *error.
  virtual size_t ReadAt(uint64_t pos, char* buf, size_t n, std::string* error) const = 0;
  // Whether reads are plain memory copies (readers then keep no read-ahead buffer).
  virtual bool InMemory() const { return false; }
};

// A source over bytes that the caller keeps alive and unchanged while it is in use.
std::shared_ptr<const Source> MemorySource(std::string_view bytes);
// A source that owns its bytes.
std::shared_ptr<const Source> OwnedMemorySource(std::string bytes);
// A source over an open regular file; it takes ownership of fd and closes it when the last
// reader is gone. Fails when fd is not a regular file.
Result<std::shared_ptr<const Source>> FileSource(int fd);
// Opens path as utilfunc::OpenDocumentFile does: below the longest scan root that holds it
// without following any link there, else as named without following its last element; a
// FIFO or a device is never read. A path "/dev/fd/<n>" names a descriptor the process already
// holds: it is read from its start through a duplicate and left open. Errors read
// "open <path>: no such file or directory", "open <path>: too many levels of symbolic links",
// "open <path>: not a regular file".
Result<std::shared_ptr<const Source>> OpenFileSource(const std::string& path);

// The 512-byte header, little-endian.
struct Header {
  std::array<uint32_t, 2> Id{};  // signature D0 CF 11 E0 A1 B1 1A E1
  std::array<uint32_t, 4> Clid{};
  uint16_t Verminor = 0;
  uint16_t Verdll = 0;               // major version: 3 (512-byte sectors) or 4 (4096-byte sectors)
  uint16_t Byteorder = 0;            // 0xFFFE
  uint16_t Lsectorb = 0;             // sector shift
  uint16_t Lssectorb = 0;            // mini-sector shift
  uint32_t Cfat = 0;                 // number of FAT sectors
  uint32_t Dirstart = 0;             // first directory sector
  uint32_t Sectorcutoff = 0;         // streams smaller than this live in the mini stream
  uint32_t Sfatstart = 0;            // first mini-FAT sector
  uint32_t Csfat = 0;                // number of mini-FAT sectors
  uint32_t Difstart = 0;             // first DIF sector
  uint32_t Cdif = 0;                 // number of DIF sectors
  std::array<uint32_t, 109> Msat{};  // the first 109 FAT sector ids
};

// Decodes and checks the first 512 bytes (shorter input reads as zero-padded). Fails with
// kNotExcelFile when the signature or the byte order is wrong.
Result<Header> parseHeader(std::string_view bytes);

// One 128-byte directory entry.
struct File {
  std::array<uint16_t, 32> NameBts{};  // name, UTF-16 units
  uint16_t Bsize = 0;                  // name size in bytes, terminating zero included
  uint8_t Type = 0;                    // kTypeUnused, kTypeStorage, kTypeStream, kTypeRoot
  uint8_t Flag = 0;
  uint32_t Left = kNoStream;
  uint32_t Right = kNoStream;
  uint32_t Child = kNoStream;
  std::array<uint16_t, 8> Guid{};
  uint32_t Userflags = 0;
  std::array<uint64_t, 2> Time{};
  uint32_t Sstart = 0;  // first sector (first mini sector below the cutoff)
  uint32_t Size = 0;    // stream size in bytes
  uint32_t Proptype = 0;
  uint32_t id = 0;  // the entry's position in the directory

  // The first Bsize / 2 - 1 name units as UTF-8 (an unpaired surrogate gives U+FFFD). A
  // Bsize outside 2..66 names no valid length: the name is then empty.
  std::string Name() const;
};

class StreamReader;

// The outcome of a directory lookup: the entry, or none and why (kEof or kUnexpectedEof).
struct Lookup {
  std::optional<File> entry;
  std::string_view end;
};

// An opened compound file. Cheap to copy: copies share the source and the tables. Used by one
// task at a time; separate values may be used concurrently.
class Ole {
 public:
  // Reads the header from the start of source and builds the FAT (through the DIF chain) and
  // the mini-FAT. The charset is accepted and not used. Fails with kNotExcelFile for a source
  // that is not a compound file, or with the source's read error.
  static Result<Ole> Open(std::shared_ptr<const Source> source, std::string_view charset = "");

  const Header& header() const { return t_->header; }
  // Sector size: 512, or 4096 for a version-4 file with sector shift 12.
  uint32_t Lsector() const { return t_->lsector; }
  // Mini-sector size, 64.
  uint32_t Lssector() const { return 64; }
  // The FAT and the mini-FAT.
  const std::vector<uint32_t>& SecID() const { return t_->fat; }
  const std::vector<uint32_t>& SSecID() const { return t_->minifat; }
  const std::shared_ptr<const Source>& source() const { return t_->source; }

  // The directory as a flat list in stored order, up to the first unused entry (which is not
  // kept). Fails with kEof when the directory holds no entry, and with kUnexpectedEof when
  // its chain ends inside an entry.
  Result<std::vector<File>> ListDir() const;

  // Every entry of the directory chain by id, unused ones included, for walks that follow
  // the tree links. Never fails; a directory cut short yields the entries read.
  std::vector<File> Entries() const;

  // A reader over entry's stream, from its start. A stream below the cutoff is read through
  // the mini stream, which needs the root entry ("Root Entry"); without it such a stream is
  // empty.
  StreamReader OpenFile(const File& entry, const File* root) const;

  // The entry at path: names separated by "/" from the root storage, each looked up among
  // the children of the storage before it by following the directory tree (exact, case-
  // sensitive names), e.g. "WordDocument" or "ObjectPool/_1234/WordDocument". None when a
  // name is missing or the tree is damaged.
  std::optional<File> FindPath(std::string_view path) const;

  // The root storage: entry 0 of the directory when it is a root entry. None, with the
  // reason, when the directory holds no entry (kEof), ends inside its first one
  // (kUnexpectedEof), or begins with an entry of another type (kNoRoot).
  Lookup Root() const;

  // The entry of type `type` named `name` among the entries of `storage` (the root or a
  // storage), never one of a storage below it (an embedded object's). Names compare as the
  // format compares them: each UTF-16 unit upper-cased on its own; the stored name ends at its
  // first zero unit. The entry is found as the format defines: by the search down the storage's
  // tree of children (ordered by name length, then by the upper-cased names), so an entry of the
  // same name elsewhere in the tree (a decoy) is never taken. When that search does not find
  // it (a writer that leaves the tree unordered), the whole tree under the storage's Child link
  // is walked through its Left and Right links, each entry at most once, and the first entry
  // met wins. None, with kEof, when no entry matches, or with kUnexpectedEof when the
  // directory ends inside an entry that the lookup reached. Reads only the entries it visits:
  // the directory is never held whole.
  Lookup FindChild(const File& storage, std::string_view name, uint8_t type) const;

  // The first stream entry named `name` in directory order, anywhere in the file.
  std::optional<File> FindStream(std::string_view name) const;

  // Every storage and stream reachable from the root through the directory tree, each with
  // its "/"-separated path, depth first (each entry visited once, so a damaged tree ends).
  std::vector<std::pair<std::string, File>> Walk() const;

  // The root entry among entries: entry 0 when it is a root, else the last "Root Entry".
  static const File* RootOf(const std::vector<File>& entries);

  // The whole stream of entry, at most its declared Size; fewer bytes when its chain ends
  // first. Fails when Size exceeds limit, so nothing larger than limit is ever allocated, and
  // when the stream lives in the mini stream but the file has no root entry.
  Result<std::string> ReadStream(const File& entry, uint64_t limit) const;

 private:
  struct Tables {
    std::shared_ptr<const Source> source;
    Header header;
    uint32_t lsector = 512;
    uint64_t sector_count = 0;  // whole or partial sectors that the source holds
    std::vector<uint32_t> fat;
    std::vector<uint32_t> minifat;
  };
  explicit Ole(std::shared_ptr<const Tables> t) : t_(std::move(t)) {}
  Status readMSAT(Tables& t);
  StreamReader DirectoryReader() const;

  std::shared_ptr<const Tables> t_;
  friend class StreamReader;
};

// The outcome of a read or a seek: a count or position, and an error text that is empty on
// success, kEof at the end of the stream, or a read error of the source.
struct IoResult {
  uint64_t count = 0;
  std::string error;
  bool ok() const { return error.empty(); }
};

// A seekable reader over one sector chain. The chain is followed through its table once,
// when the reader is made: it ends at ENDOFCHAIN or any other marker id, at a link beyond
// the table, and after as many links as the source has sectors (so a looping chain ends and
// no sector is read more often than the file could hold it).
class StreamReader {
 public:
  StreamReader() = default;

  // Reads up to n bytes at the current place and moves on. Reads on to the end of the chain
  // (the unused tail of the last sector included), whatever the declared size; returns fewer
  // than n bytes with kEof when the chain or the source ends first.
  IoResult Read(char* buf, size_t n);

  // Moves the place: whence 0 from the start, any other whence from the current place.
  // Returns the logical position; kEof when the target is not below the declared size (the
  // position is then the size) or lies past the end of the chain.
  IoResult Seek(int64_t offset, int whence);

  // Reads up to n bytes at stream position pos without moving the place; fewer than n at
  // the end of the chain or the source.
  size_t ReadAt(uint64_t pos, char* buf, size_t n, std::string* error) const;

  // The declared size and the bytes that the chain covers.
  uint64_t size() const { return size_; }
  uint64_t ChainBytes() const { return chain_.size() * static_cast<uint64_t>(sector_size_); }

 private:
  friend class Ole;
  std::shared_ptr<const Source> source_;        // sectors of the file, or
  std::shared_ptr<const StreamReader> reader_;  // the mini stream's reader
  // Reads directly from the backing source or the mini stream's reader.
  size_t ReadDirect(uint64_t pos, char* buf, size_t n, std::string* error) const;

  std::vector<uint32_t> chain_;
  uint32_t sector_size_ = 512;
  uint64_t size_ = 0;
  uint64_t offset_ = 0;  // the place in the chain
  // Read-ahead over a file: stream bytes [cache_pos_, cache_pos_ + cache_.size()).
  mutable std::string cache_;
  mutable uint64_t cache_pos_ = 0;
};

}  // namespace sarvo::ole2

#endif  // SARVO_OFFICE_PARSE_OLE2_OLE2_H_
