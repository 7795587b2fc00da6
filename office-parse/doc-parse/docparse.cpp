// Word 97-2003 text: the FIB, the piece table and the text pieces, read through
// bounds-checked views of the streams that the compound-file directory names.
#include "office-parse/doc-parse/docparse.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <bitset>
#include <memory>
#include <optional>

#include "content-extract-engine/contenttotext/extractor_interface/readrecord.h"
#include "office-parse/doc-parse/compound.h"
#include "office-parse/ole2/codepage.h"
#include "utils/log/log.h"
#include "utils/utilfunc/diagnostics.h"
#include "utils/utilfunc/limits.h"
#include "utils/utilfunc/utf8.h"
#include "utils/utilfunc/wholefile.h"

namespace sarvo::docparse {
namespace {

using compound::ByteView;

constexpr uint16_t kWordIdent = 0xA5EC;
constexpr uint16_t kEncryptedFlag = 0x0100;
constexpr uint16_t kWhichTableFlag = 0x0200;
constexpr size_t kFibFlagsOffset = 10;
constexpr size_t kFcClxOffset = 418;
constexpr size_t kLcbClxOffset = 422;
// A FIB is usable only when this many bytes of it are present.
constexpr size_t kFibMinSize = 426;
// Where WPS Office leaves a second FIB when the WordDocument entry does not lead to one.
constexpr uint64_t kWpsFibOffset = 7680;
// A table stream below this size lives in the mini stream.
constexpr uint32_t kMiniStreamCutoff = 4096;

// The units that a 16-bit piece keeps: printable characters (letters, marks, numbers,
// punctuation, symbols), the plain space, and the CJK unified ideographs.
class KeptUnits {
 public:
  KeptUnits() {
    constexpr uint32_t kPrintable =
        U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK;
    for (uint32_t c = 1; c < 0x10000; ++c) {
      const bool surrogate = c >= 0xD800 && c <= 0xDFFF;
      const bool keep = !surrogate && (c == 0x20 || (c >= 0x4E00 && c <= 0x9FFF) ||
                                       (U_GET_GC_MASK(static_cast<UChar32>(c)) & kPrintable) != 0);
      bits_.set(c, keep);
    }
  }
  bool Kept(uint16_t unit) const { return bits_.test(unit); }

 private:
  std::bitset<0x10000> bits_;
};

const KeptUnits& Kept() {
  static const KeptUnits table;
  return table;
}

// What a Word mark between two units becomes, so that the words and values on either side stay
// apart: a newline for the paragraph, line, page and column breaks and the Unicode line and
// paragraph separators, a tab for tabs and the cell and row marks of tables, a space for spaces
// other than U+0020. 0 when the unit is no such mark.
char MarkSeparator(uint16_t unit) {
  switch (unit) {
    case 0x0D:  // paragraph mark
    case 0x0B:  // line break
    case 0x0C:  // page or section break
    case 0x0E:  // column break
    case 0x2028:
    case 0x2029:
      return '\n';
    case 0x07:  // cell and row marks
    case 0x09:
      return '\t';
    case 0x00A0:
    case 0x1680:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return ' ';
    default:
      return unit >= 0x2000 && unit <= 0x200A ? ' ' : 0;
  }
}

// Filtered UTF-16LE decoding: each unit stands alone (surrogate pairs are not combined) and
// only the kept units are written, as UTF-8; marks that part words become one separator each.
// An odd last byte is ignored.
void decodeUTF16LE2(std::string_view bytes, std::string& out, size_t limit) {
  const KeptUnits& kept = Kept();
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size() / 2;
  for (size_t i = 0; i < n && out.size() < limit; ++i) {
    const uint16_t u = static_cast<uint16_t>(p[2 * i] | (p[2 * i + 1] << 8));
    if (u >= 0x20 && u < 0x7F) {
      out.push_back(static_cast<char>(u));
    } else if (const char sep = MarkSeparator(u); sep != 0) {
      out.push_back(sep);
    } else if (u >= 0x80 && kept.Kept(u)) {
      utilfunc::AppendRune(out, u);
    }
  }
}

// The Word marks that an 8-bit piece holds as control bytes: the paragraph mark and the line,
// page and column breaks, and the cell and row marks of tables.
bool Is8BitMark(unsigned char b) {
  return b == 0x0D || b == 0x0B || b == 0x0C || b == 0x0E || b == 0x07;
}

// 8-bit text, Windows-1252 by the format, as UTF-8; its marks become the separators that the
// same marks of a 16-bit piece give (MarkSeparator). Taken in steps, so that a long piece near
// the text limit never makes more than a step's worth of text beyond it.
void Decode8Bit(std::string_view bytes, std::string& out, size_t limit) {
  constexpr size_t kStep = 64 * 1024;
  const ole2::CodePage& page = ole2::CodePage::Windows1252();
  while (!bytes.empty() && out.size() < limit) {
    // Every byte gives at least one byte of text.
    const size_t n = std::min({bytes.size(), kStep, limit - out.size()});
    std::string_view step = bytes.substr(0, n);
    bytes.remove_prefix(n);
    while (!step.empty()) {
      size_t run = 0;
      while (run < step.size() && !Is8BitMark(static_cast<unsigned char>(step[run]))) ++run;
      page.Append(step.substr(0, run), out);
      if (run == step.size()) break;
      out.push_back(MarkSeparator(static_cast<unsigned char>(step[run])));
      step.remove_prefix(run + 1);
    }
  }
}

// The FIB fields that the text needs.
struct Fib {
  uint16_t nFib = 0;
  bool fWhichTblStm = false;
  uint32_t fcClx = 0;
  uint32_t lcbClx = 0;
};

// The FIB at the head of `fib`, or nullopt when it is not usable. An encrypted document
// reports the diagnostic "加密文档".
std::optional<Fib> parseWordFIB(ByteView fib) {
  const auto ident = fib.U16(0);
  if (!ident || *ident != kWordIdent) return std::nullopt;
  const auto flags = fib.U16(kFibFlagsOffset);
  if (!flags) return std::nullopt;
  if ((*flags & kEncryptedFlag) != 0) {
    utilfunc::ReportDiagnostic("加密文档");
    return std::nullopt;
  }
  if (fib.size() < kFibMinSize) return std::nullopt;
  Fib out;
  out.nFib = *fib.U16(2);
  out.fWhichTblStm = (*flags & kWhichTableFlag) != 0;
  out.fcClx = *fib.U32(kFcClxOffset);
  out.lcbClx = *fib.U32(kLcbClxOffset);
  return out;
}

std::string Wrap(std::string_view prefix, std::string_view cause) {
  return std::string(prefix) + std::string(cause);
}

}  // namespace

Result<std::vector<Piece>> ParseCLX(std::string_view clx) {
  if (clx.empty()) return Fail("empty clx");
  const ByteView view(clx);
  size_t pos = 0;
  // Property entries (Prc) before the piece table: 0x01, a signed 16-bit size, that many bytes.
  while (pos < clx.size() && static_cast<uint8_t>(clx[pos]) == 0x01) {
    const auto size = view.U16(pos + 1);
    if (!size) return Fail("clx prc runs past the end");
    const int16_t cb = static_cast<int16_t>(*size);
    if (cb < 0) return Fail("clx prc has a negative size");
    const size_t next = pos + 3 + static_cast<size_t>(cb);
    if (next > clx.size()) return Fail("clx prc runs past the end");
    pos = next;
  }
  std::string_view plc;
  if (pos < clx.size() && static_cast<uint8_t>(clx[pos]) == 0x02) {
    if (clx.size() - pos < 5) return Fail("clx too short for pcdt header");
    const uint32_t lcb = *view.U32(pos + 1);
    plc = clx.substr(pos + 5, lcb);  // cut at the end of the CLX
  } else {
    plc = clx.substr(pos);
  }
  const size_t len = plc.size();
  if (len < 12) return Fail("plc too short");
  if (len < 16) return Fail("cannot determine cpCount");
  const size_t n = (len + 8) / 12;
  const ByteView table(plc);
  std::vector<Piece> pieces;
  pieces.reserve(n - 1);
  for (size_t i = 0; i + 1 < n; ++i) {
    Piece p;
    p.CPStart = *table.U32(4 * i);
    p.CPEnd = *table.U32(4 * (i + 1));
    p.RawFc = *table.U32(4 * n + 8 * i + 2);
    p.FC = (p.RawFc & 0x3FFFFFFFu) / 2;
    p.FCompressed = (p.RawFc & 0x40000000u) != 0;
    const uint32_t chars = p.CPEnd - p.CPStart;
    p.ByteOffset = p.FCompressed ? p.FC : 2 * p.FC;
    p.ByteLen = p.FCompressed ? chars : 2 * chars;
    p.PRM = 0;
    pieces.push_back(p);
  }
  return pieces;
}

Status BuildText(const std::vector<Piece>& pieces, std::string_view word_document, std::string& out,
                 bool* cut) {
  const size_t limit = limits::kDocumentTextLimit;
  const size_t start = out.size();
  if (cut != nullptr) *cut = false;
  // One allocation for the usual document; pieces that overlap may still grow the text.
  uint64_t estimate = 0;
  for (const Piece& p : pieces) estimate += p.FCompressed ? p.ByteLen : p.ByteLen / 2 * 3;
  out.reserve(start + static_cast<size_t>(std::min<uint64_t>(
                          {estimate, 2 * uint64_t{word_document.size()}, limit})));
  for (size_t i = 0; i < pieces.size(); ++i) {
    const Piece& p = pieces[i];
    const uint64_t end = uint64_t{p.ByteOffset} + p.ByteLen;
    if (end > word_document.size()) {
      out.resize(start);
      return Fail("piece " + std::to_string(i) + " out of range: offset=" +
                  std::to_string(p.ByteOffset) + ", len=" + std::to_string(p.ByteLen) +
                  ", wordDocumentLen=" + std::to_string(word_document.size()));
    }
    if (out.size() >= limit) {
      if (cut != nullptr) *cut = true;
      continue;  // the remaining ranges are still checked
    }
    const std::string_view bytes = word_document.substr(p.ByteOffset, p.ByteLen);
    if (p.FCompressed) {
      Decode8Bit(bytes, out, limit);
    } else {
      decodeUTF16LE2(bytes, out, limit);
    }
    if (out.size() >= limit) {
      if (cut != nullptr) *cut = true;
      out.resize(limit);
    }
  }
  return Ok();
}

Result<std::string> ProcessFile(const std::string& path) {
  auto bytes = utilfunc::ReadWholeFile(path, limits::kOfficeDocumentLimit);
  if (!bytes) return tl::unexpected(bytes.error());
  return ProcessBuffer(*bytes);
}

Result<std::string> ProcessBuffer(std::string_view data) {
  if (!compound::isValidOLE(data)) return Fail("非OLE格式文件");
  auto file = compound::CompoundFile::Open(data);
  if (!file) return Fail(Wrap("目录定位失败: ", file.error().message));

  // The document's own streams: entries of the root storage, names compared without case.
  // An embedded object's streams, in a storage below, are never taken for them.
  const ole2::Lookup root = file->Root();
  if (!root.entry) {
    if (root.end == ole2::kUnexpectedEof) return Fail(Wrap("流查找失败2: ", root.end));
    if (root.end == ole2::kNoRoot) return Fail(Wrap("root流查找失败: ", ole2::kEof));
    return Fail(Wrap("流查找失败3: ", root.end));
  }
  auto stream = [&](std::string_view name) {
    return file->Find(*root.entry, name, ole2::kTypeStream);
  };
  const ole2::Lookup word = stream("WordDocument");
  if (!word.entry) {
    return Fail(
        Wrap(word.end == ole2::kUnexpectedEof ? "流查找失败2: " : "流查找失败3: ", word.end));
  }
  // The FIB at the head of the WordDocument stream, or WPS Office's copy at a fixed place.
  std::string word_stream = file->ReadStream(*word.entry, *root.entry);
  std::string_view word_data = word_stream;
  std::optional<Fib> fib = parseWordFIB(ByteView(word_data));
  if (fib && fib->nFib == 0) fib.reset();
  if (!fib && stream("WpsCustomData").entry) {
    const std::string_view wps =
        kWpsFibOffset < data.size() ? data.substr(kWpsFibOffset) : std::string_view();
    fib = parseWordFIB(ByteView(wps));
    if (fib && fib->nFib == 0) fib.reset();
    if (fib) word_data = wps.substr(0, word.entry->Size);
  }
  if (!fib) return Fail("获取FIB失败");

  const ole2::Lookup table = stream(fib->fWhichTblStm ? "1Table" : "0Table");
  if (!table.entry) return Fail("未找到 tableStream");
  const uint64_t table_offset =
      table.entry->Size < kMiniStreamCutoff
          ? uint64_t{table.entry->Sstart} * 64 + (uint64_t{root.entry->Sstart} + 1) * 512
          : (uint64_t{table.entry->Sstart} + 1) * 512;
  const std::string table_stream = file->ReadStream(*table.entry, *root.entry);
  if (table_stream.empty() && table.entry->Size > 0 && table_offset >= data.size()) {
    return Fail("tableDataOffset 越界: " + std::to_string(table_offset) +
                ", len=" + std::to_string(data.size()));
  }
  if (uint64_t{fib->fcClx} + fib->lcbClx > table_stream.size()) {
    return Fail("CLXOffset 越界: CLXOffset=" + std::to_string(fib->fcClx) +
                ", tableDataLen=" + std::to_string(table_stream.size()));
  }
  auto pieces = ParseCLX(std::string_view(table_stream).substr(fib->fcClx, fib->lcbClx));
  if (!pieces) return Fail(Wrap("piece table unreadable: ", pieces.error().message));

  std::string text;
  bool cut = false;
  if (auto built = BuildText(*pieces, word_data, text, &cut); !built) {
    return tl::unexpected(built.error());
  }
  if (cut) {
    log::Warning("document text cut at " + std::to_string(limits::kDocumentTextLimit) + " bytes");
    extractor_interface::NoteUnreadPart();  // the rest of the document is not read
  }
  return text;
}

}  // namespace sarvo::docparse
