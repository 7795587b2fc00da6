// The image and archive tables of the content-type routing.
#include "content-extract-engine/contenttotext/extractor_interface/route.h"

#include <algorithm>
#include <iterator>

namespace sarvo::extractor_interface {
namespace {

constexpr std::string_view kImageTypes[] = {"image/bmp", "image/gif", "image/png", "image/jpeg",
                                            "image/tiff"};

struct ArchiveEntry {
  std::string_view type;
  ArchiveKind kind;
};

// Each archive type with its format; document types are those the document extractors know.
constexpr ArchiveEntry kArchiveTypes[] = {
    {"application/zip", ArchiveKind::kZip},
    {"application/gzip", ArchiveKind::kGzip},
    {"application/x-tar", ArchiveKind::kTar},
    {"application/x-7z-compressed", ArchiveKind::k7z},
    {"application/rar", ArchiveKind::kRar},
    {"application/x-rar", ArchiveKind::kRar},
    {"application/x-rar-compressed", ArchiveKind::kRar},
};

}  // namespace

Route TableRoute(std::string_view trimmed_type) {
  if (std::find(std::begin(kImageTypes), std::end(kImageTypes), trimmed_type) !=
      std::end(kImageTypes)) {
    return Route::kImage;
  }
  return ArchiveKindOf(trimmed_type) ? Route::kArchive : Route::kNone;
}

std::optional<ArchiveKind> ArchiveKindOf(std::string_view trimmed_type) {
  for (const auto& e : kArchiveTypes) {
    if (e.type == trimmed_type) return e.kind;
  }
  return std::nullopt;
}

}  // namespace sarvo::extractor_interface
