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

Result<std::optional<std::string>> PdfDocument::PageText(int index) const {
  std::unique_ptr<poppler::page> page(impl_->doc->create_page(index));
  if (page == nullptr) return std::optional<std::string>();
  const poppler::byte_array utf8 = page->text().to_utf8();
  return std::optional<std::string>(std::string(utf8.begin(), utf8.end()));
}

}  // namespace sarvo::docreaders
