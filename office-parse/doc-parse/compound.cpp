// The compound-file access of the DOC and PPT text readers, on top of the OLE2 reader: the
// directory and the streams are found through the sector chains, never by assuming that a
// stream's sectors follow one another.
#include "office-parse/doc-parse/compound.h"

#include <unicode/uchar.h>

#include <algorithm>

#include "office-parse/ole2/ole2.h"
#include "utils/utilfunc/limits.h"
#include "utils/utilfunc/utf8.h"

namespace sarvo::docparse::compound {
namespace {

constexpr std::string_view kSignature("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
constexpr size_t kDirStartOffset = 48;
constexpr size_t kEntrySize = 128;
constexpr size_t kNameBytes = 64;

DirectoryEntry ParseEntry(std::string_view raw, uint32_t index) {
  const ByteView v(raw);
  DirectoryEntry e;
  e.RawName = std::string(raw.substr(0, kNameBytes));
  e.NameLength = *v.U16(64);
  e.ObjectType = *v.U8(66);
  e.StreamStart = *v.U32(116);
  e.StreamSize = *v.U32(120);
  e.index = index;
  return e;
}

ole2::File AsFile(const DirectoryEntry& e) {
  ole2::File f;
  f.Sstart = e.StreamStart;
  f.Size = e.StreamSize;
  f.Type = e.ObjectType;
  f.id = e.index;
  return f;
}

}  // namespace

struct CompoundFile::Impl {
  ole2::Ole ole;
};

CompoundFile::CompoundFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CompoundFile::CompoundFile(CompoundFile&&) noexcept = default;
CompoundFile& CompoundFile::operator=(CompoundFile&&) noexcept = default;
CompoundFile::~CompoundFile() = default;

std::string EndText(ScanEnd end) {
  switch (end) {
    case ScanEnd::kEof:
      return std::string(ole2::kEof);
    case ScanEnd::kUnexpectedEof:
      return std::string(ole2::kUnexpectedEof);
    case ScanEnd::kNone:
      break;
  }
  return "not among the first " + std::to_string(limits::kOfficeDirectoryEntries) +
         " directory entries";
}

bool isValidOLE(std::string_view data) {
  return data.size() >= kSignature.size() && data.substr(0, kSignature.size()) == kSignature;
}

std::string decodeUTF16LE2Name(std::string_view raw) {
  std::string out;
  const auto* p = reinterpret_cast<const unsigned char*>(raw.data());
  for (size_t i = 0; i + 1 < raw.size(); i += 2) {
    const uint16_t u = static_cast<uint16_t>(p[i] | (p[i + 1] << 8));
    if (u == 0 || (u >= 0xD800 && u <= 0xDFFF)) continue;
    constexpr uint32_t kPrintable =
        U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK;
    if (u == 0x20 || (u >= 0x4E00 && u <= 0x9FFF) || (U_GET_GC_MASK(u) & kPrintable) != 0) {
      utilfunc::AppendRune(out, u);
    }
  }
  return out;
}

std::string decodeUTF16LEName(std::string_view raw) {
  std::string out;
  const auto* p = reinterpret_cast<const unsigned char*>(raw.data());
  for (size_t i = 0; i + 1 < raw.size(); i += 2) {
    const char32_t u = static_cast<char32_t>(p[i] | (p[i + 1] << 8));
    if (u == 0) break;
    utilfunc::AppendRune(out, u >= 0xD800 && u <= 0xDFFF ? utilfunc::kReplacementChar : u);
  }
  return out;
}

Result<CompoundFile> CompoundFile::Open(std::string_view data) {
  // The header's directory field, read as the first step of locating the directory.
  if (data.size() <= kDirStartOffset) return Fail(std::string(ole2::kEof));
  if (data.size() < kDirStartOffset + 4) return Fail(std::string(ole2::kUnexpectedEof));
  auto ole = ole2::Ole::Open(ole2::MemorySource(data));
  if (!ole) return tl::unexpected(ole.error());
  return CompoundFile(std::make_unique<Impl>(Impl{std::move(*ole)}));
}

DirectoryScan CompoundFile::ScanDirectory(int max_entries) const {
  // The directory is a stream of its own: its chain starts at the header's first directory
  // sector and runs through the FAT.
  ole2::File dir;
  dir.Sstart = impl_->ole.header().Dirstart;
  dir.Size = 0xFFFFFFFF;  // never below the cutoff
  ole2::StreamReader reader = impl_->ole.OpenFile(dir, nullptr);
  DirectoryScan scan;
  char raw[kEntrySize];
  for (int i = 0; i < max_entries; ++i) {
    const ole2::IoResult r = reader.Read(raw, kEntrySize);
    if (r.count < kEntrySize) {
      scan.end = r.count == 0 ? ScanEnd::kEof : ScanEnd::kUnexpectedEof;
      return scan;
    }
    scan.entries.push_back(ParseEntry(std::string_view(raw, kEntrySize), static_cast<uint32_t>(i)));
  }
  scan.end = ScanEnd::kNone;
  return scan;
}

std::string CompoundFile::ReadStream(const DirectoryEntry& entry,
                                     const DirectoryEntry& root) const {
  const ole2::File file = AsFile(entry);
  const ole2::File root_file = AsFile(root);
  ole2::StreamReader reader = impl_->ole.OpenFile(file, &root_file);
  // The chain bounds what is allocated: never more than the file's sectors can hold.
  const uint64_t n = std::min<uint64_t>(entry.StreamSize, reader.ChainBytes());
  std::string out(static_cast<size_t>(n), '\0');
  const ole2::IoResult r = reader.Read(out.data(), out.size());
  out.resize(static_cast<size_t>(r.count));
  return out;
}

}  // namespace sarvo::docparse::compound
