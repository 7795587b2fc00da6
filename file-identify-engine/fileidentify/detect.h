// The signature table behind file identification, shared by the buffer and file entry
// points and by the tests of the individual probes.
#ifndef SARVO_FILE_IDENTIFY_ENGINE_FILEIDENTIFY_DETECT_H_
#define SARVO_FILE_IDENTIFY_ENGINE_FILEIDENTIFY_DETECT_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace sarvo::fileidentify::detail {

// Random access to the bytes of the identified item beyond the window, used by the
// compound-file directory probe and by the zip probe for the archive's central directory.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Copies up to dst.size() bytes from offset into dst and returns how many were copied;
  // fewer at the end of the data or on a read failure.
  virtual size_t ReadAt(uint64_t offset, std::span<unsigned char> dst) const = 0;
  // The length of the data, where its end records are (a zip's central directory).
  virtual uint64_t Size() const = 0;
  // All of the data, when it is held in memory: read in place instead of copied.
  virtual std::optional<std::string_view> Whole() const { return std::nullopt; }
};

// A type name and its usual extension (empty when it has none).
struct TypeName {
  std::string mime;
  std::string_view extension;
};

// Names the content whose first bytes are window (at most limits::kIdentifyWindow of them).
// cut tells that more bytes follow the window, so a structure that runs past its end is not
// malformed. source, which may be null, gives the compound-file and zip probes the bytes past
// the window.
TypeName Detect(std::string_view window, bool cut, const ByteSource* source);

// The length of the run of NUL bytes that s begins with, however long.
size_t LeadingNulRun(std::string_view s);

// Names the text that follows a leading run of NUL bytes, whose first bytes are window (at
// most limits::kIdentifyWindow of them; cut as for Detect). nullopt when window is empty,
// holds a NUL byte (binary data) or is not text.
std::optional<TypeName> DetectTextAfterNulRun(std::string_view window, bool cut);

}  // namespace sarvo::fileidentify::detail

#endif  // SARVO_FILE_IDENTIFY_ENGINE_FILEIDENTIFY_DETECT_H_
