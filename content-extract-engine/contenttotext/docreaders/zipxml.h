// Bounded reading of zip package members and streaming of XML parts, used by the office
// package readers.
#ifndef SARVO_CONTENT_EXTRACT_ENGINE_CONTENTTOTEXT_DOCREADERS_ZIPXML_H_
#define SARVO_CONTENT_EXTRACT_ENGINE_CONTENTTOTEXT_DOCREADERS_ZIPXML_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/utilfunc/result.h"

struct zip;

namespace sarvo::docreaders::detail {

// A zip package opened read-only, from a file or from bytes in memory. Every member read is
// bounded: a member that declares more than the part limit is refused, and reading stops at
// the declared size even when the compressed data would inflate further. The package as a
// whole inflates at most a fixed budget.
class ZipPackage {
 public:
  static Result<ZipPackage> OpenFile(const std::string& path);
  // REQUIRES: `bytes` outlives the package.
  static Result<ZipPackage> OpenBuffer(std::string_view bytes);

  ZipPackage(ZipPackage&&) noexcept;
  ZipPackage& operator=(ZipPackage&&) noexcept;
  ~ZipPackage();

  // The number of members looked at (capped).
  uint64_t MemberCount() const;
  // The member's name ("" when it has none).
  std::string MemberName(uint64_t index) const;
  // The index of the member with exactly this name.
  std::optional<uint64_t> Find(const std::string& name) const;

  // Passes the member's inflated bytes to `sink` in pieces, stopping at the declared size.
  // A sink error ends the read with that error.
  Status Stream(uint64_t index, const std::function<Status(std::string_view)>& sink);
  // The member's inflated bytes, whole.
  Result<std::string> Read(uint64_t index);

 private:
  explicit ZipPackage(zip* archive);
  zip* archive_ = nullptr;
  uint64_t inflated_ = 0;
};

// Receives the events of an XML part. Names are local names (the prefix before ':' removed).
class XmlHandler {
 public:
  virtual ~XmlHandler() = default;
  // attrs is the expat list: name, value, name, value, ..., nullptr.
  virtual void StartElement(std::string_view name, const char** attrs) = 0;
  virtual void EndElement(std::string_view name) = 0;
  virtual void Text(std::string_view text) = 0;
};

// The value of the attribute whose local name is `name`, if present.
std::optional<std::string_view> Attr(const char** attrs, std::string_view name);

// A streaming XML parser over expat with bounded nesting and no entity declarations.
class XmlStream {
 public:
  explicit XmlStream(XmlHandler& handler);
  ~XmlStream();
  XmlStream(const XmlStream&) = delete;
  XmlStream& operator=(const XmlStream&) = delete;

  // Feeds the next piece; `last` marks the end of the part.
  Status Feed(std::string_view data, bool last);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Streams one member of the package through an XML parser into `handler`.
Status ParseMember(ZipPackage& package, uint64_t index, XmlHandler& handler);

// Parses an XML text held in memory into `handler`.
Status ParseXml(std::string_view xml, XmlHandler& handler);

// The part that a relationship target names, resolved against the directory of the part
// that holds the relationship ("xl/workbook.xml" + "worksheets/s1.xml" gives
// "xl/worksheets/s1.xml"; "/ppt/x.xml" is absolute; ".." steps up).
std::string ResolvePartName(std::string_view source_part, std::string_view target);

// One relationship of a .rels part.
struct Relationship {
  std::string id, type, target;
};

// The relationships of the .rels part `rels_part` (none when it is missing or unreadable).
std::vector<Relationship> ReadRelationships(ZipPackage& package, const std::string& rels_part);

// The package's main part named by the root relationship of the given type suffix (for
// example "/officeDocument"), or `fallback` when the package has no such relationship.
std::string MainPart(ZipPackage& package, std::string_view type_suffix, std::string_view fallback);

}  // namespace sarvo::docreaders::detail

#endif  // SARVO_CONTENT_EXTRACT_ENGINE_CONTENTTOTEXT_DOCREADERS_ZIPXML_H_
