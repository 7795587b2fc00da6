// The content-type dispatcher and the start and stop of the extraction engine.
#include "content-extract-engine/contenttotext/contenttotext.h"

#include <utility>

#include "content-extract-engine/contenttotext/compressextractor/compressextractor.h"
#include "content-extract-engine/contenttotext/docextractor/docextractor.h"
#include "content-extract-engine/contenttotext/imageextractor/ocr/ocr.h"
#include "utils/resourcectrl/resctrl.h"

namespace sarvo::contenttotext {

Status Init(const policydefinition::SystemConfig& config, ArchiveMemberFilter member_filter) {
  // The if-initializer turns Status into a test, so a document-extractor failure returns here and
  // the archive extractors keep whatever environment they held before.
  if (Status s = docextractor::Init(); !s) return s;
  compressextractor::SetEnvironment(
      MakeArchiveEnvironment(config.MaxUncompressDepth, std::move(member_filter)));
  // The OCR start is the last step, so its Status is Init's result, even though the archive
  // environment is already installed whatever it returns.
  return ocr::Init(config.OcrEngineSwitch);
}

ArchiveEnvironment MakeArchiveEnvironment(int64_t depth_limit, ArchiveMemberFilter member_filter) {
  ArchiveEnvironment environment;
  environment.depth_limit = depth_limit;
  // Archive members are looked up only through the document factory; a member type that factory
  // does not know gets UnknownType::Instance, as the init test checks for image/png.
  environment.member_extractor = &docextractor::TextExtractorFactory;
  environment.member_filter = std::move(member_filter);
  environment.pace = &resourcectrl::ControlResourcesUsageRate;
  return environment;
}

void Destroy() {
  docextractor::Destroy();
  ocr::Destroy();
}

Route RouteOf(std::string_view content_type) {
  // The fallback is decided by address: a type counts as a document only when the factory returns
  // something other than the single UnknownType instance.
  return extractor_interface::RouteOf(content_type, [](std::string_view key) {
    return &docextractor::TextExtractorFactory(key) !=
           &extractor_interface::UnknownType::Instance();
  });
}

const TextExtractor& ExtractorFor(std::string_view content_type) {
  switch (RouteOf(content_type)) {
    case Route::kDocument:
      return docextractor::TextExtractorFactory(content_type);
    case Route::kArchive:
      return compressextractor::TextExtractorFactory(content_type);
    // Images are routed but have no extractor in this dispatcher, so they fall through to
    // UnknownType just as kNone does.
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
  // Depth 1 marks the scanned file as the top level that depth_limit counts from. content_type is
  // passed on untrimmed, even though RouteOf trims it.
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
