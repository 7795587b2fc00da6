// Fuzz target: the regular-expression layer over arbitrary text (valid or not as UTF-8) with
// a fixed set of patterns like the detectors': whole matches, submatches, replace-all and the
// one-pass set filter, with their offsets checked against the text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "content-detect-engine/sensitivedetect/regexp/regexp.h"

namespace {

namespace rx = sarvo::regexp;

// Set() compiles this same list, so an index the set reports is also the index of that pattern in
// Compiled(); the check near the end relies on this.
const std::vector<std::string>& Patterns() {
  static const std::vector<std::string> patterns = {
      R"([1-9]\d{5}(?:19|20)\d{2}(?:0[1-9]|1[0-2])(?:0[1-9]|[12]\d|3[01])\d{3}[\dXx])",
      R"(\b1[3-9]\d{9}\b)",
      R"([\w.+-]+@[\w-]+(?:\.[\w-]+)+)",
      R"((?:\d{4}[ -]?){3}\d{4})",
      R"((?P<a>\d{1,3})\.(?P<b>\d{1,3})\.(\d{1,3})\.(\d{1,3}))",
      R"(\p{Han}+)",
      R"((?i)confidential|机密|secret)",
      R"((?m)^\s*$)",
      R"((?s)BEGIN.*?END)",
      R"(a*)",
      R"(\x{FFFD}|.)",
      R"((?U)x+y?)",
      R"(\Q$1.*\E)",
  };
  return patterns;
}

const std::vector<rx::Regexp>& Compiled() {
  // Compiled once per process; a pattern that fails to compile traps, so every input runs against
  // all thirteen.
  static const std::vector<rx::Regexp> compiled = [] {
    std::vector<rx::Regexp> out;
    for (const auto& p : Patterns()) {
      auto re = rx::Regexp::Compile(p);
      if (!re) __builtin_trap();
      out.push_back(std::move(*re));
    }
    return out;
  }();
  return compiled;
}

const rx::RegexpSet& Set() {
  static const rx::RegexpSet set = [] {
    auto s = rx::RegexpSet::Compile(Patterns());
    if (!s) __builtin_trap();
    return std::move(*s);
  }();
  return set;
}

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

// Matches lie in the text, in order, without overlap.
void CheckRanges(const std::vector<rx::Range>& ranges, size_t size) {
  // Starting at 0 and requiring start >= last_end keeps matches ordered and apart, while still
  // allowing an empty match right where the previous one ended, as a* gives on "b": [0,0] then
  // [1,1].
  size_t last_end = 0;
  for (const auto& r : ranges) {
    Check(r.start <= r.end && r.end <= size && r.start >= last_end);
    last_end = r.end;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const rx::SanitizedText sanitized(text);
  for (const auto& re : Compiled()) {
    const auto ranges = re.FindAllIndex(text);
    CheckRanges(ranges, size);
    // The sanitized text must give the same byte offsets as the raw text.
    Check(re.FindAllIndex(sanitized) == ranges);
    Check(re.Matches(text) == !ranges.empty());
    const auto limited = re.FindAllIndex(text, 2);
    Check(limited.size() <= 2);
    const auto subs = re.FindAllSubmatchIndex(text);
    Check(subs.size() == ranges.size());
    for (size_t i = 0; i < subs.size(); ++i) {
      // One entry per group plus entry 0 for the whole match: the four-group address pattern gives
      // five.
      Check(subs[i].size() == static_cast<size_t>(re.NumGroups()) + 1 && subs[i][0] == ranges[i]);
      for (const auto& g : subs[i]) {
        // A group that took no part in the match carries no range to check.
        Check(!g.matched() || (g.start <= g.end && g.end <= size));
      }
    }
    (void)re.ReplaceAll(text, "[$0|${1}|$a|$$|$]");
  }
  // When the set gives no result nothing is checked; otherwise each index it names must be in
  // range, and that pattern alone must match the raw text.
  if (const auto matching = Set().Matching(sanitized)) {
    for (const int i : *matching) {
      Check(i >= 0 && static_cast<size_t>(i) < Patterns().size() && Compiled()[i].Matches(text));
    }
  }
  return 0;
}
