// Regular expressions with leftmost-first (Perl-like) semantics over RE2, as the detectors
// use them: successive non-overlapping matches of a whole text, byte ranges into the
// original text even when it is not valid UTF-8, and replace-all with $n templates.
//
// Syntax is RE2's (Perl classes \d \s \w, Unicode classes \p{Han}, flag groups (?i) (?m)
// (?s) (?U), \Q..\E; no back-references or look-around). `\C` (any single byte) is
// refused because it could split a character. ^ and $ match at text edges unless (?m).
//
// Invalid UTF-8: each byte that does not begin a valid sequence is searched as one U+FFFD
// character (so `.` and [^a] match it, and \x{FFFD} finds it). The search runs over a
// sanitised copy and every reported offset is mapped back to the original bytes.
//
// Successive matches: after a match the search goes on at its end; after an empty match
// it goes on one character further; an empty match that begins where the previous match
// ended is not reported. So `aa` finds two matches in "aaaa", and `a*` over "baaa" finds
// [0,0), [1,4) and nothing at 4.
//
// A compiled Regexp is immutable and safe to use from any number of threads at once. Every
// search works on a copy of the compiled expression taken from a pool (the expression
// compiled with the Regexp, then more made on need, one per concurrent search), so
// concurrent searches do not contend on the library's shared automaton cache. The parts that
// the library builds on a search's first need are built for each copy before it is first
// searched, by the one search that holds it.
#ifndef SARVO_CONTENT_DETECT_ENGINE_SENSITIVEDETECT_REGEXP_REGEXP_H_
#define SARVO_CONTENT_DETECT_ENGINE_SENSITIVEDETECT_REGEXP_REGEXP_H_

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "content-detect-engine/sensitivedetect/regexp/utf8.h"
#include "utils/utilfunc/result.h"

namespace re2 {
class RE2;
}  // namespace re2

namespace sarvo::regexp {

// A byte range [start, end) of the searched text. A capturing group that took no part in
// a match has start == end == kNoPos.
struct Range {
  static constexpr size_t kNoPos = std::numeric_limits<size_t>::max();
  size_t start = kNoPos;
  size_t end = kNoPos;

  bool matched() const { return start != kNoPos; }
  size_t size() const { return end - start; }
  bool operator==(const Range&) const = default;
};

// One match: groups[0] is the whole match, groups[i] the i-th capturing group.
using Submatches = std::vector<Range>;

class Regexp {
 public:
  // What a Regexp holds between searches.
  enum class Hold {
    // The compiled expression, which the first search takes.
    kCompiled,
    // Only the pattern, once it is known to compile: the first search compiles the copy it
    // takes. For a pattern that is seldom or never searched here (a plain keyword that a
    // literal matcher finds), which then costs little more than its text.
    kPatternOnly,
  };

  // Compiles a pattern. The error text is the compiler's message, e.g.
  // "missing ): (abc" or "invalid escape sequence: \C".
  static Result<Regexp> Compile(std::string_view pattern, Hold hold = Hold::kCompiled);

  Regexp(Regexp&&) noexcept;
  Regexp& operator=(Regexp&&) noexcept;
  ~Regexp();

  const std::string& pattern() const { return pattern_; }
  // The number of capturing groups (not counting the whole match).
  int NumGroups() const;

  // True when the pattern matches somewhere in text.
  bool Matches(std::string_view text) const;

  // All successive matches of text as whole-match byte ranges, in text order. A limit
  // >= 0 stops after that many matches.
  std::vector<Range> FindAllIndex(std::string_view text, long limit = -1) const;
  // The same over a text sanitised once for several searches.
  std::vector<Range> FindAllIndex(const SanitizedText& text, long limit = -1) const;
  // The same successive matches, of which the first `hold` are kept and the others only
  // counted in *passed_over.
  std::vector<Range> FindAllIndex(const SanitizedText& text, size_t hold,
                                  uint64_t* passed_over) const;

  // Calls visit(range) for each of the same successive matches, in text order, as they are
  // found, holding none of them; visit returns false to stop.
  template <typename Visit>
  void VisitAll(const SanitizedText& text, Visit&& visit) const {
    VisitAllThrough(
        text,
        [](void* v, const Range& r) {
          return (*static_cast<std::remove_reference_t<Visit>*>(v))(r);
        },
        &visit);
  }

  // The same successive matches, found by searching only near the places where a match may
  // end: ends holds, ascending, offsets of text.text() that include every end of a match
  // of this pattern (a superset search reports them), and no match is longer than
  // max_width bytes. Each search looks at a window of a few times max_width bytes around
  // the next candidate end, with the whole text around it as context (for \b, ^, $). No
  // value when a match turns out empty (the caller then searches the whole text).
  std::optional<std::vector<Range>> FindAllIndexNear(const SanitizedText& text,
                                                     const std::vector<size_t>& ends,
                                                     size_t max_width) const;

  // The same with the ranges of the capturing groups of each match.
  std::vector<Submatches> FindAllSubmatchIndex(std::string_view text, long limit = -1) const;

  // Replaces every match (the same successive matches as FindAllIndex) by the template
  // expanded for it: $1 or ${1} is group 1's text, $name or ${name} a named group's
  // text, $$ a dollar sign. A name is the longest run of ASCII letters, digits and _
  // after the $, so "$1x" names the group "1x"; an unknown name or a group that took no
  // part gives the empty text, and a $ that starts no valid name stays as it is.
  std::string ReplaceAll(std::string_view text, std::string_view tmpl) const;

 private:
  Regexp(std::string pattern, int groups, std::unique_ptr<re2::RE2> compiled);

  void VisitAllThrough(const SanitizedText& text, bool (*visit)(void*, const Range&),
                       void* state) const;

  // Calls visit(groups) for each successive match of re, a search's own copy; groups hold
  // offsets of the original text. visit returns false to stop.
  template <typename Visit>
  static void ForEachMatch(const re2::RE2& re, const SanitizedText& hay, int ngroups,
                           Visit&& visit);
  // The same with a copy taken for this search.
  template <typename Visit>
  void ForEachMatch(const SanitizedText& hay, int ngroups, Visit&& visit) const;

  struct Pool;
  class Lease;

  std::string pattern_;
  int groups_ = 0;
  std::unique_ptr<Pool> pool_;
};

// A set of expressions searched together in one pass to learn which of them match
// somewhere in a text: a cheap filter before searching each of those for its matches.
class RegexpSet {
 public:
  // Builds the set from patterns that each compile as a Regexp. Fails when the patterns
  // together exceed the memory budget.
  static Result<RegexpSet> Compile(const std::vector<std::string>& patterns);

  RegexpSet(RegexpSet&&) noexcept;
  RegexpSet& operator=(RegexpSet&&) noexcept;
  ~RegexpSet();

  // Which patterns (indices into the list given to Compile) match somewhere in text, in
  // ascending order; no value when the search ran out of memory and gave no answer.
  std::optional<std::vector<int>> Matching(const SanitizedText& text) const;

 private:
  RegexpSet();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sarvo::regexp

#endif  // SARVO_CONTENT_DETECT_ENGINE_SENSITIVEDETECT_REGEXP_REGEXP_H_
