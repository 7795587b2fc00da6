// The file type filter: which identified types the policies' file type rules let through to
// content detection.
#include <string>
#include <vector>

#include "content-detect-engine/sensitivedetect/fileattrfilter/fileattrfilter.h"
#include "file-identify-engine/fileidentify/mimetypes.h"
#include "utils/ctrlledprint/ctrlledprint.h"
#include "utils/utilfunc/strings.h"

namespace sarvo::fileattrfilter {
namespace {

void Verdict(std::string_view mime_type, std::string_view extension, std::string_view text) {
  ctrlledprint::EchoInfo(ctrlledprint::Join("文件类型:", mime_type, "后缀:", extension, text));
}

constexpr char kSearched[] = "触发了文件类型检测规则，将对其进行内容检测！";

bool MimeMatches(const policydefinition::FiletypeObject& object, std::string_view mime_type) {
  if (object.Mimetype == mime_type) return true;
  // An empty aliases text is one empty alias.
  for (const std::string& alias : utilfunc::Split(object.MimetypeAliases, ", ")) {
    if (alias == mime_type) return true;
  }
  return false;
}

}  // namespace

bool FilterIncludeFiletype(std::span<const Policy> policies, std::string_view mime_type,
                           std::string_view extension) {
  ctrlledprint::EchoInfo("过滤检测文件类型...");
  // Compound files of no specific kind (Word documents among them) are always searched;
  // only an installer is left to the rules.
  if (mime_type == fileidentify::kMimeOleStorage && extension != ".msi") {
    Verdict(mime_type, extension, kSearched);
    return true;
  }
  bool configured = false;
  for (const Policy& policy : policies) {
    for (const auto& [id, rule] : policy.FiltrationRuleSet.FiletypeFilterRuleSet) {
      if (rule.Summary.Exception) continue;
      configured = true;
      for (const policydefinition::FiletypeObject& object : rule.Body) {
        const bool match = extension.empty()
                               ? MimeMatches(object, mime_type)
                               : object.Extension == extension && MimeMatches(object, mime_type);
        if (match) {
          Verdict(mime_type, extension, kSearched);
          return true;
        }
      }
    }
  }
  if (configured) {
    Verdict(mime_type, extension,
            "已配置文件类型检测规则但未被触发，将对其进行放行处理，不做内容检测！");
    return false;
  }
  Verdict(mime_type, extension, "未配置文件类型检测规则，将对所有类型进行内容检测！");
  return true;
}

}  // namespace sarvo::fileattrfilter
