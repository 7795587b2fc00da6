// What the archive extractors are handed at start-up: the depth limit, the extractor for a
// member's content type, the filter that decides which members may be read, and the pacing
// between members. The archive extractors know nothing else of the engine around them.
#ifndef SARVO_CONTENT_EXTRACT_ENGINE_CONTENTTOTEXT_EXTRACTOR_INTERFACE_ARCHIVE_ENVIRONMENT_H_
#define SARVO_CONTENT_EXTRACT_ENGINE_CONTENTTOTEXT_EXTRACTOR_INTERFACE_ARCHIVE_ENVIRONMENT_H_

#include <cstdint>
#include <functional>
#include <string_view>

#include "content-extract-engine/contenttotext/extractor_interface/extractor_interface.h"

namespace sarvo::extractor_interface {

// Which members of an archive may be read, decided by whoever made the handler's context.
// Every function is given that context as the walk received it. An unset function is the
// default: no context filters its members.
struct ArchiveMemberFilter {
  // True when the walks under `context` filter their members at all. When false, every
  // member may be read and neither function below is asked.
  std::function<bool(const Context& context)> applies;
  // May the member called `name` in its archive be read? `size` is its size in bytes when
  // `size_known` (the format records one that the filter may judge), else 0 or a guess to be
  // left unjudged. Asked before any of the member's bytes is read.
  std::function<bool(const Context& context, std::string_view name, int64_t size, bool size_known)>
      may_read;
  // May a member identified as `mime_type` with `extension` (empty when none was found) be
  // handed to the extractor of its type? Asked once the member is identified.
  std::function<bool(const Context& context, std::string_view mime_type,
                     std::string_view extension)>
      may_route;
};

// The environment of the archive extractors. Built once by the dispatcher at start-up; read
// by every walk at once afterwards.
struct ArchiveEnvironment {
  // The deepest archive nesting level that the archive extractors open (a scanned file is
  // level 1); 0 opens none.
  int64_t depth_limit = 0;
  // The extractor for a member's content type (trimmed of white space) that the routing tables
  // do not name: its document extractor, or UnknownType when no document extractor reads the
  // type (which the routing then classes as no known type). Unset: UnknownType for every type.
  std::function<const TextExtractor&(std::string_view content_type)> member_extractor;
  ArchiveMemberFilter member_filter;
  // Called before each member that passed the filter is read (the resource throttle, which may
  // hold the walk). Unset: nothing.
  std::function<void()> pace;
};

}  // namespace sarvo::extractor_interface

#endif  // SARVO_CONTENT_EXTRACT_ENGINE_CONTENTTOTEXT_EXTRACTOR_INTERFACE_ARCHIVE_ENVIRONMENT_H_
