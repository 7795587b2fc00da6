// Fuzz target: the gzip walk over one stream in memory: the tar test, the tar.gz walk and the plain
// road, through the callback walk and the accumulating walk, with nested archives opened three
// levels deep.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "content-extract-engine/contenttotext/compressextractor/compressextractor.h"
#include "content-extract-engine/contenttotext/contenttotext.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace ce = sarvo::compressextractor;
  sarvo::contenttotext::archiveDepthLimit.store(3);
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const ce::CompressGz extractor;
  const ce::OnTextDetectHandler handler = [](const std::string&, int64_t, const std::string&,
                                             std::string_view, int64_t, const ce::Context&) {
    return sarvo::extractor_interface::HandlerResult{};
  };
  (void)extractor.GetTextFromBufferWithCallback("/fuzz/input", bytes, static_cast<int64_t>(size),
                                                "application/gzip", 1, handler, {});
  (void)extractor.GetTextFromBuffer("/fuzz/input", bytes, static_cast<int64_t>(size),
                                    "application/gzip", 1);
  return 0;
}
