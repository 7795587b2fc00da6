// A sequential reader of 7z and RAR archives over libarchive, from an open scanned file or
// from bytes in memory, with the current entry's content offered as a member stream.
//
// The reader is never given a password. Names are taken as UTF-8 whatever the process
// locale: libarchive's name conversions run under a UTF-8 locale of the calling thread only.
#ifndef SARVO_CONTENT_EXTRACT_ENGINE_CONTENTTOTEXT_COMPRESSEXTRACTOR_LIBARCHIVE_READER_H_
#define SARVO_CONTENT_EXTRACT_ENGINE_CONTENTTOTEXT_COMPRESSEXTRACTOR_LIBARCHIVE_READER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "content-extract-engine/contenttotext/compressextractor/archiveframe.h"
#include "utils/utilfunc/result.h"

struct archive;
struct archive_entry;

namespace sarvo::compressextractor::detail {

enum class ArchiveKind { kSevenZip, kRar };

// The error text of an encrypted member's data.
inline constexpr char kEncryptedMember[] = "the member is encrypted and no password is given";

// One entry as the walks need it.
struct ArchiveEntry {
  std::string name;        // the member's path inside the archive, UTF-8 where it converts
  int64_t size = -1;       // the recorded uncompressed size, or -1 when none is recorded
  bool regular = false;    // a regular file (not a directory, link, device, FIFO or socket)
  bool encrypted = false;  // the entry's data is encrypted
};

class LibarchiveReader final : public MemberStream {
 public:
  // Opens a reader over the open file `fd` (not owned; it must stay open while the reader is
  // used) or over `bytes` (which must outlive the reader), and reads the first entry's
  // header, so that bytes that hold no readable archive fail here with libarchive's text. A 7z
  // header that asks for more than it could hold fails first, before libarchive reads it
  // (CheckSevenZipHeader).
  static Result<std::unique_ptr<LibarchiveReader>> OpenFd(int fd, ArchiveKind kind);
  static Result<std::unique_ptr<LibarchiveReader>> OpenBytes(std::string_view bytes,
                                                             ArchiveKind kind);
  ~LibarchiveReader() override;
  LibarchiveReader(const LibarchiveReader&) = delete;
  LibarchiveReader& operator=(const LibarchiveReader&) = delete;

  enum class Step { kEntry, kEnd, kError };
  // Steps to the next entry (the first call gives the entry read at open), skipping what was
  // left unread of the current one. kError leaves the error text in `error`.
  Step Next(ArchiveEntry& entry, std::string& error);

  // The current entry's content. Data that ends short of the recorded size, or an encrypted
  // entry (no password is ever given), is an error.
  Result<Chunk> Read(std::span<char> buffer) override;
  int64_t DeclaredSize() const override { return entry_.size; }

 private:
  explicit LibarchiveReader(ArchiveKind kind);
  Result<void> Start(int open_result);

  archive* a_ = nullptr;
  ArchiveKind kind_;
  ArchiveEntry entry_;
  bool first_pending_ = false;  // the header read at open is not yet handed out
  bool at_end_ = false;         // the first step already met the end of the archive
  int64_t delivered_ = 0;
};

}  // namespace sarvo::compressextractor::detail

#endif  // SARVO_CONTENT_EXTRACT_ENGINE_CONTENTTOTEXT_COMPRESSEXTRACTOR_LIBARCHIVE_READER_H_
