// The compound-file reader: sources, header, FAT and mini-FAT, directory and stream readers.
#include "office-parse/ole2/ole2.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "office-parse/ole2/icustatus.h"
#include "utils/utilfunc/errnotext.h"
#include "utils/utilfunc/utf8.h"
#include "utils/utilfunc/wholefile.h"

namespace sarvo::ole2 {
namespace {

constexpr size_t kHeaderSize = 512;
constexpr size_t kEntrySize = 128;
constexpr uint32_t kMiniSectorSize = 64;
constexpr size_t kHeaderFatIds = 109;

uint16_t U16(const char* p) {
  return static_cast<uint16_t>(static_cast<unsigned char>(p[0]) |
                               (static_cast<unsigned char>(p[1]) << 8));
}

uint32_t U32(const char* p) {
  return static_cast<uint32_t>(U16(p)) | (static_cast<uint32_t>(U16(p + 2)) << 16);
}

uint64_t U64(const char* p) {
  return static_cast<uint64_t>(U32(p)) | (static_cast<uint64_t>(U32(p + 4)) << 32);
}

// The error text of errno as the file layer reports it ("no such file or directory").
// An error text with its first letter in lower case ("no such file or directory").
std::string LowerFirst(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

std::string LowercaseErrnoText(int err) { return LowerFirst(utilfunc::ErrnoText(err)); }

class MemoryBytes final : public Source {
 public:
  explicit MemoryBytes(std::string_view bytes) : bytes_(bytes) {}
  uint64_t Size() const override { return bytes_.size(); }
  size_t ReadAt(uint64_t pos, char* buf, size_t n, std::string*) const override {
    if (pos >= bytes_.size()) return 0;
    const size_t count = std::min<uint64_t>(n, bytes_.size() - pos);
    std::memcpy(buf, bytes_.data() + pos, count);
    return count;
  }

 private:
  std::string_view bytes_;
};

class OwnedBytes final : public Source {
 public:
  explicit OwnedBytes(std::string bytes) : bytes_(std::move(bytes)), view_(bytes_) {}
  uint64_t Size() const override { return view_.Size(); }
  size_t ReadAt(uint64_t pos, char* buf, size_t n, std::string* error) const override {
    return view_.ReadAt(pos, buf, n, error);
  }
  bool InMemory() const override { return true; }

 private:
  std::string bytes_;
  MemoryBytes view_;
};

class FileBytes final : public Source {
 public:
  FileBytes(int fd, uint64_t size) : fd_(fd), size_(size) {}
  ~FileBytes() override { ::close(fd_); }
  FileBytes(const FileBytes&) = delete;
  FileBytes& operator=(const FileBytes&) = delete;

  uint64_t Size() const override { return size_; }
  size_t ReadAt(uint64_t pos, char* buf, size_t n, std::string* error) const override {
    if (pos >= size_) return 0;
    n = static_cast<size_t>(std::min<uint64_t>(n, size_ - pos));
    size_t done = 0;
    while (done < n) {
      const ssize_t got = ::pread(fd_, buf + done, n - done, static_cast<off_t>(pos + done));
      if (got < 0) {
        if (errno == EINTR) continue;
        if (error) *error = "read: " + LowercaseErrnoText(errno);
        break;
      }
      if (got == 0) break;
      done += static_cast<size_t>(got);
    }
    return done;
  }

 private:
  int fd_;
  uint64_t size_;
};

// Appends the UTF-8 form of UTF-16 units, each unpaired surrogate as U+FFFD.
void AppendUtf16(const uint16_t* units, size_t n, std::string& out) {
  if (n == 0) return;
  std::vector<UChar> in(units, units + n);
  const size_t start = out.size();
  out.resize(start + n * 3);
  int32_t written = 0;
  int32_t subs = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data() + start, static_cast<int32_t>(n * 3), &written, in.data(),
                     static_cast<int32_t>(n), 0xFFFD, &subs, &status);
  ThrowIfOutOfMemory(status);
  out.resize(U_SUCCESS(status) ? start + static_cast<size_t>(written) : start);
}

File ParseEntry(const char* p, uint32_t id) {
  File f;
  for (size_t i = 0; i < f.NameBts.size(); ++i) f.NameBts[i] = U16(p + 2 * i);
  f.Bsize = U16(p + 64);
  f.Type = static_cast<uint8_t>(p[66]);
  f.Flag = static_cast<uint8_t>(p[67]);
  f.Left = U32(p + 68);
  f.Right = U32(p + 72);
  f.Child = U32(p + 76);
  for (size_t i = 0; i < f.Guid.size(); ++i) f.Guid[i] = U16(p + 80 + 2 * i);
  f.Userflags = U32(p + 96);
  f.Time[0] = U64(p + 100);
  f.Time[1] = U64(p + 108);
  f.Sstart = U32(p + 116);
  f.Size = U32(p + 120);
  f.Proptype = U32(p + 124);
  f.id = id;
  return f;
}

}  // namespace

// ---- Sources ----

std::shared_ptr<const Source> MemorySource(std::string_view bytes) {
  return std::make_shared<MemoryBytes>(bytes);
}

std::shared_ptr<const Source> OwnedMemorySource(std::string bytes) {
  return std::make_shared<OwnedBytes>(std::move(bytes));
}

Result<std::shared_ptr<const Source>> FileSource(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return Fail("stat: " + LowercaseErrnoText(err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail("not a regular file");
  }
  return std::shared_ptr<const Source>(
      std::make_shared<FileBytes>(fd, static_cast<uint64_t>(st.st_size)));
}

Result<std::shared_ptr<const Source>> OpenFileSource(const std::string& path) {
  auto file = utilfunc::OpenDocumentFile(path);
  if (!file) return Fail("open " + path + ": " + LowerFirst(file.error().message));
  // An inherited descriptor is read through a duplicate, from its start, and left open.
  int fd = file->owned.valid() ? file->owned.release() : ::fcntl(file->fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return Fail("open " + path + ": " + LowercaseErrnoText(errno));
  auto source = FileSource(fd);
  if (!source) return Fail("open " + path + ": " + source.error().message);
  return source;
}

// ---- Header and entries ----

Result<Header> parseHeader(std::string_view bytes) {
  char raw[kHeaderSize] = {};
  std::memcpy(raw, bytes.data(), std::min(bytes.size(), kHeaderSize));
  Header h;
  h.Id = {U32(raw), U32(raw + 4)};
  for (size_t i = 0; i < 4; ++i) h.Clid[i] = U32(raw + 8 + 4 * i);
  h.Verminor = U16(raw + 24);
  h.Verdll = U16(raw + 26);
  h.Byteorder = U16(raw + 28);
  h.Lsectorb = U16(raw + 30);
  h.Lssectorb = U16(raw + 32);
  h.Cfat = U32(raw + 44);
  h.Dirstart = U32(raw + 48);
  h.Sectorcutoff = U32(raw + 56);
  h.Sfatstart = U32(raw + 60);
  h.Csfat = U32(raw + 64);
  h.Difstart = U32(raw + 68);
  h.Cdif = U32(raw + 72);
  for (size_t i = 0; i < kHeaderFatIds; ++i) h.Msat[i] = U32(raw + 76 + 4 * i);
  if (h.Id[0] != 0xE011CFD0 || h.Id[1] != 0xE11AB1A1 || h.Byteorder != 0xFFFE) {
    return Fail(std::string(kNotExcelFile));
  }
  return h;
}

std::string File::Name() const {
  std::string out;
  if (Bsize < 2 || Bsize > 66) return out;
  AppendUtf16(NameBts.data(), Bsize / 2 - 1, out);
  return out;
}

// ---- Opening and tables ----

Result<Ole> Ole::Open(std::shared_ptr<const Source> source, std::string_view) {
  auto t = std::make_shared<Tables>();
  t->source = std::move(source);
  char raw[kHeaderSize] = {};
  std::string error;
  t->source->ReadAt(0, raw, kHeaderSize, &error);
  if (!error.empty()) return Fail(error);
  auto header = parseHeader(std::string_view(raw, kHeaderSize));
  if (!header) return tl::unexpected(header.error());
  t->header = *header;
  // Version 4 files have 4096-byte sectors; every other header is read with 512-byte ones.
  t->lsector = (t->header.Verdll == 4 && t->header.Lsectorb == 12) ? 4096 : 512;
  const uint64_t size = t->source->Size();
  t->sector_count = size > t->lsector ? (size - t->lsector + t->lsector - 1) / t->lsector : 0;
  Ole ole(t);
  if (Status built = ole.readMSAT(*t); !built) return tl::unexpected(built.error());
  return ole;
}

Status Ole::readMSAT(Tables& t) {
  const uint32_t ids_per_sector = t.lsector / 4;
  std::vector<char> sector(t.lsector);
  // Reads one sector (zeros past the end of the source) into `sector`.
  auto read_sector = [&](uint32_t id) -> Status {
    std::fill(sector.begin(), sector.end(), 0);
    std::string error;
    t.source->ReadAt((static_cast<uint64_t>(id) + 1) * t.lsector, sector.data(), t.lsector, &error);
    if (!error.empty()) return Fail(error);
    return Ok();
  };
  // A file cannot hold more FAT sectors than sectors; this bounds the FAT to the file's size.
  const uint64_t fat_sector_cap = t.sector_count;
  uint64_t fat_sectors = 0;
  auto append_fat_sector = [&](uint32_t id) -> Status {
    if (Status s = read_sector(id); !s) return s;
    for (uint32_t i = 0; i < ids_per_sector; ++i) t.fat.push_back(U32(sector.data() + 4 * i));
    ++fat_sectors;
    return Ok();
  };

  const size_t header_fat = std::min<size_t>(t.header.Cfat, kHeaderFatIds);
  for (size_t i = 0; i < header_fat && fat_sectors < fat_sector_cap; ++i) {
    if (t.header.Msat[i] > kMaxRegularSector) break;
    if (Status s = append_fat_sector(t.header.Msat[i]); !s) return s;
  }

  // The DIF chain lists the FAT sectors after the first 109. Its walk ends at any marker id,
  // at a sector past the end of the file, and after as many steps as the file has sectors.
  uint32_t dif = t.header.Difstart;
  bool fat_done = false;
  for (uint64_t steps = 0;
       !fat_done && dif <= kMaxRegularSector && dif < t.sector_count && steps < t.sector_count;
       ++steps) {
    if (Status s = read_sector(dif); !s) return s;
    const std::vector<char> dif_sector = sector;
    for (uint32_t k = 0; k + 1 < ids_per_sector; ++k) {
      const uint32_t id = U32(dif_sector.data() + 4 * k);
      if (id > kMaxRegularSector || fat_sectors >= fat_sector_cap) {
        fat_done = true;
        break;
      }
      if (Status s = append_fat_sector(id); !s) return s;
    }
    dif = U32(dif_sector.data() + 4 * (ids_per_sector - 1));
  }

  // The mini-FAT: at most Csfat sectors of its chain through the FAT.
  uint32_t id = t.header.Sfatstart;
  for (uint64_t n = 0; n < t.header.Csfat && n < t.sector_count && id <= kMaxRegularSector; ++n) {
    if (Status s = read_sector(id); !s) return s;
    for (uint32_t i = 0; i < ids_per_sector; ++i) t.minifat.push_back(U32(sector.data() + 4 * i));
    if (id >= t.fat.size()) break;
    id = t.fat[id];
  }
  return Ok();
}

// ---- Stream readers ----

namespace {

// The sectors of the chain that starts at `start` in `sat`, at most `bound` of them.
std::vector<uint32_t> FollowChain(const std::vector<uint32_t>& sat, uint32_t start,
                                  uint64_t bound) {
  std::vector<uint32_t> chain;
  uint32_t id = start;
  while (id <= kMaxRegularSector && chain.size() < bound) {
    chain.push_back(id);
    if (id >= sat.size()) break;
    id = sat[id];
  }
  return chain;
}

}  // namespace

size_t StreamReader::ReadAt(uint64_t pos, char* buf, size_t n, std::string* error) const {
  // A reader made without a source (a mini-stream stream opened without its root entry, or
  // a default one) has no bytes.
  if (!reader_ && !source_) return 0;
  if (reader_ || source_->InMemory()) return ReadDirect(pos, buf, n, error);
  // Over a file, whole runs of sectors are read ahead so that small record reads do not each
  // cost a system call.
  constexpr size_t kReadAhead = 64 * 1024;
  size_t done = 0;
  while (done < n) {
    if (pos >= cache_pos_ && pos < cache_pos_ + cache_.size()) {
      const size_t k = std::min<uint64_t>(n - done, cache_pos_ + cache_.size() - pos);
      std::memcpy(buf + done, cache_.data() + (pos - cache_pos_), k);
      done += k;
      pos += k;
      continue;
    }
    if (n - done >= kReadAhead) {
      const size_t got = ReadDirect(pos, buf + done, n - done, error);
      return done + got;
    }
    const uint64_t start = pos - pos % sector_size_;
    cache_.resize(kReadAhead);
    cache_pos_ = start;
    const size_t got = ReadDirect(start, cache_.data(), kReadAhead, error);
    cache_.resize(got);
    if (got <= pos - start) break;
  }
  return done;
}

size_t StreamReader::ReadDirect(uint64_t pos, char* buf, size_t n, std::string* error) const {
  size_t done = 0;
  while (done < n) {
    const uint64_t index = pos / sector_size_;
    if (index >= chain_.size()) break;
    const uint32_t in_sector = static_cast<uint32_t>(pos % sector_size_);
    const uint64_t id = chain_[index];
    // Sectors that follow one another in the file are read in one go.
    uint64_t run = 1;
    while (!reader_ && index + run < chain_.size() && chain_[index + run] == id + run &&
           run * sector_size_ < n - done + in_sector) {
      ++run;
    }
    const size_t want = std::min<uint64_t>(n - done, run * sector_size_ - in_sector);
    size_t got = 0;
    if (reader_) {
      got = reader_->ReadAt(id * sector_size_ + in_sector, buf + done, want, error);
    } else {
      got = source_->ReadAt((id + 1) * sector_size_ + in_sector, buf + done, want, error);
    }
    done += got;
    pos += got;
    if (got < want) break;
  }
  return done;
}

IoResult StreamReader::Read(char* buf, size_t n) {
  IoResult r;
  std::string error;
  r.count = ReadAt(offset_, buf, n, &error);
  offset_ += r.count;
  if (r.count < n) r.error = error.empty() ? std::string(kEof) : error;
  return r;
}

IoResult StreamReader::Seek(int64_t offset, int whence) {
  int64_t target = whence == 0 ? offset : static_cast<int64_t>(offset_) + offset;
  if (target < 0) target = 0;
  const uint64_t pos = static_cast<uint64_t>(target);
  IoResult r;
  if (pos >= size_) {
    offset_ = std::min(size_, ChainBytes());
    r.count = size_;
    r.error = std::string(kEof);
  } else if (pos >= ChainBytes()) {
    offset_ = ChainBytes();
    r.count = pos;
    r.error = std::string(kEof);
  } else {
    offset_ = pos;
    r.count = pos;
  }
  return r;
}

StreamReader Ole::OpenFile(const File& entry, const File* root) const {
  StreamReader r;
  r.size_ = entry.Size;
  if (entry.Size < t_->header.Sectorcutoff) {
    if (root == nullptr) return r;
    auto inner = std::make_shared<StreamReader>();
    inner->source_ = t_->source;
    inner->sector_size_ = t_->lsector;
    inner->size_ = static_cast<uint64_t>(kMiniSectorSize) * t_->minifat.size();
    inner->chain_ = FollowChain(t_->fat, root->Sstart, t_->sector_count);
    r.sector_size_ = kMiniSectorSize;
    r.chain_ =
        FollowChain(t_->minifat, entry.Sstart,
                    std::min<uint64_t>(t_->minifat.size(), inner->ChainBytes() / kMiniSectorSize));
    r.reader_ = std::move(inner);
    return r;
  }
  r.source_ = t_->source;
  r.sector_size_ = t_->lsector;
  r.chain_ = FollowChain(t_->fat, entry.Sstart, t_->sector_count);
  return r;
}

// ---- Directory ----

StreamReader Ole::DirectoryReader() const {
  StreamReader reader;
  reader.source_ = t_->source;
  reader.sector_size_ = t_->lsector;
  reader.chain_ = FollowChain(t_->fat, t_->header.Dirstart, t_->sector_count);
  return reader;
}

Result<std::vector<File>> Ole::ListDir() const {
  StreamReader reader = DirectoryReader();
  std::vector<File> files;
  char raw[kEntrySize];
  for (uint32_t id = 0;; ++id) {
    IoResult r = reader.Read(raw, kEntrySize);
    if (r.count == 0 && r.error == kEof) {
      if (files.empty()) return Fail(std::string(kEof));
      return files;
    }
    if (r.count < kEntrySize) {
      return Fail(r.error == kEof ? std::string(kUnexpectedEof) : r.error);
    }
    File f = ParseEntry(raw, id);
    if (f.Type == kTypeUnused) return files;
    files.push_back(f);
  }
}

std::vector<File> Ole::Entries() const {
  StreamReader reader = DirectoryReader();
  std::vector<File> files;
  char raw[kEntrySize];
  for (uint32_t id = 0;; ++id) {
    IoResult r = reader.Read(raw, kEntrySize);
    if (r.count < kEntrySize) break;
    files.push_back(ParseEntry(raw, id));
  }
  return files;
}

const File* Ole::RootOf(const std::vector<File>& entries) {
  if (!entries.empty() && entries[0].Type == kTypeRoot) return &entries[0];
  const File* root = nullptr;
  for (const File& f : entries) {
    if (f.Name() == "Root Entry") root = &f;
  }
  return root;
}

std::optional<File> Ole::FindPath(std::string_view path) const {
  const std::vector<File> entries = Entries();
  if (entries.empty()) return std::nullopt;
  uint32_t current = 0;
  while (!path.empty()) {
    const size_t slash = path.find('/');
    const std::string_view name = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    // The children of a storage form a tree under its Child link; visit each entry once.
    std::vector<bool> seen(entries.size(), false);
    std::vector<uint32_t> stack{entries[current].Child};
    std::optional<uint32_t> found;
    while (!stack.empty() && !found) {
      const uint32_t id = stack.back();
      stack.pop_back();
      if (id >= entries.size() || seen[id]) continue;
      seen[id] = true;
      const File& f = entries[id];
      if (f.Type != kTypeUnused && f.Name() == name) found = id;
      stack.push_back(f.Right);
      stack.push_back(f.Left);
    }
    if (!found) return std::nullopt;
    current = *found;
  }
  if (current == 0) return std::nullopt;
  return entries[current];
}

namespace {

// A name as the directory compares it: each UTF-16 unit upper-cased on its own.
std::u16string UpperUnits(const uint16_t* units, size_t n) {
  std::u16string out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const UChar32 upper = u_toupper(units[i]);
    out.push_back(static_cast<char16_t>(upper <= 0xFFFF ? upper : units[i]));
  }
  return out;
}

std::u16string UpperName(std::string_view utf8) {
  std::vector<uint16_t> units;
  for (size_t pos = 0; pos < utf8.size();) {
    const utilfunc::DecodedRune r = utilfunc::DecodeRune(utf8, pos);
    pos += r.width;
    if (r.rune >= 0x10000) {
      units.push_back(static_cast<uint16_t>(0xD800 + ((r.rune - 0x10000) >> 10)));
      units.push_back(static_cast<uint16_t>(0xDC00 + ((r.rune - 0x10000) & 0x3FF)));
    } else {
      units.push_back(static_cast<uint16_t>(r.rune));
    }
  }
  return UpperUnits(units.data(), units.size());
}

// The stored name up to its first zero unit, upper-cased.
std::u16string UpperName(const File& f) {
  size_t n = 0;
  while (n < f.NameBts.size() && f.NameBts[n] != 0) ++n;
  return UpperUnits(f.NameBts.data(), n);
}

}  // namespace

Lookup Ole::Root() const {
  const StreamReader dir = DirectoryReader();
  char raw[kEntrySize];
  const size_t got = dir.ReadAt(0, raw, kEntrySize, nullptr);
  if (got == 0) return {std::nullopt, kEof};
  if (got < kEntrySize) return {std::nullopt, kUnexpectedEof};
  File f = ParseEntry(raw, 0);
  if (f.Type != kTypeRoot) return {std::nullopt, kNoRoot};
  return {f, {}};
}

namespace {

// The directory's order of names: a shorter name comes first; names of one length compare unit
// by unit, upper-cased. Negative, zero or positive as a is before, equal to or after b.
int CompareNames(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b);
}

}  // namespace

Lookup Ole::FindChild(const File& storage, std::string_view name, uint8_t type) const {
  const std::u16string want = UpperName(name);
  const StreamReader dir = DirectoryReader();
  const uint64_t count = dir.ChainBytes() / kEntrySize;
  // The chain is bounded by the file's sectors, and so is this.
  std::vector<bool> seen(static_cast<size_t>(count), false);
  char raw[kEntrySize];
  // Reads entry id, or none when it lies outside the directory, was met before or is unused;
  // *cut tells whether the directory ended inside it.
  auto entry_at = [&](uint32_t id, bool* cut) -> std::optional<File> {
    if (id >= count || seen[id]) return std::nullopt;
    seen[id] = true;
    const size_t got = dir.ReadAt(uint64_t{id} * kEntrySize, raw, kEntrySize, nullptr);
    if (got < kEntrySize) {
      *cut = *cut || got > 0;
      return std::nullopt;
    }
    File f = ParseEntry(raw, id);
    if (f.Type == kTypeUnused) return std::nullopt;
    return f;
  };

  // The search that the format defines: the children of a storage form a binary search tree
  // under its Child link, in the directory's order of names, so the one entry of a name lies on
  // the path from the top of the tree. An entry of the same name elsewhere is never taken.
  bool cut = false;
  for (uint32_t id = storage.Child;;) {
    const std::optional<File> f = entry_at(id, &cut);
    if (!f) break;
    const int order = CompareNames(want, UpperName(*f));
    if (order == 0) {
      if (f->Type == type) return {f, {}};
      break;
    }
    id = order < 0 ? f->Left : f->Right;
  }

  // Writers that do not keep the tree in order leave the entry off the search path: the whole
  // tree is then walked through its Left and Right links, each entry at most once, and the
  // first entry met of that name and type is taken.
  std::fill(seen.begin(), seen.end(), false);
  std::vector<uint32_t> stack{storage.Child};
  while (!stack.empty()) {
    const uint32_t id = stack.back();
    stack.pop_back();
    const std::optional<File> f = entry_at(id, &cut);
    if (!f) continue;
    if (f->Type == type && UpperName(*f) == want) return {f, {}};
    // Visited in order: the entry, its Left tree, then its Right tree.
    stack.push_back(f->Right);
    stack.push_back(f->Left);
  }
  return {std::nullopt, cut ? kUnexpectedEof : kEof};
}

std::optional<File> Ole::FindStream(std::string_view name) const {
  for (const File& f : Entries()) {
    if (f.Type == kTypeStream && f.Name() == name) return f;
  }
  return std::nullopt;
}

std::vector<std::pair<std::string, File>> Ole::Walk() const {
  std::vector<std::pair<std::string, File>> out;
  const std::vector<File> entries = Entries();
  if (entries.empty()) return out;
  std::vector<bool> seen(entries.size(), false);
  seen[0] = true;
  // Depth first: a storage's children (its Child tree, in name order through Left and Right)
  // come right after it.
  struct Item {
    uint32_t id;
    std::string parent;
    bool expand;  // false: the id's siblings tree still needs walking
  };
  std::vector<Item> stack{{entries[0].Child, "", false}};
  while (!stack.empty()) {
    Item item = std::move(stack.back());
    stack.pop_back();
    if (item.id >= entries.size()) continue;
    const File& f = entries[item.id];
    if (item.expand) {
      const std::string path = item.parent.empty() ? f.Name() : item.parent + "/" + f.Name();
      out.emplace_back(path, f);
      if (f.Type == kTypeStorage) stack.push_back({f.Child, path, false});
      continue;
    }
    if (seen[item.id]) continue;
    seen[item.id] = true;
    if (f.Type == kTypeUnused) continue;
    // In-order over the sibling tree: Left, the entry itself, then Right.
    stack.push_back({f.Right, item.parent, false});
    stack.push_back({item.id, item.parent, true});
    stack.push_back({f.Left, item.parent, false});
  }
  return out;
}

Result<std::string> Ole::ReadStream(const File& entry, uint64_t limit) const {
  if (entry.Size > limit) {
    return Fail("stream " + entry.Name() + " declares " + std::to_string(entry.Size) +
                " bytes, more than " + std::to_string(limit));
  }
  const std::vector<File> entries = Entries();
  const File* root = RootOf(entries);
  if (root == nullptr && entry.Size < t_->header.Sectorcutoff) {
    return Fail("stream " + entry.Name() +
                " lives in the mini stream and the file has no root entry");
  }
  StreamReader reader = OpenFile(entry, root);
  const uint64_t n = std::min<uint64_t>(entry.Size, reader.ChainBytes());
  std::string out(static_cast<size_t>(n), '\0');
  IoResult r = reader.Read(out.data(), out.size());
  if (!r.ok() && r.error != kEof) return Fail(r.error);
  out.resize(static_cast<size_t>(r.count));
  return out;
}

}  // namespace sarvo::ole2
