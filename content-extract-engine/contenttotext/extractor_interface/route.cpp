// The image and archive tables of the content-type routing.
#include "content-extract-engine/contenttotext/extractor_interface/route.h"

namespace sarvo::extractor_interface {
namespace {

struct RouteEntry {
  std::string_view type;
  Route route;
};

// Images and archives; document types are those the document extractors know.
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

Route TableRoute(std::string_view trimmed_type) {
  for (const auto& r : kRoutes) {
    if (r.type == trimmed_type) return r.route;
  }
  return Route::kNone;
}

}  // namespace sarvo::extractor_interface
