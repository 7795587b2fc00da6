// Applies the validators' masking rewrites through the regular-expression layer.
#include "content-detect-engine/sensitivedetect/basicdetector/dataidentifier/di_masking.h"

#include <re2/re2.h>

#include <array>
#include <memory>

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

// RE2 writes groups in a rewrite as \1; the templates use $1.
std::string Re2Rewrite(std::string_view replacement) {
  std::string out;
  for (char c : replacement) {
    if (c == '$') {
      out += '\\';
    } else {
      out += c;
    }
  }
  return out;
}

struct Compiled {
  std::unique_ptr<RE2> re;
  std::string rewrite;
};

const std::array<Compiled, 7>& CompiledMasks() {
  static const std::array<Compiled, 7> compiled = [] {
    std::array<Compiled, 7> out;
    for (size_t i = 0; i < kMasks.size(); ++i) {
      RE2::Options options;
      options.set_log_errors(false);
      out[i].re = std::make_unique<RE2>(kMasks[i].pattern, options);
      out[i].rewrite = Re2Rewrite(kMasks[i].replacement);
    }
    return out;
  }();
  return compiled;
}

}  // namespace

std::string_view MaskPattern(MaskKind kind) { return Spec(kind).pattern; }
std::string_view MaskReplacement(MaskKind kind) { return Spec(kind).replacement; }

std::string ApplyMask(MaskKind kind, std::string_view value) {
  const Compiled& c = CompiledMasks()[static_cast<size_t>(kind)];
  std::string out(value);
  RE2::GlobalReplace(&out, *c.re, c.rewrite);
  return out;
}

}  // namespace sarvo::dataidentifier::detail
