// The PDF reader: poppler-cpp over the document's bytes, page by page.
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>

#include <climits>
#include <memory>
#include <mutex>

#include "content-extract-engine/contenttotext/docreaders/docreaders.h"
#include "content-extract-engine/contenttotext/docreaders/scanfile.h"

namespace sarvo::docreaders {
namespace {

// poppler reports syntax problems of damaged files on standard error; the extractors log
// their own outcome, so those reports are dropped.
void QuietPoppler() {
  static std::once_flag once;
  std::call_once(
      once, [] { poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr); });
}

}  // namespace

struct PdfDocument::Impl {
  std::string owned;  // the bytes of a file-road document; the document points into them
  std::unique_ptr<poppler::document> doc;
};

PdfDocument::PdfDocument(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PdfDocument::PdfDocument(PdfDocument&&) noexcept = default;
PdfDocument& PdfDocument::operator=(PdfDocument&&) noexcept = default;
PdfDocument::~PdfDocument() = default;

namespace {

Result<std::unique_ptr<poppler::document>> Load(std::string_view bytes) {
  QuietPoppler();
  if (bytes.size() > static_cast<size_t>(INT_MAX)) return Fail("PDF document too large");
  std::unique_ptr<poppler::document> doc(
      poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
  if (doc == nullptr) return Fail("cannot open PDF document");
  // A locked document must not be asked for its pages.
  if (doc->is_locked()) return Fail("PDF document is encrypted with a password");
  return doc;
}

}  // namespace

Result<PdfDocument> PdfDocument::OpenFile(const std::string& path) {
  auto bytes = ReadScannedFile(path);
  if (!bytes) return tl::unexpected(bytes.error());
  auto impl = std::make_unique<Impl>();
  impl->owned = std::move(*bytes);
  auto doc = Load(impl->owned);
  if (!doc) return tl::unexpected(doc.error());
  impl->doc = std::move(*doc);
  return PdfDocument(std::move(impl));
}

Result<PdfDocument> PdfDocument::OpenBuffer(std::string_view bytes) {
  auto doc = Load(bytes);
  if (!doc) return tl::unexpected(doc.error());
  auto impl = std::make_unique<Impl>();
  impl->doc = std::move(*doc);
  return PdfDocument(std::move(impl));
}

int PdfDocument::PageCount() const { return impl_->doc->pages(); }

namespace {

// The page's media box in the coordinates that page::text takes: points from the top left
// corner of the crop box as the page is shown, turned by the page's rotation. The crop box
// lies inside the media box, so the rectangle holds all of it.
poppler::rectf MediaBoxOnPage(const poppler::page& page) {
  const poppler::rectf media = page.page_rect(poppler::media_box);
  const poppler::rectf crop = page.page_rect(poppler::crop_box);
  const double media_right = media.x() + media.width();
  const double media_top = media.y() + media.height();
  const double crop_right = crop.x() + crop.width();
  const double crop_top = crop.y() + crop.height();
  switch (page.orientation()) {
    case poppler::page::landscape:
      return {media.y() - crop.y(), media.x() - crop.x(), media.height(), media.width()};
    case poppler::page::upside_down:
      return {crop_right - media_right, media.y() - crop.y(), media.width(), media.height()};
    case poppler::page::seascape:
      return {crop_top - media_top, crop_right - media_right, media.height(), media.width()};
    case poppler::page::portrait:
      break;
  }
  return {media.x() - crop.x(), crop_top - media_top, media.width(), media.height()};
}

}  // namespace

Result<std::optional<std::string>> PdfDocument::PageText(int index) const {
  std::unique_ptr<poppler::page> page(impl_->doc->create_page(index));
  if (page == nullptr) return std::optional<std::string>();
  // The whole media box, not only the crop box that a viewer shows: text that a crop hides
  // is still the document's text.
  const poppler::byte_array utf8 = page->text(MediaBoxOnPage(*page)).to_utf8();
  return std::optional<std::string>(std::string(utf8.begin(), utf8.end()));
}

}  // namespace sarvo::docreaders
