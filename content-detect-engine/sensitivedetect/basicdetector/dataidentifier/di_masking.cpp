// Applies the validators' masking rewrites through the regular-expression layer.
#include "content-detect-engine/sensitivedetect/basicdetector/dataidentifier/di_masking.h"

#include <algorithm>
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
    {R"((\d{6})\d{8}(\d{3}[\dXx]))", "$1******$2"},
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

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

constexpr std::string_view kStars = "******";

bool IsCheckX(char c) { return c == 'X' || c == 'x'; }

// (\d{head})\d{mid}(\d{tail}) -> $1******$2: in each run of digits, successive blocks of
// head + mid + tail digits from the run's start. With `x_ends`, a block may also be one digit
// short when an X or x follows the run: that character ends the block as its last digit.
std::string MaskDigitBlocks(std::string_view v, size_t head, size_t mid, size_t tail, bool x_ends) {
  const size_t block = head + mid + tail;
  std::string out;
  out.reserve(v.size());
  size_t i = 0;
  while (i < v.size()) {
    if (!IsDigit(v[i])) {
      out.push_back(v[i++]);
      continue;
    }
    size_t run_end = i;
    while (run_end < v.size() && IsDigit(v[run_end])) ++run_end;
    while (run_end - i >= block) {
      out.append(v.substr(i, head));
      out.append(kStars);
      out.append(v.substr(i + head + mid, tail));
      i += block;
    }
    if (x_ends && run_end - i == block - 1 && run_end < v.size() && IsCheckX(v[run_end])) {
      out.append(v.substr(i, head));
      out.append(kStars);
      out.append(v.substr(i + head + mid, tail));  // the last tail - 1 digits and the X
      i = run_end + 1;
      continue;
    }
    out.append(v.substr(i, run_end - i));
    i = run_end;
  }
  return out;
}

// (\d{4})\d+(\d{4}) -> $1******$2: every run of at least nine digits, whole.
std::string MaskCardRuns(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  size_t i = 0;
  while (i < v.size()) {
    if (!IsDigit(v[i])) {
      out.push_back(v[i++]);
      continue;
    }
    size_t run_end = i;
    while (run_end < v.size() && IsDigit(v[run_end])) ++run_end;
    if (run_end - i >= 9) {
      out.append(v.substr(i, 4));
      out.append(kStars);
      out.append(v.substr(run_end - 4, 4));
    } else {
      out.append(v.substr(i, run_end - i));
    }
    i = run_end;
  }
  return out;
}

// (\d{3})-?\d{4}-?(\d{4}) -> $1******$2. A hyphen where one may stand is always taken: the
// digit that not taking it would need is not there.
std::string MaskMobile(std::string_view v) {
  const auto digits = [&](size_t at, size_t n) {
    if (at + n > v.size()) return false;
    for (size_t k = at; k < at + n; ++k) {
      if (!IsDigit(v[k])) return false;
    }
    return true;
  };
  // The end of a match starting at p, or 0.
  const auto match_at = [&](size_t p) -> size_t {
    if (!digits(p, 3)) return 0;
    size_t q = p + 3;
    if (q < v.size() && v[q] == '-') ++q;
    if (!digits(q, 4)) return 0;
    q += 4;
    if (q < v.size() && v[q] == '-') ++q;
    if (!digits(q, 4)) return 0;
    return q + 4;
  };
  std::string out;
  out.reserve(v.size());
  size_t i = 0;
  while (i < v.size()) {
    const size_t end = IsDigit(v[i]) ? match_at(i) : 0;
    if (end == 0) {
      out.push_back(v[i++]);
      continue;
    }
    out.append(v.substr(i, 3));
    out.append(kStars);
    out.append(v.substr(end - 4, 4));
    i = end;
  }
  return out;
}

}  // namespace

std::string_view MaskPattern(MaskKind kind) { return Spec(kind).pattern; }
std::string_view MaskReplacement(MaskKind kind) { return Spec(kind).replacement; }

std::string ApplyMask(MaskKind kind, std::string_view value) {
  switch (kind) {
    case MaskKind::kIdCard15:
      return MaskDigitBlocks(value, 6, 6, 3, /*x_ends=*/false);
    case MaskKind::kIdCard18:
      return MaskDigitBlocks(value, 6, 8, 4, /*x_ends=*/true);
    case MaskKind::kMobile:
      return MaskMobile(value);
    case MaskKind::kCard:
      return MaskCardRuns(value);
    default:
      return ApplyMaskByPattern(kind, value);
  }
}

std::string ApplyMaskByPattern(MaskKind kind, std::string_view value) {
  return CompiledMasks()[static_cast<size_t>(kind)].ReplaceAll(value, Spec(kind).replacement);
}

std::string MaskCardNumber(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  size_t i = 0;
  while (i < value.size()) {
    if (!IsDigit(value[i])) {
      out.push_back(value[i++]);
      continue;
    }
    // The digit groups from i joined by single separators, and their digits.
    std::string digits;
    size_t longest = 0;
    size_t groups = 0;
    size_t end = i;
    while (true) {
      size_t group_end = end;
      while (group_end < value.size() && IsDigit(value[group_end])) ++group_end;
      digits.append(value.substr(end, group_end - end));
      longest = std::max(longest, group_end - end);
      ++groups;
      end = group_end;
      if (end + 1 < value.size() && (value[end] == ' ' || value[end] == '-') &&
          IsDigit(value[end + 1])) {
        ++end;
        continue;
      }
      break;
    }
    if (groups > 1 && longest < 9 && digits.size() >= 9) {
      out.append(digits, 0, 4);
      out.append(kStars);
      out.append(digits, digits.size() - 4, 4);
    } else {
      out.append(MaskCardRuns(value.substr(i, end - i)));
    }
    i = end;
  }
  return out;
}

}  // namespace sarvo::dataidentifier::detail
