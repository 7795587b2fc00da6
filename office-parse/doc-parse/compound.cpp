// The compound-file access of the DOC and PPT text readers, on top of the OLE2 reader: the
// streams are found in the directory tree of the root storage and read through their sector
// chains, never by assuming that an entry or a stream's sectors follow one another.
#include "office-parse/doc-parse/compound.h"

#include <algorithm>

namespace sarvo::docparse::compound {
namespace {

constexpr std::string_view kSignature("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
constexpr size_t kDirStartOffset = 48;

}  // namespace

struct CompoundFile::Impl {
  ole2::Ole ole;
};

CompoundFile::CompoundFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CompoundFile::CompoundFile(CompoundFile&&) noexcept = default;
CompoundFile& CompoundFile::operator=(CompoundFile&&) noexcept = default;
CompoundFile::~CompoundFile() = default;

bool isValidOLE(std::string_view data) {
  return data.size() >= kSignature.size() && data.substr(0, kSignature.size()) == kSignature;
}

Result<CompoundFile> CompoundFile::Open(std::string_view data) {
  // The header's directory field, read as the first step of locating the directory.
  if (data.size() <= kDirStartOffset) return Fail(std::string(ole2::kEof));
  if (data.size() < kDirStartOffset + 4) return Fail(std::string(ole2::kUnexpectedEof));
  auto ole = ole2::Ole::Open(ole2::MemorySource(data));
  if (!ole) return tl::unexpected(ole.error());
  return CompoundFile(std::make_unique<Impl>(Impl{std::move(*ole)}));
}

ole2::Lookup CompoundFile::Root() const { return impl_->ole.Root(); }

ole2::Lookup CompoundFile::Find(const ole2::File& storage, std::string_view name,
                                uint8_t type) const {
  return impl_->ole.FindChild(storage, name, type);
}

std::string CompoundFile::ReadStream(const ole2::File& entry, const ole2::File& root) const {
  ole2::StreamReader reader = impl_->ole.OpenFile(entry, &root);
  // The chain bounds what is allocated: never more than the file's sectors can hold.
  const uint64_t n = std::min<uint64_t>(entry.Size, reader.ChainBytes());
  std::string out(static_cast<size_t>(n), '\0');
  const ole2::IoResult r = reader.Read(out.data(), out.size());
  out.resize(static_cast<size_t>(r.count));
  return out;
}

}  // namespace sarvo::docparse::compound
