// The archive extractors: one TextExtractor per archive format, the factory that picks one by
// content type, and the member routing that sends each member's bytes to a document
// extractor, to an archive extractor one level deeper, or to UnknownType.
//
// Every archive walk hands the scanned file's path (never a member's name) to the handler,
// so findings always name the file on disk. Members are judged by their own bytes.
#ifndef SARVO_CONTENT_EXTRACT_ENGINE_CONTENTTOTEXT_COMPRESSEXTRACTOR_COMPRESSEXTRACTOR_H_
#define SARVO_CONTENT_EXTRACT_ENGINE_CONTENTTOTEXT_COMPRESSEXTRACTOR_COMPRESSEXTRACTOR_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "content-extract-engine/contenttotext/compressextractor/archiveframe.h"

namespace sarvo::compressextractor {

// Hands the archive extractors their environment: the depth limit, the extractor for a
// member's document type, the member filter and the pacing. Until it is called, no archive is
// opened (depth limit 0), documents go to UnknownType and every member may be read.
// REQUIRES: no walk runs (called at start-up, or by a test between walks).
void SetEnvironment(extractor_interface::ArchiveEnvironment environment);

// The environment in use.
const extractor_interface::ArchiveEnvironment& Environment();

// The archive extractor for a content type, trimmed of white space and looked up in the archive
// table (extractor_interface::ArchiveKindOf): "application/zip" CompressZip,
// "application/gzip" CompressGz, "application/x-tar" CompressTar,
// "application/x-7z-compressed" Compress7z and the three RAR types CompressRar; any other type
// UnknownType. The result is a shared stateless instance.
const TextExtractor& TextExtractorFactory(std::string_view content_type);

// Hands one member's bytes (or one text block) to the extractor that the member routing
// table names for content_type (trimmed for the comparison, passed on as given): images and
// unknown types to UnknownType, archives to GetTextFromBufferWithCallback of their extractor
// at depth + 1, documents to GetTextFromBufferWithCallback of their document extractor at
// depth. Returns that extractor's results unchanged.
CallbackResult RunTextExtractorFactory(const std::string& path, std::string_view content,
                                       int64_t size, const std::string& content_type, int64_t depth,
                                       const OnTextDetectHandler& handler, const Context& context);

// The same through the string-text operations.
CallbackResult RunStringTextExtractorFactory(const std::string& path, std::string_view content,
                                             int64_t size, const std::string& content_type,
                                             int64_t depth,
                                             const OnStringTextDetectHandler& handler,
                                             const Context& context);

// Streams one member and routes it, at the walk's own depth. The first read identifies the
// member (the member filter may reject its type: 0); a leading run of NUL bytes is read past,
// however long, within the content budget, and the bytes after it identify the member. A
// member that is not text read as stored (detail::StreamsAsText) is read whole, identified on
// all of it (a compound file's type filter waits for that) and routed once, or passed over
// with one line (result 0) when it holds detail::MemberLimit() bytes or more, its leading run
// counted;
// text is routed in blocks of about 1 MiB that end after a line end (a run without one is
// carried on, and cut into a block of its own at detail::MemberLimit() bytes), every block and
// the rest of the member at its end with the type of its first read. A member that comes
// whole with its first read is identified and judged on it. A member whose data cannot be
// read ends only its own read: the failure is logged with `path` (the scanned file), the file
// is noted as not read whole, and the text read before the failure is still routed (a member
// read whole is not). Returns 0 or the first non-zero result of a routed piece (no further
// byte is read).
int ExtractTextWithCallback(const std::string& path, MemberStream& stream, int64_t depth,
                            const OnTextDetectHandler& handler, const Context& context);

// The same, routing through RunStringTextExtractorFactory.
int ExtractStringTextWithCallback(const std::string& path, MemberStream& stream, int64_t depth,
                                  const OnStringTextDetectHandler& handler, const Context& context);

// The two above for a walker that serves both handler kinds.
int ExtractMember(const std::string& path, MemberStream& stream, int64_t depth,
                  const MemberHandler& handler, const Context& context);
CallbackResult RouteMember(const std::string& path, std::string_view content,
                           const std::string& content_type, int64_t depth,
                           const MemberHandler& handler, const Context& context);

// ---- The archive types (stateless; any instance serves every call) ----

// "application/zip", through libzip: members in central-directory order, directories
// passed over. A zip file is read from the file whatever its size; a zip held in memory (a
// member of another archive) of 524288000 bytes or more is refused with a warning. Members of
// any size are streamed: text in blocks, other content read whole, and one that is no text
// and too large to read whole passed over with a warning.
class CompressZip final : public detail::ArchiveExtractor {
 public:
  CompressZip();
};

// "application/x-7z-compressed", through libarchive over the scanned file's descriptor or the
// bytes: regular members with content, in archive order; no password is ever given, so an
// encrypted member is passed over with its log line and an encrypted archive yields no text.
class Compress7z final : public detail::ArchiveExtractor {
 public:
  Compress7z();
};

// "application/rar", "application/x-rar" and "application/x-rar-compressed" (RAR 1.5-4.x and
// 5.0), through libarchive: every regular member, empty ones included, in archive order; a
// volume is read as an archive of its own. No password is ever given.
class CompressRar final : public detail::ArchiveExtractor {
 public:
  CompressRar();
};

// "application/x-tar", through our own stream reader: regular members in archive order;
// directories, links, devices and FIFOs passed over; PAX global headers passed over with a
// warning. Members of any size are walked: text in blocks, and a member that is no text and
// too large to read whole passed over with one line.
class CompressTar final : public detail::ArchiveExtractor {
 public:
  CompressTar();
};

// "application/gzip", of any size: a tar.gz is walked member by member at the gzip data's own
// depth; any other gzip data is one member (every gzip member of it, read on as one stream).
// Text read as stored (plain text, JSON, XML, HTML) is streamed in blocks; other content is
// decompressed whole (at most 524288000 bytes, a larger stream passed over with a warning
// naming the file) and routed by its content, or passed over with the warning that a file of
// that content gives ("<path> 未知文档忽略") when no extractor reads it.
class CompressGz final : public detail::ArchiveExtractor {
 public:
  CompressGz();
};

}  // namespace sarvo::compressextractor

#endif  // SARVO_CONTENT_EXTRACT_ENGINE_CONTENTTOTEXT_COMPRESSEXTRACTOR_COMPRESSEXTRACTOR_H_
