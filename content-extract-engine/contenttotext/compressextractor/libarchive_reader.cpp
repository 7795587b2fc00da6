// LibarchiveReader: libarchive's 7z and RAR readers behind the member stream of the walks.
#include "content-extract-engine/contenttotext/compressextractor/libarchive_reader.h"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <locale.h>
#include <sys/stat.h>

#include <algorithm>

#include "content-extract-engine/contenttotext/compressextractor/sevenzheader.h"
#include "utils/utilfunc/limits.h"

namespace sarvo::compressextractor::detail {
namespace {

// Puts the calling thread under a UTF-8 character locale for the life of the guard, so that
// libarchive converts UTF-16 and UTF-8 names to UTF-8; the process locale is not touched.
class Utf8Locale {
 public:
  Utf8Locale() {
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    if (utf8 != locale_t{}) previous_ = uselocale(utf8);
  }
  ~Utf8Locale() {
    if (previous_ != locale_t{}) uselocale(previous_);
  }
  Utf8Locale(const Utf8Locale&) = delete;
  Utf8Locale& operator=(const Utf8Locale&) = delete;

 private:
  locale_t previous_{};
};

std::string ErrorText(archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr ? text : "damaged or truncated archive";
}

ArchiveEntry EntryOf(archive_entry* e) {
  ArchiveEntry out;
  const char* name = archive_entry_pathname_utf8(e);
  if (name == nullptr) name = archive_entry_pathname(e);
  if (name != nullptr) out.name = name;
  if (archive_entry_size_is_set(e) != 0) out.size = archive_entry_size(e);
  out.regular = archive_entry_filetype(e) == AE_IFREG;
  out.encrypted = archive_entry_is_data_encrypted(e) != 0;
  return out;
}

}  // namespace

LibarchiveReader::LibarchiveReader(ArchiveKind kind) : a_(archive_read_new()), kind_(kind) {
  if (a_ == nullptr) return;
  if (kind_ == ArchiveKind::kSevenZip) {
    archive_read_support_format_7zip(a_);
  } else {
    archive_read_support_format_rar(a_);
    archive_read_support_format_rar5(a_);
  }
}

LibarchiveReader::~LibarchiveReader() {
  if (a_ != nullptr) archive_read_free(a_);
}

Result<void> LibarchiveReader::Start(int open_result) {
  if (open_result != ARCHIVE_OK) return Fail(ErrorText(a_));
  archive_entry* e = nullptr;
  const int r = archive_read_next_header(a_, &e);
  if (r == ARCHIVE_EOF) {
    at_end_ = true;
    return {};
  }
  if (r < ARCHIVE_WARN) return Fail(ErrorText(a_));
  entry_ = EntryOf(e);
  first_pending_ = true;
  return {};
}

Result<std::unique_ptr<LibarchiveReader>> LibarchiveReader::OpenFd(int fd, ArchiveKind kind) {
  if (kind == ArchiveKind::kSevenZip) {
    struct stat st {};
    if (fstat(fd, &st) == 0) {
      auto sound = CheckSevenZipHeader(FdBytes(fd, static_cast<uint64_t>(st.st_size)));
      if (!sound) return tl::unexpected(sound.error());
    }
  }
  const Utf8Locale utf8;
  std::unique_ptr<LibarchiveReader> reader(new LibarchiveReader(kind));
  if (reader->a_ == nullptr) return Fail("cannot allocate an archive reader");
  auto started = reader->Start(
      archive_read_open_fd(reader->a_, fd, static_cast<size_t>(limits::kArchiveReadChunk)));
  if (!started) return tl::unexpected(started.error());
  return reader;
}

Result<std::unique_ptr<LibarchiveReader>> LibarchiveReader::OpenBytes(std::string_view bytes,
                                                                      ArchiveKind kind) {
  if (kind == ArchiveKind::kSevenZip) {
    auto sound = CheckSevenZipHeader(MemoryBytes(bytes));
    if (!sound) return tl::unexpected(sound.error());
  }
  const Utf8Locale utf8;
  std::unique_ptr<LibarchiveReader> reader(new LibarchiveReader(kind));
  if (reader->a_ == nullptr) return Fail("cannot allocate an archive reader");
  auto started = reader->Start(archive_read_open_memory(reader->a_, bytes.data(), bytes.size()));
  if (!started) return tl::unexpected(started.error());
  return reader;
}

LibarchiveReader::Step LibarchiveReader::Next(ArchiveEntry& entry, std::string& error) {
  delivered_ = 0;
  if (first_pending_) {
    first_pending_ = false;
    entry = entry_;
    return Step::kEntry;
  }
  if (at_end_) return Step::kEnd;
  const Utf8Locale utf8;
  archive_entry* e = nullptr;
  const int r = archive_read_next_header(a_, &e);
  if (r == ARCHIVE_EOF) {
    at_end_ = true;
    return Step::kEnd;
  }
  if (r < ARCHIVE_WARN) {
    error = ErrorText(a_);
    return Step::kError;
  }
  entry_ = EntryOf(e);
  entry = entry_;
  return Step::kEntry;
}

Result<MemberStream::Chunk> LibarchiveReader::Read(std::span<char> buffer) {
  // libarchive hands out nothing, without an error, for some encrypted entries.
  if (entry_.encrypted) return Fail(kEncryptedMember);
  const Utf8Locale utf8;
  Chunk chunk;
  while (chunk.n < buffer.size()) {
    const la_ssize_t got = archive_read_data(a_, buffer.data() + chunk.n, buffer.size() - chunk.n);
    if (got < 0) return Fail(ErrorText(a_));
    if (got == 0) {
      if (entry_.size >= 0 && delivered_ < entry_.size) {
        return Fail(fmt::format("member data ends after {} of {} bytes", delivered_, entry_.size));
      }
      chunk.end = true;
      return chunk;
    }
    chunk.n += static_cast<size_t>(got);
    delivered_ += got;
    if (entry_.size >= 0 && delivered_ > entry_.size) {
      return Fail(fmt::format("member data runs past its recorded {} bytes", entry_.size));
    }
  }
  return chunk;
}

}  // namespace sarvo::compressextractor::detail
