// The content-type dispatcher and the start and stop of the extraction engine.
#include "content-extract-engine/contenttotext/contenttotext.h"

#include "content-extract-engine/contenttotext/compressextractor/compressextractor.h"
#include "content-extract-engine/contenttotext/docextractor/docextractor.h"
#include "content-extract-engine/contenttotext/imageextractor/ocr/ocr.h"

namespace sarvo::contenttotext {
namespace {

struct RouteEntry {
  std::string_view type;
  Route route;
};

// Images and archives; document types are those the document extractor factory knows.
constexpr RouteEntry kRoutes[] = {
    {"image/bmp", Route::kImage},
    {"image/gif", Route::kImage},
    {"image/png", Route::kImage},
    {"image/jpeg", Route::kImage},
    {"image/tiff", Route::kImage},
    {"application/zip", Route::kArchive},
    {"application/gzip", Route::kArchive},
    {"application/x-tar", Route::kArchive},
    {"application/x-7z-compressed", Route::kArchive},
    {"application/rar", Route::kArchive},
    {"application/x-rar", Route::kArchive},
    {"application/x-rar-compressed", Route::kArchive},
};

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
  if (&docextractor::TextExtractorFactory(key) != &extractor_interface::UnknownType::Instance()) {
    return Route::kDocument;
  }
  return Route::kNone;
}

const TextExtractor& ExtractorFor(std::string_view content_type) {
  switch (RouteOf(content_type)) {
    case Route::kDocument:
      return docextractor::TextExtractorFactory(content_type);
    case Route::kArchive:
      return compressextractor::TextExtractorFactory(content_type);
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
