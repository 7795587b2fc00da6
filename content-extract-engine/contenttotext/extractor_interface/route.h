// How a content type is classed for extraction (an image, an archive, a document or none),
// written once for the dispatcher and for the routing of archive members.
#ifndef SARVO_CONTENT_EXTRACT_ENGINE_CONTENTTOTEXT_EXTRACTOR_INTERFACE_ROUTE_H_
#define SARVO_CONTENT_EXTRACT_ENGINE_CONTENTTOTEXT_EXTRACTOR_INTERFACE_ROUTE_H_

#include <optional>
#include <string_view>

#include "content-extract-engine/contenttotext/extractor_interface/extractor_interface.h"

namespace sarvo::extractor_interface {

// How the routing classes a content type.
enum class Route { kNone, kImage, kDocument, kArchive };

// The archive formats, one archive extractor each.
enum class ArchiveKind { kZip, kGzip, kTar, k7z, kRar };

// The route that the image and archive tables give a content type already trimmed of white
// space, compared exactly and case-sensitively: kImage for "image/bmp", "image/gif",
// "image/png", "image/jpeg" and "image/tiff"; kArchive for "application/zip",
// "application/gzip", "application/x-tar", "application/x-7z-compressed", "application/rar",
// "application/x-rar" and "application/x-rar-compressed"; kNone for every other type.
Route TableRoute(std::string_view trimmed_type);

// The format of a trimmed content type that the archive table names: "application/zip" kZip,
// "application/gzip" kGzip, "application/x-tar" kTar, "application/x-7z-compressed" k7z, and
// "application/rar", "application/x-rar" and "application/x-rar-compressed" kRar; nothing for
// any other type.
std::optional<ArchiveKind> ArchiveKindOf(std::string_view trimmed_type);

// The route of content_type: trimmed of white space (TrimContentType), then looked up in the
// tables; a type that they do not name is a document when is_document, given the trimmed
// type, says so (the document extractors alone know their types), else kNone.
template <typename IsDocument>
Route RouteOf(std::string_view content_type, const IsDocument& is_document) {
  const std::string_view key = TrimContentType(content_type);
  if (const Route route = TableRoute(key); route != Route::kNone) return route;
  return is_document(key) ? Route::kDocument : Route::kNone;
}

}  // namespace sarvo::extractor_interface

#endif  // SARVO_CONTENT_EXTRACT_ENGINE_CONTENTTOTEXT_EXTRACTOR_INTERFACE_ROUTE_H_
