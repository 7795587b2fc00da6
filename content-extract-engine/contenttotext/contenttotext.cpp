// The content-type dispatcher and the start and stop of the extraction engine.
#include "content-extract-engine/contenttotext/contenttotext.h"

#include "content-extract-engine/contenttotext/docextractor/docextractor.h"
#include "content-extract-engine/contenttotext/imageextractor/ocr/ocr.h"

namespace sarvo::contenttotext {
namespace {

struct RouteEntry {
  std::string_view type;
  Route route;
};

constexpr RouteEntry kRoutes[] = {
    {"image/bmp", Route::kImage},
    {"image/gif", Route::kImage},
    {"image/png", Route::kImage},
    {"image/jpeg", Route::kImage},
    {"image/tiff", Route::kImage},
    {"application/pdf", Route::kDocument},
    {"application/json", Route::kDocument},
    {"text/xml; charset=utf-8", Route::kDocument},
    {"application/vnd.ms-excel", Route::kDocument},
    {"text/html; charset=utf-8", Route::kDocument},
    {"application/x-ole-storage", Route::kDocument},
    {"text/plain; charset=utf-8", Route::kDocument},
    {"application/vnd.ms-powerpoint", Route::kDocument},
    {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", Route::kDocument},
    {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", Route::kDocument},
    {"application/vnd.openxmlformats-officedocument.presentationml.presentation", Route::kDocument},
    // RTF and OpenDocument text are named apart by the identification; the word-processing
    // extractor reads both, so they are searched like Word documents.
    {"text/rtf", Route::kDocument},
    {"application/vnd.oasis.opendocument.text", Route::kDocument},
    {"application/zip", Route::kArchive},
    {"application/gzip", Route::kArchive},
    {"application/x-tar", Route::kArchive},
    {"application/x-7z-compressed", Route::kArchive},
    {"application/rar", Route::kArchive},
    {"application/x-rar", Route::kArchive},
    {"application/x-rar-compressed", Route::kArchive},
};

// The archive extractor for an archive type. No archive extractor is linked into this build
// yet, so archives yield no text.
const TextExtractor& ArchiveExtractor(std::string_view) {
  return extractor_interface::UnknownType::Instance();
}

}  // namespace

Status Init(const policydefinition::SystemConfig& config) {
  if (Status s = docextractor::Init(); !s) return s;
  archiveDepthLimit.store(config.MaxUncompressDepth);
  return ocr::Init(config.OcrEngineSwitch);
}

void Destroy() {
  docextractor::Destroy();
  ocr::Destroy();
}

Route RouteOf(std::string_view content_type) {
  const std::string_view key = extractor_interface::TrimContentType(content_type);
  for (const auto& r : kRoutes) {
    if (r.type == key) return r.route;
  }
  return Route::kNone;
}

const TextExtractor& ExtractorFor(std::string_view content_type) {
  switch (RouteOf(content_type)) {
    case Route::kDocument:
      return docextractor::TextExtractorFactory(content_type);
    case Route::kArchive:
      return ArchiveExtractor(content_type);
    case Route::kImage:
    case Route::kNone:
      break;
  }
  return extractor_interface::UnknownType::Instance();
}

CallbackResult ExtractTextFromFileWithCallback(const std::string& path, int64_t file_size,
                                               const std::string& content_type,
                                               const OnTextDetectHandler& handler,
                                               const Context& context) {
  return ExtractorFor(content_type)
      .GetTextFromFileWithCallback(path, file_size, content_type, 1, handler, context);
}

CallbackResult ExtractTextFromBufferWithCallback(const std::string& path, std::string_view buffer,
                                                 int64_t file_size, const std::string& content_type,
                                                 const OnTextDetectHandler& handler,
                                                 const Context& context) {
  return ExtractorFor(content_type)
      .GetTextFromBufferWithCallback(path, buffer, file_size, content_type, 1, handler, context);
}

}  // namespace sarvo::contenttotext
