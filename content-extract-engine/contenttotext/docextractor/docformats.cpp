// The seven document formats: the shared plain and callback shapes, each format's in-process
// road, and the factory.
#include <exception>
#include <new>
#include <string>

#include "content-extract-engine/contenttotext/docextractor/docextractor.h"
#include "content-extract-engine/contenttotext/docreaders/docreaders.h"
#include "content-extract-engine/contenttotext/docreaders/scanfile.h"
#include "office-parse/doc-parse/docparse.h"
#include "office-parse/ppt-parse/pptparse.h"
#include "office-parse/xls-parse/xlsparse.h"
#include "utils/ctrlledprint/ctrlledprint.h"
#include "utils/utilfunc/duration.h"

namespace sarvo::docextractor {
namespace {

using ctrlledprint::EchoError;
using ctrlledprint::EchoInfo;
using ctrlledprint::Join;
using detail::DocumentFormat;
using detail::Road;

// The error text of a fault inside the PDF reader: the failure is not logged.
constexpr std::string_view kPdfFault = "\x01pdf reader fault";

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

void DocumentExtractor::LogFailure(Road road, bool, const Error& error) const {
  EchoError(Join(road == Road::kFile ? Format().file_error : Format().buffer_error, error));
}

TextResult DocumentExtractor::Plain(Road road, const std::string& path, std::string_view buffer,
                                    bool as_string) const {
  EchoInfo(std::string("提取文本: 正在解析") + std::string(Format().word) +
           (road == Road::kFile ? "(file)" : "(buffer)") + "文档...");
  const utilfunc::Stopwatch clock;
  Result<std::string> text = Fail("");
  try {
    text = road == Road::kFile ? ParseFile(path, as_string) : ParseBuffer(buffer, as_string);
  } catch (const std::exception& e) {
    text = Fail(std::string("reader fault: ") + e.what());
  } catch (...) {
    text = Fail("reader fault");
  }
  if (!text) {
    LogFailure(road, as_string, text.error());
    return {};
  }
  return {std::move(*text), clock.ElapsedText()};
}

TextResult DocumentExtractor::GetTextFromFile(const std::string& path, int64_t, const std::string&,
                                              int64_t) const {
  return Plain(Road::kFile, path, {}, false);
}

TextResult DocumentExtractor::GetTextFromBuffer(const std::string& path, std::string_view buffer,
                                                int64_t, const std::string&, int64_t) const {
  return Plain(Road::kBuffer, path, buffer, false);
}

TextResult DocumentExtractor::GetStringTextFromFile(const std::string& path, int64_t,
                                                    const std::string&, int64_t) const {
  return Plain(Road::kFile, path, {}, true);
}

TextResult DocumentExtractor::GetStringTextFromBuffer(const std::string& path,
                                                      std::string_view buffer, int64_t,
                                                      const std::string&, int64_t) const {
  return Plain(Road::kBuffer, path, buffer, true);
}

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

Result<std::string> PdfText(Result<docreaders::PdfDocument> doc) {
  if (!doc) return tl::unexpected(doc.error());
  docreaders::BoundedText text;
  const int pages = doc->PageCount();
  for (int i = 0; i < pages && !text.cut(); ++i) {
    auto page = doc->PageText(i);
    if (!page) {
      EchoError(Join("Error reading pdf file:", page.error()));
      continue;
    }
    if (*page) text.Append(**page);
  }
  return text.Take();
}

// Runs a PDF road, turning any fault inside the reader into the silent failure; memory that
// runs out is a failure like any other, and logged.
template <typename Open>
Result<std::string> GuardedPdf(Open open) {
  try {
    return PdfText(open());
  } catch (const std::bad_alloc&) {
    return Fail("out of memory");
  } catch (...) {
    return Fail(std::string(kPdfFault));
  }
}

}  // namespace

const DocumentFormat& DocPdf::Format() const {
  static const DocumentFormat info{DelegatedFormat::kPdf, "pdf",
                                   "Error opening pdf file:", "Error creating pdf reader:"};
  return info;
}

Result<std::string> DocPdf::ParseFile(const std::string& path, bool) const {
  return GuardedPdf([&] { return docreaders::PdfDocument::OpenFile(path); });
}

Result<std::string> DocPdf::ParseBuffer(std::string_view buffer, bool) const {
  return GuardedPdf([&] { return docreaders::PdfDocument::OpenBuffer(buffer); });
}

void DocPdf::LogFailure(Road road, bool as_string, const Error& error) const {
  if (error.message == kPdfFault) return;
  DocumentExtractor::LogFailure(road, as_string, error);
}

// ---- DOC, XLS, PPT ----

const DocumentFormat& DocOleStorage::Format() const {
  static const DocumentFormat info{DelegatedFormat::kOle, "ole",
                                   "Error parsing ole file:", "Error parsing ole buffer:"};
  return info;
}

Result<std::string> DocOleStorage::ParseFile(const std::string& path, bool) const {
  return docparse::ProcessFile(path);
}

Result<std::string> DocOleStorage::ParseBuffer(std::string_view buffer, bool) const {
  return docparse::ProcessBuffer(buffer);
}

const DocumentFormat& DocExcel::Format() const {
  static const DocumentFormat info{DelegatedFormat::kXls, "xls",
                                   "Error parsing xls file:", "Error parsing xls buffer:"};
  return info;
}

Result<std::string> DocExcel::ParseFile(const std::string& path, bool) const {
  return xlsparse::ProcessFile(path);
}

Result<std::string> DocExcel::ParseBuffer(std::string_view buffer, bool) const {
  return xlsparse::ProcessBuffer(buffer);
}

const DocumentFormat& DocPpt::Format() const {
  static const DocumentFormat info{DelegatedFormat::kPpt, "ppt",
                                   "Error parsing ppt file:", "Error parsing ppt buffer:"};
  return info;
}

Result<std::string> DocPpt::ParseFile(const std::string& path, bool) const {
  return pptparse::ProcessFile(path);
}

Result<std::string> DocPpt::ParseBuffer(std::string_view buffer, bool) const {
  return pptparse::ProcessBuffer(buffer);
}

// ---- DOCX (and ODT, RTF) ----

const DocumentFormat& DocWordX::Format() const {
  static const DocumentFormat info{DelegatedFormat::kDocx, "docx",
                                   "Error opening docx file:", "Error opening docx file:"};
  return info;
}

Result<std::string> DocWordX::ParseFile(const std::string& path, bool) const {
  auto bytes = docreaders::ReadScannedFile(path);
  if (!bytes) return tl::unexpected(bytes.error());
  return docreaders::WordProcessingText(*bytes);
}

Result<std::string> DocWordX::ParseBuffer(std::string_view buffer, bool) const {
  return docreaders::WordProcessingText(buffer);
}

// ---- XLSX ----

const DocumentFormat& DocExcelX::Format() const {
  static const DocumentFormat info{DelegatedFormat::kXlsx, "xlsx",
                                   "Error opening xlsx file:", "Error creating xlsx reader:"};
  return info;
}

Result<std::string> DocExcelX::ParseFile(const std::string& path, bool) const {
  return docreaders::XlsxTextFromFile(path);
}

Result<std::string> DocExcelX::ParseBuffer(std::string_view buffer, bool) const {
  return docreaders::XlsxTextFromBuffer(buffer);
}

// ---- PPTX ----

namespace {

// The slides' text (paragraphs, table rows and cells kept apart), a line end after each.
std::string SlidesText(const std::vector<docreaders::Slide>& slides) {
  docreaders::BoundedText text;
  for (const auto& slide : slides) {
    if (text.cut()) break;
    docreaders::XmlCharacterData data = docreaders::SlideText(slide.content);
    text.Append(data.text);
    if (data.error) {
      EchoError(Join("Error decoding pptx file:", *data.error));
    } else {
      EchoInfo(Join("End decoding pptx file:", "EOF"));
    }
    text.Append('\n');
  }
  return text.Take();
}

}  // namespace

const DocumentFormat& DocPptX::Format() const {
  static const DocumentFormat info{DelegatedFormat::kPptx, "pptx",
                                   "Error opening pptx file:", "Error creating pptx reader:"};
  return info;
}

Result<std::string> DocPptX::ParseFile(const std::string& path, bool) const {
  auto slides = docreaders::PptxSlidesFromFile(path);
  if (!slides) return tl::unexpected(slides.error());
  return SlidesText(*slides);
}

Result<std::string> DocPptX::ParseBuffer(std::string_view buffer, bool) const {
  auto slides = docreaders::PptxSlidesFromBuffer(buffer);
  if (!slides) return tl::unexpected(slides.error());
  return SlidesText(*slides);
}

void DocPptX::LogFailure(Road road, bool as_string, const Error& error) const {
  if (road == Road::kFile && as_string) {
    EchoInfo(Join("End opening pptx file:", error));
    return;
  }
  DocumentExtractor::LogFailure(road, as_string, error);
}

// ---- Factory ----

const TextExtractor& TextExtractorFactory(std::string_view content_type) {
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
  const std::string_view key = extractor_interface::TrimContentType(content_type);
  for (const auto& r : routes) {
    if (r.type == key) return *r.extractor;
  }
  return extractor_interface::UnknownType::Instance();
}

}  // namespace sarvo::docextractor
