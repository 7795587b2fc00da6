// The document extractors: one TextExtractor per document content type, the factory that picks
// one by content type.
#ifndef SARVO_CONTENT_EXTRACT_ENGINE_CONTENTTOTEXT_DOCEXTRACTOR_DOCEXTRACTOR_H_
#define SARVO_CONTENT_EXTRACT_ENGINE_CONTENTTOTEXT_DOCEXTRACTOR_DOCEXTRACTOR_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "content-extract-engine/contenttotext/docextractor/delegation.h"
#include "content-extract-engine/contenttotext/extractor_interface/extractor_interface.h"
#include "utils/utilfunc/result.h"

namespace sarvo::docextractor {

using extractor_interface::CallbackResult;
using extractor_interface::Context;
using extractor_interface::OnStringTextDetectHandler;
using extractor_interface::OnTextDetectHandler;
using extractor_interface::TextExtractor;
using extractor_interface::TextResult;

// Picks the extractor for a content type: leading and trailing white space is trimmed and
// the rest compared exactly and case-sensitively; unknown types give UnknownType. The result
// is a shared stateless instance.
const TextExtractor& TextExtractorFactory(std::string_view content_type);

// ---- Plain text: the content's bytes as they are, delivered in line-aligned chunks ----

// "text/plain; charset=utf-8". The callback operations deliver chunks of about 1 MiB that
// end after a line end (CR or LF) and return an empty text; the plain operations return the
// whole content.
class DocText final : public TextExtractor {
 public:
  TextResult GetTextFromFile(const std::string& path, int64_t file_size,
                             const std::string& content_type, int64_t depth) const override;
  TextResult GetTextFromBuffer(const std::string& path, std::string_view buffer, int64_t file_size,
                               const std::string& content_type, int64_t depth) const override;
  CallbackResult GetTextFromFileWithCallback(const std::string& path, int64_t file_size,
                                             const std::string& content_type, int64_t depth,
                                             const OnTextDetectHandler& handler,
                                             const Context& context) const override;
  CallbackResult GetTextFromBufferWithCallback(const std::string& path, std::string_view buffer,
                                               int64_t file_size, const std::string& content_type,
                                               int64_t depth, const OnTextDetectHandler& handler,
                                               const Context& context) const override;
  TextResult GetStringTextFromFile(const std::string& path, int64_t file_size,
                                   const std::string& content_type, int64_t depth) const override;
  TextResult GetStringTextFromBuffer(const std::string& path, std::string_view buffer,
                                     int64_t file_size, const std::string& content_type,
                                     int64_t depth) const override;
  CallbackResult GetStringTextFromFileWithCallback(const std::string& path, int64_t file_size,
                                                   const std::string& content_type, int64_t depth,
                                                   const OnStringTextDetectHandler& handler,
                                                   const Context& context) const override;
  CallbackResult GetStringTextFromBufferWithCallback(const std::string& path,
                                                     std::string_view buffer, int64_t file_size,
                                                     const std::string& content_type, int64_t depth,
                                                     const OnStringTextDetectHandler& handler,
                                                     const Context& context) const override;
};

namespace detail {

// A plain-text kind that hands every operation to DocText; its plain operations first log
// their own line with the kind's format word.
class TextForwarder : public TextExtractor {
 public:
  TextResult GetTextFromFile(const std::string& path, int64_t file_size,
                             const std::string& content_type, int64_t depth) const final;
  TextResult GetTextFromBuffer(const std::string& path, std::string_view buffer, int64_t file_size,
                               const std::string& content_type, int64_t depth) const final;
  CallbackResult GetTextFromFileWithCallback(const std::string& path, int64_t file_size,
                                             const std::string& content_type, int64_t depth,
                                             const OnTextDetectHandler& handler,
                                             const Context& context) const final;
  CallbackResult GetTextFromBufferWithCallback(const std::string& path, std::string_view buffer,
                                               int64_t file_size, const std::string& content_type,
                                               int64_t depth, const OnTextDetectHandler& handler,
                                               const Context& context) const final;
  TextResult GetStringTextFromFile(const std::string& path, int64_t file_size,
                                   const std::string& content_type, int64_t depth) const final;
  TextResult GetStringTextFromBuffer(const std::string& path, std::string_view buffer,
                                     int64_t file_size, const std::string& content_type,
                                     int64_t depth) const final;
  CallbackResult GetStringTextFromFileWithCallback(const std::string& path, int64_t file_size,
                                                   const std::string& content_type, int64_t depth,
                                                   const OnStringTextDetectHandler& handler,
                                                   const Context& context) const final;
  CallbackResult GetStringTextFromBufferWithCallback(const std::string& path,
                                                     std::string_view buffer, int64_t file_size,
                                                     const std::string& content_type, int64_t depth,
                                                     const OnStringTextDetectHandler& handler,
                                                     const Context& context) const final;

 protected:
  // The word of the opening log line ("html", "json", "xml").
  virtual std::string_view FormatWord() const = 0;
};

}  // namespace detail

// "text/html; charset=utf-8": the markup as stored.
class DocHtml final : public detail::TextForwarder {
 protected:
  std::string_view FormatWord() const override { return "html"; }
};

// "application/json": the JSON text as stored.
class DocJson final : public detail::TextForwarder {
 protected:
  std::string_view FormatWord() const override { return "json"; }
};

// "text/xml; charset=utf-8": the XML as stored.
class DocXml final : public detail::TextForwarder {
 protected:
  std::string_view FormatWord() const override { return "xml"; }
};

// ---- Documents: parsed whole, delivered to the handler in one call ----

namespace detail {

// Which of the two roads a document takes.
enum class Road { kFile, kBuffer };

// The fixed facts of one document format and its in-process roads, defined as a constant
// next to those roads.
struct DocumentFormat {
  DelegatedFormat format;
  std::string_view word;          // format word of the opening log line ("pdf", "ole", ...)
  std::string_view file_error;    // failure message of the file road
  std::string_view buffer_error;  // failure message of the buffer road
  // The in-process roads. `as_string` tells the string family from the byte family (the two
  // differ only in a few log lines).
  Result<std::string> (*parse_file)(const std::string& path, bool as_string);
  Result<std::string> (*parse_buffer)(std::string_view buffer, bool as_string);
  // A format's own logging of a failed road, or null. Returns false to have the default
  // line logged: the road's failure message followed by the error text and the path.
  bool (*log_failure)(Road road, bool as_string, const std::string& path,
                      const Error& error) = nullptr;
};

// A document format. The plain operations parse in this process; the callback operations
// parse through the worker road in multiprocess mode, else through the plain operation, and
// then call the handler once with the whole text (also when it is empty).
class DocumentExtractor : public TextExtractor {
 public:
  TextResult GetTextFromFile(const std::string& path, int64_t file_size,
                             const std::string& content_type, int64_t depth) const final;
  TextResult GetTextFromBuffer(const std::string& path, std::string_view buffer, int64_t file_size,
                               const std::string& content_type, int64_t depth) const final;
  CallbackResult GetTextFromFileWithCallback(const std::string& path, int64_t file_size,
                                             const std::string& content_type, int64_t depth,
                                             const OnTextDetectHandler& handler,
                                             const Context& context) const final;
  CallbackResult GetTextFromBufferWithCallback(const std::string& path, std::string_view buffer,
                                               int64_t file_size, const std::string& content_type,
                                               int64_t depth, const OnTextDetectHandler& handler,
                                               const Context& context) const final;
  TextResult GetStringTextFromFile(const std::string& path, int64_t file_size,
                                   const std::string& content_type, int64_t depth) const final;
  TextResult GetStringTextFromBuffer(const std::string& path, std::string_view buffer,
                                     int64_t file_size, const std::string& content_type,
                                     int64_t depth) const final;
  CallbackResult GetStringTextFromFileWithCallback(const std::string& path, int64_t file_size,
                                                   const std::string& content_type, int64_t depth,
                                                   const OnStringTextDetectHandler& handler,
                                                   const Context& context) const final;
  CallbackResult GetStringTextFromBufferWithCallback(const std::string& path,
                                                     std::string_view buffer, int64_t file_size,
                                                     const std::string& content_type, int64_t depth,
                                                     const OnStringTextDetectHandler& handler,
                                                     const Context& context) const final;

  const DocumentFormat& Format() const { return *format_; }

 protected:
  // `format` must outlive the extractor (each format keeps its own as a constant).
  explicit DocumentExtractor(const DocumentFormat& format) : format_(&format) {}

 private:
  void LogFailure(Road road, bool as_string, const std::string& path, const Error& error) const;
  // The worker road: the file at path (in_memory false) or the bytes in buffer.
  TextResult FromWorker(const std::string& path, std::string_view buffer, int64_t file_size,
                        const std::string& content_type, bool in_memory) const;
  TextResult Plain(Road road, const std::string& path, std::string_view buffer,
                   bool as_string) const;

  const DocumentFormat* format_;
};

}  // namespace detail

// "application/pdf", through poppler. Pages are joined without separator; a failing page is
// logged and skipped.
class DocPdf final : public detail::DocumentExtractor {
 public:
  DocPdf();
};

// "application/x-ole-storage": Word 97-2003 documents, and compound files of no identified kind
// read by the reader of the stream that their root storage holds (workbook, presentation).
class DocOleStorage final : public detail::DocumentExtractor {
 public:
  DocOleStorage();
};

// DOCX: the word-processing reader, which also converts ODT and RTF content and returns any
// other content unchanged.
class DocWordX final : public detail::DocumentExtractor {
 public:
  DocWordX();
};

// "application/vnd.ms-excel": Excel 97-2003 workbooks.
class DocExcel final : public detail::DocumentExtractor {
 public:
  DocExcel();
};

// XLSX: every cell value of every sheet, in workbook, row and cell order, run together.
class DocExcelX final : public detail::DocumentExtractor {
 public:
  DocExcelX();
};

// "application/vnd.ms-powerpoint": PowerPoint 97-2003 presentations.
class DocPpt final : public detail::DocumentExtractor {
 public:
  DocPpt();
};

// PPTX: the character data of every slide; run together on the file road, each slide
// followed by "\n" on the buffer road.
class DocPptX final : public detail::DocumentExtractor {
 public:
  DocPptX();
};

}  // namespace sarvo::docextractor

#endif  // SARVO_CONTENT_EXTRACT_ENGINE_CONTENTTOTEXT_DOCEXTRACTOR_DOCEXTRACTOR_H_
