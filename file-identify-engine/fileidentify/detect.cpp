// The signature table: binary formats by their magic numbers and structures, then text by
// its character set and mark-up.
#include "file-identify-engine/fileidentify/detect.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "file-identify-engine/fileidentify/mimetypes.h"
#include "file-identify-engine/fileidentify/textscan.h"
#include "utils/utilfunc/limits.h"

namespace sarvo::fileidentify::detail {
namespace {

using std::string_view_literals::operator""sv;

// A bounds-checked little-endian view of bytes. Reads past the end give 0; callers check
// Has() where the difference matters.
class View {
 public:
  explicit View(std::string_view s) : s_(s) {}
  size_t size() const { return s_.size(); }
  std::string_view str() const { return s_; }
  bool Has(size_t off, size_t n) const { return off <= s_.size() && n <= s_.size() - off; }
  uint8_t U8(size_t off) const { return Has(off, 1) ? static_cast<uint8_t>(s_[off]) : 0; }
  uint16_t U16(size_t off) const {
    return Has(off, 2) ? static_cast<uint16_t>(U8(off) | (U8(off + 1) << 8)) : 0;
  }
  uint32_t U32(size_t off) const {
    return Has(off, 4)
               ? static_cast<uint32_t>(U16(off)) | (static_cast<uint32_t>(U16(off + 2)) << 16)
               : 0;
  }
  bool At(size_t off, std::string_view pat) const {
    return Has(off, pat.size()) && s_.compare(off, pat.size(), pat) == 0;
  }
  // The bytes from off, at most n of them (fewer at the end, none past it).
  std::string_view Sub(size_t off, size_t n) const {
    if (off >= s_.size()) return {};
    return s_.substr(off, n);
  }

 private:
  std::string_view s_;
};

TypeName Named(std::string_view mime, std::string_view ext) {
  return TypeName{std::string(mime), ext};
}

// ---------------------------------------------------------------------------------------
// ZIP and the formats built on it.

constexpr std::string_view kZipLocal = "PK\x03\x04"sv;

// Main-part content types that a package's [Content_Types].xml names, by the kind they make.
struct PackageMarker {
  std::string_view marker;
  std::string_view mime;
  std::string_view ext;
};
constexpr PackageMarker kPackageMarkers[] = {
    {"wordprocessingml.document.main+xml", kMimeDocx, ".docx"},
    {"wordprocessingml.template.main+xml", kMimeDocx, ".docx"},
    {"ms-word.document.macroEnabled.main+xml", kMimeDocx, ".docx"},
    {"ms-word.template.macroEnabledTemplate.main+xml", kMimeDocx, ".docx"},
    {"spreadsheetml.sheet.main+xml", kMimeXlsx, ".xlsx"},
    {"spreadsheetml.template.main+xml", kMimeXlsx, ".xlsx"},
    {"ms-excel.sheet.macroEnabled.main+xml", kMimeXlsx, ".xlsx"},
    {"ms-excel.template.macroEnabled.main+xml", kMimeXlsx, ".xlsx"},
    {"presentationml.presentation.main+xml", kMimePptx, ".pptx"},
    {"presentationml.slideshow.main+xml", kMimePptx, ".pptx"},
    {"presentationml.template.main+xml", kMimePptx, ".pptx"},
    {"ms-powerpoint.presentation.macroEnabled.main+xml", kMimePptx, ".pptx"},
    {"ms-powerpoint.slideshow.macroEnabled.main+xml", kMimePptx, ".pptx"},
};

// Inflates the raw-deflate (or stored) data of one member, as much of it as the window
// holds, into at most limits::kPackageManifestLimit bytes.
std::string InflateMember(std::string_view data, uint16_t method) {
  if (method == 0) return std::string(data.substr(0, limits::kPackageManifestLimit));
  if (method != 8) return {};
  std::string out(limits::kPackageManifestLimit, '\0');
  z_stream zs{};
  if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) return {};
  // zlib's interface takes non-const input; it never writes to it.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  // One call: input and output are both bounded, so a truncated or corrupt stream simply
  // stops early and what was produced so far is kept.
  inflate(&zs, Z_SYNC_FLUSH);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return out;
}

// The office package kind that one of the archive's own entry names gives: a name under a
// package's part folders.
std::optional<TypeName> KindOfEntry(std::string_view name) {
  if (name.starts_with("word/")) return Named(kMimeDocx, ".docx");
  if (name.starts_with("xl/")) return Named(kMimeXlsx, ".xlsx");
  if (name.starts_with("ppt/")) return Named(kMimePptx, ".pptx");
  return std::nullopt;
}

// The kind that a package's main part names. The central directory, which lists every entry
// of the archive, is read only for these: a plain zip of folders named "word" or "ppt" stays a
// zip however far down its list they come.
std::optional<TypeName> KindOfMainPart(std::string_view name) {
  if (name == "word/document.xml") return Named(kMimeDocx, ".docx");
  if (name == "xl/workbook.xml") return Named(kMimeXlsx, ".xlsx");
  if (name == "ppt/presentation.xml") return Named(kMimePptx, ".pptx");
  return std::nullopt;
}

// The offset of the header that follows a member whose data begins at data_off and whose
// sizes come after it, in a data descriptor (with or without its signature, with 4- or 8-byte
// sizes): the first header in the window that a descriptor just before it leads to, its
// compressed size the distance from data_off. nullopt when the window holds none.
std::optional<size_t> AfterDescriptor(const View& w, size_t data_off) {
  const std::string_view s = w.str();
  constexpr std::string_view kSignature = "PK\x07\x08"sv;
  // Whether a descriptor of `length` bytes (its signature first when signed) ends at q and
  // records the data before it, its compressed size at csize_at bytes into it (8-byte sizes
  // have their high word 0).
  auto descriptor = [&](size_t q, size_t length, bool signed_, size_t csize_at, bool wide) {
    if (q < data_off + length) return false;
    const size_t at = q - length;
    if (signed_ && !w.At(at, kSignature)) return false;
    if (wide && w.U32(at + csize_at + 4) != 0) return false;
    return w.U32(at + csize_at) == at - data_off;
  };
  for (size_t q = s.find("PK", data_off + 12); q != std::string_view::npos;
       q = s.find("PK", q + 1)) {
    if (!w.At(q, kZipLocal) && !w.At(q, "PK\x01\x02"sv) && !w.At(q, "PK\x05\x06"sv)) continue;
    if (descriptor(q, 16, true, 8, false) || descriptor(q, 12, false, 4, false) ||
        descriptor(q, 24, true, 8, true) || descriptor(q, 20, false, 4, true)) {
      return q;
    }
  }
  return std::nullopt;
}

// Reads the zip's central directory through source, when the end record lies at the end of
// the data and the directory just before it, and returns the kind of the first main part it
// lists. first_name is the name of the archive's first local header (at first_off): the
// directory's first entry must be that one, so that the end record of a zip stored inside a
// member, cut where it ends, is not taken for the archive's own.
std::optional<TypeName> MainPartFromDirectory(const ByteSource& source, size_t first_off,
                                              std::string_view first_name) {
  constexpr size_t kEndRecord = 22;
  constexpr size_t kEndSearch = kEndRecord + 0xFFFF;  // the record and the longest comment
  // Read first: the end record without a comment and, in most archives, the whole directory.
  constexpr size_t kTailRead = 4096;
  const uint64_t size = source.Size();
  if (size < kEndRecord) return std::nullopt;
  const std::optional<std::string_view> whole = source.Whole();
  // The bytes [off, off + n) of the source: in place when it holds them, else read into held.
  auto bytes = [&source, &whole](uint64_t off, size_t n, std::string& held) -> std::string_view {
    if (whole) return whole->substr(static_cast<size_t>(off), n);
    held.resize(n);
    held.resize(source.ReadAt(off, {reinterpret_cast<unsigned char*>(held.data()), n}));
    return held;
  };
  std::string held_tail;
  uint64_t tail_at = size - std::min<uint64_t>(size, kTailRead);
  std::string_view tail = bytes(tail_at, static_cast<size_t>(size - tail_at), held_tail);
  if (tail.size() != size - tail_at) return std::nullopt;
  size_t end = tail.size() - kEndRecord;
  if (!View(tail).At(end, "PK\x05\x06"sv) || View(tail).U16(end + 20) != 0) {
    // A comment follows the record: it is looked for from the end, its comment length
    // reaching the end exactly.
    tail_at = size - std::min<uint64_t>(size, kEndSearch);
    tail = bytes(tail_at, static_cast<size_t>(size - tail_at), held_tail);
    if (tail.size() != size - tail_at) return std::nullopt;
    const View t(tail);
    end = std::string_view::npos;
    for (size_t p = tail.size() - kEndRecord + 1; p-- > 0;) {
      if (t.At(p, "PK\x05\x06"sv) && t.U16(p + 20) == tail.size() - p - kEndRecord) {
        end = p;
        break;
      }
    }
    if (end == std::string_view::npos) return std::nullopt;
  }
  const View record(tail.substr(end));
  const uint32_t dir_size = record.U32(12);
  const uint32_t dir_off = record.U32(16);
  // A zip64 archive keeps these in its own record: its entries are not looked for.
  if (dir_size == 0xFFFFFFFFu || dir_off == 0xFFFFFFFFu) return std::nullopt;
  if (uint64_t{dir_off} + dir_size != tail_at + end) return std::nullopt;
  const size_t dir_read = std::min<size_t>(dir_size, limits::kZipDirectoryReadLimit);
  std::string held_dir;
  const std::string_view dir = dir_off >= tail_at ? tail.substr(dir_off - tail_at, dir_read)
                                                  : bytes(dir_off, dir_read, held_dir);
  const View d(dir);
  size_t off = 0;
  for (bool first = true; d.At(off, "PK\x01\x02"sv) && d.Has(off, 46); first = false) {
    const uint16_t name_len = d.U16(off + 28);
    if (!d.Has(off + 46, name_len)) break;
    const std::string_view name = d.Sub(off + 46, name_len);
    if (first && (d.U32(off + 42) != first_off || name != first_name)) return std::nullopt;
    if (auto kind = KindOfMainPart(name)) return kind;
    off += 46 + name_len + d.U16(off + 30) + d.U16(off + 32);
  }
  return std::nullopt;
}

// Names a zip by its own entries: the local headers in the window, walked by their recorded
// sizes, never by bytes inside a member's data (a stored member may be a package itself).
// Where the walk cannot go on inside the window (a member's data runs past it, or its sizes
// come after it in a way that cannot be followed), what was seen decides, then the central
// directory, read through source, when the data holds one.
TypeName DetectZip(const View& w, const ByteSource* source) {
  std::optional<std::string_view> content_types;  // the member's data, as far as the window
  uint16_t content_types_method = 0;
  // A spanned archive's marker comes before the first local header.
  const size_t first_off = w.At(0, "PK\x07\x08"sv) ? 4 : 0;
  std::optional<std::string_view> first_name;
  bool listed_whole = false;  // the walk reached the central directory or the end record
  size_t off = first_off;
  // Every step moves forward, so the walk is bounded by the window.
  while (w.Has(off, 30)) {
    if (w.At(off, "PK\x01\x02"sv) || w.At(off, "PK\x05\x06"sv)) {
      listed_whole = true;
      break;
    }
    if (!w.At(off, kZipLocal)) break;
    const uint16_t flags = w.U16(off + 6);
    const uint16_t method = w.U16(off + 8);
    const uint32_t csize = w.U32(off + 18);
    const uint16_t name_len = w.U16(off + 26);
    const uint16_t extra_len = w.U16(off + 28);
    const size_t name_off = off + 30;
    const size_t data_off = name_off + name_len + extra_len;
    if (!w.Has(name_off, name_len)) break;  // a name cut by the window's end says nothing
    const std::string_view name = w.Sub(name_off, name_len);
    if (!first_name) first_name = name;
    const bool sized = (flags & 0x08) == 0 && csize != 0xFFFFFFFFu;

    if (off == first_off && name == "mimetype" && method == 0) {
      // An OpenDocument package names its kind in its first, stored member.
      if (w.Sub(data_off, csize) == kMimeOdt) return Named(kMimeOdt, ".odt");
    }
    if (auto kind = KindOfEntry(name)) return std::move(*kind);
    if (name == "[Content_Types].xml" && !content_types) {
      content_types = w.Sub(data_off, sized ? csize : w.size());
      content_types_method = method;
    }

    if (!w.Has(data_off, 0)) break;
    if (sized) {
      if (csize > w.size() - data_off) break;  // the window ends inside the member's data
      off = data_off + csize;
      continue;
    }
    // The sizes follow the data, in a descriptor that leads to the next header.
    if ((flags & 0x08) == 0) break;
    const std::optional<size_t> next = AfterDescriptor(w, data_off);
    if (!next) break;
    off = *next;
  }

  // No entry name decided; a package's manifest names its main part.
  if (content_types) {
    const std::string manifest = InflateMember(*content_types, content_types_method);
    for (const auto& m : kPackageMarkers) {
      if (manifest.find(m.marker) != std::string::npos) return Named(m.mime, m.ext);
    }
  }
  if (!listed_whole && source != nullptr && first_name) {
    if (auto kind = MainPartFromDirectory(*source, first_off, *first_name)) {
      return std::move(*kind);
    }
  }
  return Named(kMimeZip, ".zip");
}

// ---------------------------------------------------------------------------------------
// OLE2 compound files.

constexpr std::string_view kOleMagic = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"sv;
constexpr uint32_t kOleMaxRegularSector = 0xFFFFFFF9u;
constexpr uint32_t kOleNoStream = 0xFFFFFFFFu;
constexpr size_t kOleDirEntrySize = 128;
constexpr size_t kOleHeaderDifatEntries = 109;
// The class id of a Windows Installer package, {000C1084-0000-0000-C000-000000000046}, as
// stored on disk.
constexpr std::string_view kMsiClassId =
    "\x84\x10\x0C\x00\x00\x00\x00\x00\xC0\x00\x00\x00\x00\x00\x00\x46"sv;

struct OleEntry {
  std::string name;  // lower-cased when ASCII, empty otherwise
  uint8_t type = 0;
  uint32_t left = kOleNoStream;
  uint32_t right = kOleNoStream;
  uint32_t child = kOleNoStream;
  std::string clsid;
};

// Reads the compound file's bytes: the window for free, then the source for at most
// limits::kOleDirectoryReadLimit bytes in all.
class OleReader {
 public:
  OleReader(const View& w, const ByteSource* source) : w_(w), source_(source) {}

  bool Read(uint64_t off, size_t n, std::string* out) {
    if (off < w_.size() && n <= w_.size() - off) {
      out->assign(w_.str().substr(off, n));
      return true;
    }
    if (source_ == nullptr || n > budget_) return false;
    budget_ -= n;
    out->resize(n);
    const size_t got =
        source_->ReadAt(off, {reinterpret_cast<unsigned char*>(out->data()), out->size()});
    return got == n;
  }

 private:
  const View& w_;
  const ByteSource* source_;
  size_t budget_ = limits::kOleDirectoryReadLimit;
};

// Reads the directory chain that the header starts and returns its entries in order.
std::vector<OleEntry> ReadOleDirectory(const View& w, const ByteSource* source) {
  std::vector<OleEntry> entries;
  const uint16_t shift = w.U16(30);
  if (!w.Has(0, 512) || (shift != 9 && shift != 12)) return entries;
  const size_t sector_size = size_t{1} << shift;
  const size_t fat_per_sector = sector_size / 4;
  OleReader reader(w, source);
  std::string sector;
  std::string fat_cell;

  uint32_t sid = w.U32(48);
  // The read budget bounds the walk; the count also stops a chain that loops inside the
  // window, which costs no budget.
  const size_t max_sectors = limits::kOleDirectoryReadLimit / 512 + 8;
  for (size_t n = 0; n < max_sectors && sid <= kOleMaxRegularSector; ++n) {
    const uint64_t pos = (uint64_t{sid} + 1) << shift;
    if (!reader.Read(pos, sector_size, &sector)) break;
    const View s(sector);
    for (size_t e = 0; e + kOleDirEntrySize <= sector_size; e += kOleDirEntrySize) {
      OleEntry entry;
      entry.type = s.U8(e + 0x42);
      const uint16_t name_bytes = std::min<uint16_t>(s.U16(e + 0x40), 64);
      bool ascii = true;
      for (size_t i = 0; i + 1 < name_bytes; i += 2) {
        const uint16_t unit = s.U16(e + i);
        if (unit == 0) break;
        if (unit >= 0x80) ascii = false;
        entry.name.push_back(
            static_cast<char>(unit >= 'A' && unit <= 'Z' ? unit - 'A' + 'a' : (unit & 0x7F)));
      }
      if (!ascii) entry.name.clear();
      entry.left = s.U32(e + 0x44);
      entry.right = s.U32(e + 0x48);
      entry.child = s.U32(e + 0x4C);
      entry.clsid = std::string(s.Sub(e + 0x50, 16));
      entries.push_back(std::move(entry));
    }
    // The next directory sector, from the FAT sector that the header's DIFAT names.
    const size_t fat_index = sid / fat_per_sector;
    if (fat_index >= kOleHeaderDifatEntries) break;
    const uint32_t fat_sid = w.U32(76 + 4 * fat_index);
    if (fat_sid > kOleMaxRegularSector) break;
    const uint64_t cell = ((uint64_t{fat_sid} + 1) << shift) + (sid % fat_per_sector) * 4;
    if (!reader.Read(cell, 4, &fat_cell)) break;
    sid = View(fat_cell).U32(0);
  }
  return entries;
}

TypeName DetectOle(const View& w, const ByteSource* source) {
  const std::vector<OleEntry> entries = ReadOleDirectory(w, source);
  if (entries.empty() || entries[0].type != 5) return Named(kMimeOleStorage, "");
  if (entries[0].clsid == kMsiClassId) return Named(kMimeOleStorage, ".msi");

  // Walk the root storage's own children (a red-black tree of siblings); streams inside
  // sub-storages, such as an embedded workbook in a Word document, do not count.
  bool word = false;
  bool workbook = false;
  bool presentation = false;
  std::vector<bool> seen(entries.size(), false);
  std::vector<uint32_t> todo{entries[0].child};
  while (!todo.empty()) {
    const uint32_t id = todo.back();
    todo.pop_back();
    if (id >= entries.size() || seen[id]) continue;
    seen[id] = true;
    const OleEntry& e = entries[id];
    if (e.type == 2) {
      if (e.name == "worddocument") word = true;
      if (e.name == "workbook" || e.name == "book") workbook = true;
      if (e.name == "powerpoint document") presentation = true;
    }
    todo.push_back(e.left);
    todo.push_back(e.right);
  }
  if (word) return Named(kMimeOleStorage, "");
  if (workbook) return Named(kMimeXls, ".xls");
  if (presentation) return Named(kMimePpt, ".ppt");
  return Named(kMimeOleStorage, "");
}

// ---------------------------------------------------------------------------------------
// Tar.

// Parses an octal header field: leading blanks, octal digits, then a NUL or a blank or the
// field's end.
std::optional<uint64_t> ParseOctal(std::string_view field) {
  size_t i = 0;
  while (i < field.size() && field[i] == ' ') ++i;
  uint64_t v = 0;
  size_t digits = 0;
  for (; i < field.size() && field[i] >= '0' && field[i] <= '7'; ++i, ++digits) {
    v = v * 8 + static_cast<uint64_t>(field[i] - '0');
  }
  if (digits == 0 || digits > 11) return std::nullopt;
  if (i < field.size() && field[i] != '\0' && field[i] != ' ') return std::nullopt;
  return v;
}

bool IsTar(const View& w) {
  // POSIX ustar ("ustar\0") and GNU ("ustar  \0") headers carry a magic.
  if (w.At(257, "ustar") && (w.U8(262) == 0 || w.U8(262) == ' ')) return true;
  // The old forms have only the header checksum: the byte sum of the header with the
  // checksum field counted as blanks (some writers summed signed bytes).
  if (!w.Has(0, 512) || w.U8(0) == 0) return false;
  const std::optional<uint64_t> stored = ParseOctal(w.Sub(148, 8));
  if (!stored) return false;
  uint64_t unsigned_sum = 0;
  int64_t signed_sum = 0;
  for (size_t i = 0; i < 512; ++i) {
    const uint8_t b = (i >= 148 && i < 156) ? ' ' : w.U8(i);
    unsigned_sum += b;
    signed_sum += static_cast<int8_t>(b);
  }
  return *stored == unsigned_sum || static_cast<int64_t>(*stored) == signed_sum;
}

// ---------------------------------------------------------------------------------------
// Text.

enum class Charset { kUtf8, kUtf16Le, kUtf16Be, kGb18030, kBig5, kWindows1252, kIso88591 };

std::string_view CharsetName(Charset c) {
  switch (c) {
    case Charset::kUtf8:
      return "utf-8";
    case Charset::kUtf16Le:
      return "utf-16le";
    case Charset::kUtf16Be:
      return "utf-16be";
    case Charset::kGb18030:
      return "gb18030";
    case Charset::kBig5:
      return "big5";
    case Charset::kWindows1252:
      return "windows-1252";
    case Charset::kIso88591:
      return "iso-8859-1";
  }
  return "utf-8";
}

// Decodes UTF-16 code units; gives the ASCII view of the text (other characters as 0x80)
// and whether every unit is text. A lone surrogate, or a code unit that is a binary control,
// makes it not text; a pair cut by the window's end is fine.
struct Utf16Scan {
  bool text = true;
  size_t units = 0;
  size_t ascii = 0;
  std::string view;
};
Utf16Scan ScanUtf16(std::string_view s, bool little_endian) {
  Utf16Scan r;
  auto not_text = [&r] {
    r.text = false;
    return r;
  };
  const View v(s);
  const size_t n = s.size() / 2;
  r.view.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const uint16_t lo = v.U8(2 * i);
    const uint16_t hi = v.U8(2 * i + 1);
    const uint16_t u = little_endian ? static_cast<uint16_t>(lo | (hi << 8))
                                     : static_cast<uint16_t>(hi | (lo << 8));
    ++r.units;
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 == n) break;  // high surrogate cut by the window's end
      const uint16_t a = v.U8(2 * i + 2);
      const uint16_t b = v.U8(2 * i + 3);
      const uint16_t next =
          little_endian ? static_cast<uint16_t>(a | (b << 8)) : static_cast<uint16_t>(b | (a << 8));
      if (next < 0xDC00 || next > 0xDFFF) return not_text();
      ++i;
      r.view.push_back('\x80');
      continue;
    }
    if ((u >= 0xDC00 && u <= 0xDFFF) || u == 0xFFFE || u == 0xFFFF) return not_text();
    if (u < 0x80) {
      if (IsBinaryByte(static_cast<uint8_t>(u))) return not_text();
      ++r.ascii;
      r.view.push_back(static_cast<char>(u));
    } else {
      r.view.push_back('\x80');
    }
  }
  return r;
}

// True when every byte of 0x80 and above is the lead of a two-byte character of the given
// ranges, followed by a trail byte in range (a lead alone at the end is a character cut by
// the window), and at least two such characters occur.
template <typename Lead, typename Trail>
bool FitsDoubleByte(std::string_view s, Lead lead, Trail trail) {
  const View v(s);
  size_t pairs = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const uint8_t b = v.U8(i);
    if (b < 0x80) continue;
    if (!lead(b)) return false;
    if (i + 1 == s.size()) break;
    if (!trail(v.U8(i + 1))) return false;
    ++i;
    ++pairs;
  }
  return pairs >= 2;
}

// Names the 8-bit character set of text that is not UTF-8: the Chinese double-byte sets when
// every high byte pairs up as they require, else the Latin ones.
Charset GuessLegacyCharset(std::string_view s) {
  auto in = [](uint8_t lo, uint8_t hi) {
    return [lo, hi](uint8_t b) { return b >= lo && b <= hi; };
  };
  auto gb2312_byte = in(0xA1, 0xFE);
  if (FitsDoubleByte(s, in(0xA1, 0xF7), gb2312_byte)) return Charset::kGb18030;
  auto big5_trail = [](uint8_t b) { return (b >= 0x40 && b <= 0x7E) || (b >= 0xA1 && b <= 0xFE); };
  if (FitsDoubleByte(s, in(0x81, 0xFE), big5_trail)) return Charset::kBig5;
  auto gbk_trail = [](uint8_t b) { return b >= 0x40 && b <= 0xFE && b != 0x7F; };
  if (FitsDoubleByte(s, in(0x81, 0xFE), gbk_trail)) return Charset::kGb18030;
  for (char c : s) {
    const auto b = static_cast<uint8_t>(c);
    if (b >= 0x80 && b <= 0x9F) return Charset::kWindows1252;
  }
  return Charset::kIso88591;
}

// Whether text that is not UTF-8 is still taken as UTF-8: its stray bytes (each byte that
// does not begin a well-formed sequence, searched later as one U+FFFD) are fewer than its
// well-formed multi-byte characters, or at most one in kStrayBytesSpan bytes of s. Text in an
// 8-bit or double-byte character set throughout has many stray bytes and few or no sequences
// that happen to be well formed. A sequence cut by the end of s counts as well formed.
constexpr size_t kStrayBytesSpan = 256;
bool IsUtf8WithStrayBytes(std::string_view s) {
  const View v(s);
  size_t strays = 0;
  size_t characters = 0;
  size_t i = 0;
  while (i < s.size()) {
    const uint8_t b = v.U8(i);
    if (b < 0x80) {
      ++i;
      continue;
    }
    const size_t len = Utf8SequenceLength(reinterpret_cast<const uint8_t*>(s.data()), i, s.size());
    if (len != 0) {
      ++characters;
      i += std::min(len, s.size() - i);
    } else {
      ++strays;
      ++i;
    }
  }
  return strays < characters || strays * kStrayBytesSpan <= s.size();
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::string_view SkipSpace(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && IsSpace(s[i])) ++i;
  return s.substr(i);
}

bool StartsWithNoCase(std::string_view s, std::string_view pat) {
  if (s.size() < pat.size()) return false;
  for (size_t i = 0; i < pat.size(); ++i) {
    char c = s[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != pat[i]) return false;
  }
  return true;
}

// HTML by the tags that a browser's sniffer takes for HTML at the start of a document,
// each followed by a blank or ">".
bool IsHtml(std::string_view ascii) {
  static constexpr std::string_view kTags[] = {"<!DOCTYPE HTML",
                                               "<HTML",
                                               "<HEAD",
                                               "<SCRIPT",
                                               "<IFRAME",
                                               "<H1",
                                               "<DIV",
                                               "<FONT",
                                               "<TABLE",
                                               "<A",
                                               "<STYLE",
                                               "<TITLE",
                                               "<B",
                                               "<BODY",
                                               "<BR",
                                               "<P",
                                               "<!--"};
  const std::string_view s = SkipSpace(ascii);
  for (std::string_view tag : kTags) {
    if (!StartsWithNoCase(s, tag)) continue;
    if (s.size() == tag.size()) return true;  // the window ends right after the tag
    const char next = s[tag.size()];
    if (next == ' ' || next == '>' || next == '\t' || next == '\n' || next == '\r') return true;
  }
  return false;
}

bool IsXml(std::string_view ascii) {
  const std::string_view s = SkipSpace(ascii);
  if (!s.starts_with("<?xml")) return false;
  return s.size() == 5 || IsSpace(s[5]) || s[5] == '?';
}

enum class JsonOutcome { kValid, kIncomplete, kInvalid };

// A JSON reader over the window without recursion: accepts a whole object or array, or,
// with kIncomplete, a text that is a correct beginning of one.
class JsonScanner {
 public:
  explicit JsonScanner(std::string_view s) : s_(s) {}

  JsonOutcome Run() {
    SkipWs();
    if (i_ == s_.size() || (s_[i_] != '{' && s_[i_] != '[')) return JsonOutcome::kInvalid;
    enum class Expect { kValue, kValueOrClose, kKeyOrClose, kKey, kColon, kCommaOrClose, kDone };
    Expect expect = Expect::kValue;
    std::vector<char> stack;
    auto after_value = [&] { expect = stack.empty() ? Expect::kDone : Expect::kCommaOrClose; };
    while (true) {
      SkipWs();
      if (i_ == s_.size()) {
        return expect == Expect::kDone ? JsonOutcome::kValid : JsonOutcome::kIncomplete;
      }
      const char c = s_[i_];
      switch (expect) {
        case Expect::kValueOrClose:
          if (c == ']') {
            ++i_;
            stack.pop_back();
            after_value();
            break;
          }
          [[fallthrough]];
        case Expect::kValue:
          if (c == '{' || c == '[') {
            stack.push_back(c);
            ++i_;
            expect = c == '{' ? Expect::kKeyOrClose : Expect::kValueOrClose;
          } else {
            const JsonOutcome r = Scalar();
            if (r != JsonOutcome::kValid) return r;
            after_value();
          }
          break;
        case Expect::kKeyOrClose:
          if (c == '}') {
            ++i_;
            stack.pop_back();
            after_value();
            break;
          }
          [[fallthrough]];
        case Expect::kKey: {
          if (c != '"') return JsonOutcome::kInvalid;
          const JsonOutcome r = String();
          if (r != JsonOutcome::kValid) return r;
          expect = Expect::kColon;
          break;
        }
        case Expect::kColon:
          if (c != ':') return JsonOutcome::kInvalid;
          ++i_;
          expect = Expect::kValue;
          break;
        case Expect::kCommaOrClose:
          if (c == ',') {
            ++i_;
            expect = stack.back() == '{' ? Expect::kKey : Expect::kValue;
          } else if ((c == '}' && stack.back() == '{') || (c == ']' && stack.back() == '[')) {
            ++i_;
            stack.pop_back();
            after_value();
          } else {
            return JsonOutcome::kInvalid;
          }
          break;
        case Expect::kDone:
          return JsonOutcome::kInvalid;
      }
    }
  }

 private:
  void SkipWs() {
    while (i_ < s_.size() &&
           (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) {
      ++i_;
    }
  }

  JsonOutcome Scalar() {
    const char c = s_[i_];
    if (c == '"') return String();
    if (c == '-' || (c >= '0' && c <= '9')) return Number();
    for (std::string_view word : {"true"sv, "false"sv, "null"sv}) {
      if (c != word[0]) continue;
      for (size_t k = 0; k < word.size(); ++k, ++i_) {
        if (i_ == s_.size()) return JsonOutcome::kIncomplete;
        if (s_[i_] != word[k]) return JsonOutcome::kInvalid;
      }
      return JsonOutcome::kValid;
    }
    return JsonOutcome::kInvalid;
  }

  JsonOutcome String() {
    ++i_;  // the opening quote
    while (i_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[i_++]);
      if (c == '"') return JsonOutcome::kValid;
      if (c < 0x20) return JsonOutcome::kInvalid;
      if (c != '\\') continue;
      if (i_ == s_.size()) return JsonOutcome::kIncomplete;
      const char e = s_[i_++];
      if (e == 'u') {
        for (int k = 0; k < 4; ++k, ++i_) {
          if (i_ == s_.size()) return JsonOutcome::kIncomplete;
          if (!std::isxdigit(static_cast<unsigned char>(s_[i_]))) return JsonOutcome::kInvalid;
        }
      } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
        return JsonOutcome::kInvalid;
      }
    }
    return JsonOutcome::kIncomplete;
  }

  JsonOutcome Digits(bool required) {
    const size_t start = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    if (i_ == s_.size()) return JsonOutcome::kIncomplete;
    return (required && i_ == start) ? JsonOutcome::kInvalid : JsonOutcome::kValid;
  }

  JsonOutcome Number() {
    if (s_[i_] == '-') ++i_;
    if (i_ == s_.size()) return JsonOutcome::kIncomplete;
    if (s_[i_] == '0') {
      ++i_;
      if (i_ == s_.size()) return JsonOutcome::kIncomplete;
    } else if (JsonOutcome r = Digits(true); r != JsonOutcome::kValid) {
      return r;
    }
    if (s_[i_] == '.') {
      ++i_;
      if (JsonOutcome r = Digits(true); r != JsonOutcome::kValid) return r;
    }
    if (s_[i_] == 'e' || s_[i_] == 'E') {
      ++i_;
      if (i_ == s_.size()) return JsonOutcome::kIncomplete;
      if (s_[i_] == '+' || s_[i_] == '-') ++i_;
      if (JsonOutcome r = Digits(true); r != JsonOutcome::kValid) return r;
    }
    return JsonOutcome::kValid;
  }

  std::string_view s_;
  size_t i_ = 0;
};

// Names text: its mark-up (judged on the ASCII view) with its character set.
TypeName NameText(std::string_view ascii, Charset cs, bool cut) {
  std::string_view kind = "text/plain";
  std::string_view ext;
  if (IsXml(ascii)) {
    kind = "text/xml";
    ext = ".xml";
  } else if (IsHtml(ascii)) {
    kind = "text/html";
    ext = ".html";
  } else if (cs == Charset::kUtf8) {
    // JSON is UTF-8 by definition; elsewhere it is left as plain text.
    const JsonOutcome j = JsonScanner(ascii).Run();
    if (j == JsonOutcome::kValid || (cut && j == JsonOutcome::kIncomplete)) {
      return Named(kMimeJson, ".json");
    }
  }
  std::string mime(kind);
  mime += "; charset=";
  mime += CharsetName(cs);
  return TypeName{std::move(mime), ext};
}

TypeName DetectText(std::string_view s, bool cut) {
  const View v(s);
  if (v.At(0, "\xEF\xBB\xBF")) {
    const std::string_view body = s.substr(3);
    if (HasBinaryByte(body)) return Named(kMimeOctetStream, "");
    return NameText(body, Charset::kUtf8, cut);
  }
  const bool le_bom = v.At(0, "\xFF\xFE");
  if (le_bom || v.At(0, "\xFE\xFF")) {
    const Utf16Scan u = ScanUtf16(s.substr(2), le_bom);
    if (!u.text) return Named(kMimeOctetStream, "");
    return NameText(u.view, le_bom ? Charset::kUtf16Le : Charset::kUtf16Be, cut);
  }
  if (s.find('\0') != std::string_view::npos) {
    // UTF-16 without a byte-order mark shows as ASCII with every other byte zero. Both byte
    // orders are tried and the one that reads as more ASCII wins; three quarters of the text
    // must be ASCII for either to count, so that binary data is not taken for it.
    const Utf16Scan le = ScanUtf16(s, true);
    const Utf16Scan be = ScanUtf16(s, false);
    auto mostly_ascii = [](const Utf16Scan& u) {
      return u.text && u.units > 0 && u.ascii * 4 >= u.units * 3;
    };
    const Utf16Scan* best = nullptr;
    if (mostly_ascii(le)) best = &le;
    if (mostly_ascii(be) && (!best || be.ascii > le.ascii)) best = &be;
    if (best == nullptr) return Named(kMimeOctetStream, "");
    return NameText(best->view, best == &le ? Charset::kUtf16Le : Charset::kUtf16Be, cut);
  }
  if (HasBinaryByte(s)) return Named(kMimeOctetStream, "");
  if (IsUtf8(s) || IsUtf8WithStrayBytes(s)) return NameText(s, Charset::kUtf8, cut);
  return NameText(s, GuessLegacyCharset(s), cut);
}

// ---------------------------------------------------------------------------------------
// Simple magic numbers.

bool IsBmp(const View& w) {
  if (!w.At(0, "BM") || !w.Has(0, 18) || w.U32(6) != 0) return false;
  switch (w.U32(14)) {  // the size of the bitmap information header that follows
    case 12:
    case 16:
    case 40:
    case 52:
    case 56:
    case 64:
    case 108:
    case 124:
      return true;
    default:
      return false;
  }
}

bool IsBzip2(const View& w) {
  return w.At(0, "BZh") && w.U8(3) >= '1' && w.U8(3) <= '9' &&
         (w.At(4, "\x31\x41\x59\x26\x53\x59") || w.At(4, "\x17\x72\x45\x38\x50\x90"));
}

}  // namespace

size_t LeadingNulRun(std::string_view s) {
  // A run may be as long as the data (a log truncated in place while its writer goes on
  // begins with all of the old log's length): it is compared a block at a time.
  static constexpr std::array<char, 4096> kZeros{};
  size_t at = 0;
  while (s.size() - at >= kZeros.size() &&
         std::memcmp(s.data() + at, kZeros.data(), kZeros.size()) == 0) {
    at += kZeros.size();
  }
  while (at < s.size() && s[at] == '\0') ++at;
  return at;
}

std::optional<TypeName> DetectTextAfterNulRun(std::string_view window, bool cut) {
  window = window.substr(0, limits::kIdentifyWindow);
  // A NUL byte after the first text byte still makes the content binary.
  if (window.empty() || window.find('\0') != std::string_view::npos) return std::nullopt;
  TypeName t = DetectText(window, cut);
  if (t.mime == kMimeOctetStream) return std::nullopt;
  return t;
}

TypeName Detect(std::string_view window, bool cut, const ByteSource* source) {
  window = window.substr(0, limits::kIdentifyWindow);
  const View w(window);
  if (window.empty()) return Named(kMimeTextUtf8, "");

  if (w.At(0, "%PDF-")) return Named(kMimePdf, ".pdf");
  if (w.At(0, kZipLocal) || w.At(0, "PK\x05\x06") || w.At(0, "PK\x07\x08"))
    return DetectZip(w, source);
  if (w.At(0, kOleMagic)) return DetectOle(w, source);
  if (w.At(0, "\x1F\x8B\x08")) return Named(kMimeGzip, ".gz");
  if (w.At(0, "7z\xBC\xAF\x27\x1C")) return Named(kMime7z, ".7z");
  if (w.At(0, "Rar!\x1A\x07\x00"sv) || w.At(0, "Rar!\x1A\x07\x01\x00"sv)) {
    return Named(kMimeRar, ".rar");
  }
  if (w.At(0, "\x89PNG\r\n\x1A\n")) return Named(kMimePng, ".png");
  if (w.At(0, "\xFF\xD8\xFF")) return Named(kMimeJpeg, ".jpg");
  if (w.At(0, "GIF87a") || w.At(0, "GIF89a")) return Named(kMimeGif, ".gif");
  if (w.At(0, "II*\0"sv) || w.At(0, "MM\0*"sv) || w.At(0, "II+\0"sv) || w.At(0, "MM\0+"sv)) {
    return Named(kMimeTiff, ".tiff");
  }
  if (IsBmp(w)) return Named(kMimeBmp, ".bmp");
  if (IsBzip2(w)) return Named(kMimeBzip2, ".bz2");
  if (w.At(0,
           "\xFD"
           "7zXZ\0"sv))
    return Named(kMimeXz, ".xz");
  if (IsTar(w)) return Named(kMimeTar, ".tar");
  if (w.At(0, "{\\rtf")) return Named(kMimeRtf, ".rtf");
  return DetectText(window, cut);
}

}  // namespace sarvo::fileidentify::detail
