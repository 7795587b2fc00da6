// The six include and exclude filters and the list splitter.
#include "content-detect-engine/sensitivedetect/basicdetector/dataidentifier/di_filter.h"

namespace sarvo::dataidentifier {

// Each ';' closes a part, and whatever follows the last ';' is the final part, even when it is
// empty. For example, "a;;b;" gives "a", "", "b" and "". An empty part is a prefix and a suffix of
// every value, so a trailing ';' in an include-prefix list accepts any value.
std::vector<std::string> FilterSplitter::Split(std::string_view list) const {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t cut = list.find(';', start);
    if (cut == std::string_view::npos) {
      parts.emplace_back(list.substr(start));
      return parts;
    }
    parts.emplace_back(list.substr(start, cut - start));
    start = cut + 1;
  }
}

// Each check scans the entries in order and stops at the first hit; an empty entry list matches
// nothing.
bool DataIdentifierFilter::AnyEquals(std::string_view value) const {
  for (const std::string& f : filters_) {
    if (value == f) return true;
  }
  return false;
}

bool DataIdentifierFilter::AnyPrefixOf(std::string_view value) const {
  for (const std::string& f : filters_) {
    if (value.starts_with(f)) return true;
  }
  return false;
}

bool DataIdentifierFilter::AnySuffixOf(std::string_view value) const {
  for (const std::string& f : filters_) {
    if (value.ends_with(f)) return true;
  }
  return false;
}

// Only the six single keys make a filter. A combined value such as 3 gives nullptr.
std::unique_ptr<DataIdentifierFilter> MakeFilter(int key) {
  switch (key) {
    case kFilterIncludeAll:
      return std::make_unique<FilterIncludeAll>();
    case kFilterIncludePrefix:
      return std::make_unique<FilterIncludePrefix>();
    case kFilterIncludeSuffix:
      return std::make_unique<FilterIncludeSuffix>();
    case kFilterExcludeAll:
      return std::make_unique<FilterExcludeAll>();
    case kFilterExcludePrefix:
      return std::make_unique<FilterExcludePrefix>();
    case kFilterExcludeSuffix:
      return std::make_unique<FilterExcludeSuffix>();
    default:
      return nullptr;
  }
}

}  // namespace sarvo::dataidentifier
