// A gzip decompressor over a byte source (zlib): the members of the data read as one
// continuous stream, each member's CRC-32 and length checked at its end.
#ifndef SARVO_CONTENT_EXTRACT_ENGINE_CONTENTTOTEXT_COMPRESSEXTRACTOR_GZIPSTREAM_H_
#define SARVO_CONTENT_EXTRACT_ENGINE_CONTENTTOTEXT_COMPRESSEXTRACTOR_GZIPSTREAM_H_

#include <memory>
#include <optional>
#include <span>
#include <string>

#include "content-extract-engine/contenttotext/compressextractor/tarreader.h"
#include "utils/utilfunc/result.h"

namespace sarvo::compressextractor::detail {

class GzipStream final : public ByteSource {
 public:
  // Reads the gzip header of the first member; fails when the source does not begin with
  // one that can be read. REQUIRES: `source` outlives the stream.
  static Result<std::unique_ptr<GzipStream>> Create(ByteSource& source);
  ~GzipStream() override;
  GzipStream(const GzipStream&) = delete;
  GzipStream& operator=(const GzipStream&) = delete;

  // The first member's FNAME (ISO 8859-1 turned into UTF-8), empty when it has none.
  const std::string& Name() const { return name_; }

  // Decompressed bytes; 0 at the end of the last member. A failure for damaged data, a
  // CRC-32 or length mismatch, data that ends inside a member, or a member after the first
  // whose header cannot be read. The bytes inflated before a failure are handed out first,
  // and once failed the stream fails every read after with the same error. Bytes after a
  // whole member that do not begin another one end the data (as gzip passes them over):
  // Trailing() then tells what they were. Throws std::bad_alloc when zlib has no memory.
  Result<size_t> Read(std::span<char> buffer) override;

  // What followed the last whole member when the data ended there.
  enum class Trailing {
    kNone,   // nothing: the data ended with the member
    kZeros,  // zero bytes alone
    kOther,  // other bytes that begin no gzip member
  };
  Trailing trailing() const { return trailing_; }

 private:
  struct State;
  explicit GzipStream(ByteSource& source);
  Status Fill(size_t at_least);  // reads more input until at_least bytes wait (or the end)

  ByteSource& source_;
  std::unique_ptr<State> state_;
  std::string name_;
  Result<size_t> Failed(std::string message);  // the stream fails from here on
  Trailing PassOverTrailing();                 // the bytes after the last member, judged

  std::string held_;  // output produced while the header was read, not yet handed out
  size_t held_at_ = 0;
  std::optional<Error> failure_;  // once set, every read fails with it
  Trailing trailing_ = Trailing::kNone;
};

}  // namespace sarvo::compressextractor::detail

#endif  // SARVO_CONTENT_EXTRACT_ENGINE_CONTENTTOTEXT_COMPRESSEXTRACTOR_GZIPSTREAM_H_
