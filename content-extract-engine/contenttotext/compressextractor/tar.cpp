// CompressTar: tar archives walked as a stream, from a scanned file or from bytes.
#include <malloc.h>

#include "content-extract-engine/contenttotext/compressextractor/compressextractor.h"
#include "content-extract-engine/contenttotext/compressextractor/tarreader.h"
#include "content-extract-engine/contenttotext/docreaders/scanfile.h"
#include "content-extract-engine/contenttotext/extractor_interface/readrecord.h"
#include "utils/ctrlledprint/ctrlledprint.h"
#include "utils/utilfunc/duration.h"

namespace sarvo::compressextractor {
namespace detail {
namespace {

using ctrlledprint::Join;

constexpr char kEndOfArchive[] = "EOF";

// The next entry for the walks, or nullopt at the end (logged). A damaged header is logged
// with the scanned file's path and ends only its own entry: the walk goes on at the next
// valid header. After any other failure (logged too) the rest of the archive is not read.
std::optional<TarEntry> NextEntry(const std::string& path, TarReader& reader) {
  for (;;) {
    auto next = reader.Next();
    if (!next) {
      ctrlledprint::EchoError(Join("[tar] Error reading sub file:", next.error(), path));
      extractor_interface::NoteUnreadPart();
      if (reader.Resumable()) continue;
      return std::nullopt;
    }
    if (!*next) {
      ctrlledprint::EchoInfo(Join("[tar] End reading sub file:", kEndOfArchive));
      return std::nullopt;
    }
    return std::move(**next);
  }
}

// True for the entries the walks pass over: global headers (with their warning) and every
// entry that is not a regular file.
bool PassedOver(const TarEntry& entry) {
  if (entry.type == 'g') {
    ctrlledprint::EchoWarning("[tar] Ignore the pax sub file!");
    return true;
  }
  return entry.type != '0';
}

// The accumulating walk over an open reader.
std::string tarCollect(const std::string& path, TarReader& reader, int64_t depth, bool as_string) {
  std::string out;
  for (;;) {
    auto entry = NextEntry(path, reader);
    if (!entry) {
      ::malloc_trim(0);
      break;
    }
    if (PassedOver(*entry)) continue;
    TarMember member(reader, entry->size);
    auto content = ReadWhole(member, {});
    if (!content) {
      ctrlledprint::EchoError(
          Join("[tar] Error reading content of sub file:", content.error(), path));
      extractor_interface::NoteUnreadPart();
      break;
    }
    if (!AppendCollected(out, CollectMember(path, *content, depth, as_string))) break;
  }
  return out;
}

}  // namespace

std::optional<TarEntry> TestTarReader(TarReader& reader) {
  auto next = reader.Next();
  if (next && *next) return std::move(**next);
  ctrlledprint::EchoDebug(
      Join("检测文件格式是否为tar失败:", next ? std::string(kEndOfArchive) : next.error().message));
  return std::nullopt;
}

CallbackResult tarGetText(const std::string& path, TarReader& reader, std::optional<TarEntry> first,
                          int64_t depth, const MemberHandler& handler, const Context& context) {
  const utilfunc::Stopwatch clock;
  const MemberFilter filter(context);
  for (;;) {
    std::optional<TarEntry> entry = first ? std::move(first) : NextEntry(path, reader);
    first.reset();
    if (!entry) break;
    if (PassedOver(*entry)) continue;
    if (filter.Excludes(entry->name, entry->size, true)) continue;
    Throttle();
    // Data that fails ends this member only, after its text is handed on.
    TarMember member(reader, entry->size, &path);
    const int result = ExtractMember(path, member, depth, handler, context);
    if (result != 0) return {result, {}, clock.ElapsedText()};
    if (BudgetSpent()) break;
  }
  return {0, {}, clock.ElapsedText()};
}

}  // namespace detail

namespace {

using ctrlledprint::Join;

// The open archive and its size when it was opened.
struct OpenFile {
  utilfunc::UniqueFd fd;
  uint64_t size = 0;
};

Result<OpenFile> OpenTar(const std::string& path) {
  auto fd = docreaders::OpenScannedFile(path);
  if (!fd) {
    ctrlledprint::EchoError(Join("Error opening tar file:", fd.error(), path));
    extractor_interface::NoteUnreadPart();
    return tl::unexpected(fd.error());
  }
  auto size = docreaders::FileSize(fd->get());
  if (!size) {
    ctrlledprint::EchoError(Join("Error opening tar file:", size.error(), path));
    extractor_interface::NoteUnreadPart();
    return tl::unexpected(size.error());
  }
  return OpenFile{std::move(*fd), *size};
}

CallbackResult WalkFile(const std::string& path, int64_t, const std::string&, int64_t depth,
                        const MemberHandler& handler, const Context& context) {
  auto fd = OpenTar(path);
  if (!fd) return {};
  detail::FdSource source(fd->fd.get(), fd->size);
  detail::TarReader reader(source);
  return detail::tarGetText(path, reader, std::nullopt, depth, handler, context);
}

CallbackResult WalkBuffer(const std::string& path, std::string_view buffer, int64_t,
                          const std::string&, int64_t depth, const MemberHandler& handler,
                          const Context& context) {
  detail::BufferSource source(buffer);
  detail::TarReader reader(source);
  return detail::tarGetText(path, reader, std::nullopt, depth, handler, context);
}

TextResult CollectFile(const std::string& path, int64_t, const std::string&, int64_t depth,
                       bool as_string) {
  const utilfunc::Stopwatch clock;
  auto fd = OpenTar(path);
  if (!fd) return {};
  detail::FdSource source(fd->fd.get(), fd->size);
  detail::TarReader reader(source);
  std::string text = detail::tarCollect(path, reader, depth, as_string);
  return {std::move(text), clock.ElapsedText()};
}

TextResult CollectBuffer(const std::string& path, std::string_view buffer, int64_t,
                         const std::string&, int64_t depth, bool as_string) {
  const utilfunc::Stopwatch clock;
  detail::BufferSource source(buffer);
  detail::TarReader reader(source);
  std::string text = detail::tarCollect(path, reader, depth, as_string);
  return {std::move(text), clock.ElapsedText()};
}

constexpr detail::ArchiveFormat kTarFormat{"tar", WalkFile, WalkBuffer, CollectFile, CollectBuffer};

}  // namespace

CompressTar::CompressTar() : ArchiveExtractor(kTarFormat) {}

}  // namespace sarvo::compressextractor
