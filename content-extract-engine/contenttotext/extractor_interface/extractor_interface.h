// The contract that every text extractor implements, the two handler types through which
// extracted text reaches detection, and UnknownType, the extractor that yields nothing.
#ifndef SARVO_CONTENT_EXTRACT_ENGINE_CONTENTTOTEXT_EXTRACTOR_INTERFACE_EXTRACTOR_INTERFACE_H_
#define SARVO_CONTENT_EXTRACT_ENGINE_CONTENTTOTEXT_EXTRACTOR_INTERFACE_EXTRACTOR_INTERFACE_H_

#include <any>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "utils/utilfunc/result.h"

namespace sarvo::extractor_interface {

// The opaque value that an extractor hands to its handler unchanged. The scan puts a pointer
// to the file's detection context in it; extractors never look inside (the archive member
// filter that the scan hands the archive extractors does).
using Context = std::any;

// What a handler returns: a non-zero code asks the extractor to deliver no further text of
// this file (or archive) and becomes the extractor's result. The error is never looked at by
// an extractor; it exists for the handler's own reporting.
struct HandlerResult {
  int code = 0;
  std::optional<Error> error;
};

// Receives one piece of extracted text. path, file_size, content_type and context are exactly
// what the extractor was given; text is one piece (a whole document, or a chunk of about
// 1 MiB of plain text) and text_length its length in bytes. Runs in the extractor's thread,
// inside the extractor's call; `text` is valid only during the call.
using OnTextDetectHandler = std::function<HandlerResult(
    const std::string& path, int64_t file_size, const std::string& content_type,
    std::string_view text, int64_t text_length, const Context& context)>;

// The same for the string-text family of operations.
using OnStringTextDetectHandler = std::function<HandlerResult(
    const std::string& path, int64_t file_size, const std::string& content_type,
    const std::string& text, int64_t text_length, const Context& context)>;

// Result of a plain operation: the text (empty when nothing was extracted) and the
// extraction's elapsed-time text ("1.5ms"; empty when the extraction failed).
struct TextResult {
  std::string text;
  std::string elapsed;
};

// Result of a callback operation: 0 or the first non-zero handler code (a member that cannot
// be read ends only its own read and is noted on the read record), the text as the plain
// operation gives it (empty for plain text and archives, whose text reaches only the handler)
// and the elapsed time.
struct CallbackResult {
  int result = 0;
  std::string text;
  std::string elapsed;
};

// A text extractor. Implementations are stateless; one instance may serve every thread at
// once. No operation fails towards its caller: failures are logged and yield no text and an
// empty elapsed-time text.
//
// Arguments shared by the operations:
//   path          the scanned file; for an archive member, the outermost archive file.
//   buffer        content held in memory (a document, or a block of an archive member).
//   file_size     the size as the caller gives it; only passed on.
//   content_type  the identified type, passed on exactly as given (blanks included).
//   depth         archive nesting level, 1 for a scanned file; document extractors ignore it.
//   handler       may be empty, and then nothing is delivered.
//   context       handed to the handler unchanged.
class TextExtractor {
 public:
  virtual ~TextExtractor() = default;

  virtual TextResult GetTextFromFile(const std::string& path, int64_t file_size,
                                     const std::string& content_type, int64_t depth) const = 0;
  virtual TextResult GetTextFromBuffer(const std::string& path, std::string_view buffer,
                                       int64_t file_size, const std::string& content_type,
                                       int64_t depth) const = 0;
  virtual CallbackResult GetTextFromFileWithCallback(const std::string& path, int64_t file_size,
                                                     const std::string& content_type, int64_t depth,
                                                     const OnTextDetectHandler& handler,
                                                     const Context& context) const = 0;
  virtual CallbackResult GetTextFromBufferWithCallback(const std::string& path,
                                                       std::string_view buffer, int64_t file_size,
                                                       const std::string& content_type,
                                                       int64_t depth,
                                                       const OnTextDetectHandler& handler,
                                                       const Context& context) const = 0;
  virtual TextResult GetStringTextFromFile(const std::string& path, int64_t file_size,
                                           const std::string& content_type,
                                           int64_t depth) const = 0;
  virtual TextResult GetStringTextFromBuffer(const std::string& path, std::string_view buffer,
                                             int64_t file_size, const std::string& content_type,
                                             int64_t depth) const = 0;
  virtual CallbackResult GetStringTextFromFileWithCallback(
      const std::string& path, int64_t file_size, const std::string& content_type, int64_t depth,
      const OnStringTextDetectHandler& handler, const Context& context) const = 0;
  virtual CallbackResult GetStringTextFromBufferWithCallback(
      const std::string& path, std::string_view buffer, int64_t file_size,
      const std::string& content_type, int64_t depth, const OnStringTextDetectHandler& handler,
      const Context& context) const = 0;
};

// contentType without its leading and trailing white space: ASCII space, \t, \n, \v, \f, \r
// and the Unicode spaces (U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000) in UTF-8. The factories and dispatchers look this up in their tables.
std::string_view TrimContentType(std::string_view content_type);

// The extractor for content that yields no text (unknown types, images). Every operation
// writes one warning naming the scanned file ("<path> 未知文档忽略"), never calls the handler and
// returns result 0, no text and an empty elapsed-time text.
class UnknownType final : public TextExtractor {
 public:
  TextResult GetTextFromFile(const std::string& path, int64_t file_size,
                             const std::string& content_type, int64_t depth) const override;
  TextResult GetTextFromBuffer(const std::string& path, std::string_view buffer, int64_t file_size,
                               const std::string& content_type, int64_t depth) const override;
  CallbackResult GetTextFromFileWithCallback(const std::string& path, int64_t file_size,
                                             const std::string& content_type, int64_t depth,
                                             const OnTextDetectHandler& handler,
                                             const Context& context) const override;
  CallbackResult GetTextFromBufferWithCallback(const std::string& path, std::string_view buffer,
                                               int64_t file_size, const std::string& content_type,
                                               int64_t depth, const OnTextDetectHandler& handler,
                                               const Context& context) const override;
  TextResult GetStringTextFromFile(const std::string& path, int64_t file_size,
                                   const std::string& content_type, int64_t depth) const override;
  TextResult GetStringTextFromBuffer(const std::string& path, std::string_view buffer,
                                     int64_t file_size, const std::string& content_type,
                                     int64_t depth) const override;
  CallbackResult GetStringTextFromFileWithCallback(const std::string& path, int64_t file_size,
                                                   const std::string& content_type, int64_t depth,
                                                   const OnStringTextDetectHandler& handler,
                                                   const Context& context) const override;
  CallbackResult GetStringTextFromBufferWithCallback(const std::string& path,
                                                     std::string_view buffer, int64_t file_size,
                                                     const std::string& content_type, int64_t depth,
                                                     const OnStringTextDetectHandler& handler,
                                                     const Context& context) const override;

  // The shared instance (any instance serves).
  static const UnknownType& Instance();
};

}  // namespace sarvo::extractor_interface

#endif  // SARVO_CONTENT_EXTRACT_ENGINE_CONTENTTOTEXT_EXTRACTOR_INTERFACE_EXTRACTOR_INTERFACE_H_
