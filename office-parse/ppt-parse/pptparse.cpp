// PowerPoint 97-2003 text: a bounded walk over the records of the "PowerPoint Document"
// stream that gathers the text atoms of the slides.
#include "office-parse/ppt-parse/pptparse.h"

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "office-parse/doc-parse/compound.h"
#include "utils/ctrlledprint/ctrlledprint.h"
#include "utils/log/log.h"
#include "utils/utilfunc/limits.h"
#include "utils/utilfunc/utf8.h"
#include "utils/utilfunc/wholefile.h"

namespace sarvo::pptparse {
namespace {

using docparse::compound::ByteView;
using docparse::compound::DirectoryEntry;

constexpr uint16_t kDocumentContainer = 1000;
constexpr uint16_t kSlideContainer = 1006;
constexpr uint16_t kSlidePersistAtom = 1011;
constexpr uint16_t kDrawingContainer = 1036;
constexpr uint16_t kSlideListWithText = 0x0FF0;
constexpr uint16_t kUserEditAtom = 0x0FF5;
constexpr uint16_t kPersistDirectoryAtom = 0x1772;
constexpr uint16_t kTextCharsAtom = 4000;
constexpr uint16_t kTextBytesAtom = 4008;
constexpr uint16_t kOfficeArtDgContainer = 0xF002;
constexpr uint16_t kOfficeArtSpgrContainer = 0xF003;
constexpr uint16_t kOfficeArtSpContainer = 0xF004;
constexpr uint16_t kOfficeArtClientTextbox = 0xF00D;
constexpr size_t kHeaderSize = 8;

struct RecordHeader {
  uint16_t ver_instance;
  uint16_t type;
  uint32_t length;
  std::string_view raw;  // the 8 header bytes
  uint16_t instance() const { return static_cast<uint16_t>(ver_instance >> 4); }
};

RecordHeader ReadHeader(ByteView v, size_t pos) {
  return {*v.U16(pos), *v.U16(pos + 2), *v.U32(pos + 4), *v.Bytes(pos, kHeaderSize)};
}

// The four kinds of record that may stand at the top of the stream: a container, an atom of
// instance 1, the persist directory atom and the user edit atom.
bool IsTopLevelRecord(std::string_view h) {
  const auto b = [&](size_t i) { return static_cast<uint8_t>(h[i]); };
  if (b(0) == 0x0F) return true;
  if (b(0) == 0x10 && b(1) == 0x00) return true;
  if (b(0) == 0x00 && b(1) == 0x00 && b(2) == 0x72 && b(3) == 0x17) return true;
  return b(0) == 0x00 && b(1) == 0x00 && b(2) == 0xF5 && b(3) == 0x0F;
}

// The text of a text atom as it is read: the UTF-8 of a TextCharsAtom up to its first zero
// unit (a surrogate half becomes U+FFFD), the bytes of a TextBytesAtom unchanged.
std::string AtomText(uint16_t type, std::string_view body) {
  if (type == kTextBytesAtom) return std::string(body);
  std::string decoded;
  const auto* p = reinterpret_cast<const unsigned char*>(body.data());
  for (size_t i = 0; i + 1 < body.size(); i += 2) {
    const char32_t u = static_cast<char32_t>(p[i] | (p[i + 1] << 8));
    if (u == 0) break;
    utilfunc::AppendRune(decoded, u >= 0xD800 && u <= 0xDFFF ? utilfunc::kReplacementChar : u);
  }
  return decoded;
}

bool IsTextAtom(uint16_t type) { return type == kTextCharsAtom || type == kTextBytesAtom; }

// The text being built, bounded in size.
class Text {
 public:
  bool Full() const { return out_.size() >= limits::kDocumentTextLimit; }
  bool cut() const { return cut_; }
  size_t size() const { return out_.size(); }
  std::string Take() { return std::move(out_); }

  // One text atom's text and its line end.
  void AppendPiece(std::string_view piece) {
    Append(piece);
    Append("\n");
  }

  void EndSlide() { Append("\n"); }

 private:
  void Append(std::string_view s) {
    const size_t room =
        limits::kDocumentTextLimit - std::min(out_.size(), limits::kDocumentTextLimit);
    if (s.size() > room) cut_ = true;
    out_.append(s.substr(0, room));
  }

  std::string out_;
  bool cut_ = false;
};

// One text atom, where it lies in the stream.
struct Atom {
  uint16_t type;
  std::string_view body;
};

// One slide of the slide list: the persist id of its slide container (when the list names
// one) and the text atoms that the list holds for it.
struct ListedSlide {
  std::optional<uint32_t> persist_id;
  std::vector<Atom> atoms;
};

// The slide list of the document container (instance 0 of its SlideListWithText records):
// each slide's text atoms after its persist atom.
std::vector<ListedSlide> parseSlideList(ByteView doc) {
  std::vector<ListedSlide> slides;
  size_t pos = 0;
  while (doc.size() - pos > kHeaderSize) {
    const RecordHeader h = ReadHeader(doc, pos);
    pos += kHeaderSize;
    if (h.length == 0 || h.length > doc.size() - pos) break;
    const ByteView list(*doc.Bytes(pos, h.length));
    pos += h.length;
    if (h.type != kSlideListWithText || h.instance() != 0) continue;
    // Text before the first persist atom of a list is a slide of its own.
    bool open = false;
    size_t at = 0;
    while (list.size() - at > kHeaderSize) {
      const RecordHeader a = ReadHeader(list, at);
      at += kHeaderSize;
      if (a.length == 0 || a.length > list.size() - at) break;
      const std::string_view body = *list.Bytes(at, a.length);
      at += a.length;
      if (a.type == kSlidePersistAtom) {
        slides.push_back({ByteView(body).U32(0), {}});
        open = true;
      } else if (IsTextAtom(a.type)) {
        if (!open) slides.emplace_back();
        open = true;
        slides.back().atoms.push_back({a.type, body});
      }
    }
  }
  return slides;
}

// The texts that a slide's drawing may hold again: those of its slide-list entry, each to be
// passed over once. Looked up by a hash of the text and confirmed on the text itself.
class ListedTexts {
 public:
  explicit ListedTexts(const ListedSlide* slide) {
    if (slide == nullptr) return;
    for (size_t i = 0; i < slide->atoms.size(); ++i) {
      const Atom& a = slide->atoms[i];
      by_hash_.emplace(std::hash<std::string>{}(AtomText(a.type, a.body)), i);
    }
    atoms_ = &slide->atoms;
  }

  // Whether the text is one of the listed texts not yet met; it is then met.
  bool Take(const std::string& text) {
    if (atoms_ == nullptr) return false;
    auto [lo, hi] = by_hash_.equal_range(std::hash<std::string>{}(text));
    for (auto it = lo; it != hi; ++it) {
      const Atom& a = (*atoms_)[it->second];
      if (AtomText(a.type, a.body) == text) {
        by_hash_.erase(it);
        return true;
      }
    }
    return false;
  }

 private:
  const std::vector<Atom>* atoms_ = nullptr;
  std::unordered_multimap<size_t, size_t> by_hash_;
};

// Walks one level of records below the top, descending into slides and their drawings. A text
// atom that the slide list already gave for this slide is not read again.
void parsePptContent(Text& text, ByteView v, int depth, ListedTexts& listed) {
  if (depth > limits::kPptRecordDepthLimit) return;
  size_t pos = 0;
  while (v.size() - pos > kHeaderSize && !text.Full()) {
    const RecordHeader h = ReadHeader(v, pos);
    pos += kHeaderSize;
    // Checked before anything is reserved: a length field of up to 4 GiB costs nothing.
    if (h.length == 0 || h.length > v.size() - pos) return;
    const ByteView body(*v.Bytes(pos, h.length));
    pos += h.length;
    switch (h.type) {
      case kSlideContainer:
        parsePptContent(text, body, depth + 1, listed);
        text.EndSlide();
        break;
      case kDrawingContainer:
      case kOfficeArtDgContainer:
      case kOfficeArtSpgrContainer:
      case kOfficeArtSpContainer:
      case kOfficeArtClientTextbox:
        parsePptContent(text, body, depth + 1, listed);
        break;
      case kTextCharsAtom:
      case kTextBytesAtom: {
        const std::string piece = AtomText(h.type, body.bytes());
        if (!listed.Take(piece)) text.AppendPiece(piece);
        break;
      }
      default:
        break;
    }
  }
}

// One record at the top of the stream.
struct TopRecord {
  size_t offset;  // of its header in the stream
  RecordHeader h;
  ByteView body;
};

// The records at the top of the stream, up to the first that may not stand there or does not
// fit.
std::vector<TopRecord> TopLevelRecords(ByteView v) {
  std::vector<TopRecord> top;
  size_t pos = 0;
  while (v.size() - pos > kHeaderSize) {
    const RecordHeader h = ReadHeader(v, pos);
    if (!IsTopLevelRecord(h.raw)) break;
    if (h.length == 0 || h.length > v.size() - pos - kHeaderSize) break;
    top.push_back({pos, h, ByteView(*v.Bytes(pos + kHeaderSize, h.length))});
    pos += kHeaderSize + h.length;
  }
  return top;
}

// Where each persist id's record lies, from every persist directory in stream order (a later
// save's directory overrides an earlier one's entries).
std::unordered_map<uint32_t, uint32_t> PersistOffsets(const std::vector<TopRecord>& top) {
  std::unordered_map<uint32_t, uint32_t> offsets;
  for (const TopRecord& r : top) {
    if (r.h.type != kPersistDirectoryAtom) continue;
    size_t at = 0;
    while (auto entry = r.body.U32(at)) {
      at += 4;
      const uint32_t first = *entry & 0xFFFFF;
      const uint32_t count = *entry >> 20;
      for (uint32_t i = 0; i < count; ++i, at += 4) {
        auto offset = r.body.U32(at);
        if (!offset) break;
        offsets[first + i] = *offset;
      }
    }
  }
  return offsets;
}

// The document container in use: the one that the last user edit names through the persist
// directory, else the last one in the stream (a save appends the new one after the old).
const TopRecord* LiveDocument(const std::vector<TopRecord>& top,
                              const std::unordered_map<uint32_t, uint32_t>& persist) {
  const TopRecord* last = nullptr;
  std::optional<uint32_t> doc_ref;
  for (const TopRecord& r : top) {
    if (r.h.type == kDocumentContainer) last = &r;
    if (r.h.type == kUserEditAtom) doc_ref = r.body.U32(16);
  }
  if (doc_ref) {
    auto it = persist.find(*doc_ref);
    for (const TopRecord& r : top) {
      if (it != persist.end() && r.h.type == kDocumentContainer && r.offset == it->second) {
        return &r;
      }
    }
  }
  return last;
}

// Reads the stream: the slide list of the document container in use, then each slide's drawing
// in stream order. A slide is matched to its slide-list entry through the persist directory;
// when every entry finds its slide that way, slide containers that no entry names (earlier
// versions of a slide kept by a save) are not read. Without that, the n-th slide is matched
// to the n-th entry and every slide is read.
void parsePptStream(Text& text, ByteView v) {
  const std::vector<TopRecord> top = TopLevelRecords(v);
  const auto persist = PersistOffsets(top);
  const TopRecord* live = LiveDocument(top, persist);
  const std::vector<ListedSlide> listed =
      live != nullptr ? parseSlideList(live->body) : std::vector<ListedSlide>();

  std::unordered_map<size_t, size_t> slide_entry;  // slide container offset -> entry index
  bool resolved = !listed.empty();
  for (size_t i = 0; i < listed.size() && resolved; ++i) {
    auto it = listed[i].persist_id ? persist.find(*listed[i].persist_id) : persist.end();
    bool found = false;
    if (it != persist.end()) {
      for (const TopRecord& r : top) {
        if (r.h.type == kSlideContainer && r.offset == it->second) {
          found = slide_entry.emplace(r.offset, i).second;
          break;
        }
      }
    }
    resolved = found;
  }
  if (!resolved) {
    slide_entry.clear();
    size_t n = 0;
    for (const TopRecord& r : top) {
      if (r.h.type == kSlideContainer && n < listed.size()) slide_entry.emplace(r.offset, n++);
    }
  }

  for (const TopRecord& r : top) {
    if (text.Full()) break;
    switch (r.h.type) {
      case kDocumentContainer:
        if (&r != live) break;
        for (const ListedSlide& slide : listed) {
          for (const Atom& a : slide.atoms) text.AppendPiece(AtomText(a.type, a.body));
          if (!slide.atoms.empty()) text.EndSlide();
        }
        break;
      case kSlideContainer: {
        auto entry = slide_entry.find(r.offset);
        if (entry == slide_entry.end() && resolved) break;
        ListedTexts once(entry == slide_entry.end() ? nullptr : &listed[entry->second]);
        parsePptContent(text, r.body, 2, once);
        text.EndSlide();
        break;
      }
      case kDrawingContainer:
      case kOfficeArtDgContainer:
      case kOfficeArtSpgrContainer:
      case kOfficeArtSpContainer:
      case kOfficeArtClientTextbox: {
        ListedTexts none(nullptr);
        parsePptContent(text, r.body, 2, none);
        break;
      }
      case kTextCharsAtom:
      case kTextBytesAtom:
        text.AppendPiece(AtomText(r.h.type, r.body.bytes()));
        break;
      default:
        break;
    }
  }
}

std::string Wrap(std::string_view prefix, std::string_view cause) {
  return std::string(prefix) + std::string(cause);
}

Result<std::string> extractPptText(std::string_view data) {
  namespace compound = docparse::compound;
  if (!compound::isValidOLE(data)) return Fail("非OLE格式文件");
  auto file = compound::CompoundFile::Open(data);
  if (!file) return Fail(Wrap("目录定位失败: ", file.error().message));

  // findPowerPointStream: the first entry of that name wins.
  compound::DirectoryScan scan = file->ScanDirectory(limits::kOfficeDirectoryEntries);
  const DirectoryEntry* stream = nullptr;
  for (auto& e : scan.entries) {
    e.Name = compound::decodeUTF16LEName(e.RawName);
    if (e.Name == "PowerPoint Document") {
      stream = &e;
      break;
    }
  }
  if (stream == nullptr) {
    return Fail(Wrap("PPT流查找失败: ", scan.end == compound::ScanEnd::kNone
                                            ? "未找到PPT数据流"
                                            : compound::EndText(scan.end)));
  }
  // The first entry is the root, whose chain holds the mini stream.
  const std::string bytes = file->ReadStream(*stream, scan.entries.front());
  Text text;
  parsePptStream(text, ByteView(bytes));
  if (text.cut()) {
    log::Warning("document text cut at " + std::to_string(limits::kDocumentTextLimit) + " bytes");
  }
  return text.Take();
}

}  // namespace

Result<std::string> ProcessFile(const std::string& path) {
  auto bytes = utilfunc::ReadWholeFile(path, limits::kOfficeDocumentLimit);
  if (!bytes) {
    ctrlledprint::PrintStdout("Error opening ppt file: " + bytes.error().message + "\n");
    return tl::unexpected(bytes.error());
  }
  return ProcessBuffer(*bytes);
}

Result<std::string> ProcessBuffer(std::string_view data) {
  if (data.empty()) return Fail("No data");
  auto text = extractPptText(data);
  if (!text) {
    ctrlledprint::PrintStdout("Error reading ppt file: " + text.error().message + "\n");
    return tl::unexpected(text.error());
  }
  return text;
}

}  // namespace sarvo::pptparse
