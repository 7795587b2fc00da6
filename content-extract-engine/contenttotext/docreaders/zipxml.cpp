// Bounded zip member reads (libzip) and XML streaming (expat) for the office readers.
#include "content-extract-engine/contenttotext/docreaders/zipxml.h"

#include <expat.h>
#include <zip.h>

#include <algorithm>
#include <new>
#include <vector>

#include "content-extract-engine/contenttotext/docreaders/scanfile.h"
#include "content-extract-engine/contenttotext/docreaders/ziperror.h"
#include "utils/utilfunc/limits.h"

namespace sarvo::docreaders::detail {
namespace {

// Everything one package may inflate in total, across all its members.
constexpr uint64_t kPackageBudget = 2 * limits::kOfficePartLimit;
constexpr size_t kReadPiece = 64 * 1024;

using detail::ZipErrorText;

// Turns a libzip error code, as zip_fdopen reports one, into its text by way of a zip_error_t, so
// memory that ran out, and a code of ZIP_ER_OK, throw std::bad_alloc here as on every other error
// path.
std::string ZipErrorText(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  return ZipErrorText(error);
}

// Keeps what follows the last ':', so "w:p" gives "p" and a name with no colon comes back whole.
std::string LocalName(const char* name) {
  std::string_view n(name);
  const size_t colon = n.rfind(':');
  return std::string(colon == std::string_view::npos ? n : n.substr(colon + 1));
}

}  // namespace

ZipPackage::ZipPackage(zip* archive) : archive_(archive) {}

// The moved-from package keeps no archive, so its destructor discards nothing; the inflated count
// moves with the archive so the package budget still holds for it.
ZipPackage::ZipPackage(ZipPackage&& other) noexcept
    : archive_(std::exchange(other.archive_, nullptr)), inflated_(other.inflated_) {}

// An archive this package already held is discarded before the other's is taken over; moving a
// package onto itself changes nothing.
ZipPackage& ZipPackage::operator=(ZipPackage&& other) noexcept {
  if (this != &other) {
    if (archive_ != nullptr) zip_discard(archive_);
    archive_ = std::exchange(other.archive_, nullptr);
    inflated_ = other.inflated_;
  }
  return *this;
}

ZipPackage::~ZipPackage() {
  if (archive_ != nullptr) zip_discard(archive_);
}

// The descriptor is released from `fd` only once zip_fdopen has succeeded, so on its failure `fd`
// still holds it.
Result<ZipPackage> ZipPackage::OpenFile(const std::string& path) {
  auto fd = OpenScannedFile(path);
  if (!fd) return tl::unexpected(fd.error());
  int code = 0;
  zip* archive = zip_fdopen(fd->get(), ZIP_RDONLY, &code);
  if (archive == nullptr) return Fail("zip: " + ZipErrorText(code));
  fd->release();  // the archive owns the descriptor now
  return ZipPackage(archive);
}

// The source borrows the bytes (its last flag is 0), which is why they must outlive the package.
// If zip_open_from_source fails the source is still ours to free; on success the archive owns it.
// Each failure path releases `error` through ZipErrorText, the success path through
// zip_error_fini.
Result<ZipPackage> ZipPackage::OpenBuffer(std::string_view bytes) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (source == nullptr) return Fail("zip: " + ZipErrorText(error));
  zip* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (archive == nullptr) {
    zip_source_free(source);
    return Fail("zip: " + ZipErrorText(error));
  }
  zip_error_fini(&error);
  return ZipPackage(archive);
}

// A negative count (libzip's failure) or zero gives 0, and a larger count is capped, so a walk
// over the indices below this looks at no more than kOfficeMemberCountLimit members.
uint64_t ZipPackage::MemberCount() const {
  const zip_int64_t n = zip_get_num_entries(archive_, 0);
  if (n <= 0) return 0;
  return std::min<uint64_t>(static_cast<uint64_t>(n), limits::kOfficeMemberCountLimit);
}

std::string ZipPackage::MemberName(uint64_t index) const {
  const char* name = zip_get_name(archive_, index, 0);
  return name == nullptr ? std::string() : std::string(name);
}

// A negative index, for no such member or a failure, becomes nullopt.
std::optional<uint64_t> ZipPackage::Find(const std::string& name) const {
  const zip_int64_t at = zip_name_locate(archive_, name.c_str(), 0);
  if (at < 0) return std::nullopt;
  return static_cast<uint64_t>(at);
}

// Every check runs before the member is opened, and the size used is the one the archive declares;
// a member whose size is unknown is refused as a failure.
Status ZipPackage::Stream(uint64_t index, const std::function<Status(std::string_view)>& sink) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(archive_, index, 0, &st) != 0 || (st.valid & ZIP_STAT_SIZE) == 0) {
    return Fail("zip: " + ZipArchiveError(archive_));
  }
  const std::string name = MemberName(index);
  if (st.size > limits::kOfficePartLimit) return Fail("zip: member " + name + " is too large");
  // With part limit L the budget is 2L: after members of 0.8L and 0.9L (inflated_ 1.7L) a member
  // declaring 0.4L is refused, since 2.1L exceeds 2L.
  if (inflated_ + st.size > kPackageBudget) return Fail("zip: package inflates too much");
  // Closed on every way out, a sink that throws included.
  const std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> opened(
      zip_fopen_index(archive_, index, 0), &zip_fclose);
  zip_file_t* file = opened.get();
  if (file == nullptr) return Fail("zip: " + name + ": " + ZipArchiveError(archive_));
  std::vector<char> buf(kReadPiece);
  uint64_t left = st.size;
  Status status = Ok();
  // Each read asks for at most `left` bytes, so no more than the declared size is ever taken even
  // when the data would inflate further, and a read returning 0 before then is a truncated member.
  // For a 150 KiB member the sink gets 64, 64 and 22 KiB.
  while (left > 0) {
    const zip_int64_t n = zip_fread(file, buf.data(), std::min<uint64_t>(left, buf.size()));
    if (n < 0) {
      status = Fail("zip: " + name + ": " + ZipFileError(file));
      break;
    }
    if (n == 0) {
      status = Fail("zip: " + name + ": data ends before its declared size");
      break;
    }
    left -= static_cast<uint64_t>(n);
    // Counted as bytes actually pass, so a member that failed partway still uses up the budget it
    // read.
    inflated_ += static_cast<uint64_t>(n);
    // A failing sink status is returned as it is; the loop ends and `opened` closes the member.
    status = sink(std::string_view(buf.data(), static_cast<size_t>(n)));
    if (!status) break;
  }
  return status;
}

// Gathers the pieces of Stream, so the same size and budget bounds hold for a whole read.
Result<std::string> ZipPackage::Read(uint64_t index) {
  std::string out;
  Status s = Stream(index, [&out](std::string_view piece) {
    out.append(piece);
    return Ok();
  });
  if (!s) return tl::unexpected(s.error());
  return out;
}

// Walks name/value pairs until a null name or a name with no value; the prefix is dropped before
// comparing, so "r:id" answers "id", and the first match wins.
std::optional<std::string_view> Attr(const char** attrs, std::string_view name) {
  for (int i = 0; attrs != nullptr && attrs[i] != nullptr && attrs[i + 1] != nullptr; i += 2) {
    std::string_view n(attrs[i]);
    const size_t colon = n.rfind(':');
    if (colon != std::string_view::npos) n.remove_prefix(colon + 1);
    if (n == name) return std::string_view(attrs[i + 1]);
  }
  return std::nullopt;
}

// The state that expat's static callbacks reach through the user data pointer: the open-element
// depth and the first reason for stopping.
struct XmlStream::Impl {
  XML_Parser parser = nullptr;
  XmlHandler* handler = nullptr;
  int depth = 0;
  std::optional<std::string> stop_reason;

  // Only the first reason is kept. XML_FALSE makes the stop final, and XML_Parse then returns an
  // error that Feed reports with this reason.
  void Stop(std::string reason) {
    if (!stop_reason) stop_reason = std::move(reason);
    XML_StopParser(parser, XML_FALSE);
  }

  static void OnStart(void* self, const XML_Char* name, const XML_Char** attrs) {
    auto* impl = static_cast<Impl*>(self);
    // The count is raised before the check, so the first element deeper than kXmlDepthLimit stops
    // the parse without reaching the handler.
    if (++impl->depth > limits::kXmlDepthLimit) {
      impl->Stop("XML elements nested too deeply");
      return;
    }
    impl->handler->StartElement(LocalName(name), attrs);
  }
  static void OnEnd(void* self, const XML_Char* name) {
    auto* impl = static_cast<Impl*>(self);
    --impl->depth;
    impl->handler->EndElement(LocalName(name));
  }
  static void OnText(void* self, const XML_Char* text, int len) {
    static_cast<Impl*>(self)->handler->Text(std::string_view(text, static_cast<size_t>(len)));
  }
  // Any entity declaration, internal or external, ends the parse, so no entity is ever defined or
  // expanded.
  static void OnEntityDecl(void* self, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                           const XML_Char*, const XML_Char*, const XML_Char*) {
    static_cast<Impl*>(self)->Stop("XML entity declarations are not accepted");
  }
};

XmlStream::XmlStream(XmlHandler& handler) : impl_(std::make_unique<Impl>()) {
  impl_->handler = &handler;
  impl_->parser = XML_ParserCreate(nullptr);
  // expat makes no parser only when it has no memory for one.
  if (impl_->parser == nullptr) throw std::bad_alloc();
  XML_SetUserData(impl_->parser, impl_.get());
  XML_SetElementHandler(impl_->parser, &Impl::OnStart, &Impl::OnEnd);
  XML_SetCharacterDataHandler(impl_->parser, &Impl::OnText);
  XML_SetEntityDeclHandler(impl_->parser, &Impl::OnEntityDecl);
}

XmlStream::~XmlStream() {
  if (impl_->parser != nullptr) XML_ParserFree(impl_->parser);
}

Status XmlStream::Feed(std::string_view data, bool last) {
  if (impl_->parser == nullptr) return Fail("XML parser cannot be created");
  // expat takes an int length; feed large pieces in slices.
  constexpr size_t kSlice = 1 << 30;
  do {
    const size_t n = std::min(data.size(), kSlice);
    const bool final_piece = last && n == data.size();
    if (XML_Parse(impl_->parser, data.data(), static_cast<int>(n), final_piece) ==
        XML_STATUS_ERROR) {
      // Checked first because a stop made in a callback also shows as XML_STATUS_ERROR.
      if (impl_->stop_reason) return Fail(*impl_->stop_reason);
      // expat's memory ran out: no fault of the part.
      if (XML_GetErrorCode(impl_->parser) == XML_ERROR_NO_MEMORY) throw std::bad_alloc();
      return Fail(std::string("XML syntax error: ") +
                  XML_ErrorString(XML_GetErrorCode(impl_->parser)) + " at line " +
                  std::to_string(XML_GetCurrentLineNumber(impl_->parser)));
    }
    data.remove_prefix(n);
  } while (!data.empty());
  return Ok();
}

// Pieces go in as not final. Only after the member is read through does an empty final feed tell
// expat the document ended, so an element left unclosed is reported then. A Feed failure comes
// back through Stream as the sink's status.
Status ParseMember(ZipPackage& package, uint64_t index, XmlHandler& handler) {
  XmlStream stream(handler);
  Status s = package.Stream(
      index, [&stream](std::string_view piece) { return stream.Feed(piece, false); });
  if (!s) return s;
  return stream.Feed({}, true);
}

Status ParseXml(std::string_view xml, XmlHandler& handler) {
  XmlStream stream(handler);
  return stream.Feed(xml, true);
}

// Segments are gathered in order: ".." drops the last one, never above the root, and "." and empty
// ones are skipped. For source "ppt/slides/slide1.xml" and target "../media/a.png": "ppt",
// "slides", then ".." leaves "ppt", then "media", "a.png" gives "ppt/media/a.png". A target
// starting with '/' skips the source, and its leading empty segment drops.
std::string ResolvePartName(std::string_view source_part, std::string_view target) {
  std::vector<std::string> parts;
  auto push_path = [&parts](std::string_view path) {
    size_t start = 0;
    while (start <= path.size()) {
      size_t slash = path.find('/', start);
      if (slash == std::string_view::npos) slash = path.size();
      const std::string_view seg = path.substr(start, slash - start);
      if (seg == "..") {
        if (!parts.empty()) parts.pop_back();
      } else if (!seg.empty() && seg != ".") {
        parts.emplace_back(seg);
      }
      start = slash + 1;
    }
  };
  if (target.empty() || target.front() != '/') {
    const size_t slash = source_part.rfind('/');
    if (slash != std::string_view::npos) push_path(source_part.substr(0, slash));
  }
  push_path(target);
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

namespace {

// Collects the relationships of a .rels part.
class RelsHandler final : public XmlHandler {
 public:
  // One entry per Relationship element; an attribute that is absent stays empty.
  std::vector<Relationship> rels;
  void StartElement(std::string_view name, const char** attrs) override {
    if (name != "Relationship") return;
    Relationship r;
    if (auto v = Attr(attrs, "Id")) r.id = *v;
    if (auto v = Attr(attrs, "Type")) r.type = *v;
    if (auto v = Attr(attrs, "Target")) r.target = *v;
    rels.push_back(std::move(r));
  }
  void EndElement(std::string_view) override {}
  void Text(std::string_view) override {}
};

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::vector<Relationship> ReadRelationships(ZipPackage& package, const std::string& rels_part) {
  RelsHandler h;
  if (auto at = package.Find(rels_part)) {
    // A parse that fails partway leaves no relationships at all, not the ones read before the
    // failure.
    if (!ParseMember(package, *at, h)) h.rels.clear();
  }
  return std::move(h.rels);
}

// The root relationships are resolved against "" (the package root); the first whose type ends
// with the suffix and whose target names a member that exists wins, and a target naming no member
// is passed over.
std::string MainPart(ZipPackage& package, std::string_view type_suffix, std::string_view fallback) {
  for (const auto& r : ReadRelationships(package, "_rels/.rels")) {
    if (!EndsWith(r.type, type_suffix)) continue;
    std::string part = ResolvePartName("", r.target);
    if (package.Find(part)) return part;
  }
  return std::string(fallback);
}

}  // namespace sarvo::docreaders::detail
