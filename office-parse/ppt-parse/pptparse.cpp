// PowerPoint 97-2003 text: a bounded walk over the records of the "PowerPoint Document"
// stream that gathers the text atoms of the slide list and of the slides' drawings, each once.
#include "office-parse/ppt-parse/pptparse.h"

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "office-parse/doc-parse/compound.h"
#include "office-parse/ole2/codepage.h"
#include "utils/log/log.h"
#include "utils/utilfunc/diagnostics.h"
#include "utils/utilfunc/limits.h"
#include "utils/utilfunc/utf8.h"
#include "utils/utilfunc/wholefile.h"

namespace sarvo::pptparse {
namespace {

using docparse::compound::ByteView;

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
// unit (a surrogate half becomes U+FFFD), the UTF-8 of a TextBytesAtom's Windows-1252 bytes.
std::string AtomText(uint16_t type, std::string_view body) {
  if (type == kTextBytesAtom) return ole2::CodePage::Windows1252().Decode(body);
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

// Calls fn(header, body) for each record of one level, up to the first that does not fit.
template <typename Fn>
void ForEachRecord(ByteView v, Fn fn) {
  size_t pos = 0;
  while (v.size() - pos > kHeaderSize) {
    const RecordHeader h = ReadHeader(v, pos);
    pos += kHeaderSize;
    if (h.length == 0 || h.length > v.size() - pos) return;
    const std::string_view body = *v.Bytes(pos, h.length);
    pos += h.length;
    fn(h, body);
  }
}

// One slide of the slide list: the persist id of its slide container (when the list names
// one) and the records that the list holds for it, among them its text atoms.
struct ListedSlide {
  std::optional<uint32_t> persist_id;
  std::string_view records;
};

// The slide list of the document container (instance 0 of its SlideListWithText records):
// each slide's records after its persist atom, for matching slides to their entries. Past
// limits::kPptListedSlideLimit slides no more entries are made and *complete is cleared.
std::vector<ListedSlide> ListSlides(ByteView doc, bool* complete) {
  std::vector<ListedSlide> slides;
  *complete = true;
  ForEachRecord(doc, [&](const RecordHeader& h, std::string_view list) {
    if (h.type != kSlideListWithText || h.instance() != 0) return;
    // Text before the first persist atom of a list is a slide of its own.
    bool open = false;
    ForEachRecord(ByteView(list), [&](const RecordHeader& a, std::string_view body) {
      const char* end = body.data() + body.size();
      const bool persist = a.type == kSlidePersistAtom;
      if (persist || (!open && IsTextAtom(a.type))) {
        open = slides.size() < limits::kPptListedSlideLimit;
        if (!open) {
          *complete = false;
          return;
        }
        const char* from = persist ? end : body.data() - kHeaderSize;
        slides.push_back({persist ? ByteView(body).U32(0) : std::nullopt,
                          std::string_view(from, static_cast<size_t>(end - from))});
      } else if (open) {
        // The slide's records run on to the end of this one.
        ListedSlide& last = slides.back();
        last.records =
            std::string_view(last.records.data(), static_cast<size_t>(end - last.records.data()));
      }
    });
  });
  return slides;
}

// The text of the slide list: each slide's text atoms after its persist atom; a slide that had
// text ends with a newline.
void parseSlideList(Text& text, ByteView list) {
  size_t slide_start = text.size();
  const auto end_slide = [&] {
    if (text.size() > slide_start) text.EndSlide();
    slide_start = text.size();
  };
  ForEachRecord(list, [&](const RecordHeader& h, std::string_view body) {
    if (text.Full()) return;
    if (h.type == kSlidePersistAtom) end_slide();
    if (IsTextAtom(h.type)) text.AppendPiece(AtomText(h.type, body));
  });
  end_slide();
}

// The document container: only its slide list of the slides (instance 0) holds slide text.
void parseDocument(Text& text, ByteView doc) {
  ForEachRecord(doc, [&](const RecordHeader& h, std::string_view body) {
    if (!text.Full() && h.type == kSlideListWithText && h.instance() == 0) {
      parseSlideList(text, ByteView(body));
    }
  });
}

// The texts that a slide's drawing may hold again: those of its slide-list entry (the first
// limits::kPptListedTextLimit of them), each to be passed over once. Looked up by a hash of
// the text and confirmed on the text itself.
class ListedTexts {
 public:
  explicit ListedTexts(const ListedSlide* slide) {
    if (slide == nullptr) return;
    ForEachRecord(ByteView(slide->records), [&](const RecordHeader& h, std::string_view body) {
      if (!IsTextAtom(h.type) || atoms_.size() >= limits::kPptListedTextLimit) return;
      by_hash_.emplace(std::hash<std::string>{}(AtomText(h.type, body)), atoms_.size());
      atoms_.push_back({h.type, body});
    });
  }

  // Whether the text is one of the listed texts not yet met; it is then met.
  bool Take(const std::string& text) {
    auto [lo, hi] = by_hash_.equal_range(std::hash<std::string>{}(text));
    for (auto it = lo; it != hi; ++it) {
      const auto& [type, body] = atoms_[it->second];
      if (AtomText(type, body) == text) {
        by_hash_.erase(it);
        return true;
      }
    }
    return false;
  }

 private:
  std::vector<std::pair<uint16_t, std::string_view>> atoms_;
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

// Calls fn(offset, header, body) for each record at the top of the stream, up to the first
// that may not stand there or does not fit, or until fn returns false. Nothing is kept, so a
// stream of millions of tiny records costs no memory.
template <typename Fn>
void ForEachTopRecord(ByteView v, Fn fn) {
  size_t pos = 0;
  while (v.size() - pos > kHeaderSize) {
    const RecordHeader h = ReadHeader(v, pos);
    if (!IsTopLevelRecord(h.raw)) return;
    if (h.length == 0 || h.length > v.size() - pos - kHeaderSize) return;
    if (!fn(pos, h, ByteView(*v.Bytes(pos + kHeaderSize, h.length)))) return;
    pos += kHeaderSize + h.length;
  }
}

// What the top of the stream says about its saves: where each persist id's record lies (from
// every persist directory in stream order, a later save overriding an earlier one; persist
// ids have 20 bits, so the table stays bounded) and the document persist id of the last user
// edit.
struct Saves {
  std::unordered_map<uint32_t, uint32_t> offsets;
  std::optional<uint32_t> document;
};

Saves ReadSaves(ByteView v) {
  Saves saves;
  ForEachTopRecord(v, [&](size_t, const RecordHeader& h, ByteView body) {
    if (h.type == kUserEditAtom) saves.document = body.U32(16);
    if (h.type != kPersistDirectoryAtom) return true;
    size_t at = 0;
    while (auto entry = body.U32(at)) {
      at += 4;
      const uint32_t first = *entry & 0xFFFFF;
      const uint32_t count = *entry >> 20;
      for (uint32_t i = 0; i < count; ++i, at += 4) {
        auto offset = body.U32(at);
        if (!offset) break;
        saves.offsets[first + i] = *offset;
      }
    }
    return true;
  });
  return saves;
}

// Reads the stream: the slide list of the document container in use, then each slide's drawing
// in stream order. The document container in use is the one that the last user edit names
// through the persist directory, else the last one (a save appends the new one after the
// old). A slide is matched to its slide-list entry through the persist directory; when every
// entry finds its slide that way, slide containers that no entry names (earlier versions of a
// slide kept by a save) are not read. Without that, the n-th slide is matched to the n-th
// entry and every slide is read.
void parsePptStream(Text& text, ByteView v) {
  const Saves saves = ReadSaves(v);
  std::optional<uint32_t> live_at;
  if (saves.document) {
    if (auto it = saves.offsets.find(*saves.document); it != saves.offsets.end()) {
      live_at = it->second;
    }
  }
  std::optional<size_t> live, last_document;
  ForEachTopRecord(v, [&](size_t at, const RecordHeader& h, ByteView) {
    if (h.type == kDocumentContainer) {
      last_document = at;
      if (live_at && at == *live_at) live = at;
    }
    return true;
  });
  if (!live) live = last_document;

  std::vector<ListedSlide> listed;
  bool complete = true;
  if (live) {
    const ByteView doc(*v.Bytes(*live + kHeaderSize, *v.U32(*live + 4)));
    listed = ListSlides(doc, &complete);
  }

  // Slide container offset -> slide-list entry, through the persist directory.
  std::unordered_map<size_t, size_t> slide_entry;
  for (size_t i = 0; i < listed.size(); ++i) {
    if (!listed[i].persist_id) continue;
    if (auto it = saves.offsets.find(*listed[i].persist_id); it != saves.offsets.end()) {
      slide_entry.emplace(it->second, i);
    }
  }
  size_t found = 0;
  ForEachTopRecord(v, [&](size_t at, const RecordHeader& h, ByteView) {
    if (h.type == kSlideContainer && slide_entry.count(at)) ++found;
    return true;
  });
  const bool resolved = complete && !listed.empty() && found == listed.size();
  if (!resolved) slide_entry.clear();

  size_t slides_met = 0;
  ForEachTopRecord(v, [&](size_t at, const RecordHeader& h, ByteView body) {
    switch (h.type) {
      case kDocumentContainer:
        if (live && at == *live) parseDocument(text, body);
        break;
      case kSlideContainer: {
        const ListedSlide* entry = nullptr;
        if (resolved) {
          auto it = slide_entry.find(at);
          if (it == slide_entry.end()) break;
          entry = &listed[it->second];
        } else if (slides_met < listed.size()) {
          entry = &listed[slides_met];
        }
        ++slides_met;
        ListedTexts once(entry);
        parsePptContent(text, body, 2, once);
        text.EndSlide();
        break;
      }
      case kDrawingContainer:
      case kOfficeArtDgContainer:
      case kOfficeArtSpgrContainer:
      case kOfficeArtSpContainer:
      case kOfficeArtClientTextbox: {
        ListedTexts none(nullptr);
        parsePptContent(text, body, 2, none);
        break;
      }
      case kTextCharsAtom:
      case kTextBytesAtom:
        text.AppendPiece(AtomText(h.type, body.bytes()));
        break;
      default:
        break;
    }
    return !text.Full();
  });
}

std::string Wrap(std::string_view prefix, std::string_view cause) {
  return std::string(prefix) + std::string(cause);
}

Result<std::string> extractPptText(std::string_view data) {
  namespace compound = docparse::compound;
  if (!compound::isValidOLE(data)) return Fail("非OLE格式文件");
  auto file = compound::CompoundFile::Open(data);
  if (!file) return Fail(Wrap("目录定位失败: ", file.error().message));

  // findPowerPointStream: the root storage's own stream, its name compared without case; the
  // stream of an embedded presentation, in a storage below, is never taken for it. A
  // presentation saved for PowerPoint 95 as well keeps the 95 stream, whose records are of
  // another format, at the root and the one read here in its "PP97_DUALSTORAGE" storage.
  const ole2::Lookup root = file->Root();
  if (!root.entry) {
    return Fail(Wrap("PPT流查找失败: ", root.end == ole2::kNoRoot ? ole2::kEof : root.end));
  }
  constexpr std::string_view kStreamName = "PowerPoint Document";
  ole2::Lookup stream;
  const ole2::Lookup dual = file->Find(*root.entry, "PP97_DUALSTORAGE", ole2::kTypeStorage);
  if (dual.entry) stream = file->Find(*dual.entry, kStreamName, ole2::kTypeStream);
  if (!stream.entry) stream = file->Find(*root.entry, kStreamName, ole2::kTypeStream);
  if (!stream.entry) {
    return Fail(Wrap("PPT流查找失败: ", stream.end == ole2::kEof ? "未找到PPT数据流" : stream.end));
  }
  const std::string bytes = file->ReadStream(*stream.entry, *root.entry);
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
    utilfunc::ReportDiagnostic("Error opening ppt file: " + bytes.error().message);
    return tl::unexpected(bytes.error());
  }
  return ProcessBuffer(*bytes);
}

Result<std::string> ProcessBuffer(std::string_view data) {
  if (data.empty()) return Fail("No data");
  auto text = extractPptText(data);
  if (!text) {
    utilfunc::ReportDiagnostic("Error reading ppt file: " + text.error().message);
    return tl::unexpected(text.error());
  }
  return text;
}

}  // namespace sarvo::pptparse
