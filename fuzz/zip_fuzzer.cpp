// Fuzz target: the zip walk over one archive in memory, through the callback walk and the
// accumulating walk, with nested archives opened three levels deep.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "content-extract-engine/contenttotext/compressextractor/compressextractor.h"
#include "content-extract-engine/contenttotext/contenttotext.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace ce = sarvo::compressextractor;
  sarvo::contenttotext::archiveDepthLimit.store(3);
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const ce::CompressZip zip;
  const ce::OnTextDetectHandler handler = [](const std::string&, int64_t, const std::string&,
                                             std::string_view, int64_t, const ce::Context&) {
    return sarvo::extractor_interface::HandlerResult{};
  };
  (void)zip.GetTextFromBufferWithCallback("/fuzz/input.zip", bytes, static_cast<int64_t>(size),
                                          "application/zip", 1, handler, {});
  (void)zip.GetTextFromBuffer("/fuzz/input.zip", bytes, static_cast<int64_t>(size),
                              "application/zip", 1);
  return 0;
}
