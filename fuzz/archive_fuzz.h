// The body shared by the archive fuzz targets: one archive in memory through the callback
// walk and the accumulating walk of its extractor, nested archives opened three levels deep.
#ifndef SARVO_FUZZ_ARCHIVE_FUZZ_H_
#define SARVO_FUZZ_ARCHIVE_FUZZ_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "content-extract-engine/contenttotext/compressextractor/compressextractor.h"
#include "content-extract-engine/contenttotext/contenttotext.h"

namespace sarvo::fuzz {

inline void WalkArchive(const extractor_interface::TextExtractor& x, const uint8_t* data,
                        size_t size, const std::string& path, const std::string& type) {
  compressextractor::SetEnvironment(contenttotext::MakeArchiveEnvironment(3));
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const compressextractor::OnTextDetectHandler handler =
      [](const std::string&, int64_t, const std::string&, std::string_view, int64_t,
         const compressextractor::Context&) { return extractor_interface::HandlerResult{}; };
  (void)x.GetTextFromBufferWithCallback(path, bytes, static_cast<int64_t>(size), type, 1, handler,
                                        {});
  (void)x.GetTextFromBuffer(path, bytes, static_cast<int64_t>(size), type, 1);
}

}  // namespace sarvo::fuzz

#endif  // SARVO_FUZZ_ARCHIVE_FUZZ_H_
