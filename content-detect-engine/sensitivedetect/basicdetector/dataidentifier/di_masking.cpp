// Applies the validators' masking rewrites through the regular-expression layer.
#include "content-detect-engine/sensitivedetect/basicdetector/dataidentifier/di_masking.h"

#include <array>
#include <cstdlib>
#include <vector>

#include "content-detect-engine/sensitivedetect/regexp/regexp.h"

namespace sarvo::dataidentifier::detail {
namespace {

struct MaskSpec {
  std::string_view pattern;
  std::string_view replacement;
};

// Indexed by MaskKind.
constexpr std::array<MaskSpec, 7> kMasks = {{
    {R"((\d{6})\d{6}(\d{3}))", "$1******$2"},
    {R"((\d{6})\d{8}(\d{4}))", "$1******$2"},
    {R"((\d{3})-?\d{4}-?(\d{4}))", "$1******$2"},
    {R"(((?:0[3-9]\d{2}|02\d|010)[-\s][2-9]).*)", "$1******"},
    {R"re(((?:(?:黑龙江|吉林|辽宁|河北|河南|湖南|湖北|江苏|)re"
     R"re(山东|山西|安徽|浙江|江西|福建|陕西|甘肃|青海|)re"
     R"re(云南|贵州|四川|广东|海南)省|(?:广西壮族|宁夏回族|)re"
     R"re(新疆维吾尔|西藏|内蒙古)(?:自治区)|(?:北京|天津|)re"
     R"re(上海|重庆)市)(?:[^\w~!@#\$%\^&\*\(\)\-=\+\[\]\{\}\\|;:,<\.>/\?]{2,10}(?:市|)re"
     R"re(区|县|州|盟)))(.*))re",
     "$1***************"},
    {R"(([0-9a-zA-Z]).*(@.*))", "$1******$2"},
    {R"((\d{4})\d+(\d{4}))", "$1******$2"},
}};

const MaskSpec& Spec(MaskKind kind) { return kMasks[static_cast<size_t>(kind)]; }

// The compiled patterns, indexed by MaskKind. The patterns are constant and known to
// compile; a compiled Regexp is safe to share between threads.
const std::vector<regexp::Regexp>& CompiledMasks() {
  static const std::vector<regexp::Regexp>* const compiled = [] {
    auto* out = new std::vector<regexp::Regexp>();
    for (const MaskSpec& spec : kMasks) {
      Result<regexp::Regexp> re = regexp::Regexp::Compile(spec.pattern);
      if (!re) std::abort();  // a fixed pattern that does not compile is a build fault
      out->push_back(std::move(*re));
    }
    return out;
  }();
  return *compiled;
}

}  // namespace

std::string_view MaskPattern(MaskKind kind) { return Spec(kind).pattern; }
std::string_view MaskReplacement(MaskKind kind) { return Spec(kind).replacement; }

std::string ApplyMask(MaskKind kind, std::string_view value) {
  return CompiledMasks()[static_cast<size_t>(kind)].ReplaceAll(value, Spec(kind).replacement);
}

}  // namespace sarvo::dataidentifier::detail
