// The file path exception: prefixes and suffixes that exempt a path from content detection.
#include <string>
#include <vector>

#include "content-detect-engine/sensitivedetect/fileattrfilter/fileattrfilter.h"
#include "utils/ctrlledprint/ctrlledprint.h"
#include "utils/utilfunc/strings.h"

namespace sarvo::fileattrfilter {

namespace {
constexpr char kPathVerdict[] = "触发文件路径例外规则，将对其进行放行处理，不做内容检测！";
}  // namespace

// Returns true at the first listed prefix or suffix that matches, taking policies and rules in
// order and each rule's prefixes before its suffixes. It returns false when nothing matches or no
// policy has a path rule.
bool FilterExcludeFilepath(std::span<const Policy> policies, std::string_view path) {
  ctrlledprint::EchoInfo("过滤例外文件路径...");
  for (const Policy& policy : policies) {
    for (const auto& [id, rule] : policy.FiltrationRuleSet.FilepathFilterRuleSet) {
      const auto& body = rule.Body;
      // An empty list is skipped without being split.
      if (!body.StartsWithList.empty()) {
        for (const std::string& prefix : utilfunc::Split(body.StartsWithList, ";")) {
          // For example, path "/tmp/a.log" with list "/var;/tmp": "/var" fails, then "/tmp"
          // matches, so the path is exempted.
          if (path.starts_with(prefix)) {
            ctrlledprint::EchoInfo(ctrlledprint::Join("文件路径前缀:", prefix, kPathVerdict));
            return true;
          }
        }
      }
      if (!body.EndsWithList.empty()) {
        for (const std::string& suffix : utilfunc::Split(body.EndsWithList, ";")) {
          if (path.ends_with(suffix)) {
            ctrlledprint::EchoInfo(ctrlledprint::Join("文件路径后缀:", suffix, kPathVerdict));
            return true;
          }
        }
      }
    }
  }
  return false;
}

}  // namespace sarvo::fileattrfilter
