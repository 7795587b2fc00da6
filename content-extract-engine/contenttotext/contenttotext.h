// The front of the content extraction engine: its start and stop, and the two dispatchers
// that pick an extractor for a file or a buffer by its content type.
#ifndef SARVO_CONTENT_EXTRACT_ENGINE_CONTENTTOTEXT_CONTENTTOTEXT_H_
#define SARVO_CONTENT_EXTRACT_ENGINE_CONTENTTOTEXT_CONTENTTOTEXT_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "content-extract-engine/contenttotext/extractor_interface/archive_environment.h"
#include "content-extract-engine/contenttotext/extractor_interface/extractor_interface.h"
#include "content-extract-engine/contenttotext/extractor_interface/route.h"
#include "policy-scheduling-engine/servicescheduling/policydefinition/policydefinition.h"
#include "utils/utilfunc/result.h"

namespace sarvo::contenttotext {

using extractor_interface::ArchiveEnvironment;
using extractor_interface::ArchiveMemberFilter;
using extractor_interface::CallbackResult;
using extractor_interface::Context;
using extractor_interface::OnTextDetectHandler;
using extractor_interface::Route;
using extractor_interface::TextExtractor;

// Starts the extraction engine: the document extractors first (an error from them is
// returned at once and leaves the archive extractors and the OCR service untouched), then the
// archive extractors with MakeArchiveEnvironment(MaxUncompressDepth, member_filter), then the
// OCR service with OcrEngineSwitch, whose error is returned. No other field is read.
// member_filter comes from whoever makes the handlers' contexts; the default lets every member
// be read. REQUIRES: called once on the main thread before the first extraction.
Status Init(const policydefinition::SystemConfig& config, ArchiveMemberFilter member_filter = {});

// The environment that Init hands to the archive extractors: `depth_limit` (the deepest
// nesting level opened, the scanned file being level 1), the document extractor factory for a
// member's document type, the given member filter, and the resource throttle before each
// member.
ArchiveEnvironment MakeArchiveEnvironment(int64_t depth_limit,
                                          ArchiveMemberFilter member_filter = {});

// Stops the document extractors, then the OCR service. REQUIRES: the last extraction has
// ended.
void Destroy();

// The route of a content type: trimmed of white space, then compared exactly and
// case-sensitively with the routing tables; a type that they do not name is a document when
// the document extractor factory knows it.
Route RouteOf(std::string_view content_type);

// The extractor that the dispatchers use for a content type.
const TextExtractor& ExtractorFor(std::string_view content_type);

// Extracts the text of the file at path through the extractor for content_type, at depth 1,
// and returns that extractor's results unchanged. Never calls the handler itself.
CallbackResult ExtractTextFromFileWithCallback(const std::string& path, int64_t file_size,
                                               const std::string& content_type,
                                               const OnTextDetectHandler& handler,
                                               const Context& context);

// The same over bytes in memory; path names the file that they came from.
CallbackResult ExtractTextFromBufferWithCallback(const std::string& path, std::string_view buffer,
                                                 int64_t file_size, const std::string& content_type,
                                                 const OnTextDetectHandler& handler,
                                                 const Context& context);

}  // namespace sarvo::contenttotext

#endif  // SARVO_CONTENT_EXTRACT_ENGINE_CONTENTTOTEXT_CONTENTTOTEXT_H_
