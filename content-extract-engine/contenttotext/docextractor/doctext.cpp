// DocText and the plain-text kinds that forward to it: the content's bytes as stored,
// streamed to the handler in chunks of about 1 MiB that end after a line end.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "content-extract-engine/contenttotext/docextractor/docextractor.h"
#include "content-extract-engine/contenttotext/docreaders/scanfile.h"
#include "content-extract-engine/contenttotext/extractor_interface/readrecord.h"
#include "utils/ctrlledprint/ctrlledprint.h"
#include "utils/utilfunc/duration.h"
#include "utils/utilfunc/errnotext.h"
#include "utils/utilfunc/limits.h"

namespace sarvo::docextractor {
namespace {

using ctrlledprint::EchoError;
using ctrlledprint::EchoInfo;
using ctrlledprint::Join;
using extractor_interface::HandlerResult;

constexpr size_t kStoreSize = limits::kTextBlockSize;

std::string OpeningLine(std::string_view word, bool file) {
  return std::string("提取文本: 正在解析") + std::string(word) + (file ? "(file)" : "(buffer)") +
         "文档...";
}

// A buffer that the thread keeps from one call to the next, so that reading file after file
// (or block after block) reuses memory already touched instead of zero-filling fresh pages.
// Its bytes are stale until written: every user sizes and overwrites what it reads. A nested
// call, which finds the thread's buffer taken, starts with an empty one of its own; a buffer
// grown past two blocks (a very long line) is not kept.
class KeptBuffer {
 public:
  explicit KeptBuffer(std::string& spare) : spare_(spare), bytes_(std::move(spare)) {}
  ~KeptBuffer() {
    if (bytes_.capacity() <= 2 * kStoreSize) spare_ = std::move(bytes_);
  }
  KeptBuffer(const KeptBuffer&) = delete;
  KeptBuffer& operator=(const KeptBuffer&) = delete;

  std::string& get() { return bytes_; }

 private:
  std::string& spare_;
  std::string bytes_;
};

thread_local std::string t_store_spare;
thread_local std::string t_chunk_spare;
thread_local std::string t_text_spare;

// Where the look-ahead reader takes its bytes from (bytes in memory need no reader: they are
// delivered in place). One call is one read of the source; 0 means the end of the source.
class Source {
 public:
  virtual ~Source() = default;
  virtual Result<size_t> Read(char* into, size_t max) = 0;
  // The most bytes still to come, when known: buffers are never made larger than that.
  virtual size_t Remaining() const { return SIZE_MAX; }
};

// `size` is the file's size at the open: buffers are sized to it, so a small file costs a
// few KiB instead of two zero-filled blocks. The file is still read to its end; once it has
// given more than that size (it grew), nothing more is assumed about what is left.
class FdSource final : public Source {
 public:
  FdSource(int fd, uint64_t size) : fd_(fd), size_(size) {}
  Result<size_t> Read(char* into, size_t max) override {
    for (;;) {
      const ssize_t n = ::read(fd_, into, max);
      if (n >= 0) {
        read_ += static_cast<uint64_t>(n);
        return static_cast<size_t>(n);
      }
      if (errno == EINTR) continue;
      return Fail(std::string("read: ") + utilfunc::ErrnoText(errno));
    }
  }
  size_t Remaining() const override {
    if (read_ > size_ || size_ - read_ >= SIZE_MAX) return SIZE_MAX;
    return static_cast<size_t>(size_ - read_);
  }

 private:
  int fd_;
  uint64_t size_;
  uint64_t read_ = 0;
};

// A buffered reader over a source with a 1 MiB look-ahead store.
class LookaheadReader {
 public:
  explicit LookaheadReader(Source& source) : source_(source), kept_(t_store_spare) {}

  // The most bytes that reads can still give: a small buffer needs no full-size block.
  size_t Available() const {
    const size_t rest = source_.Remaining();
    return rest == SIZE_MAX ? rest : rest + (end_ - begin_);
  }

  // Reads into b[0, len): from the store when it holds bytes; else straight from the source
  // when len is at least the store size; else through one refill of the store. Returns 0 at
  // the end of the source.
  Result<size_t> Read(char* b, size_t len) {
    if (len == 0) return size_t{0};
    if (begin_ == end_) {
      if (len >= kStoreSize) return source_.Read(b, len);
      auto filled = Fill();
      if (!filled) return tl::unexpected(filled.error());
      if (begin_ == end_) return size_t{0};
    }
    const size_t n = std::min(len, end_ - begin_);
    std::memcpy(b, store_.data() + begin_, n);
    begin_ += n;
    return n;
  }

  // Appends to `out` the bytes up to and including the next LF, but at most `limit` bytes.
  // Returns true when it stopped at an LF or at the limit, false at the end of the source.
  Result<bool> ReadRestOfLine(std::string& out, size_t limit) {
    for (;;) {
      if (begin_ == end_) {
        auto filled = Fill();
        if (!filled) return tl::unexpected(filled.error());
        if (begin_ == end_) return false;
      }
      const size_t room = limit - std::min(limit, out.size());
      const size_t avail = std::min(end_ - begin_, room);
      const char* start = store_.data() + begin_;
      const void* lf = std::memchr(start, '\n', avail);
      const size_t take = lf != nullptr ? static_cast<const char*>(lf) - start + 1 : avail;
      out.append(start, take);
      begin_ += take;
      if (lf != nullptr || out.size() >= limit) return true;
    }
  }

 private:
  Result<void> Fill() {
    // Sized to what the source still holds; a source that turns out longer than it said
    // (a file that grows) gets the full store from then on.
    const size_t want = std::clamp<size_t>(source_.Remaining(), 1, kStoreSize);
    if (store_.size() < want) store_.resize(want);
    auto n = source_.Read(store_.data(), store_.size());
    if (!n) return tl::unexpected(n.error());
    begin_ = 0;
    end_ = *n;
    return {};
  }

  Source& source_;
  KeptBuffer kept_;
  std::string& store_ = kept_.get();
  size_t begin_ = 0;
  size_t end_ = 0;
};

// Runs the chunk delivery over `reader`, calling `deliver` with each chunk; stops at the
// first non-zero code that it returns. A line longer than the chunk limit is delivered in
// pieces of that limit so that one hostile line cannot exhaust memory.
template <typename Deliver>
CallbackResult DeliverChunks(LookaheadReader& reader, const std::string& path, bool has_handler,
                             Deliver deliver) {
  const utilfunc::Stopwatch clock;
  KeptBuffer kept(t_chunk_spare);
  std::string& b = kept.get();
  for (;;) {
    // Every chunk starts as a full block, or as all that is left when that is less: the
    // reader may hand out less than asked (the rest of its store), and a chunk sized by the
    // previous read would shrink for good.
    b.resize(std::clamp<size_t>(reader.Available(), 1, kStoreSize));
    size_t got = 0;
    while (got < b.size()) {
      auto n = reader.Read(b.data() + got, b.size() - got);
      if (!n) {
        extractor_interface::NoteUnreadPart();
        EchoError(Join("Error reading chunk of text file:", n.error(), path));
        return {};
      }
      if (*n == 0) break;
      got += *n;
    }
    if (got == 0) return {0, "", clock.ElapsedText()};
    std::string_view chunk(b.data(), got);
    const char last = b[got - 1];
    if (last != '\r' && last != '\n') {
      b.resize(got);
      auto rest = reader.ReadRestOfLine(b, std::max(limits::kTextChunkLimit, b.size()));
      if (!rest) {
        extractor_interface::NoteUnreadPart();
        EchoError(Join("Error reading remaining bytes of line of text file:", rest.error(), path));
        return {};
      }
      chunk = b;
    }
    if (!has_handler) return {0, "", clock.ElapsedText()};
    const HandlerResult r = deliver(chunk);
    if (r.code != 0) return {r.code, "", clock.ElapsedText()};
  }
}

// The chunk delivery over bytes in memory: the chunks fall exactly where the look-ahead
// reader would cut them (a full block, completed to the next LF, never past the chunk limit),
// but each is handed on in place, with no copy. An archive walk hands every 1 MiB block of its
// text members to this road, so a copy here would touch fresh memory once per block.
template <typename Deliver>
CallbackResult DeliverInPlace(std::string_view bytes, bool has_handler, Deliver deliver) {
  const utilfunc::Stopwatch clock;
  for (size_t at = 0; at < bytes.size();) {
    const std::string_view rest = bytes.substr(at);
    size_t len = std::min(rest.size(), kStoreSize);
    const char last = rest[len - 1];
    if (last != '\r' && last != '\n') {
      const std::string_view line = rest.substr(len, std::max(limits::kTextChunkLimit, len) - len);
      const auto* lf = static_cast<const char*>(std::memchr(line.data(), '\n', line.size()));
      len += lf != nullptr ? static_cast<size_t>(lf - line.data()) + 1 : line.size();
    }
    if (!has_handler) break;
    const HandlerResult r = deliver(rest.substr(0, len));
    if (r.code != 0) return {r.code, "", clock.ElapsedText()};
    at += len;
  }
  return {0, "", clock.ElapsedText()};
}

// The deliveries to the two kinds of handler, over `chunks` (a road's chunk delivery, called
// with whether there is a handler and the function that hands one chunk on).
template <typename Chunks>
CallbackResult DeliverBytes(Chunks chunks, const std::string& path, int64_t file_size,
                            const std::string& content_type, const OnTextDetectHandler& handler,
                            const Context& context) {
  return chunks(static_cast<bool>(handler), [&](std::string_view chunk) {
    return handler(path, file_size, content_type, chunk, static_cast<int64_t>(chunk.size()),
                   context);
  });
}

template <typename Chunks>
CallbackResult DeliverStrings(Chunks chunks, const std::string& path, int64_t file_size,
                              const std::string& content_type,
                              const OnStringTextDetectHandler& handler, const Context& context) {
  KeptBuffer kept(t_text_spare);
  std::string& text = kept.get();
  return chunks(static_cast<bool>(handler), [&](std::string_view chunk) {
    text.assign(chunk);
    return handler(path, file_size, content_type, text, static_cast<int64_t>(text.size()), context);
  });
}

TextResult ReadWhole(const std::string& path) {
  EchoInfo(OpeningLine("text", true));
  const utilfunc::Stopwatch clock;
  auto bytes = docreaders::ReadScannedFile(path);
  if (!bytes) {
    extractor_interface::NoteUnreadPart();
    EchoError(Join("Error reading text file:", bytes.error(), path));
    return {};
  }
  return {std::move(*bytes), clock.ElapsedText()};
}

TextResult WholeBuffer(std::string_view buffer) {
  EchoInfo(OpeningLine("text", false));
  const utilfunc::Stopwatch clock;
  std::string text(buffer);
  return {std::move(text), clock.ElapsedText()};
}

// Opens the file for the callback operations and runs `run` over the chunk delivery of a
// reader on it.
template <typename Run>
CallbackResult OverFile(const std::string& path, Run run) {
  EchoInfo(OpeningLine("text", true));
  auto fd = docreaders::OpenScannedFile(path);
  if (!fd) {
    extractor_interface::NoteUnreadPart();
    EchoError(Join("Error opening text file:", fd.error(), path));
    return {};
  }
  // A size that cannot be had leaves the buffers at their full size.
  auto size = docreaders::FileSize(fd->get());
  FdSource source(fd->get(), size ? *size : UINT64_MAX);
  LookaheadReader reader(source);
  return run([&](bool has_handler, auto deliver) {
    return DeliverChunks(reader, path, has_handler, deliver);
  });
}

// Runs `run` over the in-place chunk delivery of the bytes.
template <typename Run>
CallbackResult OverBuffer(std::string_view buffer, Run run) {
  EchoInfo(OpeningLine("text", false));
  return run(
      [&](bool has_handler, auto deliver) { return DeliverInPlace(buffer, has_handler, deliver); });
}

const DocText& Text() {
  static const DocText instance;
  return instance;
}

}  // namespace

TextResult DocText::GetTextFromFile(const std::string& path, int64_t, const std::string&,
                                    int64_t) const {
  return ReadWhole(path);
}

TextResult DocText::GetTextFromBuffer(const std::string&, std::string_view buffer, int64_t,
                                      const std::string&, int64_t) const {
  return WholeBuffer(buffer);
}

TextResult DocText::GetStringTextFromFile(const std::string& path, int64_t, const std::string&,
                                          int64_t) const {
  return ReadWhole(path);
}

TextResult DocText::GetStringTextFromBuffer(const std::string&, std::string_view buffer, int64_t,
                                            const std::string&, int64_t) const {
  return WholeBuffer(buffer);
}

CallbackResult DocText::GetTextFromFileWithCallback(const std::string& path, int64_t file_size,
                                                    const std::string& content_type, int64_t,
                                                    const OnTextDetectHandler& handler,
                                                    const Context& context) const {
  return OverFile(path, [&](auto chunks) {
    return DeliverBytes(chunks, path, file_size, content_type, handler, context);
  });
}

CallbackResult DocText::GetTextFromBufferWithCallback(const std::string& path,
                                                      std::string_view buffer, int64_t file_size,
                                                      const std::string& content_type, int64_t,
                                                      const OnTextDetectHandler& handler,
                                                      const Context& context) const {
  return OverBuffer(buffer, [&](auto chunks) {
    return DeliverBytes(chunks, path, file_size, content_type, handler, context);
  });
}

CallbackResult DocText::GetStringTextFromFileWithCallback(const std::string& path,
                                                          int64_t file_size,
                                                          const std::string& content_type, int64_t,
                                                          const OnStringTextDetectHandler& handler,
                                                          const Context& context) const {
  return OverFile(path, [&](auto chunks) {
    return DeliverStrings(chunks, path, file_size, content_type, handler, context);
  });
}

CallbackResult DocText::GetStringTextFromBufferWithCallback(
    const std::string& path, std::string_view buffer, int64_t file_size,
    const std::string& content_type, int64_t, const OnStringTextDetectHandler& handler,
    const Context& context) const {
  return OverBuffer(buffer, [&](auto chunks) {
    return DeliverStrings(chunks, path, file_size, content_type, handler, context);
  });
}

namespace detail {

TextResult TextForwarder::GetTextFromFile(const std::string& path, int64_t file_size,
                                          const std::string& content_type, int64_t depth) const {
  EchoInfo(OpeningLine(FormatWord(), true));
  return Text().GetTextFromFile(path, file_size, content_type, depth);
}

TextResult TextForwarder::GetTextFromBuffer(const std::string& path, std::string_view buffer,
                                            int64_t file_size, const std::string& content_type,
                                            int64_t depth) const {
  EchoInfo(OpeningLine(FormatWord(), false));
  return Text().GetTextFromBuffer(path, buffer, file_size, content_type, depth);
}

TextResult TextForwarder::GetStringTextFromFile(const std::string& path, int64_t file_size,
                                                const std::string& content_type,
                                                int64_t depth) const {
  EchoInfo(OpeningLine(FormatWord(), true));
  return Text().GetStringTextFromFile(path, file_size, content_type, depth);
}

TextResult TextForwarder::GetStringTextFromBuffer(const std::string& path, std::string_view buffer,
                                                  int64_t file_size,
                                                  const std::string& content_type,
                                                  int64_t depth) const {
  EchoInfo(OpeningLine(FormatWord(), false));
  return Text().GetStringTextFromBuffer(path, buffer, file_size, content_type, depth);
}

CallbackResult TextForwarder::GetTextFromFileWithCallback(
    const std::string& path, int64_t file_size, const std::string& content_type, int64_t depth,
    const OnTextDetectHandler& handler, const Context& context) const {
  return Text().GetTextFromFileWithCallback(path, file_size, content_type, depth, handler, context);
}

CallbackResult TextForwarder::GetTextFromBufferWithCallback(
    const std::string& path, std::string_view buffer, int64_t file_size,
    const std::string& content_type, int64_t depth, const OnTextDetectHandler& handler,
    const Context& context) const {
  return Text().GetTextFromBufferWithCallback(path, buffer, file_size, content_type, depth, handler,
                                              context);
}

CallbackResult TextForwarder::GetStringTextFromFileWithCallback(
    const std::string& path, int64_t file_size, const std::string& content_type, int64_t depth,
    const OnStringTextDetectHandler& handler, const Context& context) const {
  return Text().GetStringTextFromFileWithCallback(path, file_size, content_type, depth, handler,
                                                  context);
}

CallbackResult TextForwarder::GetStringTextFromBufferWithCallback(
    const std::string& path, std::string_view buffer, int64_t file_size,
    const std::string& content_type, int64_t depth, const OnStringTextDetectHandler& handler,
    const Context& context) const {
  return Text().GetStringTextFromBufferWithCallback(path, buffer, file_size, content_type, depth,
                                                    handler, context);
}

}  // namespace detail
}  // namespace sarvo::docextractor
