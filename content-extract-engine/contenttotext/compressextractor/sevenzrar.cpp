// Compress7z and CompressRar: the two formats read through libarchive share one walk; they
// differ in their message word, in which entries carry content and in the member filters.
#include <fmt/format.h>

#include "content-extract-engine/contenttotext/compressextractor/compressextractor.h"
#include "content-extract-engine/contenttotext/compressextractor/libarchive_reader.h"
#include "content-extract-engine/contenttotext/docreaders/scanfile.h"
#include "content-extract-engine/contenttotext/extractor_interface/readrecord.h"
#include "utils/ctrlledprint/ctrlledprint.h"
#include "utils/utilfunc/duration.h"

namespace sarvo::compressextractor {
namespace {

using ctrlledprint::EchoError;
using ctrlledprint::EchoInfo;
using ctrlledprint::Join;
using detail::ArchiveEntry;
using detail::ArchiveKind;
using detail::LibarchiveReader;
using extractor_interface::NoteUnreadPart;

struct Format {
  std::string_view word;  // "7z" or "rar"
  ArchiveKind kind;
  // 7z entries without content (directories, empty files, anti-items) are passed over; RAR
  // walks every regular file, empty ones included.
  bool skip_empty;
  // RAR members are also judged by the size exception, with their recorded size.
  bool size_filter;
  // An encrypted 7z member is passed over with its log line, as an encrypted zip member is;
  // an encrypted RAR member fails its read with the same line, as any unreadable member.
  bool pass_encrypted;
};

constexpr Format k7z{"7z", ArchiveKind::kSevenZip, true, false, true};
constexpr Format kRar{"rar", ArchiveKind::kRar, false, true, false};

bool Walked(const Format& f, const ArchiveEntry& e) {
  if (!e.regular) return false;
  return !(f.skip_empty && e.size == 0);
}

// Steps to the next entry that carries content; false at the end of the archive or after a
// failed step, both logged.
bool NextEntry(const Format& f, LibarchiveReader& reader, const std::string& path,
               ArchiveEntry& entry) {
  for (;;) {
    std::string error;
    switch (reader.Next(entry, error)) {
      case LibarchiveReader::Step::kEnd:
        EchoInfo(Join(fmt::format("[{}] End reading sub file:", f.word), "EOF"));
        return false;
      case LibarchiveReader::Step::kError:
        EchoError(Join(fmt::format("[{}] Error reading sub file:", f.word), error, path));
        NoteUnreadPart();
        return false;
      case LibarchiveReader::Step::kEntry:
        if (Walked(f, entry)) return true;
        break;
    }
  }
}

CallbackResult Walk(const Format& f, LibarchiveReader& reader, const std::string& path,
                    int64_t depth, const MemberHandler& handler, const Context& context,
                    const utilfunc::Stopwatch& clock) {
  const detail::MemberFilter filter(context);
  ArchiveEntry entry;
  while (NextEntry(f, reader, path, entry)) {
    if (filter.Excludes(entry.name, entry.size, f.size_filter)) continue;
    if (f.pass_encrypted && entry.encrypted) {
      EchoError(Join("分块读取压缩包的子文件出错:", detail::kEncryptedMember, path));
      NoteUnreadPart();
      continue;
    }
    detail::Throttle();
    const int result = ExtractMember(path, reader, depth, handler, context);
    if (result != 0) return {result, {}, clock.ElapsedText()};
    if (detail::BudgetSpent()) break;
  }
  return {0, {}, clock.ElapsedText()};
}

std::string Collect(const Format& f, LibarchiveReader& reader, const std::string& path,
                    int64_t depth, bool as_string) {
  std::string out;
  ArchiveEntry entry;
  while (NextEntry(f, reader, path, entry)) {
    auto content = detail::ReadWhole(reader, {});
    if (!content) {
      EchoError(Join(fmt::format("[{}] Error reading content of sub file:", f.word),
                     content.error(), path));
      NoteUnreadPart();
      break;
    }
    if (!detail::AppendCollected(out, detail::CollectMember(path, *content, depth, as_string))) {
      break;
    }
  }
  return out;
}

// Opens the scanned file and a reader over it; logs the failure and returns null.
std::unique_ptr<LibarchiveReader> OpenFile(const Format& f, const std::string& path,
                                           utilfunc::UniqueFd& fd) {
  auto opened = docreaders::OpenScannedFile(path);
  if (!opened) {
    EchoError(Join(fmt::format("Error opening {} file:", f.word), opened.error(), path));
    NoteUnreadPart();
    return nullptr;
  }
  fd = std::move(*opened);
  // The archive is read through the descriptor as it is now, never loaded whole.
  if (auto size = docreaders::FileSize(fd.get()); !size) {
    EchoError(Join(fmt::format("Error reading {} file:", f.word), size.error(), path));
    NoteUnreadPart();
    return nullptr;
  }
  auto reader = LibarchiveReader::OpenFd(fd.get(), f.kind);
  if (!reader) {
    EchoError(Join(fmt::format("Failed to create {} reader:", f.word), reader.error(), path));
    NoteUnreadPart();
    return nullptr;
  }
  return std::move(*reader);
}

std::unique_ptr<LibarchiveReader> OpenBuffer(const Format& f, const std::string& path,
                                             std::string_view buffer) {
  auto reader = LibarchiveReader::OpenBytes(buffer, f.kind);
  if (!reader) {
    EchoError(Join(fmt::format("Failed to create {} reader:", f.word), reader.error(), path));
    NoteUnreadPart();
    return nullptr;
  }
  return std::move(*reader);
}

// The four walkers of one of the two formats.
template <const Format& F>
CallbackResult WalkFile(const std::string& path, int64_t, const std::string&, int64_t depth,
                        const MemberHandler& handler, const Context& context) {
  utilfunc::UniqueFd fd;
  const utilfunc::Stopwatch clock;
  auto reader = OpenFile(F, path, fd);
  if (!reader) return {};
  return Walk(F, *reader, path, depth, handler, context, clock);
}

template <const Format& F>
CallbackResult WalkBuffer(const std::string& path, std::string_view buffer, int64_t,
                          const std::string&, int64_t depth, const MemberHandler& handler,
                          const Context& context) {
  const utilfunc::Stopwatch clock;
  auto reader = OpenBuffer(F, path, buffer);
  if (!reader) return {};
  return Walk(F, *reader, path, depth, handler, context, clock);
}

template <const Format& F>
TextResult CollectFile(const std::string& path, int64_t, const std::string&, int64_t depth,
                       bool as_string) {
  utilfunc::UniqueFd fd;
  const utilfunc::Stopwatch clock;
  auto reader = OpenFile(F, path, fd);
  if (!reader) return {};
  std::string text = Collect(F, *reader, path, depth, as_string);
  return {std::move(text), clock.ElapsedText()};
}

template <const Format& F>
TextResult CollectBuffer(const std::string& path, std::string_view buffer, int64_t,
                         const std::string&, int64_t depth, bool as_string) {
  const utilfunc::Stopwatch clock;
  auto reader = OpenBuffer(F, path, buffer);
  if (!reader) return {};
  std::string text = Collect(F, *reader, path, depth, as_string);
  return {std::move(text), clock.ElapsedText()};
}

template <const Format& F>
constexpr detail::ArchiveFormat kArchiveFormat{F.word, WalkFile<F>, WalkBuffer<F>, CollectFile<F>,
                                               CollectBuffer<F>};

}  // namespace

Compress7z::Compress7z() : ArchiveExtractor(kArchiveFormat<k7z>) {}

CompressRar::CompressRar() : ArchiveExtractor(kArchiveFormat<kRar>) {}

}  // namespace sarvo::compressextractor
