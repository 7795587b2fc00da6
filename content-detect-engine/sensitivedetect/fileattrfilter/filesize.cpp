// The file size exception: the governing size rule's condition over an item's size.
#include <charconv>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "content-detect-engine/sensitivedetect/fileattrfilter/fileattrfilter.h"
#include "file-identify-engine/fileidentify/fileidentify.h"
#include "utils/ctrlledprint/ctrlledprint.h"
#include "utils/log/log.h"
#include "utils/utilfunc/strings.h"

namespace sarvo::fileattrfilter {
namespace {

constexpr char kConversionError[] = "文件大小过滤规则操作符转换错误:";

// A value converted, or the text of why it did not convert.
struct Converted {
  std::optional<int64_t> value;
  std::string error;
};

// Reads a decimal 64-bit integer with an optional sign and nothing else.
Converted ToInt64(const std::string& text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  const std::string quoted = "parsing \"" + text + "\": ";
  if (digits.empty() || digits[0] < '0' || digits[0] > '9') return {{}, quoted + "invalid syntax"};
  // Parsed with the sign so that the most negative value still fits.
  const std::string signed_digits = (negative ? "-" : "") + std::string(digits);
  int64_t v = 0;
  const char* end = signed_digits.data() + signed_digits.size();
  const auto [ptr, ec] = std::from_chars(signed_digits.data(), end, v, 10);
  if (ec == std::errc::result_out_of_range) return {{}, quoted + "value out of range"};
  if (ec != std::errc() || ptr != end) return {{}, quoted + "invalid syntax"};
  return {v, ""};
}

// The one size rule that decides: the first policy in list order that has any size rule,
// and of its rules the one with the lowest id.
const policydefinition::FilesizeFilterRuleObject* GoverningRule(std::span<const Policy> policies) {
  for (const Policy& policy : policies) {
    const auto& rules = policy.FiltrationRuleSet.FilesizeFilterRuleSet;
    if (!rules.empty()) return &rules.begin()->second.Body;
  }
  return nullptr;
}

// The size filter over a MIME type that is looked up only when the rule needs it.
template <typename MimeOf>
bool ExcludeBySize(std::span<const Policy> policies, int64_t size, MimeOf mime_of) {
  ctrlledprint::EchoInfo("过滤文件大小...");
  const policydefinition::FilesizeFilterRuleObject* rule = GoverningRule(policies);
  if (rule == nullptr) return false;
  const std::vector<std::string> values = utilfunc::Split(rule->Condition, ",");
  if (!rule->Mimetype.empty() && mime_of() != rule->Mimetype) return false;
  if (!conditionFilter(rule->ConditionTypeId, values, size)) return false;
  ctrlledprint::EchoInfo(ctrlledprint::Join(
      "文件大小:", size, "触发文件大小例外规则，将对其进行放行处理，不做内容检测！"));
  return true;
}

}  // namespace

bool conditionFilter(int64_t condition_type, const std::vector<std::string>& values, int64_t size) {
  if (values.size() == 1) {
    if (condition_type < 1 || condition_type > 6) return false;
    const Converted a = ToInt64(values[0]);
    if (!a.value) {
      log::Error(ctrlledprint::Join(kConversionError, a.error));
      return false;
    }
    switch (condition_type) {
      case 1:
        return size == *a.value;
      case 2:
        return size != *a.value;
      case 3:
        return size > *a.value;
      case 4:
        return size >= *a.value;
      case 5:
        return size < *a.value;
      default:
        return size <= *a.value;
    }
  }
  if (values.size() == 2) {
    if (condition_type < 7 || condition_type > 10) return false;
    const Converted a = ToInt64(values[0]);
    const Converted b = ToInt64(values[1]);
    if (!a.value || !b.value) {
      std::string errors;
      for (const Converted* c : {&a, &b}) {
        if (c->value) continue;
        if (!errors.empty()) errors += ' ';
        errors += c->error;
      }
      log::Error(ctrlledprint::Join(kConversionError, errors));
      return false;
    }
    switch (condition_type) {
      case 7:
        return *a.value <= size && size <= *b.value;
      case 8:
        return size < *a.value || size > *b.value;
      case 9:
        return size == *a.value || size == *b.value;
      default:
        return size != *a.value && size != *b.value;
    }
  }
  if (values.size() >= 3 && (condition_type == 9 || condition_type == 10)) {
    // In order, stopping at the first value that decides or does not convert.
    for (const std::string& text : values) {
      const Converted v = ToInt64(text);
      if (!v.value) {
        log::Error(ctrlledprint::Join(kConversionError, v.error));
        return false;
      }
      if (*v.value == size) return condition_type == 9;
    }
    return condition_type == 10;
  }
  return false;
}

bool FilterExcludeFilesize(std::span<const Policy> policies, std::string_view mime_type,
                           int64_t size) {
  return ExcludeBySize(policies, size, [mime_type] { return std::string(mime_type); });
}

bool FilterExcludeFilesizeWithFile(std::span<const Policy> policies, const std::string& path,
                                   int64_t size) {
  return ExcludeBySize(policies, size,
                       [&path] { return fileidentify::IdentifyFromFile(path).mime_type; });
}

}  // namespace sarvo::fileattrfilter
