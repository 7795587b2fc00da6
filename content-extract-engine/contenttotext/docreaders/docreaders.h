// In-process document readers shared by the engine and the document worker: PDF (poppler),
// the office packages DOCX, XLSX, PPTX and ODT (libzip and expat), and RTF.
#ifndef SARVO_CONTENT_EXTRACT_ENGINE_CONTENTTOTEXT_DOCREADERS_DOCREADERS_H_
#define SARVO_CONTENT_EXTRACT_ENGINE_CONTENTTOTEXT_DOCREADERS_DOCREADERS_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/utilfunc/growingtext.h"
#include "utils/utilfunc/result.h"

namespace sarvo::docreaders {

// ---- Bounded text ----

// The most text that one document yields: limits::kDocumentTextLimit unless a test lowers it.
size_t DocumentTextLimit();
void SetDocumentTextLimitForTesting(size_t limit);

// The text of one document as a reader builds it, never longer than DocumentTextLimit():
// what would pass the limit is dropped, and the first drop logs the cut (warning level,
// echoed). The text grows without doubling, so that a large one is held about once while it
// is built (see utilfunc::GrowingText). Running out of memory throws std::bad_alloc as any
// allocation does.
class BoundedText {
 public:
  BoundedText() : limit_(DocumentTextLimit()) {}
  // Appends what fits of `piece`; false when some of it was dropped.
  bool Append(std::string_view piece);
  bool Append(char c) { return Append(std::string_view(&c, 1)); }
  // True once something was dropped.
  bool cut() const { return cut_; }
  bool empty() const { return text_.empty(); }
  // The last byte. REQUIRES: !empty().
  char back() const { return text_.back(); }
  // Replaces the last character (which must be a single byte) with `c`.
  void ReplaceBack(char c) {
    if (!text_.empty()) text_.ReplaceBack(c);
  }
  // The text as one string of its exact size.
  std::string Take() { return text_.Take(); }

 private:
  utilfunc::GrowingText text_;
  size_t limit_;
  bool cut_ = false;
};

// ---- PDF ----

// An open PDF document. Opened without a password: an encrypted document opens only when the
// empty user password opens it.
class PdfDocument {
 public:
  // Opens the regular file at path (read whole, as OpenScannedFile opens it).
  static Result<PdfDocument> OpenFile(const std::string& path);
  // Opens a document over bytes in memory. REQUIRES: `bytes` outlives the document.
  static Result<PdfDocument> OpenBuffer(std::string_view bytes);

  PdfDocument(PdfDocument&&) noexcept;
  PdfDocument& operator=(PdfDocument&&) noexcept;
  ~PdfDocument();

  int PageCount() const;
  // The plain text of page `index` (0-based), taken from its whole media box, the part that
  // its crop box hides included; nullopt when the reader reports the page as absent; an error
  // when its text cannot be taken.
  Result<std::optional<std::string>> PageText(int index) const;

 private:
  struct Impl;
  explicit PdfDocument(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// ---- Word processing (DOCX, ODT, RTF) ----

// The kind of a word-processing content, named from its first bytes.
enum class WordKind { kDocx, kOdt, kRtf, kOther };

// Names the kind from the content's first bytes, as file type identification names it.
WordKind SniffWordKind(std::string_view content);

// The text of a word-processing content by its kind: ODT and DOCX paragraphs each followed by
// "\n", the RTF text, and any other content unchanged.
Result<std::string> WordProcessingText(std::string_view content);

// The text runs of each paragraph of a DOCX package's main document, each paragraph followed
// by "\n". Of content stored twice for two renderers (mc:AlternateContent) only the first
// branch is read.
Result<std::string> DocxText(std::string_view package);

// The paragraphs and headings of an ODT package's content, each followed by "\n". An
// encrypted document fails with "odt: the document is encrypted".
Result<std::string> OdtText(std::string_view package);

// The text of an RTF document as UTF-8.
Result<std::string> RtfText(std::string_view rtf);

// ---- XLSX ----

// Every cell value of every sheet, in workbook, row and cell order: a tab between the cells
// of a row and a line end after each row, so that values of neighbouring cells never run
// together. Values are taken as stored (shared and inline strings resolved; numbers as their
// stored text). The text stops at DocumentTextLimit().
Result<std::string> XlsxTextFromFile(const std::string& path);
Result<std::string> XlsxTextFromBuffer(std::string_view package);

// ---- PPTX ----

// One slide member of a presentation package.
struct Slide {
  std::string name;
  std::string content;
};

// The members whose name contains "ppt/slides/slide", in slide-number order (a later member
// of the same name replaces an earlier one).
Result<std::vector<Slide>> PptxSlidesFromFile(const std::string& path);
Result<std::vector<Slide>> PptxSlidesFromBuffer(std::string_view package);

// The character data of one XML part: the text between tags, whitespace and CDATA included,
// up to the end of the part or the first tokenizing error (then `error` is set and `text`
// holds what came before it).
struct XmlCharacterData {
  std::string text;
  std::optional<Error> error;
};
XmlCharacterData CharacterData(std::string_view xml);

// The text of one slide: its character data as CharacterData gives it, with a line end after
// each paragraph and each table row, a tab between the cells of a row and a blank between the
// paragraphs of one cell; of content stored twice for two renderers (mc:AlternateContent)
// only the first branch is read.
XmlCharacterData SlideText(std::string_view xml);

}  // namespace sarvo::docreaders

#endif  // SARVO_CONTENT_EXTRACT_ENGINE_CONTENTTOTEXT_DOCREADERS_DOCREADERS_H_
