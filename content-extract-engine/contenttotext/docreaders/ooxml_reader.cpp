// The office package readers: DOCX and ODT paragraphs, XLSX cell values and PPTX slides, all
// streamed member by member through bounded zip reads and expat.
#include <algorithm>
#include <charconv>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "content-extract-engine/contenttotext/docreaders/docreaders.h"
#include "content-extract-engine/contenttotext/docreaders/zipxml.h"
#include "file-identify-engine/fileidentify/fileidentify.h"

namespace sarvo::docreaders {
namespace {

using detail::Attr;
using detail::ParseMember;
using detail::XmlHandler;
using detail::ZipPackage;

// Passes the events of an XML part on to `inner`, except those of every branch of an
// mc:AlternateContent after its first: the same content stored again for another renderer
// (a text box as DrawingML and as VML, for one) is read once.
class AlternateContentFilter final : public XmlHandler {
 public:
  explicit AlternateContentFilter(XmlHandler& inner) : inner_(inner) {}
  void StartElement(std::string_view name, const char** attrs) override {
    if (skip_ > 0) {
      ++skip_;
      return;
    }
    ++depth_;
    if ((name == "Choice" || name == "Fallback") && !open_.empty() &&
        open_.back().depth == depth_ - 1) {
      if (open_.back().taken) {
        skip_ = 1;
        --depth_;
        return;
      }
      open_.back().taken = true;
    } else if (name == "AlternateContent") {
      open_.push_back({depth_, false});
    }
    inner_.StartElement(name, attrs);
  }
  void EndElement(std::string_view name) override {
    if (skip_ > 0) {
      --skip_;
      return;
    }
    if (!open_.empty() && open_.back().depth == depth_ && name == "AlternateContent") {
      open_.pop_back();
    }
    --depth_;
    inner_.EndElement(name);
  }
  void Text(std::string_view text) override {
    if (skip_ == 0) inner_.Text(text);
  }

 private:
  struct Open {
    int depth;   // the element depth of the mc:AlternateContent
    bool taken;  // a branch of it has been read
  };
  XmlHandler& inner_;
  std::vector<Open> open_;
  int depth_ = 0;
  int skip_ = 0;  // elements open inside a skipped branch, the branch itself included
};

// ---- DOCX ----

// The text runs of the main document: w:t text, w:tab as a tab, w:br and w:cr as a line
// end, and a line end after each paragraph.
class DocxHandler final : public XmlHandler {
 public:
  BoundedText text;
  void StartElement(std::string_view name, const char**) override {
    if (name == "t") {
      ++in_text_;
    } else if (name == "tab" && in_run_ > 0) {
      text.Append('\t');
    } else if ((name == "br" || name == "cr") && in_run_ > 0) {
      text.Append('\n');
    } else if (name == "r") {
      ++in_run_;
    }
  }
  void EndElement(std::string_view name) override {
    if (name == "t") {
      if (in_text_ > 0) --in_text_;
    } else if (name == "r") {
      if (in_run_ > 0) --in_run_;
    } else if (name == "p") {
      text.Append('\n');
    }
  }
  void Text(std::string_view s) override {
    if (in_text_ > 0) text.Append(s);
  }

 private:
  int in_text_ = 0;
  int in_run_ = 0;
};

Result<std::string> DocxFromPackage(ZipPackage& package) {
  const std::string main = detail::MainPart(package, "/officeDocument", "word/document.xml");
  auto at = package.Find(main);
  if (!at) return Fail("docx: no main document part");
  DocxHandler h;
  AlternateContentFilter once(h);
  Status s = ParseMember(package, *at, once);
  if (!s) return tl::unexpected(s.error());
  return h.text.Take();
}

// ---- ODT ----

// Paragraphs and headings of content.xml, each followed by a line end; text:s gives its count
// of spaces, text:tab a tab, text:line-break a line end. A footnote's or endnote's citation
// mark and a comment's author and date stand on lines of their own, apart from the text
// beside them.
class OdtHandler final : public XmlHandler {
 public:
  BoundedText text;
  void StartElement(std::string_view name, const char** attrs) override {
    if (name == "annotation") ++in_annotation_;
    if (name == "p" || name == "h") {
      ++in_para_;
    } else if (in_para_ > 0 && IsApart(name)) {
      Break();
    } else if (in_para_ > 0 && name == "s") {
      int count = 1;
      if (auto c = Attr(attrs, "c")) {
        std::from_chars(c->data(), c->data() + c->size(), count);
        count = std::clamp(count, 1, 1024);
      }
      text.Append(std::string(static_cast<size_t>(count), ' '));
    } else if (in_para_ > 0 && name == "tab") {
      text.Append('\t');
    } else if (in_para_ > 0 && name == "line-break") {
      text.Append('\n');
    }
  }
  void EndElement(std::string_view name) override {
    if ((name == "p" || name == "h") && in_para_ > 0) {
      --in_para_;
      text.Append('\n');
    } else if (in_para_ > 0 && IsApart(name)) {
      Break();
    }
    if (name == "annotation" && in_annotation_ > 0) --in_annotation_;
  }
  void Text(std::string_view s) override {
    if (in_para_ > 0) text.Append(s);
  }

 private:
  // text:note-citation, and dc:creator and dc:date of an office:annotation (names come without
  // their prefix, so a text:date or text:creator field of a paragraph stays in its line).
  bool IsApart(std::string_view name) const {
    return name == "note-citation" ||
           (in_annotation_ > 0 && (name == "creator" || name == "date"));
  }
  // A line end, unless the text already ends a line.
  void Break() {
    if (!text.empty() && text.back() != '\n') text.Append('\n');
  }

  int in_para_ = 0;
  int in_annotation_ = 0;
};

// Whether the manifest lists encryption data for content.xml: its bytes are then cipher text,
// not XML.
class ManifestHandler final : public XmlHandler {
 public:
  bool content_encrypted = false;
  void StartElement(std::string_view name, const char** attrs) override {
    if (name == "file-entry") {
      in_content_entry_ = Attr(attrs, "full-path").value_or("") == "content.xml";
    } else if (name == "encryption-data" && in_content_entry_) {
      content_encrypted = true;
    }
  }
  void EndElement(std::string_view name) override {
    if (name == "file-entry") in_content_entry_ = false;
  }
  void Text(std::string_view) override {}

 private:
  bool in_content_entry_ = false;
};

Result<std::string> OdtFromPackage(ZipPackage& package) {
  if (auto manifest = package.Find("META-INF/manifest.xml")) {
    ManifestHandler m;
    // An unreadable manifest says nothing; content.xml is tried all the same.
    (void)ParseMember(package, *manifest, m);
    if (m.content_encrypted) return Fail("odt: the document is encrypted");
  }
  auto at = package.Find("content.xml");
  if (!at) return Fail("odt: no content.xml");
  OdtHandler h;
  Status s = ParseMember(package, *at, h);
  if (!s) return tl::unexpected(s.error());
  return h.text.Take();
}

// ---- XLSX ----

class WorkbookHandler final : public XmlHandler {
 public:
  std::vector<std::string> sheet_rel_ids;
  void StartElement(std::string_view name, const char** attrs) override {
    if (name != "sheet") return;
    if (auto id = Attr(attrs, "id")) sheet_rel_ids.emplace_back(*id);
  }
  void EndElement(std::string_view) override {}
  void Text(std::string_view) override {}
};

// The shared strings: each si's t texts run together, phonetic runs (rPh) left out.
class SharedStringsHandler final : public XmlHandler {
 public:
  std::vector<std::string> strings;
  void StartElement(std::string_view name, const char**) override {
    if (name == "si") {
      in_si_ = true;
      strings.emplace_back();
    } else if (name == "rPh") {
      ++in_phonetic_;
    } else if (name == "t") {
      ++in_t_;
    }
  }
  void EndElement(std::string_view name) override {
    if (name == "si") {
      in_si_ = false;
    } else if (name == "rPh") {
      if (in_phonetic_ > 0) --in_phonetic_;
    } else if (name == "t") {
      if (in_t_ > 0) --in_t_;
    }
  }
  void Text(std::string_view s) override {
    if (in_si_ && in_t_ > 0 && in_phonetic_ == 0) strings.back().append(s);
  }

 private:
  bool in_si_ = false;
  int in_phonetic_ = 0;
  int in_t_ = 0;
};

// The column of a cell reference such as "C7" (counted from 0), or none when it names none.
std::optional<uint32_t> ColumnOf(std::string_view ref) {
  constexpr uint32_t kLastColumn = 16383;  // XFD
  uint32_t col = 0;
  size_t letters = 0;
  for (char c : ref) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c < 'A' || c > 'Z') break;
    col = col * 26 + static_cast<uint32_t>(c - 'A' + 1);
    if (++letters > 3 || col - 1 > kLastColumn) return std::nullopt;
  }
  if (letters == 0) return std::nullopt;
  return col - 1;
}

// The cell values of one sheet in document order, appended to `out`. Cells of a row are
// separated by tabs, one per column, so that a cell keeps its column's place when the row
// leaves out the cells before it; a line end follows each row.
class SheetHandler final : public XmlHandler {
 public:
  SheetHandler(const std::vector<std::string>& shared, BoundedText& out)
      : shared_(shared), out_(out) {}
  void StartElement(std::string_view name, const char** attrs) override {
    if (name == "row") {
      next_col_ = 0;
    } else if (name == "c") {
      in_cell_ = true;
      // A cell without a usable reference, or one that does not move forward, takes the next
      // column.
      col_ = next_col_;
      if (auto ref = Attr(attrs, "r")) {
        if (auto col = ColumnOf(*ref); col && *col > next_col_) col_ = *col;
      }
      type_ = std::string(Attr(attrs, "t").value_or(""));
      value_.clear();
      inline_.clear();
    } else if (!in_cell_) {
      return;
    } else if (name == "v") {
      ++in_v_;
    } else if (name == "is") {
      ++in_inline_;
    } else if (name == "rPh") {
      ++in_phonetic_;
    } else if (name == "t") {
      ++in_t_;
    }
  }
  void EndElement(std::string_view name) override {
    if (name == "row") {
      out_.Append('\n');
    } else if (name == "c" && in_cell_) {
      in_cell_ = false;
      // A tab for each column before this cell, counting from the row's first; a gap of
      // more than 256 columns (a workbook of the binary format has no more) gives 256 tabs,
      // so that a cell far out in an otherwise empty row cannot turn bytes into kilobytes.
      constexpr uint32_t kMaxColumnGap = 256;
      static const std::string kTabs(kMaxColumnGap, '\t');
      const uint32_t tabs =
          std::min(kMaxColumnGap, next_col_ == 0 ? col_ : col_ - next_col_ + 1);
      if (tabs > 0 && !out_.cut()) out_.Append(std::string_view(kTabs).substr(0, tabs));
      next_col_ = col_ + 1;
      Emit();
    } else if (name == "v") {
      if (in_v_ > 0) --in_v_;
    } else if (name == "is") {
      if (in_inline_ > 0) --in_inline_;
    } else if (name == "rPh") {
      if (in_phonetic_ > 0) --in_phonetic_;
    } else if (name == "t") {
      if (in_t_ > 0) --in_t_;
    }
  }
  void Text(std::string_view s) override {
    if (!in_cell_) return;
    if (in_v_ > 0) {
      value_.append(s);
    } else if (in_inline_ > 0 && in_t_ > 0 && in_phonetic_ == 0) {
      inline_.append(s);
    }
  }

 private:
  void Emit() {
    if (type_ == "s") {
      size_t index = 0;
      const auto [p, ec] = std::from_chars(value_.data(), value_.data() + value_.size(), index);
      if (ec == std::errc() && p == value_.data() + value_.size() && index < shared_.size()) {
        out_.Append(shared_[index]);
      }
    } else if (type_ == "inlineStr") {
      out_.Append(inline_);
    } else {
      out_.Append(value_);
    }
  }

  const std::vector<std::string>& shared_;
  BoundedText& out_;
  uint32_t next_col_ = 0;  // the column after the row's last cell so far
  uint32_t col_ = 0;       // the current cell's column
  bool in_cell_ = false;
  std::string type_, value_, inline_;
  int in_v_ = 0, in_inline_ = 0, in_phonetic_ = 0, in_t_ = 0;
};

std::string RelsPartOf(const std::string& part) {
  const size_t slash = part.rfind('/');
  if (slash == std::string::npos) return "_rels/" + part + ".rels";
  return part.substr(0, slash + 1) + "_rels/" + part.substr(slash + 1) + ".rels";
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

Result<std::string> XlsxFromPackage(ZipPackage& package) {
  const std::string workbook = detail::MainPart(package, "/officeDocument", "xl/workbook.xml");
  auto at = package.Find(workbook);
  if (!at) return Fail("xlsx: no workbook part");
  WorkbookHandler wb;
  if (Status s = ParseMember(package, *at, wb); !s) return tl::unexpected(s.error());

  std::map<std::string, std::string> targets;
  std::string shared_part;
  for (const auto& r : detail::ReadRelationships(package, RelsPartOf(workbook))) {
    const std::string part = detail::ResolvePartName(workbook, r.target);
    targets[r.id] = part;
    if (EndsWith(r.type, "/sharedStrings")) shared_part = part;
  }
  if (shared_part.empty() && package.Find("xl/sharedStrings.xml")) {
    shared_part = "xl/sharedStrings.xml";
  }
  SharedStringsHandler ss;
  if (!shared_part.empty()) {
    if (auto s_at = package.Find(shared_part)) {
      if (Status s = ParseMember(package, *s_at, ss); !s) return tl::unexpected(s.error());
    }
  }
  BoundedText text;
  for (const auto& id : wb.sheet_rel_ids) {
    if (text.cut()) break;  // the text is full: later sheets add nothing
    auto t = targets.find(id);
    if (t == targets.end()) continue;
    auto sheet_at = package.Find(t->second);
    if (!sheet_at) continue;
    SheetHandler sh(ss.strings, text);
    if (Status s = ParseMember(package, *sheet_at, sh); !s) return tl::unexpected(s.error());
  }
  return text.Take();
}

// ---- PPTX ----

// Orders slide names by their digits so that slide2 comes before slide10.
bool SlideOrder(const Slide& a, const Slide& b) {
  auto number = [](const std::string& name) {
    const size_t at = name.rfind("slide");
    uint64_t n = 0;
    if (at != std::string::npos) {
      const char* p = name.data() + at + 5;
      std::from_chars(p, name.data() + name.size(), n);
    }
    return n;
  };
  const uint64_t na = number(a.name), nb = number(b.name);
  if (na != nb) return na < nb;
  return a.name < b.name;
}

Result<std::vector<Slide>> SlidesFromPackage(ZipPackage& package) {
  std::map<std::string, std::string> by_name;
  const uint64_t count = package.MemberCount();
  for (uint64_t i = 0; i < count; ++i) {
    std::string name = package.MemberName(i);
    if (name.find("ppt/slides/slide") == std::string::npos) continue;
    auto content = package.Read(i);
    // A slide member that cannot be read is left out; the other slides still count.
    if (!content) continue;
    by_name[std::move(name)] = std::move(*content);
  }
  std::vector<Slide> slides;
  slides.reserve(by_name.size());
  for (auto& [name, content] : by_name) slides.push_back({name, std::move(content)});
  std::sort(slides.begin(), slides.end(), SlideOrder);
  return slides;
}

class CharacterDataHandler final : public XmlHandler {
 public:
  BoundedText text;
  void StartElement(std::string_view, const char**) override {}
  void EndElement(std::string_view) override {}
  void Text(std::string_view s) override { text.Append(s); }
};

// A slide's character data with its paragraphs, table rows and cells kept apart; a line break
// (a:br) inside a paragraph is a line end.
class SlideHandler final : public XmlHandler {
 public:
  BoundedText text;
  void StartElement(std::string_view name, const char**) override {
    if (name == "tc") {
      ++in_cell_;
      cell_has_paragraph_ = false;
    } else if (name == "br") {
      text.Append('\n');
    }
  }
  void EndElement(std::string_view name) override {
    if (name == "p") {
      if (in_cell_ > 0) {
        cell_has_paragraph_ = true;
      } else {
        text.Append('\n');
      }
    } else if (name == "tc") {
      if (in_cell_ > 0) --in_cell_;
      cell_has_paragraph_ = false;
      text.Append('\t');
    } else if (name == "tr") {
      // The last cell's tab becomes the row's line end.
      if (!text.empty() && text.back() == '\t') {
        text.ReplaceBack('\n');
      } else {
        text.Append('\n');
      }
    }
  }
  void Text(std::string_view s) override {
    if (in_cell_ > 0 && cell_has_paragraph_) {
      text.Append(' ');
      cell_has_paragraph_ = false;
    }
    text.Append(s);
  }

 private:
  int in_cell_ = 0;
  bool cell_has_paragraph_ = false;  // a paragraph of the cell has ended since its last text
};

}  // namespace

WordKind SniffWordKind(std::string_view content) {
  const std::string mime = fileidentify::IdentifyFromBuffer(content).mime_type;
  if (mime == fileidentify::kMimeDocx) return WordKind::kDocx;
  if (mime == fileidentify::kMimeOdt) return WordKind::kOdt;
  if (mime == fileidentify::kMimeRtf) return WordKind::kRtf;
  return WordKind::kOther;
}

Result<std::string> WordProcessingText(std::string_view content) {
  switch (SniffWordKind(content)) {
    case WordKind::kDocx:
      return DocxText(content);
    case WordKind::kOdt:
      return OdtText(content);
    case WordKind::kRtf:
      return RtfText(content);
    case WordKind::kOther:
      break;
  }
  return std::string(content);
}

Result<std::string> DocxText(std::string_view package_bytes) {
  auto package = ZipPackage::OpenBuffer(package_bytes);
  if (!package) return tl::unexpected(package.error());
  return DocxFromPackage(*package);
}

Result<std::string> OdtText(std::string_view package_bytes) {
  auto package = ZipPackage::OpenBuffer(package_bytes);
  if (!package) return tl::unexpected(package.error());
  return OdtFromPackage(*package);
}

Result<std::string> XlsxTextFromFile(const std::string& path) {
  auto package = ZipPackage::OpenFile(path);
  if (!package) return tl::unexpected(package.error());
  return XlsxFromPackage(*package);
}

Result<std::string> XlsxTextFromBuffer(std::string_view package_bytes) {
  auto package = ZipPackage::OpenBuffer(package_bytes);
  if (!package) return tl::unexpected(package.error());
  return XlsxFromPackage(*package);
}

Result<std::vector<Slide>> PptxSlidesFromFile(const std::string& path) {
  auto package = ZipPackage::OpenFile(path);
  if (!package) return tl::unexpected(package.error());
  return SlidesFromPackage(*package);
}

Result<std::vector<Slide>> PptxSlidesFromBuffer(std::string_view package_bytes) {
  auto package = ZipPackage::OpenBuffer(package_bytes);
  if (!package) return tl::unexpected(package.error());
  return SlidesFromPackage(*package);
}

XmlCharacterData CharacterData(std::string_view xml) {
  CharacterDataHandler h;
  Status s = detail::ParseXml(xml, h);
  XmlCharacterData out{h.text.Take(), std::nullopt};
  if (!s) out.error = s.error();
  return out;
}

XmlCharacterData SlideText(std::string_view xml) {
  SlideHandler h;
  AlternateContentFilter once(h);
  Status s = detail::ParseXml(xml, once);
  XmlCharacterData out{h.text.Take(), std::nullopt};
  if (!s) out.error = s.error();
  return out;
}

}  // namespace sarvo::docreaders
