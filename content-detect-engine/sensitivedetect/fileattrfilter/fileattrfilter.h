// The file attribute filters of the loaded policies: the file path exception, the file size
// exception and the file type filter, applied to a file or an archive member before its text
// is extracted and searched.
#ifndef SARVO_CONTENT_DETECT_ENGINE_SENSITIVEDETECT_FILEATTRFILTER_FILEATTRFILTER_H_
#define SARVO_CONTENT_DETECT_ENGINE_SENSITIVEDETECT_FILEATTRFILTER_FILEATTRFILTER_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "policy-scheduling-engine/servicescheduling/policydefinition/policydefinition.h"

namespace sarvo::fileattrfilter {

using policydefinition::Policy;

// All functions are stateless and only read the policies; they may run in many threads at
// once. Each logs its stage line and its verdict at info level (echoed in debug mode).

// True when a file path rule of any policy exempts path: path starts with an entry of a
// rule's ";"-separated StartsWithList or ends with an entry of its EndsWithList (byte-wise,
// case-sensitive; an empty entry matches every path). Policies in list order, rules in id
// order, prefixes before suffixes; the first hit decides.
bool FilterExcludeFilepath(std::span<const Policy> policies, std::string_view path);

// True when the governing file size rule exempts an item of this MIME type and size. The
// governing rule is the lowest-id size rule of the first policy that has any; with none,
// false. A rule with a Mimetype applies only to items of exactly that type.
bool FilterExcludeFilesize(std::span<const Policy> policies, std::string_view mime_type,
                           int64_t size);

// FilterExcludeFilesize for a file on disk: the file is identified (IdentifyFromFile) only
// when the governing rule names a MIME type.
bool FilterExcludeFilesizeWithFile(std::span<const Policy> policies, const std::string& path,
                                   int64_t size);

// True when size meets the condition of type condition_type (1 to 10) over the decimal
// values. With one value: 1 =, 2 ≠, 3 >, 4 ≥, 5 <, 6 ≤. With two (a, b): 7 a ≤ size ≤ b,
// 8 size < a or size > b, 9 size is a or b, 10 size is neither. With three or more: 9 size
// is one of them, 10 size is none of them. Other combinations are never met. A value that
// is not a decimal 64-bit integer (optional sign, nothing else) logs
// "文件大小过滤规则操作符转换错误:" with the error and the condition is not met.
bool conditionFilter(int64_t condition_type, const std::vector<std::string>& values, int64_t size);

// True when the item's text is to be extracted and searched. A compound file
// ("application/x-ole-storage") whose extension is not exactly ".msi" always is. Otherwise
// the non-exception file type rules of all policies decide: an item is searched when one of
// their catalogue objects matches (the extension, when given, equal to the object's, and the
// MIME type equal to its Mimetype or one of its ", "-separated MimetypeAliases); when no
// rule is configured every item is searched.
bool FilterIncludeFiletype(std::span<const Policy> policies, std::string_view mime_type,
                           std::string_view extension);

}  // namespace sarvo::fileattrfilter

#endif  // SARVO_CONTENT_DETECT_ENGINE_SENSITIVEDETECT_FILEATTRFILTER_FILEATTRFILTER_H_
