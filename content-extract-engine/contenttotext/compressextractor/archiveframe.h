// The frame that every archive format plugs into: the eight extractor operations with their
// log line and depth check, the member stream that a format walker hands to the member
// streaming, and the small helpers that the walkers share (member filters, throttle,
// accumulating routing).
//
// A new format is one source file holding its four walkers and its detail::ArchiveFormat; its
// class in compressextractor.h only names that format, its content types go in the archive
// table of the extractor contract (extractor_interface/route.cpp), and the factory of
// frame.cpp maps its kind to its extractor.
#ifndef SARVO_CONTENT_EXTRACT_ENGINE_CONTENTTOTEXT_COMPRESSEXTRACTOR_ARCHIVEFRAME_H_
#define SARVO_CONTENT_EXTRACT_ENGINE_CONTENTTOTEXT_COMPRESSEXTRACTOR_ARCHIVEFRAME_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "content-extract-engine/contenttotext/extractor_interface/archive_environment.h"
#include "content-extract-engine/contenttotext/extractor_interface/extractor_interface.h"
#include "utils/utilfunc/result.h"

namespace sarvo::compressextractor {

using extractor_interface::CallbackResult;
using extractor_interface::Context;
using extractor_interface::OnStringTextDetectHandler;
using extractor_interface::OnTextDetectHandler;
using extractor_interface::TextExtractor;
using extractor_interface::TextResult;

// The readable data of one archive member, as a format walker offers it.
class MemberStream {
 public:
  virtual ~MemberStream() = default;

  struct Chunk {
    size_t n = 0;      // bytes placed at the start of the buffer
    bool end = false;  // the stream has no byte after these
  };

  // Fills `buffer` as far as the data allows. A short count comes only with `end`; the end
  // may also come alone, with n == 0, on the read after the last byte. An error means the
  // member's data cannot be read (damaged, cut short, a checksum that does not hold); its
  // text follows the streaming's failure message.
  virtual Result<Chunk> Read(std::span<char> buffer) = 0;

  // The size that the archive records for the member, or -1 when it records none. Used to
  // refuse an oversized member before it is read whole, and as a reservation hint.
  virtual int64_t DeclaredSize() const { return -1; }
};

// The handler of a callback walk: exactly one of the two kinds is set. The string kind routes
// members through the extractors' string-text operations.
struct MemberHandler {
  const OnTextDetectHandler* bytes = nullptr;
  const OnStringTextDetectHandler* strings = nullptr;
};

namespace detail {

// What makes one archive format: its format word and its four walkers, free functions of the
// format's source file. The walkers run after the depth check.
struct ArchiveFormat {
  // The format word of the messages ("zip", "tar", "gz", "7z", "rar").
  std::string_view word;
  // The callback walks, over the file at path or over bytes. They hand each member to
  // ExtractTextWithCallback (or route it with RunTextExtractorFactory) with `handler` and
  // `context` unchanged, and return the first non-zero member result.
  CallbackResult (*walk_file)(const std::string& path, int64_t file_size,
                              const std::string& content_type, int64_t depth,
                              const MemberHandler& handler, const Context& context);
  CallbackResult (*walk_buffer)(const std::string& path, std::string_view buffer, int64_t file_size,
                                const std::string& content_type, int64_t depth,
                                const MemberHandler& handler, const Context& context);
  // The accumulating walks; `as_string` selects the string-text operations for the members.
  TextResult (*collect_file)(const std::string& path, int64_t file_size,
                             const std::string& content_type, int64_t depth, bool as_string);
  TextResult (*collect_buffer)(const std::string& path, std::string_view buffer, int64_t file_size,
                               const std::string& content_type, int64_t depth, bool as_string);
};

// The base of the archive types: implements the eight operations of TextExtractor over the
// walkers of its format. Each operation logs "提取文本: 正在解析<word>(file)文档..." or
// "(buffer)文档..." at info level, then refuses a depth above the environment's depth limit (or
// above limits::kArchiveDepthCeiling) with "解析<word>文档，达到最大解压层数:" and the limit at
// warning level, returning result 0, no text and an empty elapsed text; otherwise it returns
// its walker's results unchanged. Stateless: one instance serves any number of threads.
class ArchiveExtractor : public TextExtractor {
 public:
  TextResult GetTextFromFile(const std::string& path, int64_t file_size,
                             const std::string& content_type, int64_t depth) const final;
  TextResult GetTextFromBuffer(const std::string& path, std::string_view buffer, int64_t file_size,
                               const std::string& content_type, int64_t depth) const final;
  CallbackResult GetTextFromFileWithCallback(const std::string& path, int64_t file_size,
                                             const std::string& content_type, int64_t depth,
                                             const OnTextDetectHandler& handler,
                                             const Context& context) const final;
  CallbackResult GetTextFromBufferWithCallback(const std::string& path, std::string_view buffer,
                                               int64_t file_size, const std::string& content_type,
                                               int64_t depth, const OnTextDetectHandler& handler,
                                               const Context& context) const final;
  TextResult GetStringTextFromFile(const std::string& path, int64_t file_size,
                                   const std::string& content_type, int64_t depth) const final;
  TextResult GetStringTextFromBuffer(const std::string& path, std::string_view buffer,
                                     int64_t file_size, const std::string& content_type,
                                     int64_t depth) const final;
  CallbackResult GetStringTextFromFileWithCallback(const std::string& path, int64_t file_size,
                                                   const std::string& content_type, int64_t depth,
                                                   const OnStringTextDetectHandler& handler,
                                                   const Context& context) const final;
  CallbackResult GetStringTextFromBufferWithCallback(const std::string& path,
                                                     std::string_view buffer, int64_t file_size,
                                                     const std::string& content_type, int64_t depth,
                                                     const OnStringTextDetectHandler& handler,
                                                     const Context& context) const final;

  // The format word of the messages ("zip", "tar", "gz", "7z", "rar").
  std::string_view FormatWord() const { return format_->word; }

 protected:
  // `format` must outlive the extractor (each format keeps its own as a constant).
  explicit ArchiveExtractor(const ArchiveFormat& format) : format_(&format) {}

 private:
  const ArchiveFormat* format_;
};

// ---- The content budget of one scanned file ----
//
// The first archive operation on a thread opens the budget of its scanned file:
// limits::kArchiveContentBudget bytes of member content (unless SetContentBudget changed it),
// shared by the callback walks of every nesting level below it on that thread and closed when
// that operation returns. Once it is spent, one warning names the file and the budget, every
// walk of the file ends with what it handed on so far, and the operation's result is 0.

// Opens the budget when no walk on this thread holds one; closes it when it did.
class BudgetScope {
 public:
  BudgetScope();
  ~BudgetScope();
  BudgetScope(const BudgetScope&) = delete;
  BudgetScope& operator=(const BudgetScope&) = delete;

 private:
  bool owner_;
};

// The budget that later scanned files open with (tests make it small).
void SetContentBudget(uint64_t bytes);

// Member content that may still be read; all of it outside a walk.
uint64_t BudgetLeft();
// Counts `n` bytes read.
void ChargeBudget(uint64_t n);
// Marks the budget spent, with the warning the first time (`path` is the scanned file); the
// file is then noted as not read whole.
void SpendBudget(const std::string& path);
// True once the budget of the walk on this thread is spent: its walks end.
bool BudgetSpent();

// A member stream whose reads are charged to the budget, cut where it ends; the budget's end
// reads as the member's end (after SpendBudget).
class BudgetedStream final : public MemberStream {
 public:
  // REQUIRES: `inner` and `path` outlive the stream.
  BudgetedStream(MemberStream& inner, const std::string& path) : inner_(inner), path_(path) {}
  Result<Chunk> Read(std::span<char> buffer) override;
  int64_t DeclaredSize() const override { return inner_.DeclaredSize(); }

 private:
  MemberStream& inner_;
  const std::string& path_;
};

// True for the content types whose reader hands the text on as stored: UTF-8 plain text,
// JSON, XML and HTML. A member or single gzip stream whose first bytes identify as one of them
// is streamed in text blocks at any size, and every piece of it, its last included, is handed
// on as that type.
bool StreamsAsText(std::string_view mime_type);

// The most bytes of a member, or of a decompressed stream, that are read whole:
// limits::kArchiveMemberLimit unless a test lowered it.
uint64_t MemberLimit();
// Sets MemberLimit() for the walks that start after the call (tests only).
void SetMemberLimitForTesting(uint64_t bytes);

// The environment's member filter over the context of one walk.
// REQUIRES: `context` outlives the filter.
class MemberFilter {
 public:
  explicit MemberFilter(const Context& context);
  MemberFilter(const MemberFilter&) = delete;
  MemberFilter& operator=(const MemberFilter&) = delete;

  // True when the context filters its members (ArchiveMemberFilter::applies); when false,
  // nothing is excluded or rejected.
  bool active() const { return active_; }
  // True when the member called `name` may not be read; `size` is judged only `with_size`.
  bool Excludes(std::string_view name, int64_t size, bool with_size) const;
  // True when a member identified as `mime_type` with `extension` may not be handed on.
  bool Rejects(std::string_view mime_type, std::string_view extension) const;

 private:
  const Context& context_;
  const extractor_interface::ArchiveMemberFilter& filter_;
  bool active_;
};

// The environment's pacing, called before each member that passed the filter.
void Throttle();

// The accumulating routing of one member held whole: identified from its bytes, then an image
// to UnknownType (warning, no text), an archive to its extractor at depth + 1, a document to
// its document extractor at `depth`, any other type to nothing without a message. Returns
// the text that the extractor gave.
std::string CollectMember(const std::string& path, std::string_view content, int64_t depth,
                          bool as_string);

// Appends `text` to the accumulated text of a walk, which never grows beyond
// limits::kArchiveMemberLimit bytes; returns false (after logging the cut once) when the
// text is full and the walk should end.
bool AppendCollected(std::string& out, std::string_view text);

// True when the member routing sends content of this type to UnknownType (images and types
// outside the table): its bytes would only be dropped.
bool RoutedNowhere(std::string_view content_type);

// Reads the rest of a member to its end without keeping it, with the limits of ReadWhole.
Status DrainWhole(MemberStream& stream, size_t already, bool* too_large = nullptr);

// Reads the rest of a member whole after `first` bytes already read, refusing
// MemberLimit() bytes or more in all (and a declared size at or above it at once).
// When `too_large` is given it tells a refusal for that limit from a failed read.
Result<std::string> ReadWhole(MemberStream& stream, std::string_view first,
                              bool* too_large = nullptr);

}  // namespace detail
}  // namespace sarvo::compressextractor

#endif  // SARVO_CONTENT_EXTRACT_ENGINE_CONTENTTOTEXT_COMPRESSEXTRACTOR_ARCHIVEFRAME_H_
