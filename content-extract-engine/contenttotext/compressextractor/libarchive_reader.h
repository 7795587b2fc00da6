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
#include "content-extract-engine/contenttotext/compressextractor/rarheader.h"
#include "content-extract-engine/contenttotext/compressextractor/sevenzheader.h"
#include "utils/utilfunc/result.h"

struct archive;
struct archive_entry;

namespace sarvo::compressextractor::detail {

enum class ArchiveKind { kSevenZip, kRar };

// The error text of an encrypted member's data.
inline constexpr char kEncryptedMember[] = "the member is encrypted and no password is given";
// The error text of a RAR member whose compressed data would lead libarchive past its end.
inline constexpr char kRarReadPast[] =
    "Damaged RAR archive: the member's compressed data runs past its end";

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
  // (CheckSevenZipHeader). A RAR 5 archive's headers are looked at first too (WalkRar5): its
  // encrypted files are flagged, and a compressed file whose data could lead libarchive past
  // its end is read with the archive ending there for libarchive (the read fails with
  // kRarReadPast instead).
  //
  // Memory that libarchive, or a decoder below it, cannot allocate is noted as the file's
  // memory fault (extractor_interface::NoteOutOfMemory) wherever it comes: at open, on a step
  // or in a read, which then fails with libarchive's text.
  static Result<std::unique_ptr<LibarchiveReader>> OpenFd(int fd, ArchiveKind kind);
  static Result<std::unique_ptr<LibarchiveReader>> OpenBytes(std::string_view bytes,
                                                             ArchiveKind kind);
  ~LibarchiveReader() override;
  LibarchiveReader(const LibarchiveReader&) = delete;
  LibarchiveReader& operator=(const LibarchiveReader&) = delete;

  enum class Step { kEntry, kEnd, kError };
  // Steps to the next entry (the first call gives the entry read at open), skipping what was
  // left unread of the current one. kError leaves the error text in `error`. After a 7z
  // member that could not be read, or a step that failed past one left unread, the archive is
  // opened again and walked to the entry after it (at most limits::kSevenZipReopenLimit times),
  // so that members in other folders are still read.
  Step Next(ArchiveEntry& entry, std::string& error);

  // The current entry's content. Data that ends short of the recorded size, or an encrypted
  // entry (no password is ever given), is an error.
  Result<Chunk> Read(std::span<char> buffer) override;
  int64_t DeclaredSize() const override { return entry_.size; }

 private:
  struct GuardedClient;

  LibarchiveReader(ArchiveKind kind, int fd, std::string_view bytes);
  // Makes a fresh libarchive reader over the source and opens it; the error text on failure.
  Result<void> OpenArchive();
  Result<void> Start();
  // Opens the archive again and steps past the entries up to the current one, unread.
  bool Reopen();
  // The current entry as libarchive gives it, with what the header look knows of it.
  void TakeEntry(archive_entry* e);
  // Reads what is left of a guarded entry of a solid archive, whose skip decodes it.
  void DrainGuarded();
  // libarchive's error text, noted as a memory fault when memory ran out.
  std::string Failure();

  archive* a_ = nullptr;
  ArchiveKind kind_;
  int fd_;  // the source: an open file (not owned), or -1 and `bytes_`
  std::string_view bytes_;
  std::unique_ptr<ArchiveBytes> source_;
  Rar5Layout rar5_;
  std::unique_ptr<GuardedClient> client_;  // only for a RAR 5 archive with guarded files
  ArchiveEntry entry_;
  uint64_t guard_end_ = 0;      // the current entry's guard (Rar5File::guard_end)
  int64_t index_ = -1;          // the current entry's place among the archive's entries
  size_t next_noted_ = 0;       // the first of rar5_.files not before the current entry
  bool first_pending_ = false;  // the header read at open is not yet handed out
  bool at_end_ = false;         // the first step already met the end of the archive
  bool read_failed_ = false;    // a read of the current entry failed
  bool read_to_end_ = false;    // the current entry was read to its end
  bool out_of_memory_ = false;  // memory ran out in libarchive: it is not walked on
  int reopens_ = 0;
  // The current entry is the first read after a reopen and has given nothing yet.
  bool after_reopen_ = false;
  // An entry failed before giving anything right after a reopen: in a solid block each later
  // entry would decode the block again to the same damage, so the archive is not reopened.
  bool reopen_spent_ = false;
  int64_t delivered_ = 0;
};

}  // namespace sarvo::compressextractor::detail

#endif  // SARVO_CONTENT_EXTRACT_ENGINE_CONTENTTOTEXT_COMPRESSEXTRACTOR_LIBARCHIVE_READER_H_
