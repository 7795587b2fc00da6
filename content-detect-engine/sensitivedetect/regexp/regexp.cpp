// The leftmost-first regular-expression layer over RE2.
#include "content-detect-engine/sensitivedetect/regexp/regexp.h"

#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <mutex>
#include <utility>

#include "content-detect-engine/sensitivedetect/regexp/utf8.h"
#include "utils/utilfunc/limits.h"

namespace sarvo::regexp {
namespace {

// True when the pattern uses \C outside a \Q..\E literal.
bool UsesAnyByteEscape(std::string_view p) {
  size_t i = 0;
  while (i < p.size()) {
    if (p[i] != '\\') {
      ++i;
      continue;
    }
    if (i + 1 >= p.size()) return false;
    const char next = p[i + 1];
    if (next == 'C') return true;
    if (next == 'Q') {
      const size_t end = p.find("\\E", i + 2);
      if (end == std::string_view::npos) return false;
      i = end + 2;
      continue;
    }
    i += 2;
  }
  return false;
}

// In valid UTF-8: whether offset i begins a character (or is the end).
bool IsCharStart(std::string_view h, size_t i) {
  return i >= h.size() || (static_cast<unsigned char>(h[i]) & 0xC0) != 0x80;
}

size_t NextCharStart(std::string_view h, size_t i) {
  ++i;
  while (!IsCharStart(h, i)) ++i;
  return i;
}

// Width of the character that begins at h[i] in valid UTF-8.
size_t CharWidth(std::string_view h, size_t i) {
  const auto b = static_cast<unsigned char>(h[i]);
  if (b < 0x80) return 1;
  if (b < 0xE0) return 2;
  if (b < 0xF0) return 3;
  return 4;
}

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

re2::RE2::Options Options(int64_t max_mem) {
  re2::RE2::Options options;
  options.set_encoding(re2::RE2::Options::EncodingUTF8);
  options.set_posix_syntax(false);
  options.set_longest_match(false);
  options.set_log_errors(false);
  options.set_case_sensitive(true);
  options.set_max_mem(max_mem);
  return options;
}

// RE2 builds some parts of a compiled expression on first use, inside std::call_once: the
// reverse program that finds where a match starts, the maps of the group names and the
// automaton of each kind of search. They are built here, for a copy held by one search before
// it is searched, where an allocation failure reaches the caller of the search as
// std::bad_alloc, rather than in the middle of a search of some text. Searches of one
// character build the forward automata of the searches that this layer runs. Expressions
// that nothing searches never have them built.
void BuildLazyParts(const re2::RE2& re) {
  (void)re.ReverseProgramSize();
  (void)re.NamedCapturingGroups();
  (void)re.CapturingGroupNames();
  static constexpr char kProbe[] = "\n";
  const re2::StringPiece probe(kProbe, 1);
  re2::StringPiece whole;
  (void)re.Match(probe, 0, probe.size(), re2::RE2::UNANCHORED, nullptr, 0);
  (void)re.Match(probe, 0, probe.size(), re2::RE2::UNANCHORED, &whole, 1);
}

std::unique_ptr<re2::RE2> CompileCopy(std::string_view pattern) {
  return std::make_unique<re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()),
                                    Options(limits::kRegexpMaxMem));
}

}  // namespace

// Copies of the compiled expression for concurrent searches.
struct Regexp::Pool {
  std::mutex mu;
  // Copies searched before, their lazily built parts built. Its capacity holds every copy
  // made.
  std::vector<std::unique_ptr<re2::RE2>> free;
  // The expression compiled with the Regexp until a first search takes it; its lazily built
  // parts are not built yet.
  std::unique_ptr<re2::RE2> first;
  size_t made = 0;  // copies that exist, `first` included
};

// One search's own copy, returned to the pool when the search ends.
class Regexp::Lease {
 public:
  explicit Lease(const Regexp& re) : pool_(*re.pool_) {
    std::unique_ptr<re2::RE2> fresh;  // a copy never searched
    bool counted = false;             // whether `fresh` is counted in made
    {
      std::lock_guard<std::mutex> lock(pool_.mu);
      if (!pool_.free.empty()) {
        copy_ = std::move(pool_.free.back());
        pool_.free.pop_back();
      } else if (pool_.first != nullptr) {
        fresh = std::move(pool_.first);
        counted = true;
      }
    }
    if (copy_ != nullptr) return;
    if (fresh == nullptr) fresh = CompileCopy(re.pattern_);
    try {
      BuildLazyParts(*fresh);
    } catch (...) {
      // The copy goes with the failure.
      if (counted) {
        std::lock_guard<std::mutex> lock(pool_.mu);
        --pool_.made;
      }
      throw;
    }
    if (!counted) {
      // Room for every copy made, so that giving one back never allocates.
      std::lock_guard<std::mutex> lock(pool_.mu);
      pool_.free.reserve(pool_.made + 1);
      ++pool_.made;
    }
    copy_ = std::move(fresh);
  }
  ~Lease() {
    std::lock_guard<std::mutex> lock(pool_.mu);
    pool_.free.push_back(std::move(copy_));
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  const re2::RE2& get() const { return *copy_; }

 private:
  Pool& pool_;
  std::unique_ptr<re2::RE2> copy_;
};

Regexp::Regexp(std::string pattern, int groups, std::unique_ptr<re2::RE2> compiled)
    : pattern_(std::move(pattern)), groups_(groups), pool_(std::make_unique<Pool>()) {
  if (compiled != nullptr) {
    pool_->free.reserve(1);
    pool_->first = std::move(compiled);
    pool_->made = 1;
  }
}
Regexp::Regexp(Regexp&&) noexcept = default;
Regexp& Regexp::operator=(Regexp&&) noexcept = default;
Regexp::~Regexp() = default;

Result<Regexp> Regexp::Compile(std::string_view pattern, Hold hold) {
  if (UsesAnyByteEscape(pattern)) return Fail("invalid escape sequence: \\C");
  std::unique_ptr<re2::RE2> re = CompileCopy(pattern);
  if (!re->ok()) return Fail(re->error());
  const int groups = re->NumberOfCapturingGroups();
  if (hold == Hold::kPatternOnly) re.reset();
  return Regexp(std::string(pattern), groups, std::move(re));
}

int Regexp::NumGroups() const { return groups_; }

bool Regexp::Matches(std::string_view text) const {
  SanitizedText hay(text);
  const std::string_view h = hay.text();
  const Lease lease(*this);
  return lease.get().Match(re2::StringPiece(h.data(), h.size()), 0, h.size(), re2::RE2::UNANCHORED,
                           nullptr, 0);
}

template <typename Visit>
void Regexp::ForEachMatch(const SanitizedText& hay, int ngroups, Visit&& visit) const {
  const Lease lease(*this);
  ForEachMatch(lease.get(), hay, ngroups, std::forward<Visit>(visit));
}

template <typename Visit>
void Regexp::ForEachMatch(const re2::RE2& re, const SanitizedText& hay, int ngroups,
                          Visit&& visit) {
  const std::string_view h = hay.text();
  const re2::StringPiece sp_text(h.data(), h.size());
  const size_t n = static_cast<size_t>(ngroups) + 1;
  std::vector<re2::StringPiece> sp(n);
  std::vector<Range> groups(n);

  size_t pos = 0;
  bool has_prev = false;
  size_t prev_end = 0;
  while (pos <= h.size()) {
    if (!re.Match(sp_text, pos, h.size(), re2::RE2::UNANCHORED, sp.data(), static_cast<int>(n))) {
      break;
    }
    const size_t ms = static_cast<size_t>(sp[0].data() - h.data());
    const size_t me = ms + sp[0].size();
    if (!IsCharStart(h, ms)) {
      // An empty match between the bytes of one character: no character-wise search
      // would see it, so look again from the next character.
      pos = NextCharStart(h, ms);
      continue;
    }
    bool accept = true;
    if (me == pos) {
      if (has_prev && ms == prev_end) accept = false;
      pos = pos < h.size() ? pos + CharWidth(h, pos) : h.size() + 1;
    } else {
      pos = me;
    }
    prev_end = me;
    has_prev = true;
    if (!accept) continue;
    for (size_t g = 0; g < n; ++g) {
      if (sp[g].data() == nullptr) {
        groups[g] = Range{};
      } else {
        const size_t s = static_cast<size_t>(sp[g].data() - h.data());
        groups[g] = Range{hay.ToOriginal(s), hay.ToOriginal(s + sp[g].size())};
      }
    }
    if (!visit(groups)) return;
  }
}

std::vector<Range> Regexp::FindAllIndex(std::string_view text, long limit) const {
  return FindAllIndex(SanitizedText(text), limit);
}

std::vector<Range> Regexp::FindAllIndex(const SanitizedText& text, long limit) const {
  std::vector<Range> out;
  if (limit == 0) return out;
  ForEachMatch(text, 0, [&](const std::vector<Range>& g) {
    out.push_back(g[0]);
    return limit < 0 || out.size() < static_cast<size_t>(limit);
  });
  return out;
}

std::vector<Range> Regexp::FindAllIndex(const SanitizedText& text, size_t hold,
                                        uint64_t* passed_over) const {
  std::vector<Range> out;
  uint64_t passed = 0;
  ForEachMatch(text, 0, [&](const std::vector<Range>& g) {
    if (out.size() < hold) {
      out.push_back(g[0]);
    } else {
      ++passed;
    }
    return true;
  });
  *passed_over = passed;
  return out;
}

void Regexp::VisitAllThrough(const SanitizedText& text, bool (*visit)(void*, const Range&),
                             void* state) const {
  ForEachMatch(text, 0, [&](const std::vector<Range>& g) { return visit(state, g[0]); });
}

std::optional<std::vector<Range>> Regexp::FindAllIndexNear(const SanitizedText& hay,
                                                           const std::vector<size_t>& ends,
                                                           size_t max_width) const {
  const std::string_view h = hay.text();
  const size_t n = h.size();
  const re2::StringPiece sp_text(h.data(), n);
  const Lease lease(*this);
  const re2::RE2& re = lease.get();
  std::vector<Range> out;
  re2::StringPiece m;
  // The leftmost-first match in [from, to]; false when there is none.
  auto search = [&](size_t from, size_t to) {
    return re.Match(sp_text, from, to, re2::RE2::UNANCHORED, &m, 1);
  };

  // No match starts in [0, pos): pos is 0 or the end of the last match taken.
  size_t pos = 0;
  size_t next = 0;  // into ends
  while (true) {
    // A match starting at or after pos is not empty, so it ends after pos.
    while (next < ends.size() && ends[next] <= pos) ++next;
    if (next == ends.size()) break;
    const size_t end = ends[next];
    // Every match starting in [pos, from) would end before `end`, the first place at or
    // after pos where one may end: so none does.
    size_t from = end > pos + max_width ? end - max_width : pos;
    while (from > pos && !IsCharStart(h, from)) --from;
    size_t to = std::min(n, end + max_width);
    if (!search(from, to)) {
      // Every match starting in [from, to - max_width] would lie in the window.
      if (to == n) break;
      pos = std::max(pos, to - max_width + 1);
      while (pos < n && !IsCharStart(h, pos)) ++pos;
      continue;
    }
    size_t ms = static_cast<size_t>(m.data() - h.data());
    if (to < n && ms + max_width > to) {
      // A match starting before ms might reach past the window: widen it so that every
      // match starting at or before ms fits, and look again.
      to = std::min(n, ms + max_width);
      if (!search(from, to)) return std::nullopt;  // cannot happen: ms still matches
      ms = static_cast<size_t>(m.data() - h.data());
    }
    if (m.empty()) return std::nullopt;
    const size_t me = ms + m.size();
    out.push_back(Range{hay.ToOriginal(ms), hay.ToOriginal(me)});
    pos = me;
  }
  return out;
}

std::vector<Submatches> Regexp::FindAllSubmatchIndex(std::string_view text, long limit) const {
  std::vector<Submatches> out;
  if (limit == 0) return out;
  ForEachMatch(SanitizedText(text), NumGroups(), [&](const std::vector<Range>& g) {
    out.push_back(g);
    return limit < 0 || out.size() < static_cast<size_t>(limit);
  });
  return out;
}

std::string Regexp::ReplaceAll(std::string_view text, std::string_view tmpl) const {
  const bool expands = tmpl.find('$') != std::string_view::npos;
  const Lease lease(*this);
  const auto& names = lease.get().NamedCapturingGroups();
  std::string out;
  out.reserve(text.size());
  size_t last_end = 0;

  auto append_group = [&](const std::vector<Range>& g, long index) {
    if (index < 0 || static_cast<size_t>(index) >= g.size() || !g[index].matched()) return;
    out.append(text.substr(g[index].start, g[index].size()));
  };
  auto expand = [&](const std::vector<Range>& g) {
    std::string_view t = tmpl;
    while (!t.empty()) {
      const size_t dollar = t.find('$');
      if (dollar == std::string_view::npos) break;
      out.append(t.substr(0, dollar));
      t.remove_prefix(dollar + 1);
      if (!t.empty() && t[0] == '$') {
        out.push_back('$');
        t.remove_prefix(1);
        continue;
      }
      const bool brace = !t.empty() && t[0] == '{';
      size_t i = brace ? 1 : 0;
      const size_t name_start = i;
      while (i < t.size() && IsNameChar(t[i])) ++i;
      const std::string_view name = t.substr(name_start, i - name_start);
      if (name.empty() || (brace && (i >= t.size() || t[i] != '}'))) {
        out.push_back('$');  // not a reference: the dollar stays as written
        continue;
      }
      if (brace) ++i;
      t.remove_prefix(i);
      long num = 0;
      for (char c : name) {
        if (c < '0' || c > '9' || num >= 100000000) {
          num = -1;
          break;
        }
        num = num * 10 + (c - '0');
      }
      if (name.size() > 1 && name[0] == '0') num = -1;
      if (num >= 0) {
        append_group(g, num);
      } else if (auto it = names.find(std::string(name)); it != names.end()) {
        append_group(g, it->second);
      }
    }
    out.append(t);
  };

  ForEachMatch(lease.get(), SanitizedText(text), expands ? NumGroups() : 0,
               [&](const std::vector<Range>& g) {
                 out.append(text.substr(last_end, g[0].start - last_end));
                 if (expands) {
                   expand(g);
                 } else {
                   out.append(tmpl);
                 }
                 last_end = g[0].end;
                 return true;
               });
  out.append(text.substr(last_end));
  return out;
}

struct RegexpSet::Impl {
  explicit Impl(const re2::RE2::Options& options) : set(options, re2::RE2::UNANCHORED) {}
  re2::RE2::Set set;
};

RegexpSet::RegexpSet() = default;
RegexpSet::RegexpSet(RegexpSet&&) noexcept = default;
RegexpSet& RegexpSet::operator=(RegexpSet&&) noexcept = default;
RegexpSet::~RegexpSet() = default;

Result<RegexpSet> RegexpSet::Compile(const std::vector<std::string>& patterns) {
  RegexpSet out;
  out.impl_ = std::make_unique<Impl>(Options(limits::kRegexpSetMaxMem));
  for (const std::string& p : patterns) {
    std::string error;
    if (UsesAnyByteEscape(p)) return Fail("invalid escape sequence: \\C");
    if (out.impl_->set.Add(re2::StringPiece(p.data(), p.size()), &error) < 0) {
      return Fail(error);
    }
  }
  if (!out.impl_->set.Compile()) return Fail("pattern set too large");
  // The set's automaton is built on its first search, inside std::call_once: built here.
  std::vector<int> hits;
  (void)out.impl_->set.Match(re2::StringPiece("\n", 1), &hits);
  return out;
}

std::optional<std::vector<int>> RegexpSet::Matching(const SanitizedText& text) const {
  std::vector<int> hits;
  re2::RE2::Set::ErrorInfo info{};
  const std::string_view h = text.text();
  if (!impl_->set.Match(re2::StringPiece(h.data(), h.size()), &hits, &info)) {
    if (info.kind != re2::RE2::Set::kNoError) return std::nullopt;
    return std::vector<int>{};
  }
  std::sort(hits.begin(), hits.end());
  return hits;
}

}  // namespace sarvo::regexp
