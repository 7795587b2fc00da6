// PowerPoint 97-2003 text: a bounded walk over the records of the "PowerPoint Document"
// stream that gathers the text atoms of the slide list and of the slides' drawings, each once.
#include "office-parse/ppt-parse/pptparse.h"

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "content-extract-engine/contenttotext/extractor_interface/readrecord.h"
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

// The failure, and the diagnostic line, of an encrypted presentation.
constexpr std::string_view kEncrypted = "加密文档";

constexpr uint16_t kDocumentContainer = 1000;
constexpr uint16_t kSlideContainer = 1006;
constexpr uint16_t kSlidePersistAtom = 1011;
constexpr uint16_t kDrawingContainer = 1036;
constexpr uint16_t kSlideListWithText = 0x0FF0;
constexpr uint16_t kUserEditAtom = 0x0FF5;
constexpr uint16_t kCryptSession10Container = 0x2F14;
constexpr uint16_t kPersistDirectoryAtom = 0x1772;
constexpr uint16_t kTextCharsAtom = 4000;
constexpr uint16_t kTextBytesAtom = 4008;
constexpr uint16_t kOfficeArtDgContainer = 0xF002;
constexpr uint16_t kOfficeArtSpgrContainer = 0xF003;
constexpr uint16_t kOfficeArtSpContainer = 0xF004;
constexpr uint16_t kOfficeArtClientTextbox = 0xF00D;
constexpr size_t kHeaderSize = 8;
// The fields of a user edit atom (28 bytes, 32 with the persist id of the encryption record).
constexpr size_t kUserEditMinSize = 28;
constexpr size_t kUserEditOffsetLastEdit = 8;
constexpr size_t kUserEditOffsetPersistDirectory = 12;
constexpr size_t kUserEditDocPersistIdRef = 16;
constexpr size_t kUserEditEncryptSessionPersistIdRef = 28;
// Where the "Current User" stream's atom keeps the offset of the last user edit.
constexpr size_t kCurrentUserOffsetToCurrentEdit = 16;
// A persist directory entry: its first persist id in the low 20 bits, the count above.
constexpr uint32_t kPersistIdMask = 0xFFFFF;
constexpr int kPersistCountShift = 20;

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
// unit (a surrogate pair becomes its character, a lone surrogate half U+FFFD), the UTF-8 of a
// TextBytesAtom's Windows-1252 bytes.
std::string AtomText(uint16_t type, std::string_view body) {
  if (type == kTextBytesAtom) return ole2::CodePage::Windows1252().Decode(body);
  std::string decoded;
  const auto* p = reinterpret_cast<const unsigned char*>(body.data());
  const size_t n = body.size() & ~size_t{1};  // an odd last byte is no unit
  for (size_t i = 0; i < n; i += 2) {
    char32_t u = static_cast<char32_t>(p[i] | (p[i + 1] << 8));
    if (u == 0) break;
    if ((u & 0xF800) == 0xD800) {  // a surrogate half
      const char32_t high = u;
      u = utilfunc::kReplacementChar;
      if (high <= 0xDBFF && i + 2 < n) {
        const auto low = static_cast<char32_t>(p[i + 2] | (p[i + 3] << 8));
        if ((low & 0xFC00) == 0xDC00) {
          u = 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00);
          i += 2;
        }
      }
    }
    utilfunc::AppendRune(decoded, u);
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
// stream of millions of tiny records costs no memory. Returns false when a record that may
// not stand there or does not fit ended the walk before the end of the stream.
template <typename Fn>
bool ForEachTopRecord(ByteView v, Fn fn) {
  size_t pos = 0;
  while (v.size() - pos > kHeaderSize) {
    const RecordHeader h = ReadHeader(v, pos);
    if (!IsTopLevelRecord(h.raw)) return false;
    if (h.length == 0 || h.length > v.size() - pos - kHeaderSize) return false;
    if (!fn(pos, h, ByteView(*v.Bytes(pos + kHeaderSize, h.length)))) return true;
    pos += kHeaderSize + h.length;
  }
  return true;
}

// The body of the record of type `type` whose header begins at `offset`, when the whole
// record lies inside the stream.
std::optional<ByteView> RecordAt(ByteView v, uint64_t offset, uint16_t type) {
  if (offset > v.size() || v.size() - offset <= kHeaderSize) return std::nullopt;
  const RecordHeader h = ReadHeader(v, static_cast<size_t>(offset));
  if (h.type != type || h.length > v.size() - offset - kHeaderSize) return std::nullopt;
  return ByteView(*v.Bytes(static_cast<size_t>(offset) + kHeaderSize, h.length));
}

// Enters the entries of one persist directory atom into `offsets`, each persist id at the
// offset of its record, over what an earlier directory said of it. Persist ids have 20 bits,
// so the table stays bounded.
void ApplyPersistDirectory(ByteView body, std::unordered_map<uint32_t, uint32_t>& offsets) {
  size_t at = 0;
  while (auto entry = body.U32(at)) {
    at += 4;
    const uint32_t first = *entry & kPersistIdMask;
    const uint32_t count = *entry >> kPersistCountShift;
    for (uint32_t i = 0; i < count; ++i, at += 4) {
      auto offset = body.U32(at);
      if (!offset) break;
      offsets[(first + i) & kPersistIdMask] = *offset;
    }
  }
}

// What a presentation's saves say: where each persist id's record lies (a later save
// overriding an earlier one; persist ids have 20 bits, so the table stays bounded) and the
// document persist id of the last user edit.
struct Saves {
  std::unordered_map<uint32_t, uint32_t> offsets;
  std::optional<uint32_t> document;
};

// The saves as the top of the stream shows them. *whole tells whether the walk from the
// stream's start reached its end, *encrypted whether an encryption record stands there.
Saves ReadSaves(ByteView v, bool* whole, bool* encrypted) {
  Saves saves;
  *encrypted = false;
  *whole = ForEachTopRecord(v, [&](size_t, const RecordHeader& h, ByteView body) {
    if (h.type == kCryptSession10Container) *encrypted = true;
    if (h.type == kUserEditAtom) saves.document = body.U32(kUserEditDocPersistIdRef);
    if (h.type == kPersistDirectoryAtom) ApplyPersistDirectory(body, saves.offsets);
    return true;
  });
  return saves;
}

// The saves as the applications find them: from the last user edit, whose offset the "Current
// User" stream gives, back through each user edit's predecessor, the persist directories
// applied oldest first. A user edit met again ends the chain, as do
// limits::kPptUserEditLimit user edits, and each persist directory is read once, so damaged
// offsets cost at most one pass over the stream. `encryption` is the persist id of the last
// user edit's encryption record, when it names one.
struct EditChain {
  Saves saves;
  std::optional<uint32_t> encryption;
};

std::optional<EditChain> ReadEditChain(ByteView v, ByteView current_user) {
  const std::optional<uint32_t> current = current_user.U32(kCurrentUserOffsetToCurrentEdit);
  if (!current) return std::nullopt;
  EditChain chain;
  std::vector<uint32_t> directories;  // newest first
  std::unordered_set<uint32_t> edits_met, directories_met;
  for (uint32_t at = *current;
       edits_met.size() < limits::kPptUserEditLimit && edits_met.insert(at).second;) {
    const std::optional<ByteView> edit = RecordAt(v, at, kUserEditAtom);
    if (!edit || edit->size() < kUserEditMinSize) break;
    if (edits_met.size() == 1) {
      chain.saves.document = edit->U32(kUserEditDocPersistIdRef);
      chain.encryption = edit->U32(kUserEditEncryptSessionPersistIdRef);
    }
    const uint32_t directory = *edit->U32(kUserEditOffsetPersistDirectory);
    if (directories_met.insert(directory).second) directories.push_back(directory);
    at = *edit->U32(kUserEditOffsetLastEdit);
    if (at == 0) break;  // the first save
  }
  if (!chain.saves.document) return std::nullopt;
  for (auto it = directories.rbegin(); it != directories.rend(); ++it) {
    if (auto body = RecordAt(v, *it, kPersistDirectoryAtom)) {
      ApplyPersistDirectory(*body, chain.saves.offsets);
    }
  }
  return chain;
}

// Whether the last user edit names an encryption record that the persist directory places.
bool NamesEncryption(ByteView v, const EditChain& chain) {
  if (!chain.encryption || *chain.encryption == 0) return false;
  auto it = chain.saves.offsets.find(*chain.encryption);
  return it != chain.saves.offsets.end() &&
         RecordAt(v, it->second, kCryptSession10Container).has_value();
}

// Reads the presentation through the edit chain, as the applications do when its records are
// not laid end to end: the slide list of the document container that the last user edit names,
// then each listed slide's drawing in the list's order, each slide once (the slides past
// limits::kPptListedSlideLimit entries are not listed, so not read). False, with nothing read,
// when the chain names no document container.
bool parseThroughPersistDirectory(Text& text, ByteView v, const EditChain& chain) {
  auto doc_at = chain.saves.offsets.find(*chain.saves.document);
  if (doc_at == chain.saves.offsets.end()) return false;
  const std::optional<ByteView> doc = RecordAt(v, doc_at->second, kDocumentContainer);
  if (!doc) return false;
  bool complete = true;  // the slides past the limit have no entry to be found by
  const std::vector<ListedSlide> listed = ListSlides(*doc, &complete);
  parseDocument(text, *doc);
  std::unordered_set<uint32_t> slides_read;
  for (const ListedSlide& entry : listed) {
    if (text.Full()) break;
    if (!entry.persist_id) continue;
    auto at = chain.saves.offsets.find(*entry.persist_id);
    if (at == chain.saves.offsets.end() || !slides_read.insert(at->second).second) continue;
    if (auto slide = RecordAt(v, at->second, kSlideContainer)) {
      ListedTexts once(&entry);
      parsePptContent(text, *slide, 2, once);
      text.EndSlide();
    }
  }
  return true;
}

// Reads the stream: the slide list of the document container in use, then each slide's drawing
// in stream order. The document container in use is the one that the last user edit names
// through the persist directory, else the last one (a save appends the new one after the
// old). A slide is matched to its slide-list entry through the persist directory; when every
// entry finds its slide that way, slide containers that no entry names (earlier versions of a
// slide kept by a save) are not read. Without that, the n-th slide is matched to the n-th
// entry and every slide is read.
//
// When the walk from the stream's start ends early, the presentation is read through its edit
// chain instead, when that names a document container. Returns false, with nothing read, for
// an encrypted presentation.
bool parsePptStream(Text& text, ByteView v, ByteView current_user) {
  bool whole = true;
  bool encrypted = false;
  const Saves saves = ReadSaves(v, &whole, &encrypted);
  const std::optional<EditChain> chain = ReadEditChain(v, current_user);
  if (encrypted || (chain && NamesEncryption(v, *chain))) return false;
  if (!whole && chain && parseThroughPersistDirectory(text, v, *chain)) return true;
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
  return true;
}

std::string Wrap(std::string_view prefix, std::string_view cause) {
  return std::string(prefix) + std::string(cause);
}

// The failure of an encrypted presentation, after its diagnostic line.
Result<std::string> Encrypted() {
  utilfunc::ReportDiagnostic(kEncrypted);
  return Fail(std::string(kEncrypted));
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
  // An encrypted presentation keeps its summary information in an "EncryptedSummary" stream;
  // its records are not readable as text.
  if (file->Find(*root.entry, "EncryptedSummary", ole2::kTypeStream).entry) {
    return Encrypted();
  }
  const std::string bytes = file->ReadStream(*stream.entry, *root.entry);
  const ole2::Lookup user = file->Find(*root.entry, "Current User", ole2::kTypeStream);
  const std::string current_user = user.entry ? file->ReadStream(*user.entry, *root.entry) : "";
  Text text;
  if (!parsePptStream(text, ByteView(bytes), ByteView(current_user))) return Encrypted();
  if (text.cut()) {
    log::Warning("document text cut at " + std::to_string(limits::kDocumentTextLimit) + " bytes");
    extractor_interface::NoteUnreadPart();  // the rest of the document is not read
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
