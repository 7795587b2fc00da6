// The seven document formats: the shared plain and callback shapes, each format's in-process
// road, and the factory.
#include <exception>
#include <new>
#include <string>

#include "content-extract-engine/contenttotext/docextractor/docextractor.h"
#include "content-extract-engine/contenttotext/docreaders/docreaders.h"
#include "content-extract-engine/contenttotext/docreaders/scanfile.h"
#include "content-extract-engine/contenttotext/extractor_interface/readrecord.h"
#include "office-parse/doc-parse/olestorage.h"
#include "office-parse/ppt-parse/pptparse.h"
#include "office-parse/xls-parse/xlsparse.h"
#include "utils/ctrlledprint/ctrlledprint.h"
#include "utils/utilfunc/diagnostics.h"
#include "utils/utilfunc/duration.h"
#include "utils/utilfunc/faultpoint.h"
#include "utils/utilfunc/limits.h"

namespace sarvo::docextractor {
namespace {

using ctrlledprint::EchoError;
using ctrlledprint::EchoInfo;
using ctrlledprint::EchoWarning;
using ctrlledprint::Join;
using detail::DocumentFormat;
using detail::Road;

// The error text of a fault inside the PDF reader: the failure is not logged.
constexpr std::string_view kPdfFault = "\x01pdf reader fault";

// The parsed text and elapsed time are moved into a result whose code starts at 0. When a handler
// is set, it is called once with the text and the text's byte length, and its code replaces the 0.
// A failed parse arrives here as an empty TextResult, so the handler still runs once, with empty
// text and length 0.
template <typename Handler>
CallbackResult Deliver(TextResult r, const std::string& path, int64_t file_size,
                       const std::string& content_type, const Handler& handler,
                       const Context& context) {
  CallbackResult out{0, std::move(r.text), std::move(r.elapsed)};
  if (handler) {
    out.result = handler(path, file_size, content_type, out.text,
                         static_cast<int64_t>(out.text.size()), context)
                     .code;
  }
  return out;
}

}  // namespace

namespace detail {

// A format's log_failure hook may take the failure over by returning true. Otherwise the failure
// is logged at error level: the format's file or buffer prefix, then the error, then the path. Of
// the formats here, only PDF and PPTX set such a hook.
void DocumentExtractor::LogFailure(Road road, bool as_string, const std::string& path,
                                   const Error& error) const {
  if (format_->log_failure != nullptr && format_->log_failure(road, as_string, path, error)) {
    return;
  }
  EchoError(Join(road == Road::kFile ? Format().file_error : Format().buffer_error, error, path));
}

// Every format's in-process road runs through here. It logs the start line, runs the format's file
// or buffer parser under a diagnostic sink, and turns reader exceptions other than bad_alloc into
// a failure. On failure it notes the read failure, logs it and returns an empty TextResult. The
// callback operations still hand that empty result to the handler.
TextResult DocumentExtractor::Plain(Road road, const std::string& path, std::string_view buffer,
                                    bool as_string) const {
  // For example, the word "pdf" on the file road gives the line 提取文本: 正在解析pdf(file)文档...
  EchoInfo(std::string("提取文本: 正在解析") + std::string(Format().word) +
           (road == Road::kFile ? "(file)" : "(buffer)") + "文档...");
  // The stopwatch starts after the start line and before the sink, so the elapsed text covers the
  // probe, the read and the parse.
  const utilfunc::Stopwatch clock;
  // The readers' diagnostic lines name the file here (for an archive member, the archive).
  const utilfunc::ScopedDiagnosticSink diagnostics(
      [&path](std::string_view line) { EchoWarning(Join(line, path)); });
  // This placeholder failure is always overwritten before it is read: either the try assigns a
  // parse result or a catch branch replaces it.
  Result<std::string> text = Fail("");
  try {
    // If this probe throws, the exception takes the same catch path as a fault inside a reader.
    utilfunc::ProbeFault(utilfunc::FaultPoint::kRead, path);
    text = road == Road::kFile ? format_->parse_file(path, as_string)
                               : format_->parse_buffer(buffer, as_string);
  } catch (const std::bad_alloc&) {
    // Memory that ran out is no fault of the document: the file task decides what it means.
    throw;
  } catch (const std::exception& e) {
    // Any other exception becomes an ordinary failure whose message starts with "reader fault: ",
    // so it is logged with the format's error prefix like any parse error.
    text = Fail(std::string("reader fault: ") + e.what());
  } catch (...) {
    text = Fail("reader fault");
  }
  // A failure is counted as a failed read before it is logged, and the return value carries
  // neither text nor elapsed time.
  if (!text) {
    extractor_interface::NoteReadFailed(text.error().message);
    LogFailure(road, as_string, path, text.error());
    return {};
  }
  // The office readers stop at the document text limit without a word.
  if (text->size() >= limits::kDocumentTextLimit) extractor_interface::NoteUnreadPart();
  // An empty text can still be a success, as with a presentation without slides. It then carries
  // the elapsed text, while the failure return above carries none.
  return {std::move(*text), clock.ElapsedText()};
}

// The four plain operations ignore size, content type and depth. They differ only in road and in
// as_string, which goes to the format's parser and to its failure hook.
TextResult DocumentExtractor::GetTextFromFile(const std::string& path, int64_t, const std::string&,
                                              int64_t) const {
  return Plain(Road::kFile, path, {}, false);
}

TextResult DocumentExtractor::GetTextFromBuffer(const std::string& path, std::string_view buffer,
                                                int64_t, const std::string&, int64_t) const {
  return Plain(Road::kBuffer, path, buffer, false);
}

// The string family sets as_string. Every parser in this file ignores it, and of the failure hooks
// only PPTX's reads it.
TextResult DocumentExtractor::GetStringTextFromFile(const std::string& path, int64_t,
                                                    const std::string&, int64_t) const {
  return Plain(Road::kFile, path, {}, true);
}

TextResult DocumentExtractor::GetStringTextFromBuffer(const std::string& path,
                                                      std::string_view buffer, int64_t,
                                                      const std::string&, int64_t) const {
  return Plain(Road::kBuffer, path, buffer, true);
}

// The worker gets the buffer and file size only when in_memory is set; otherwise it gets only the
// path. The delegated text and elapsed time are moved into a TextResult so both roads look alike
// to Deliver.
TextResult DocumentExtractor::FromWorker(const std::string& path, std::string_view buffer,
                                         int64_t file_size, const std::string& content_type,
                                         bool in_memory) const {
  DelegatedText d =
      in_memory ? WorkerTextFromBuffer(Format().format, path, buffer, file_size, content_type)
                : WorkerTextFromFile(Format().format, path);
  return {std::move(d.text), std::move(d.elapsed)};
}

// In multiprocess mode a callback operation hands the document to a worker process;
// otherwise it parses here through the plain operation of the same kind.
CallbackResult DocumentExtractor::GetTextFromFileWithCallback(
    const std::string& path, int64_t file_size, const std::string& content_type, int64_t depth,
    const OnTextDetectHandler& handler, const Context& context) const {
  // The mode is loaded once per call, so one document takes a single road. Either road yields a
  // TextResult that Deliver passes to the handler.
  TextResult r = multiprocessMode.load() ? FromWorker(path, {}, file_size, content_type, false)
                                         : GetTextFromFile(path, file_size, content_type, depth);
  return Deliver(std::move(r), path, file_size, content_type, handler, context);
}

CallbackResult DocumentExtractor::GetTextFromBufferWithCallback(
    const std::string& path, std::string_view buffer, int64_t file_size,
    const std::string& content_type, int64_t depth, const OnTextDetectHandler& handler,
    const Context& context) const {
  TextResult r = multiprocessMode.load()
                     ? FromWorker(path, buffer, file_size, content_type, true)
                     : GetTextFromBuffer(path, buffer, file_size, content_type, depth);
  return Deliver(std::move(r), path, file_size, content_type, handler, context);
}

CallbackResult DocumentExtractor::GetStringTextFromFileWithCallback(
    const std::string& path, int64_t file_size, const std::string& content_type, int64_t depth,
    const OnStringTextDetectHandler& handler, const Context& context) const {
  // The string operations reach the same worker call as the byte ones. Only the in-process
  // fallback tells them apart, through as_string.
  TextResult r = multiprocessMode.load()
                     ? FromWorker(path, {}, file_size, content_type, false)
                     : GetStringTextFromFile(path, file_size, content_type, depth);
  return Deliver(std::move(r), path, file_size, content_type, handler, context);
}

CallbackResult DocumentExtractor::GetStringTextFromBufferWithCallback(
    const std::string& path, std::string_view buffer, int64_t file_size,
    const std::string& content_type, int64_t depth, const OnStringTextDetectHandler& handler,
    const Context& context) const {
  TextResult r = multiprocessMode.load()
                     ? FromWorker(path, buffer, file_size, content_type, true)
                     : GetStringTextFromBuffer(path, buffer, file_size, content_type, depth);
  return Deliver(std::move(r), path, file_size, content_type, handler, context);
}

}  // namespace detail

// ---- PDF ----

namespace {

// A failed open passes its error on. Otherwise pages are read in order into a BoundedText. A page
// that fails is noted as an unread part and reported, and reading goes on with the next page, so a
// document with bad pages still succeeds with the text of the readable ones.
Result<std::string> PdfText(Result<docreaders::PdfDocument> doc) {
  if (!doc) return tl::unexpected(doc.error());
  docreaders::BoundedText text;
  const int pages = doc->PageCount();
  // The loop also stops as soon as the bounded text reports that it was cut, so the rest of the
  // pages are not read.
  for (int i = 0; i < pages && !text.cut(); ++i) {
    auto page = doc->PageText(i);
    if (!page) {
      extractor_interface::NoteUnreadPart();
      // A page that cannot be read is told with the file being read; the pages after it are.
      utilfunc::ReportDiagnostic(Join("Error reading pdf file:", page.error()));
      continue;
    }
    // The inner value is tested before appending, so a page that yields no text adds nothing.
    if (*page) text.Append(**page);
  }
  return text.Take();
}

// Runs a PDF road, turning any fault inside the reader into the silent failure; memory that
// runs out propagates, as everywhere.
template <typename Open>
Result<std::string> GuardedPdf(Open open) {
  // Both opening and page reading run inside the try. An exception from either becomes the
  // kPdfFault failure, which PdfFailure keeps out of the log.
  try {
    return PdfText(open());
  } catch (const std::bad_alloc&) {
    throw;
  } catch (...) {
    return Fail(std::string(kPdfFault));
  }
}

// The string-family flag makes no difference to the PDF reader.
Result<std::string> PdfFile(const std::string& path, bool) {
  return GuardedPdf([&] { return docreaders::PdfDocument::OpenFile(path); });
}

Result<std::string> PdfBuffer(std::string_view buffer, bool) {
  return GuardedPdf([&] { return docreaders::PdfDocument::OpenBuffer(buffer); });
}

// A fault inside the reader is not logged.
bool PdfFailure(Road, bool, const std::string&, const Error& error) {
  // Returning true tells LogFailure the failure is handled. A fault inside the reader is therefore
  // logged nowhere, while open errors fall through to kPdf's prefixes.
  return error.message == kPdfFault;
}

// The fields are, in order: the delegated format, the start-line word, the file and buffer error
// prefixes, the file and buffer parsers, and the failure hook.
constexpr DocumentFormat kPdf{DelegatedFormat::kPdf,
                              "pdf",
                              "Error opening pdf file:",
                              "Error creating pdf reader:",
                              PdfFile,
                              PdfBuffer,
                              PdfFailure};

// ---- DOC, XLS, PPT: the office readers' own entries ----

template <Result<std::string> (*Read)(const std::string&)>
Result<std::string> OfficeFile(const std::string& path, bool) {
  // This adapts an office reader's one-argument file entry to the parser shape by dropping the
  // string-family flag.
  return Read(path);
}

// This is the buffer counterpart of OfficeFile, with the same dropped flag.
template <Result<std::string> (*Read)(std::string_view)>
Result<std::string> OfficeBuffer(std::string_view buffer, bool) {
  return Read(buffer);
}

// A compound file of no identified kind goes to the reader of the stream its root holds.
constexpr DocumentFormat kOle{DelegatedFormat::kOle,
                              "ole",
                              "Error parsing ole file:",
                              "Error parsing ole buffer:",
                              OfficeFile<olestorage::ProcessFile>,
                              OfficeBuffer<olestorage::ProcessBuffer>};
// With no failure hook set, every XLS, PPT or OLE failure is logged with that format's own file or
// buffer prefix.
constexpr DocumentFormat kXls{DelegatedFormat::kXls,
                              "xls",
                              "Error parsing xls file:",
                              "Error parsing xls buffer:",
                              OfficeFile<xlsparse::ProcessFile>,
                              OfficeBuffer<xlsparse::ProcessBuffer>};
constexpr DocumentFormat kPpt{DelegatedFormat::kPpt,
                              "ppt",
                              "Error parsing ppt file:",
                              "Error parsing ppt buffer:",
                              OfficeFile<pptparse::ProcessFile>,
                              OfficeBuffer<pptparse::ProcessBuffer>};

// ---- DOCX (and ODT, RTF) ----

Result<std::string> WordXBuffer(std::string_view buffer, bool) {
  // The word-processing reader picks DOCX, ODT or RTF from the content. The tests show that other
  // content comes back unchanged.
  return docreaders::WordProcessingText(buffer);
}

Result<std::string> WordXFile(const std::string& path, bool) {
  // The file road reads the whole scanned file into memory and then takes the buffer road's
  // reader. A failed read is returned as the parse failure.
  auto bytes = docreaders::ReadScannedFile(path);
  if (!bytes) return tl::unexpected(bytes.error());
  return docreaders::WordProcessingText(*bytes);
}

// Both prefixes are the same, so a DOCX failure reads alike in the log whichever road it came on.
constexpr DocumentFormat kDocx{DelegatedFormat::kDocx,     "docx",    "Error opening docx file:",
                               "Error opening docx file:", WordXFile, WordXBuffer};

// ---- XLSX ----

Result<std::string> ExcelXFile(const std::string& path, bool) {
  return docreaders::XlsxTextFromFile(path);
}

Result<std::string> ExcelXBuffer(std::string_view buffer, bool) {
  return docreaders::XlsxTextFromBuffer(buffer);
}

constexpr DocumentFormat kXlsx{
    DelegatedFormat::kXlsx,        "xlsx",     "Error opening xlsx file:",
    "Error creating xlsx reader:", ExcelXFile, ExcelXBuffer};

// ---- PPTX ----

// The slides' text (paragraphs, table rows and cells kept apart), a line end after each.
std::string SlidesText(const std::vector<docreaders::Slide>& slides) {
  // Each slide's text is appended even when decoding it broke off, which keeps the text before the
  // error. Every slide then gets one more line end. For example, slides whose text is "First
  // slide\n第一页\n" and "Second & more\n" give "First slide\n第一页\n\nSecond & more\n\n". The loop
  // stops once the bounded text is cut.
  docreaders::BoundedText text;
  for (const auto& slide : slides) {
    if (text.cut()) break;
    docreaders::XmlCharacterData data = docreaders::SlideText(slide.content);
    text.Append(data.text);
    if (data.error) {
      extractor_interface::NoteUnreadPart();
      // This goes through the sink that Plain installs, so the line is logged as a warning
      // followed by the file's path.
      utilfunc::ReportDiagnostic(Join("Error decoding pptx file:", *data.error));
    } else {
      EchoInfo(Join("End decoding pptx file:", "EOF"));
    }
    text.Append('\n');
  }
  return text.Take();
}

Result<std::string> PptXFile(const std::string& path, bool) {
  // A package that opens but has no slides succeeds with empty text.
  auto slides = docreaders::PptxSlidesFromFile(path);
  if (!slides) return tl::unexpected(slides.error());
  return SlidesText(*slides);
}

Result<std::string> PptXBuffer(std::string_view buffer, bool) {
  auto slides = docreaders::PptxSlidesFromBuffer(buffer);
  if (!slides) return tl::unexpected(slides.error());
  return SlidesText(*slides);
}

// The string family's file road reports a package that cannot be opened at info level.
bool PptXFailure(Road road, bool as_string, const std::string& path, const Error& error) {
  // Only the string family's file road takes over here: it logs the error and path at info level
  // and returns true, so no error line follows. Every other road falls through to kPptx's
  // prefixes.
  if (road != Road::kFile || !as_string) return false;
  EchoInfo(Join("End opening pptx file:", error, path));
  return true;
}

constexpr DocumentFormat kPptx{DelegatedFormat::kPptx,
                               "pptx",
                               "Error opening pptx file:",
                               "Error creating pptx reader:",
                               PptXFile,
                               PptXBuffer,
                               PptXFailure};

}  // namespace

// Each constructor hands the base one of the constant format tables above, and the extractor reads
// only that table.
DocPdf::DocPdf() : DocumentExtractor(kPdf) {}
DocOleStorage::DocOleStorage() : DocumentExtractor(kOle) {}
DocExcel::DocExcel() : DocumentExtractor(kXls) {}
DocPpt::DocPpt() : DocumentExtractor(kPpt) {}
DocWordX::DocWordX() : DocumentExtractor(kDocx) {}
DocExcelX::DocExcelX() : DocumentExtractor(kXlsx) {}
DocPptX::DocPptX() : DocumentExtractor(kPptx) {}

// ---- Factory ----

const TextExtractor& TextExtractorFactory(std::string_view content_type) {
  // Function-local statics are built once, on first call, with thread-safe initialisation by the
  // language's rules, and live until exit. The returned references therefore stay valid.
  static const DocPdf pdf;
  static const DocJson json;
  static const DocXml xml;
  static const DocExcel xls;
  static const DocHtml html;
  static const DocOleStorage ole;
  static const DocText text;
  static const DocPpt ppt;
  static const DocExcelX xlsx;
  static const DocWordX docx;
  static const DocPptX pptx;
  struct Route {
    std::string_view type;
    const TextExtractor* extractor;
  };
  // Lookup is an exact, case-sensitive comparison, and the first match wins. For example,
  // "text/plain" and "Application/PDF" match nothing.
  static const Route routes[] = {
      {"application/pdf", &pdf},
      {"application/json", &json},
      {"text/xml; charset=utf-8", &xml},
      {"application/vnd.ms-excel", &xls},
      {"text/html; charset=utf-8", &html},
      {"application/x-ole-storage", &ole},
      {"text/plain; charset=utf-8", &text},
      {"application/vnd.ms-powerpoint", &ppt},
      {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", &xlsx},
      {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", &docx},
      {"application/vnd.openxmlformats-officedocument.presentationml.presentation", &pptx},
      // The word-processing reader tells DOCX, ODT and RTF apart by their content.
      {"text/rtf", &docx},
      {"application/vnd.oasis.opendocument.text", &docx},
  };
  // Trimming removes surrounding whitespace but keeps inner spacing. So " application/pdf\n" finds
  // the PDF entry, while "text/plain;charset=utf-8" finds none.
  const std::string_view key = extractor_interface::TrimContentType(content_type);
  for (const auto& r : routes) {
    if (r.type == key) return *r.extractor;
  }
  // Any type that is not in the table, the empty string included, gets the shared UnknownType
  // extractor instead of an error.
  return extractor_interface::UnknownType::Instance();
}

}  // namespace sarvo::docextractor
