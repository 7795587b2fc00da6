// PowerPoint 97-2003 text: a bounded walk over the records of the "PowerPoint Document"
// stream that gathers the text atoms of the slides.
#include "office-parse/ppt-parse/pptparse.h"

#include <cstdint>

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

// The text being built, bounded in size.
class Text {
 public:
  bool Full() const { return out_.size() >= limits::kDocumentTextLimit; }
  bool cut() const { return cut_; }
  size_t size() const { return out_.size(); }
  std::string Take() { return std::move(out_); }

  void AppendBytes(std::string_view bytes) {
    Append(bytes);
    Append("\n");
  }

  // UTF-16LE up to the first zero unit; a surrogate half becomes U+FFFD.
  void AppendUtf16(std::string_view bytes) {
    std::string decoded;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
      const char32_t u = static_cast<char32_t>(p[i] | (p[i + 1] << 8));
      if (u == 0) break;
      utilfunc::AppendRune(decoded, u >= 0xD800 && u <= 0xDFFF ? utilfunc::kReplacementChar : u);
    }
    Append(decoded);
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

// The slide list of the document container: the text atoms that hold the slides' placeholder
// text, each slide's atoms after its persist atom. A slide that had text ends with a newline.
void parseSlideList(Text& text, ByteView v) {
  size_t pos = 0;
  size_t slide_start = text.size();
  const auto end_slide = [&] {
    if (text.size() > slide_start) text.EndSlide();
    slide_start = text.size();
  };
  while (v.size() - pos > kHeaderSize && !text.Full()) {
    const RecordHeader h = ReadHeader(v, pos);
    pos += kHeaderSize;
    if (h.length == 0 || h.length > v.size() - pos) break;
    const std::string_view body = *v.Bytes(pos, h.length);
    pos += h.length;
    switch (h.type) {
      case kSlidePersistAtom:
        end_slide();
        break;
      case kTextCharsAtom:
        text.AppendUtf16(body);
        break;
      case kTextBytesAtom:
        text.AppendBytes(body);
        break;
      default:
        break;
    }
  }
  end_slide();
}

// The document container: only its slide list of the slides (instance 0) holds slide text.
void parseDocument(Text& text, ByteView v) {
  size_t pos = 0;
  while (v.size() - pos > kHeaderSize && !text.Full()) {
    const RecordHeader h = ReadHeader(v, pos);
    pos += kHeaderSize;
    if (h.length == 0 || h.length > v.size() - pos) break;
    const std::string_view body = *v.Bytes(pos, h.length);
    pos += h.length;
    if (h.type == kSlideListWithText && h.instance() == 0) parseSlideList(text, ByteView(body));
  }
}

// Walks one level of records, descending into slides and their drawings.
void parsePptContent(Text& text, ByteView v, int depth) {
  if (depth > limits::kPptRecordDepthLimit) return;
  size_t pos = 0;
  while (v.size() - pos > kHeaderSize && !text.Full()) {
    const RecordHeader h = ReadHeader(v, pos);
    if (depth == 1 && !IsTopLevelRecord(h.raw)) return;
    pos += kHeaderSize;
    // Checked before anything is reserved: a length field of up to 4 GiB costs nothing.
    if (h.length == 0 || h.length > v.size() - pos) return;
    const ByteView body(*v.Bytes(pos, h.length));
    pos += h.length;
    switch (h.type) {
      case kSlideContainer:
        parsePptContent(text, body, depth + 1);
        text.EndSlide();
        break;
      case kDrawingContainer:
      case kOfficeArtDgContainer:
      case kOfficeArtSpgrContainer:
      case kOfficeArtSpContainer:
      case kOfficeArtClientTextbox:
        parsePptContent(text, body, depth + 1);
        break;
      case kDocumentContainer:
        parseDocument(text, body);
        break;
      case kTextCharsAtom:
        text.AppendUtf16(body.bytes());
        break;
      case kTextBytesAtom:
        text.AppendBytes(body.bytes());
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
  parsePptContent(text, ByteView(bytes), 1);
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
