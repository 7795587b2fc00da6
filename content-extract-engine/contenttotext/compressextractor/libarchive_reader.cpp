// LibarchiveReader: libarchive's 7z and RAR readers behind the member stream of the walks.
#include "content-extract-engine/contenttotext/compressextractor/libarchive_reader.h"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "content-extract-engine/contenttotext/extractor_interface/readrecord.h"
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

// True when libarchive failed for lack of memory, its own or a decoder's below it (its 7z
// header reader says so in words only).
bool RanOutOfMemory(archive* a) {
  if (archive_errno(a) == ENOMEM) return true;
  const char* text = archive_error_string(a);
  return text != nullptr && std::strstr(text, "allocate memory") != nullptr;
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

// The archive's bytes handed to libarchive in pieces that never cross the end of a guarded
// file's data, so that libarchive, reading on past that end while it decodes the file, asks
// for the bytes there and is refused them.
struct LibarchiveReader::GuardedClient {
  const ArchiveBytes* bytes = nullptr;
  std::string_view memory;     // the bytes when they are in memory
  std::vector<uint64_t> ends;  // the guarded files' data ends, ascending
  std::vector<char> buffer;    // a piece read from the file
  uint64_t pos = 0;
  uint64_t armed_end = UINT64_MAX;  // no byte at or past this is handed out
  bool tripped = false;             // libarchive asked for a byte past the armed end

  uint64_t Stop() const {
    uint64_t stop = std::min(bytes->Size(), armed_end);
    auto next = std::upper_bound(ends.begin(), ends.end(), pos);
    if (next != ends.end()) stop = std::min(stop, *next);
    return stop;
  }

  static la_ssize_t Read(archive* a, void* data, const void** out) {
    auto* c = static_cast<GuardedClient*>(data);
    if (c->pos >= c->bytes->Size()) return 0;
    if (c->pos >= c->armed_end) {
      c->tripped = true;
      archive_set_error(a, EINVAL, "%s", kRarReadPast);
      return ARCHIVE_FATAL;
    }
    const size_t n = static_cast<size_t>(std::min<uint64_t>(c->Stop() - c->pos, kChunk));
    if (!c->memory.empty()) {
      *out = c->memory.data() + c->pos;
    } else {
      c->buffer.resize(n);
      if (!c->bytes->ReadAt(c->pos, c->buffer.data(), n)) {
        archive_set_error(a, EIO, "cannot read the archive");
        return ARCHIVE_FATAL;
      }
      *out = c->buffer.data();
    }
    c->pos += n;
    return static_cast<la_ssize_t>(n);
  }

  static la_int64_t Skip(archive*, void* data, la_int64_t request) {
    auto* c = static_cast<GuardedClient*>(data);
    const uint64_t limit = std::min(c->bytes->Size(), c->armed_end);
    const uint64_t n = std::min<uint64_t>(static_cast<uint64_t>(std::max<la_int64_t>(request, 0)),
                                          limit > c->pos ? limit - c->pos : 0);
    c->pos += n;
    return static_cast<la_int64_t>(n);
  }

  static constexpr size_t kChunk = limits::kArchiveReadChunk;
};

LibarchiveReader::LibarchiveReader(ArchiveKind kind, int fd, std::string_view bytes)
    : kind_(kind), fd_(fd), bytes_(bytes) {
  if (fd_ >= 0) {
    struct stat st {};
    const uint64_t size = fstat(fd_, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    source_ = std::make_unique<FdBytes>(fd_, size);
  } else {
    source_ = std::make_unique<MemoryBytes>(bytes_);
  }
}

LibarchiveReader::~LibarchiveReader() {
  if (a_ != nullptr) archive_read_free(a_);
}

std::string LibarchiveReader::Failure() {
  std::string text = ErrorText(a_);
  if (RanOutOfMemory(a_)) {
    out_of_memory_ = true;
    extractor_interface::NoteOutOfMemory(text);
  }
  return text;
}

Result<void> LibarchiveReader::OpenArchive() {
  if (a_ != nullptr) archive_read_free(a_);
  a_ = archive_read_new();
  if (a_ == nullptr) {
    out_of_memory_ = true;
    extractor_interface::NoteOutOfMemory("cannot allocate an archive reader");
    return Fail("cannot allocate an archive reader");
  }
  if (kind_ == ArchiveKind::kSevenZip) {
    archive_read_support_format_7zip(a_);
  } else {
    archive_read_support_format_rar(a_);
    archive_read_support_format_rar5(a_);
  }
  int r;
  if (client_ != nullptr) {
    client_->pos = 0;
    client_->armed_end = UINT64_MAX;
    client_->tripped = false;
    archive_read_set_read_callback(a_, GuardedClient::Read);
    archive_read_set_skip_callback(a_, GuardedClient::Skip);
    archive_read_set_callback_data(a_, client_.get());
    r = archive_read_open1(a_);
  } else if (fd_ >= 0) {
    if (lseek(fd_, 0, SEEK_SET) < 0) return Fail(std::strerror(errno));
    r = archive_read_open_fd(a_, fd_, static_cast<size_t>(limits::kArchiveReadChunk));
  } else {
    r = archive_read_open_memory(a_, bytes_.data(), bytes_.size());
  }
  if (r != ARCHIVE_OK) return Fail(Failure());
  return {};
}

void LibarchiveReader::TakeEntry(archive_entry* e) {
  entry_ = EntryOf(e);
  guard_end_ = 0;
  read_failed_ = false;
  read_to_end_ = false;
  ++index_;
  // The noted files come in archive order, as the entries do.
  while (next_noted_ < rar5_.files.size() &&
         rar5_.files[next_noted_].index < static_cast<uint64_t>(index_)) {
    ++next_noted_;
  }
  if (index_ < 0 || next_noted_ >= rar5_.files.size() ||
      rar5_.files[next_noted_].index != static_cast<uint64_t>(index_)) {
    return;
  }
  const Rar5File& file = rar5_.files[next_noted_];
  // The look and libarchive walk the same file headers; the name tells if they part.
  if (file.name != entry_.name) return;
  if (file.encrypted) entry_.encrypted = true;
  guard_end_ = file.guard_end;
}

Result<void> LibarchiveReader::Start() {
  if (kind_ == ArchiveKind::kRar) {
    rar5_ = WalkRar5(*source_);
    if (rar5_.guarded) {
      client_ = std::make_unique<GuardedClient>();
      client_->bytes = source_.get();
      client_->memory = fd_ >= 0 ? std::string_view() : bytes_;
      for (const Rar5File& f : rar5_.files) {
        if (f.guard_end != 0) client_->ends.push_back(f.guard_end);
      }
      std::sort(client_->ends.begin(), client_->ends.end());
    }
  }
  if (auto opened = OpenArchive(); !opened) return opened;
  archive_entry* e = nullptr;
  const int r = archive_read_next_header(a_, &e);
  if (r == ARCHIVE_EOF) {
    at_end_ = true;
    return {};
  }
  if (r < ARCHIVE_WARN) return Fail(Failure());
  TakeEntry(e);
  first_pending_ = true;
  return {};
}

bool LibarchiveReader::Reopen() {
  if (out_of_memory_ || reopen_spent_ || reopens_ >= limits::kSevenZipReopenLimit) return false;
  ++reopens_;
  if (!OpenArchive()) return false;
  // Stepping over entries unread decodes nothing: libarchive only counts what it skips.
  for (int64_t i = 0; i <= index_; ++i) {
    archive_entry* e = nullptr;
    if (archive_read_next_header(a_, &e) < ARCHIVE_WARN) return false;
  }
  return true;
}

void LibarchiveReader::DrainGuarded() {
  client_->armed_end = guard_end_;
  char scratch[4096];
  while (archive_read_data(a_, scratch, sizeof(scratch)) > 0) {
  }
  client_->armed_end = UINT64_MAX;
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
  std::unique_ptr<LibarchiveReader> reader(new LibarchiveReader(kind, fd, {}));
  if (auto started = reader->Start(); !started) return tl::unexpected(started.error());
  return reader;
}

Result<std::unique_ptr<LibarchiveReader>> LibarchiveReader::OpenBytes(std::string_view bytes,
                                                                      ArchiveKind kind) {
  if (kind == ArchiveKind::kSevenZip) {
    auto sound = CheckSevenZipHeader(MemoryBytes(bytes));
    if (!sound) return tl::unexpected(sound.error());
  }
  const Utf8Locale utf8;
  std::unique_ptr<LibarchiveReader> reader(new LibarchiveReader(kind, -1, bytes));
  if (auto started = reader->Start(); !started) return tl::unexpected(started.error());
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
  // libarchive's 7z reader does not go on after a member's data failed to decode.
  const bool may_reopen = kind_ == ArchiveKind::kSevenZip;
  bool reopened = false;
  if (may_reopen && read_failed_) {
    if (!Reopen()) {
      error = ErrorText(a_);
      return Step::kError;
    }
    reopened = true;
  }
  // In a solid archive libarchive decodes what it skips: a guarded entry is read to its end
  // here, with the guard, rather than skipped.
  if (client_ != nullptr && rar5_.solid && guard_end_ != 0 && !read_to_end_ && !read_failed_) {
    DrainGuarded();
  }
  archive_entry* e = nullptr;
  int r = archive_read_next_header(a_, &e);
  if (r < ARCHIVE_WARN && r != ARCHIVE_EOF && may_reopen && !reopened && !read_to_end_ &&
      !RanOutOfMemory(a_) && Reopen()) {
    // The step skipped an entry left unread by decoding it, and that failed.
    r = archive_read_next_header(a_, &e);
    reopened = true;
  }
  after_reopen_ = reopened;
  if (r == ARCHIVE_EOF) {
    at_end_ = true;
    return Step::kEnd;
  }
  if (r < ARCHIVE_WARN) {
    error = Failure();
    return Step::kError;
  }
  TakeEntry(e);
  entry = entry_;
  return Step::kEntry;
}

Result<MemberStream::Chunk> LibarchiveReader::Read(std::span<char> buffer) {
  // libarchive hands out nothing, without an error, for some encrypted entries, and the
  // encrypted bytes themselves for others.
  if (entry_.encrypted) return Fail(kEncryptedMember);
  const Utf8Locale utf8;
  if (client_ != nullptr) client_->armed_end = guard_end_ != 0 ? guard_end_ : UINT64_MAX;
  Chunk chunk;
  const auto failed = [&](std::string text) -> Result<Chunk> {
    read_failed_ = true;
    if (after_reopen_ && delivered_ == 0) reopen_spent_ = true;
    if (client_ != nullptr) {
      client_->armed_end = UINT64_MAX;
      if (client_->tripped) text = kRarReadPast;
    }
    return Fail(std::move(text));
  };
  while (chunk.n < buffer.size()) {
    const la_ssize_t got = archive_read_data(a_, buffer.data() + chunk.n, buffer.size() - chunk.n);
    if (got < 0) return failed(Failure());
    if (got == 0) {
      if (entry_.size >= 0 && delivered_ < entry_.size) {
        return failed(
            fmt::format("member data ends after {} of {} bytes", delivered_, entry_.size));
      }
      chunk.end = true;
      read_to_end_ = true;
      break;
    }
    chunk.n += static_cast<size_t>(got);
    delivered_ += got;
    after_reopen_ = false;
    if (entry_.size >= 0 && delivered_ > entry_.size) {
      return failed(fmt::format("member data runs past its recorded {} bytes", entry_.size));
    }
  }
  if (client_ != nullptr) client_->armed_end = UINT64_MAX;
  return chunk;
}

}  // namespace sarvo::compressextractor::detail
