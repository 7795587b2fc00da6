// The include and exclude filters of a data-identifier rule: lists of entries that an
// accepted (normalised) value must equal, start with or end with, or must not.
#ifndef SARVO_CONTENT_DETECT_ENGINE_SENSITIVEDETECT_BASICDETECTOR_DATAIDENTIFIER_DI_FILTER_H_
#define SARVO_CONTENT_DETECT_ENGINE_SENSITIVEDETECT_BASICDETECTOR_DATAIDENTIFIER_DI_FILTER_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace sarvo::dataidentifier {

// Cuts a list text at every ";": the parts in order, nothing trimmed. A text without ";"
// gives one part, the whole text; an empty text gives one empty part.
class FilterSplitter {
 public:
  std::vector<std::string> Split(std::string_view list) const;
};

// The filter keys, as the rule's six lists map to them.
enum FilterKey : int {
  kFilterIncludeAll = 1,
  kFilterIncludePrefix = 2,
  kFilterIncludeSuffix = 4,
  kFilterExcludeAll = 8,
  kFilterExcludePrefix = 16,
  kFilterExcludeSuffix = 32,
};

// One filter. Entries compare byte for byte and case-sensitively; an empty entry equals
// only the empty value and is a prefix and a suffix of every value. Read-only after Slice,
// so one filter serves every thread.
class DataIdentifierFilter {
 public:
  virtual ~DataIdentifierFilter() = default;

  // True when the filter accepts the value.
  virtual bool Filtering(std::string_view value) const = 0;

  // Replaces the entries by the list text cut at ";".
  void Slice(std::string_view list) { filters_ = splitter_.Split(list); }

  const std::vector<std::string>& filters() const { return filters_; }

 protected:
  bool AnyEquals(std::string_view value) const;
  bool AnyPrefixOf(std::string_view value) const;
  bool AnySuffixOf(std::string_view value) const;

 private:
  FilterSplitter splitter_;
  std::vector<std::string> filters_;
};

// Accepts a value equal to one of the entries.
class FilterIncludeAll final : public DataIdentifierFilter {
 public:
  bool Filtering(std::string_view value) const override { return AnyEquals(value); }
};

// Accepts a value that starts with one of the entries.
class FilterIncludePrefix final : public DataIdentifierFilter {
 public:
  bool Filtering(std::string_view value) const override { return AnyPrefixOf(value); }
};

// Accepts a value that ends with one of the entries.
class FilterIncludeSuffix final : public DataIdentifierFilter {
 public:
  bool Filtering(std::string_view value) const override { return AnySuffixOf(value); }
};

// Accepts a value equal to none of the entries.
class FilterExcludeAll final : public DataIdentifierFilter {
 public:
  bool Filtering(std::string_view value) const override { return !AnyEquals(value); }
};

// Accepts a value that starts with none of the entries.
class FilterExcludePrefix final : public DataIdentifierFilter {
 public:
  bool Filtering(std::string_view value) const override { return !AnyPrefixOf(value); }
};

// Accepts a value that ends with none of the entries.
class FilterExcludeSuffix final : public DataIdentifierFilter {
 public:
  bool Filtering(std::string_view value) const override { return !AnySuffixOf(value); }
};

// A new, empty filter of the kind that key names, or nullptr for another key.
std::unique_ptr<DataIdentifierFilter> MakeFilter(int key);

}  // namespace sarvo::dataidentifier

#endif  // SARVO_CONTENT_DETECT_ENGINE_SENSITIVEDETECT_BASICDETECTOR_DATAIDENTIFIER_DI_FILTER_H_
