// The archive extractor frame: the factory, the member routing, member streaming in text
// blocks, the eight operations with their depth check, and the walkers' shared helpers.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

#include "content-extract-engine/contenttotext/compressextractor/compressextractor.h"
#include "content-extract-engine/contenttotext/extractor_interface/readrecord.h"
#include "content-extract-engine/contenttotext/extractor_interface/route.h"
#include "file-identify-engine/fileidentify/fileidentify.h"
#include "utils/ctrlledprint/ctrlledprint.h"
#include "utils/utilfunc/limits.h"

namespace sarvo::compressextractor {
namespace {

using ctrlledprint::Join;
using extractor_interface::ArchiveEnvironment;
using extractor_interface::Route;
using extractor_interface::TrimContentType;
using extractor_interface::UnknownType;

// Written at start-up (SetEnvironment), only read while walks run.
ArchiveEnvironment g_environment;

// A compound file that the identification could not yet tell from a Word document.
bool IsPlainCompoundFile(const fileidentify::Identification& id) {
  return id.mime_type == fileidentify::kMimeOleStorage && id.extension.empty();
}

// The extractor that the environment names for a type outside the routing tables.
const TextExtractor& DocumentExtractor(std::string_view key) {
  if (!g_environment.member_extractor) return UnknownType::Instance();
  return g_environment.member_extractor(key);
}

// The member routing, over a trimmed content type. `document` (when given) receives the
// extractor of a document type.
Route RouteOf(std::string_view key, const TextExtractor** document = nullptr) {
  return extractor_interface::RouteOf(key, [document](std::string_view type) {
    const TextExtractor& extractor = DocumentExtractor(type);
    if (document != nullptr) *document = &extractor;
    return &extractor != &UnknownType::Instance();
  });
}

const CompressZip kZip;
const Compress7z k7z;
const CompressRar kRar;
const CompressGz kGz;
const CompressTar kTar;

// The extractor of each archive format.
const TextExtractor& ExtractorOf(extractor_interface::ArchiveKind kind) {
  using extractor_interface::ArchiveKind;
  switch (kind) {
    case ArchiveKind::kZip:
      return kZip;
    case ArchiveKind::kGzip:
      return kGz;
    case ArchiveKind::kTar:
      return kTar;
    case ArchiveKind::k7z:
      return k7z;
    case ArchiveKind::kRar:
      return kRar;
  }
  return UnknownType::Instance();
}

template <typename Handler>
CallbackResult Dispatch(const std::string& path, std::string_view content, int64_t size,
                        const std::string& content_type, int64_t depth, const Handler& handler,
                        const Context& context) {
  const std::string_view key = TrimContentType(content_type);
  const TextExtractor* document = nullptr;
  switch (RouteOf(key, &document)) {
    case Route::kArchive: {
      const TextExtractor& archive = TextExtractorFactory(key);
      if constexpr (std::is_same_v<Handler, OnTextDetectHandler>) {
        return archive.GetTextFromBufferWithCallback(path, content, size, content_type, depth + 1,
                                                     handler, context);
      } else {
        return archive.GetStringTextFromBufferWithCallback(path, content, size, content_type,
                                                           depth + 1, handler, context);
      }
    }
    case Route::kDocument: {
      const TextExtractor& doc = *document;
      if constexpr (std::is_same_v<Handler, OnTextDetectHandler>) {
        return doc.GetTextFromBufferWithCallback(path, content, size, content_type, depth, handler,
                                                 context);
      } else {
        return doc.GetStringTextFromBufferWithCallback(path, content, size, content_type, depth,
                                                       handler, context);
      }
    }
    case Route::kImage:
    case Route::kNone:
      break;
  }
  if constexpr (std::is_same_v<Handler, OnTextDetectHandler>) {
    return UnknownType::Instance().GetTextFromBufferWithCallback(path, content, size, content_type,
                                                                 depth, handler, context);
  } else {
    return UnknownType::Instance().GetStringTextFromBufferWithCallback(
        path, content, size, content_type, depth, handler, context);
  }
}

void LogOperation(std::string_view word, bool file) {
  ctrlledprint::EchoInfo(
      fmt::format("提取文本: 正在解析{}({})文档...", word, file ? "file" : "buffer"));
}

// The depth check of every walk: true (after the warning) when the walk must not proceed.
bool DepthRefused(std::string_view word, int64_t depth) {
  const int64_t limit = g_environment.depth_limit;
  if (depth <= limit && depth <= limits::kArchiveDepthCeiling) return false;
  const int64_t shown = depth > limit ? limit : limits::kArchiveDepthCeiling;
  ctrlledprint::EchoWarning(Join(fmt::format("解析{}文档，达到最大解压层数:", word), shown));
  return true;
}

// The position of the last carriage return or line feed in `text`, npos when it has none. A
// carriage return is looked for only after the last line feed, so a text of LF lines is not
// searched twice.
size_t LastLineEnd(std::string_view text) {
  const char* begin = text.data();
  const auto* lf = static_cast<const char*>(::memrchr(begin, '\n', text.size()));
  const char* after = lf == nullptr ? begin : lf + 1;
  const auto* cr = static_cast<const char*>(
      ::memrchr(after, '\r', static_cast<size_t>(begin + text.size() - after)));
  const char* last = cr != nullptr ? cr : lf;
  return last == nullptr ? std::string_view::npos : static_cast<size_t>(last - begin);
}

// The plain text of a member not yet handed on: at most a block and one read. Its buffer is
// made once per thread and kept for the next member (a nested walk, which finds it taken,
// makes its own), so streaming many members or blocks makes no allocation of its own and
// touches no fresh memory.
class PendingText {
 public:
  static constexpr size_t kCapacity = limits::kTextBlockSize + limits::kArchiveReadChunk;

  PendingText() : buffer_(std::move(spare_)) {
    // Left uninitialised: every byte is read into before it is looked at.
    if (buffer_ == nullptr) buffer_.reset(new char[kCapacity]);
  }
  ~PendingText() { spare_ = std::move(buffer_); }
  PendingText(const PendingText&) = delete;
  PendingText& operator=(const PendingText&) = delete;

  // Where the next read goes: one read's worth after the text held. REQUIRES: the text held
  // is at most a block (the caller hands a block on as soon as it has one).
  std::span<char> Room() { return {buffer_.get() + size_, limits::kArchiveReadChunk}; }
  // Counts `n` bytes read into Room() as held.
  void Grow(size_t n) { size_ += n; }
  // Drops the first `n` bytes held.
  void Consume(size_t n) {
    std::memmove(buffer_.get(), buffer_.get() + n, size_ - n);
    size_ -= n;
  }
  std::string_view view() const { return {buffer_.get(), size_}; }
  size_t size() const { return size_; }

 private:
  static thread_local std::unique_ptr<char[]> spare_;
  std::unique_ptr<char[]> buffer_;
  size_t size_ = 0;
};

thread_local std::unique_ptr<char[]> PendingText::spare_;

// The result of a member that holds too much to be read whole: it is passed over with a
// warning naming the scanned file, left unread, and its walk goes on with the next member.
int TooLargeToReadWhole(const std::string& path) {
  extractor_interface::NoteUnreadPart();
  ctrlledprint::EchoWarning(
      Join(path, "Archive member is larger then limit", detail::MemberLimit()));
  return 0;
}

// The result of a member that could not be read whole: one that holds too much to be read
// whole is passed over, and so is one whose read failed (logged with the scanned file's
// path). Either way the member is left unread and its walk goes on with the next member.
int WholeReadFailed(const std::string& path, const Error& error, bool too_large) {
  if (too_large) return TooLargeToReadWhole(path);
  extractor_interface::NoteUnreadPart();
  ctrlledprint::EchoError(Join("一次性读取压缩包的子文件出错:", error, path));
  return 0;
}

}  // namespace

void SetEnvironment(ArchiveEnvironment environment) { g_environment = std::move(environment); }

const ArchiveEnvironment& Environment() { return g_environment; }

const TextExtractor& TextExtractorFactory(std::string_view content_type) {
  const auto kind = extractor_interface::ArchiveKindOf(TrimContentType(content_type));
  return kind ? ExtractorOf(*kind) : UnknownType::Instance();
}

CallbackResult RunTextExtractorFactory(const std::string& path, std::string_view content,
                                       int64_t size, const std::string& content_type, int64_t depth,
                                       const OnTextDetectHandler& handler, const Context& context) {
  return Dispatch(path, content, size, content_type, depth, handler, context);
}

CallbackResult RunStringTextExtractorFactory(const std::string& path, std::string_view content,
                                             int64_t size, const std::string& content_type,
                                             int64_t depth,
                                             const OnStringTextDetectHandler& handler,
                                             const Context& context) {
  return Dispatch(path, content, size, content_type, depth, handler, context);
}

CallbackResult RouteMember(const std::string& path, std::string_view content,
                           const std::string& content_type, int64_t depth,
                           const MemberHandler& handler, const Context& context) {
  const auto size = static_cast<int64_t>(content.size());
  if (handler.bytes != nullptr) {
    return RunTextExtractorFactory(path, content, size, content_type, depth, *handler.bytes,
                                   context);
  }
  return RunStringTextExtractorFactory(path, content, size, content_type, depth, *handler.strings,
                                       context);
}

int ExtractMember(const std::string& path, MemberStream& member, int64_t depth,
                  const MemberHandler& handler, const Context& context) {
  const detail::MemberFilter filter(context);
  // The budget's end reads as the member's end: text read so far is still handed on, a member
  // read whole is not (only part of it was read).
  detail::BudgetedStream stream(member, path);
  const auto type_rejected = [&](const fileidentify::Identification& id) {
    return filter.Rejects(id.mime_type, id.extension);
  };

  PendingText pending;
  std::string carried;
  bool examined = false;
  uint64_t passed = 0;  // bytes of a leading run of NUL bytes let go of before identification
  // The type that the first bytes gave a member streamed as text. Every piece of it is handed
  // on as that type, the last one too: a piece is never judged on its own (a run of NUL bytes
  // that a crash left in a log would make the rest of it look like no text).
  std::string text_type;
  for (;;) {
    auto read = stream.Read(pending.Room());
    if (!read) {
      // A damaged member ends only its own read: the text it gave before the failure is
      // handed on below like that of a member of that length.
      ctrlledprint::EchoError(Join("分块读取压缩包的子文件出错:", read.error(), path));
      extractor_interface::NoteUnreadPart();
      if (!examined) return 0;
      break;
    }
    if (read->end) {
      pending.Grow(read->n);
      break;
    }
    pending.Grow(read->n);
    if (!examined) {
      // A member that begins with a run of NUL bytes is read on past the run, however long,
      // within the content budget, so that its first bytes after the run are identified: of
      // the run only its last window is held, so the member limit does not bound it.
      const size_t passable = fileidentify::IdentifyPassableHead(pending.view());
      if (passable > 0) {
        pending.Consume(passable);
        passed += passable;
      }
      const std::string_view got = pending.view();
      if (!got.empty() && got[0] == '\0' && got.size() < fileidentify::IdentifyHeadSize(got) &&
          got.size() <= limits::kTextBlockSize) {
        continue;
      }
      examined = true;
      const auto id = fileidentify::IdentifyFromBuffer(got);
      // A compound file's directory may lie anywhere in it (LibreOffice writes it last), so
      // whether it is a workbook, a presentation or a Word document is known only once the
      // whole member is read: its type filter waits until then.
      const bool whole_decides = IsPlainCompoundFile(id);
      if (!whole_decides && type_rejected(id)) return 0;
      if (!detail::StreamsAsText(id.mime_type)) {
        // Content other than text is read whole, its leading run counted in its size.
        if (passed + got.size() >= detail::MemberLimit()) return TooLargeToReadWhole(path);
        // Content that no extractor reads is read to its end (a damaged member is still
        // unreadable) without being held.
        bool too_large = false;
        if (detail::RoutedNowhere(id.mime_type)) {
          if (Status s = detail::DrainWhole(stream, passed + got.size(), &too_large); !s) {
            return WholeReadFailed(path, s.error(), too_large);
          }
          if (detail::BudgetSpent()) return 0;
          return RouteMember(path, got, id.mime_type, depth, handler, context).result;
        }
        auto whole = detail::ReadWhole(stream, got, &too_large);
        if (!whole) return WholeReadFailed(path, whole.error(), too_large);
        if (detail::BudgetSpent()) return 0;
        // A member read whole is identified on all of it.
        const auto whole_id = fileidentify::IdentifyFromBuffer(*whole);
        if (whole_decides && type_rejected(whole_id)) return 0;
        return RouteMember(path, *whole, whole_id.mime_type, depth, handler, context).result;
      }
      text_type = id.mime_type;
    }
    // What remains after a run without line end is cut may still make a block.
    while (pending.size() >= limits::kTextBlockSize) {
      const std::string_view text = pending.view();
      const size_t last_end = LastLineEnd(text);
      if (last_end == std::string_view::npos) {
        ctrlledprint::EchoInfo("当前文本块不存在行结束符!");
        // A run without line end is carried into the next block, but no further than the
        // member limit: there it is cut and handed on as a block of its own, so that one such
        // run is never held beyond the limit and the member streams on.
        const size_t room = static_cast<size_t>(detail::MemberLimit()) - carried.size();
        const size_t take = std::min(room, text.size());
        carried.append(text.substr(0, take));
        pending.Consume(take);
        if (take < room) continue;
        const int result = RouteMember(path, carried, text_type, depth, handler, context).result;
        carried.clear();
        carried.shrink_to_fit();
        if (result != 0) return result;
        continue;
      }
      const size_t cut = last_end + 1;
      int result;
      if (carried.empty()) {
        result = RouteMember(path, text.substr(0, cut), text_type, depth, handler, context).result;
      } else {
        carried.append(text.substr(0, cut));
        result = RouteMember(path, carried, text_type, depth, handler, context).result;
        carried.clear();
        carried.shrink_to_fit();
      }
      pending.Consume(cut);
      if (result != 0) return result;
    }
  }

  std::string_view tail = pending.view();
  if (!carried.empty()) tail = carried.append(tail);
  if (tail.empty()) return 0;
  if (examined) return RouteMember(path, tail, text_type, depth, handler, context).result;
  // The whole member came with its first read, or after its leading run: it is judged on
  // that.
  const auto id = fileidentify::IdentifyFromBuffer(tail);
  if (type_rejected(id)) return 0;
  if (!detail::StreamsAsText(id.mime_type)) {
    // Only part of it was read: it is not routed.
    if (detail::BudgetSpent()) return 0;
    // A member of zeros only (a zip bomb) is drained to its end and is then too large to be
    // read whole, its run counted in its size.
    if (passed + tail.size() >= detail::MemberLimit()) return TooLargeToReadWhole(path);
  }
  return RouteMember(path, tail, id.mime_type, depth, handler, context).result;
}

int ExtractTextWithCallback(const std::string& path, MemberStream& stream, int64_t depth,
                            const OnTextDetectHandler& handler, const Context& context) {
  return ExtractMember(path, stream, depth, MemberHandler{&handler, nullptr}, context);
}

int ExtractStringTextWithCallback(const std::string& path, MemberStream& stream, int64_t depth,
                                  const OnStringTextDetectHandler& handler,
                                  const Context& context) {
  return ExtractMember(path, stream, depth, MemberHandler{nullptr, &handler}, context);
}

namespace detail {

namespace {

// The budget of the scanned file whose walk runs on this thread.
struct Budget {
  bool open = false;
  bool spent = false;
  uint64_t left = 0;
  uint64_t size = 0;
};
thread_local Budget t_budget;

std::atomic<uint64_t> g_content_budget{limits::kArchiveContentBudget};
std::atomic<uint64_t> g_member_limit{limits::kArchiveMemberLimit};

}  // namespace

BudgetScope::BudgetScope() : owner_(!t_budget.open) {
  if (!owner_) return;
  const uint64_t size = g_content_budget.load(std::memory_order_relaxed);
  t_budget = Budget{true, false, size, size};
}

BudgetScope::~BudgetScope() {
  if (owner_) t_budget = Budget{};
}

void SetContentBudget(uint64_t bytes) { g_content_budget.store(bytes); }

uint64_t MemberLimit() { return g_member_limit.load(std::memory_order_relaxed); }

void SetMemberLimitForTesting(uint64_t bytes) { g_member_limit.store(bytes); }

bool StreamsAsText(std::string_view mime_type) {
  return mime_type == fileidentify::kMimeTextUtf8 || mime_type == fileidentify::kMimeJson ||
         mime_type == fileidentify::kMimeXmlUtf8 || mime_type == fileidentify::kMimeHtmlUtf8;
}

uint64_t BudgetLeft() { return t_budget.open ? t_budget.left : UINT64_MAX; }

void ChargeBudget(uint64_t n) {
  if (t_budget.open) t_budget.left -= std::min(n, t_budget.left);
}

void SpendBudget(const std::string& path) {
  if (!t_budget.open || t_budget.spent) return;
  t_budget.spent = true;
  t_budget.left = 0;
  extractor_interface::NoteUnreadPart();
  ctrlledprint::EchoWarning(
      Join(path, "Archive walk ended at the content budget of", t_budget.size, "bytes"));
}

bool BudgetSpent() { return t_budget.open && t_budget.spent; }

Result<MemberStream::Chunk> BudgetedStream::Read(std::span<char> buffer) {
  const uint64_t left = BudgetLeft();
  if (left == 0) {
    SpendBudget(path_);
    return Chunk{0, true};
  }
  auto read =
      inner_.Read(buffer.first(static_cast<size_t>(std::min<uint64_t>(buffer.size(), left))));
  if (read) ChargeBudget(read->n);
  return read;
}

MemberFilter::MemberFilter(const Context& context)
    : context_(context),
      filter_(g_environment.member_filter),
      active_(filter_.applies && filter_.applies(context)) {}

bool MemberFilter::Excludes(std::string_view name, int64_t size, bool with_size) const {
  return active_ && filter_.may_read && !filter_.may_read(context_, name, size, with_size);
}

bool MemberFilter::Rejects(std::string_view mime_type, std::string_view extension) const {
  return active_ && filter_.may_route && !filter_.may_route(context_, mime_type, extension);
}

void Throttle() {
  if (g_environment.pace) g_environment.pace();
}

std::string CollectMember(const std::string& path, std::string_view content, int64_t depth,
                          bool as_string) {
  const auto id = fileidentify::IdentifyFromBuffer(content);
  const std::string_view key = TrimContentType(id.mime_type);
  const auto size = static_cast<int64_t>(content.size());
  const TextExtractor* extractor = nullptr;
  int64_t at = depth;
  switch (RouteOf(key, &extractor)) {
    case Route::kImage:
      extractor = &UnknownType::Instance();
      break;
    case Route::kArchive:
      extractor = &TextExtractorFactory(key);
      at = depth + 1;
      break;
    case Route::kDocument:
      break;
    case Route::kNone:
      return {};
  }
  return as_string ? extractor->GetStringTextFromBuffer(path, content, size, id.mime_type, at).text
                   : extractor->GetTextFromBuffer(path, content, size, id.mime_type, at).text;
}

bool AppendCollected(std::string& out, std::string_view text) {
  const size_t room =
      limits::kArchiveMemberLimit - std::min<size_t>(out.size(), limits::kArchiveMemberLimit);
  if (text.size() <= room) {
    out.append(text);
    return true;
  }
  out.append(text.substr(0, room));
  extractor_interface::NoteUnreadPart();
  ctrlledprint::EchoWarning(
      fmt::format("Archive text cut at {} bytes", limits::kArchiveMemberLimit));
  return false;
}

bool RoutedNowhere(std::string_view content_type) {
  const Route route = RouteOf(TrimContentType(content_type));
  return route == Route::kImage || route == Route::kNone;
}

namespace {

Status CheckDeclared(const MemberStream& stream, bool* too_large) {
  const int64_t declared = stream.DeclaredSize();
  const uint64_t limit = MemberLimit();
  if (declared >= 0 && static_cast<uint64_t>(declared) >= limit) {
    if (too_large != nullptr) *too_large = true;
    return Fail(
        fmt::format("member of {} bytes is larger than the limit of {} bytes", declared, limit));
  }
  return Ok();
}

Status ReachedLimit(bool* too_large) {
  if (too_large != nullptr) *too_large = true;
  return Fail(fmt::format("member data reaches the limit of {} bytes", MemberLimit()));
}

}  // namespace

Status DrainWhole(MemberStream& stream, size_t already, bool* too_large) {
  if (Status s = CheckDeclared(stream, too_large); !s) return s;
  std::string scratch(limits::kArchiveReadChunk, '\0');
  const uint64_t limit = MemberLimit();
  uint64_t total = already;
  for (;;) {
    auto read = stream.Read(std::span<char>(scratch.data(), scratch.size()));
    if (!read) return tl::unexpected(read.error());
    total += read->n;
    if (total >= limit) return ReachedLimit(too_large);
    if (read->end) return Ok();
  }
}

Result<std::string> ReadWhole(MemberStream& stream, std::string_view first, bool* too_large) {
  const int64_t declared = stream.DeclaredSize();
  if (Status s = CheckDeclared(stream, too_large); !s) return tl::unexpected(s.error());
  std::string out(first);
  // The declared size is a hint only; a lying header costs no more than a modest reserve.
  constexpr int64_t kReserveCap = 64 << 20;
  if (declared > 0) out.reserve(static_cast<size_t>(std::min(declared, kReserveCap)));
  const uint64_t limit = MemberLimit();
  for (;;) {
    const size_t at = out.size();
    out.resize(at + limits::kArchiveReadChunk);
    auto read = stream.Read(std::span<char>(out.data() + at, limits::kArchiveReadChunk));
    if (!read) return tl::unexpected(read.error());
    out.resize(at + read->n);
    if (out.size() >= limit) return tl::unexpected(ReachedLimit(too_large).error());
    if (read->end) return out;
  }
}

// ---- The eight operations ----

TextResult ArchiveExtractor::GetTextFromFile(const std::string& path, int64_t file_size,
                                             const std::string& content_type, int64_t depth) const {
  LogOperation(FormatWord(), true);
  if (DepthRefused(FormatWord(), depth)) return {};
  const BudgetScope budget;
  return format_->collect_file(path, file_size, content_type, depth, false);
}

TextResult ArchiveExtractor::GetTextFromBuffer(const std::string& path, std::string_view buffer,
                                               int64_t file_size, const std::string& content_type,
                                               int64_t depth) const {
  LogOperation(FormatWord(), false);
  if (DepthRefused(FormatWord(), depth)) return {};
  const BudgetScope budget;
  return format_->collect_buffer(path, buffer, file_size, content_type, depth, false);
}

CallbackResult ArchiveExtractor::GetTextFromFileWithCallback(
    const std::string& path, int64_t file_size, const std::string& content_type, int64_t depth,
    const OnTextDetectHandler& handler, const Context& context) const {
  LogOperation(FormatWord(), true);
  if (DepthRefused(FormatWord(), depth)) return {};
  const BudgetScope budget;
  return format_->walk_file(path, file_size, content_type, depth, MemberHandler{&handler, nullptr},
                            context);
}

CallbackResult ArchiveExtractor::GetTextFromBufferWithCallback(
    const std::string& path, std::string_view buffer, int64_t file_size,
    const std::string& content_type, int64_t depth, const OnTextDetectHandler& handler,
    const Context& context) const {
  LogOperation(FormatWord(), false);
  if (DepthRefused(FormatWord(), depth)) return {};
  const BudgetScope budget;
  return format_->walk_buffer(path, buffer, file_size, content_type, depth,
                              MemberHandler{&handler, nullptr}, context);
}

TextResult ArchiveExtractor::GetStringTextFromFile(const std::string& path, int64_t file_size,
                                                   const std::string& content_type,
                                                   int64_t depth) const {
  LogOperation(FormatWord(), true);
  if (DepthRefused(FormatWord(), depth)) return {};
  const BudgetScope budget;
  return format_->collect_file(path, file_size, content_type, depth, true);
}

TextResult ArchiveExtractor::GetStringTextFromBuffer(const std::string& path,
                                                     std::string_view buffer, int64_t file_size,
                                                     const std::string& content_type,
                                                     int64_t depth) const {
  LogOperation(FormatWord(), false);
  if (DepthRefused(FormatWord(), depth)) return {};
  const BudgetScope budget;
  return format_->collect_buffer(path, buffer, file_size, content_type, depth, true);
}

CallbackResult ArchiveExtractor::GetStringTextFromFileWithCallback(
    const std::string& path, int64_t file_size, const std::string& content_type, int64_t depth,
    const OnStringTextDetectHandler& handler, const Context& context) const {
  LogOperation(FormatWord(), true);
  if (DepthRefused(FormatWord(), depth)) return {};
  const BudgetScope budget;
  return format_->walk_file(path, file_size, content_type, depth, MemberHandler{nullptr, &handler},
                            context);
}

CallbackResult ArchiveExtractor::GetStringTextFromBufferWithCallback(
    const std::string& path, std::string_view buffer, int64_t file_size,
    const std::string& content_type, int64_t depth, const OnStringTextDetectHandler& handler,
    const Context& context) const {
  LogOperation(FormatWord(), false);
  if (DepthRefused(FormatWord(), depth)) return {};
  const BudgetScope budget;
  return format_->walk_buffer(path, buffer, file_size, content_type, depth,
                              MemberHandler{nullptr, &handler}, context);
}

}  // namespace detail
}  // namespace sarvo::compressextractor
