// The Hyperscan multi-pattern engine.
#include "content-detect-engine/sensitivedetect/basicdetector/dcaengine/dcaengine.h"

#include <fmt/printf.h>
#include <hs/hs.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "content-detect-engine/sensitivedetect/regexp/utf8.h"
#include "utils/ctrlledprint/ctrlledprint.h"

namespace sarvo::dcaengine {
namespace {

// The compile flags every expression gets: leftmost start of match, Unicode properties,
// UTF-8, empty matches allowed.
constexpr unsigned kBaseFlags =
    HS_FLAG_SOM_LEFTMOST | HS_FLAG_UCP | HS_FLAG_UTF8 | HS_FLAG_ALLOWEMPTY;

unsigned FlagsOf(const RegexpFlags& f) {
  unsigned flags = kBaseFlags;
  if (f.Caseless) flags |= HS_FLAG_CASELESS;
  if (f.DotAll) flags |= HS_FLAG_DOTALL;
  if (f.MultiLine) flags |= HS_FLAG_MULTILINE;
  return flags;
}

// The flag letters, sorted by character code.
std::string FlagLetters(unsigned flags) {
  std::string out;
  if (flags & HS_FLAG_UTF8) out += '8';
  if (flags & HS_FLAG_SOM_LEFTMOST) out += 'L';
  if (flags & HS_FLAG_ALLOWEMPTY) out += 'V';
  if (flags & HS_FLAG_UCP) out += 'W';
  if (flags & HS_FLAG_CASELESS) out += 'i';
  if (flags & HS_FLAG_MULTILINE) out += 'm';
  if (flags & HS_FLAG_DOTALL) out += 's';
  return out;
}

std::string WrittenPattern(uint64_t id, const std::string& pattern, unsigned flags) {
  return fmt::format("{}:/{}/{}", id, pattern, FlagLetters(flags));
}

const char* Bool(char b) { return b ? "true" : "false"; }

std::string HsErrorText(hs_error_t e) {
  switch (e) {
    case HS_INVALID:
      return "HS_INVALID: a parameter was invalid";
    case HS_NOMEM:
      return "HS_NOMEM: a memory allocation failed";
    case HS_SCAN_TERMINATED:
      return "HS_SCAN_TERMINATED: the scan was terminated";
    case HS_COMPILER_ERROR:
      return "HS_COMPILER_ERROR: the pattern compiler failed";
    case HS_DB_VERSION_ERROR:
      return "HS_DB_VERSION_ERROR: the database was built by another version";
    case HS_DB_PLATFORM_ERROR:
      return "HS_DB_PLATFORM_ERROR: the database was built for another platform";
    case HS_DB_MODE_ERROR:
      return "HS_DB_MODE_ERROR: the database was built for another mode";
    case HS_BAD_ALIGN:
      return "HS_BAD_ALIGN: a parameter was not correctly aligned";
    case HS_BAD_ALLOC:
      return "HS_BAD_ALLOC: the allocator did not return aligned memory";
    case HS_SCRATCH_IN_USE:
      return "HS_SCRATCH_IN_USE: the scratch space was already in use";
    case HS_ARCH_ERROR:
      return "HS_ARCH_ERROR: the processor is not supported";
    case HS_INSUFFICIENT_SPACE:
      return "HS_INSUFFICIENT_SPACE: a buffer was too small";
    default:
      return fmt::format("Hyperscan error {}", e);
  }
}

// The state of one scan, handed to the match callback.
struct multi_match_context_t {
  detail::RangeCollector* id_matches_map;
  uint64_t base;  // offset of the scanned piece in the whole text
};

int multi_match_callback(unsigned int id, unsigned long long from, unsigned long long to,
                         unsigned int /*flags*/, void* ctx) {
  auto* c = static_cast<multi_match_context_t*>(ctx);
  c->id_matches_map->Add(id, c->base + from, c->base + to);
  return 0;  // go on scanning
}

// The compiler's error report of one call, freed when the holder goes.
class CompileErrorReport {
 public:
  CompileErrorReport() = default;
  ~CompileErrorReport() {
    if (report_ != nullptr) hs_free_compile_error(report_);
  }
  CompileErrorReport(const CompileErrorReport&) = delete;
  CompileErrorReport& operator=(const CompileErrorReport&) = delete;

  // Where the library writes its report. REQUIRES: no report is held yet.
  hs_compile_error_t** out() { return &report_; }
  // The library's message, or `otherwise` when it wrote no report.
  std::string message(std::string otherwise) const {
    return report_ != nullptr ? std::string(report_->message) : std::move(otherwise);
  }
  // The index of the expression that the report is about; -1 when it names none.
  int expression() const { return report_ != nullptr ? report_->expression : -1; }

 private:
  hs_compile_error_t* report_ = nullptr;
};

// One expression handed to MultiCompile; the pattern must outlive it.
struct CompiledExpression {
  const char* pattern;
  unsigned flags;
  unsigned id;
};

// Compiles expressions into one block-mode database. An expression that the compiler refuses
// is left out and the rest are compiled again, until the compiler takes all that are left,
// fails without naming an expression, or refuses the only one left. Construct, then check
// ok(); the database stays here (and is freed with this) until Release.
class MultiCompile {
 public:
  // An expression left out, by its index in the given list, with the compiler's message.
  struct Refused {
    size_t index;
    std::string message;
  };

  // before_attempt, when set, is called with the number of expressions before each attempt.
  explicit MultiCompile(std::vector<CompiledExpression> expressions,
                        const std::function<void(size_t)>& before_attempt = nullptr);
  ~MultiCompile() {
    if (db_ != nullptr) hs_free_database(db_);
  }
  MultiCompile(const MultiCompile&) = delete;
  MultiCompile& operator=(const MultiCompile&) = delete;

  bool ok() const { return db_ != nullptr; }
  // The compiler's message of the last attempt. REQUIRES: !ok().
  const std::string& error() const { return error_; }
  // The expressions left out, in the order refused; the last one too when refusing it made
  // the compile fail.
  const std::vector<Refused>& refused() const { return refused_; }
  // How long the attempt that succeeded took. REQUIRES: ok().
  double milliseconds() const { return milliseconds_; }
  // Hands over the database. REQUIRES: ok().
  hs_database_t* Release() { return std::exchange(db_, nullptr); }

 private:
  hs_database_t* db_ = nullptr;
  std::string error_;
  std::vector<Refused> refused_;
  double milliseconds_ = 0;
};

MultiCompile::MultiCompile(std::vector<CompiledExpression> expressions,
                           const std::function<void(size_t)>& before_attempt) {
  // index[i]: where the ith expression still compiled lies in the given list.
  std::vector<size_t> index(expressions.size());
  for (size_t i = 0; i < index.size(); ++i) index[i] = i;
  while (true) {
    if (before_attempt) before_attempt(expressions.size());
    std::vector<const char*> patterns;
    std::vector<unsigned> flags;
    std::vector<unsigned> ids;
    for (const CompiledExpression& e : expressions) {
      patterns.push_back(e.pattern);
      flags.push_back(e.flags);
      ids.push_back(e.id);
    }
    CompileErrorReport report;
    const auto started = std::chrono::steady_clock::now();
    const hs_error_t r = hs_compile_multi(patterns.data(), flags.data(), ids.data(),
                                          static_cast<unsigned>(expressions.size()), HS_MODE_BLOCK,
                                          nullptr, &db_, report.out());
    if (r == HS_SUCCESS) {
      milliseconds_ =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
              .count();
      return;
    }
    db_ = nullptr;
    error_ = report.message(HsErrorText(r));
    const int bad = report.expression();
    if (bad < 0 || static_cast<size_t>(bad) >= expressions.size()) return;
    const auto at = static_cast<ptrdiff_t>(bad);
    refused_.push_back({index[static_cast<size_t>(bad)], error_});
    if (expressions.size() == 1) return;
    expressions.erase(expressions.begin() + at);
    index.erase(index.begin() + at);
  }
}

}  // namespace

namespace detail {

void RangeCollector::Add(uint64_t id, uint64_t from, uint64_t to) {
  PerId& p = ids_[id];
  auto same_start = p.by_start.find(from);
  const size_t none = p.ranges.size();
  const size_t i1 = same_start == p.by_start.end() ? none : same_start->second;

  // The first range (in report order) that takes the match: i1 when it is the earliest,
  // or an earlier range that holds [from, to).
  size_t taker = i1;
  bool widen = i1 != none;
  if (to >= p.max_end || p.ranges.empty()) {
    // Every range ends at or before max_end, so only ranges ending exactly at `to` (which
    // then equals max_end) can hold the match.
    if (to == p.max_end) {
      for (size_t j : p.at_max_end) {
        if (j < taker && p.ranges[j].first < from) {
          taker = j;
          widen = false;
        }
      }
    }
  } else {
    for (size_t j = 0; j < std::min(taker, p.ranges.size()); ++j) {
      if (p.ranges[j].first < from && p.ranges[j].second >= to) {
        taker = j;
        widen = false;
        break;
      }
    }
  }

  if (to > p.max_end) {
    p.max_end = to;
    p.at_max_end.clear();
  }
  if (taker != none && !widen) return;  // inside an earlier range
  if (widen) {
    HsRange& r = p.ranges[i1];
    if (to > r.second) {
      r.second = to;
      if (to == p.max_end) p.at_max_end.push_back(i1);
    }
    return;
  }
  if (kept_ >= hold_ && !p.ranges.empty()) {
    // Past the hold: counted, the last counted range standing for the others.
    HsRange& last = p.last_passed;
    if (p.passed > 0 && last.first == from) {
      last.second = std::max(last.second, to);
      return;
    }
    if (p.passed > 0 && last.first < from && last.second >= to) return;
    ++p.passed;
    last = {from, to};
    return;
  }
  ++kept_;
  p.by_start.emplace(from, p.ranges.size());
  p.ranges.emplace_back(from, to);
  if (to == p.max_end) p.at_max_end.push_back(p.ranges.size() - 1);
}

IdMatches RangeCollector::Take() {
  IdMatches out;
  for (auto& [id, p] : ids_) out.emplace(id, std::move(p.ranges));
  ids_.clear();
  return out;
}

IdCounts RangeCollector::PassedOver() const {
  IdCounts out;
  for (const auto& [id, p] : ids_) {
    if (p.passed > 0) out.emplace(id, p.passed);
  }
  return out;
}

std::vector<std::pair<size_t, size_t>> SplitScanPieces(std::string_view text, size_t max_piece) {
  std::vector<std::pair<size_t, size_t>> out;
  max_piece = std::max<size_t>(max_piece, 4);
  size_t at = 0;
  while (text.size() - at > max_piece) {
    size_t end = at + max_piece;
    const size_t nl = text.rfind('\n', end - 1);
    if (nl != std::string_view::npos && nl >= at) {
      end = nl + 1;
    } else {
      while (end > at + 1 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    }
    out.emplace_back(at, end);
    at = end;
  }
  out.emplace_back(at, text.size());
  return out;
}

}  // namespace detail

RegexpMatcher::RegexpMatcher(size_t max_piece) : max_piece_(max_piece) {}

Status RegexpMatcher::Compile(const std::vector<RegexpExpression>& expressions, int64_t count) {
  using ctrlledprint::PrintStdout;
  if (expressions.empty() || count <= 0) return Fail("Invalid parameter, cheack please!");
  const size_t n = std::min(expressions.size(), static_cast<size_t>(count));

  struct Kept {
    const RegexpExpression* expr;
    unsigned flags;
  };
  std::vector<Kept> kept;
  for (size_t i = 0; i < n; ++i) {
    const RegexpExpression& e = expressions[i];
    id_max_matches_map_[e.Id] = Pair{e.MaxMatches, false};
    id_with_duplicates_map_[e.Id] = e.WithDuplicates;
    const unsigned flags = FlagsOf(e.Flags);
    if (e.Id > std::numeric_limits<unsigned>::max()) {
      // The library reports 32-bit identifiers; a larger one would be cut and misattributed.
      const std::string message = fmt::format("identifier {} out of range", e.Id);
      PrintStdout(fmt::sprintf("ERROR: Could not get information of pattern, %s\n", message));
      rejected_.push_back({e.Id, e.Pattern, message, false});
      continue;
    }
    hs_expr_info_t* info = nullptr;
    CompileErrorReport report;
    if (hs_expression_info(e.Pattern.c_str(), flags, &info, report.out()) != HS_SUCCESS) {
      const std::string message = report.message("unknown error");
      PrintStdout(fmt::sprintf("ERROR: Could not get information of pattern, %s\n", message));
      rejected_.push_back({e.Id, e.Pattern, message, false});
      continue;
    }
    PrintStdout(ctrlledprint::Join(
                    "---> pattern", WrittenPattern(e.Id, e.Pattern, flags), "'s information:",
                    fmt::format("&{{{} {} {} {} {}}}", info->min_width, info->max_width,
                                Bool(info->unordered_matches), Bool(info->matches_at_eod),
                                Bool(info->matches_only_at_eod))) +
                "\n");
    std::free(info);
    kept.push_back({&e, flags});
  }

  // Compile; an expression the compiler refuses is left out and the rest compiled again.
  std::vector<CompiledExpression> compiled;
  for (const Kept& k : kept) {
    compiled.push_back({k.expr->Pattern.c_str(), k.flags, static_cast<unsigned>(k.expr->Id)});
  }
  MultiCompile db(std::move(compiled), [](size_t patterns) {
    PrintStdout(fmt::sprintf("Compiling Hyperscan databases with %d patterns.\n", patterns));
  });
  for (const MultiCompile::Refused& r : db.refused()) {
    rejected_.push_back({kept[r.index].expr->Id, kept[r.index].expr->Pattern, r.message, true});
  }
  if (!db.ok()) return Fail(fmt::sprintf("ERROR: Could not compile patterns, %s\n", db.error()));
  PrintStdout(
      fmt::sprintf("Hyperscan block mode database compiled in %.2f ms\n", db.milliseconds()));
  hs_.Adopt(db.Release());

  char* info = nullptr;
  if (hs_database_info(hs_.database(), &info) == HS_SUCCESS && info != nullptr) {
    PrintStdout(fmt::sprintf("Hyperscan block mode database info: %s\n", info));
    std::free(info);
  }
  size_t db_size = 0;
  if (hs_database_size(hs_.database(), &db_size) == HS_SUCCESS) {
    PrintStdout(fmt::sprintf("Hyperscan block mode database size: %d B (≈ %.2f KB)\n", db_size,
                             static_cast<double>(db_size) / 1024));
  }
  if (const hs_error_t r = hs_.AllocateScratch(); r != HS_SUCCESS) {
    return Fail(fmt::sprintf("ERROR: Unable to allocate scratch space, %s\n", HsErrorText(r)));
  }
  size_t scratch_size = 0;
  if (hs_scratch_size(hs_.prototype(), &scratch_size) == HS_SUCCESS) {
    PrintStdout(
        fmt::sprintf("Hyperscan block mode database scratch space size = %d B (≈ %.2f KB)\n",
                     scratch_size, static_cast<double>(scratch_size) / 1024));
  }
  return Ok();
}

std::optional<IdMatches> RegexpMatcher::FindAllIndex(std::string_view text,
                                                     uint64_t /*length*/) const {
  if (text.data() == nullptr) {
    ctrlledprint::PrintStdout(
        fmt::sprintf("ERROR: Unable to scan input buffer, %s\n", HsErrorText(HS_INVALID)));
    return std::nullopt;
  }
  return FindAllIndex(regexp::SanitizedText(text));
}

std::optional<IdMatches> RegexpMatcher::FindAllIndex(const regexp::SanitizedText& hay) const {
  IdCounts passed_over;
  return FindAllIndex(hay, std::numeric_limits<size_t>::max(), &passed_over);
}

std::optional<IdMatches> RegexpMatcher::FindAllIndex(const regexp::SanitizedText& hay, size_t hold,
                                                     IdCounts* passed_over) const {
  passed_over->clear();
  auto fail = [](const std::string& why) {
    ctrlledprint::PrintStdout(fmt::sprintf("ERROR: Unable to scan input buffer, %s\n", why));
    return std::nullopt;
  };
  if (!hs_.ok()) return fail(HsErrorText(HS_INVALID));
  const std::string_view h = hay.text();
  detail::RangeCollector collector(hold);
  {
    const HsDatabase::Lease scratch = hs_.Acquire();
    if (!scratch) return fail(HsErrorText(HS_NOMEM));
    for (const auto& [from, to] : detail::SplitScanPieces(h, max_piece_)) {
      multi_match_context_t ctx{&collector, from};
      const hs_error_t r =
          hs_scan(hs_.database(), h.data() + from, static_cast<unsigned>(to - from), 0,
                  scratch.get(), multi_match_callback, &ctx);
      if (r != HS_SUCCESS && r != HS_SCAN_TERMINATED) return fail(HsErrorText(r));
    }
  }

  *passed_over = collector.PassedOver();
  IdMatches out = collector.Take();
  if (hay.copied()) {
    for (auto& [id, ranges] : out) {
      for (HsRange& r : ranges) r = {hay.ToOriginal(r.first), hay.ToOriginal(r.second)};
    }
  }
  return out;
}

std::optional<IdMatches> RegexpMatcher::FindAllIndexExt(std::string_view text, uint64_t length,
                                                        int64_t /*limit*/,
                                                        bool /*with_duplicates*/) const {
  return FindAllIndex(text, length);
}

namespace {

// One reported occurrence: where it starts and which literal it is. The end follows from the
// literal's length.
struct LiteralHit {
  uint64_t from;
  uint32_t id;
};

struct literal_scan_context_t {
  std::vector<LiteralHit>* hits;
  uint64_t base;
  // Reports past the first `hold` are counted by literal in `passed` instead of kept.
  size_t hold;
  // A literal that can overlap itself ("aa") is thinned as the reports come: one that starts
  // before the end of the literal's last occurrence taken (last_end) is passed over.
  const std::vector<char>* self_overlapping;  // null when no literal can
  const std::vector<uint64_t>* length;
  std::vector<uint64_t>* last_end;
  std::vector<uint64_t>* passed;
  // Once the hold is reached: by literal, whether one of its occurrences is kept (its first
  // is kept past the hold too); empty before.
  std::vector<char>* kept;
};

int literal_match_callback(unsigned int id, unsigned long long from, unsigned long long /*to*/,
                           unsigned int /*flags*/, void* ctx) {
  auto* c = static_cast<literal_scan_context_t*>(ctx);
  const uint64_t at = c->base + from;
  if (c->self_overlapping != nullptr && (*c->self_overlapping)[id]) {
    uint64_t& last = (*c->last_end)[id];
    if (at < last) return 0;
    last = at + (*c->length)[id];
  }
  if (c->hits->size() < c->hold) {
    c->hits->push_back({at, id});
    return 0;
  }
  if (c->kept->empty()) {
    c->kept->assign(c->length->size(), 0);
    for (const LiteralHit& hit : *c->hits) (*c->kept)[hit.id] = 1;
  }
  if (!(*c->kept)[id]) {
    // Every literal that occurs keeps its first occurrence, however many others came first.
    (*c->kept)[id] = 1;
    c->hits->push_back({at, id});
    return 0;
  }
  if (c->passed->empty()) c->passed->assign(c->length->size(), 0);
  ++(*c->passed)[id];
  return 0;
}

// Whether some occurrences of s can overlap: a proper prefix of it is also its suffix.
bool SelfOverlapping(const std::string& s) {
  for (size_t k = 1; k < s.size(); ++k) {
    if (s.compare(0, k, s, s.size() - k, k) == 0) return true;
  }
  return false;
}

}  // namespace

Result<std::unique_ptr<LiteralMatcher>> LiteralMatcher::Compile(
    const std::vector<std::string>& literals) {
  if (literals.empty()) return Fail("no literals");
  std::vector<const char*> ptrs;
  std::vector<size_t> lens;
  bool holds_replacement = false;
  std::vector<unsigned> flags(literals.size(), HS_FLAG_SOM_LEFTMOST);
  std::vector<unsigned> ids;
  for (size_t i = 0; i < literals.size(); ++i) {
    if (literals[i].empty()) return Fail("empty literal");
    if (literals[i].find("\xEF\xBF\xBD") != std::string::npos) holds_replacement = true;
    ptrs.push_back(literals[i].data());
    lens.push_back(literals[i].size());
    ids.push_back(static_cast<unsigned>(i));
  }
  std::unique_ptr<LiteralMatcher> m(new LiteralMatcher());
  for (const std::string& l : literals) {
    m->length_.push_back(l.size());
    m->self_overlapping_.push_back(SelfOverlapping(l) ? 1 : 0);
    if (m->self_overlapping_.back()) m->any_self_overlapping_ = true;
  }
  m->holds_replacement_ = holds_replacement;
  CompileErrorReport report;
  hs_database_t* db = nullptr;
  if (hs_compile_lit_multi(ptrs.data(), flags.data(), ids.data(), lens.data(),
                           static_cast<unsigned>(literals.size()), HS_MODE_BLOCK, nullptr, &db,
                           report.out()) != HS_SUCCESS) {
    return Fail(report.message("compile failed"));
  }
  m->hs_.Adopt(db);
  if (const hs_error_t r = m->hs_.AllocateScratch(); r != HS_SUCCESS) return Fail(HsErrorText(r));
  return m;
}

void LiteralOccurrences::Trim(size_t entries) {
  if (ranges_.capacity() > entries) {
    ranges_ = {};
    size_ = 0;
    first_.clear();
  }
}

bool LiteralMatcher::FindAll(const regexp::SanitizedText& text, LiteralOccurrences* out,
                             size_t hold) const {
  return Scan(text.text(), text.copied() ? &text : nullptr, out, hold);
}

bool LiteralMatcher::FindAll(std::string_view text, LiteralOccurrences* out, size_t hold) const {
  return Scan(text, nullptr, out, hold);
}

bool LiteralMatcher::Scan(std::string_view h, const regexp::SanitizedText* mapped,
                          LiteralOccurrences* out, size_t hold) const {
  out->size_ = 0;
  out->first_.clear();
  out->passed_over_.clear();
  out->passed_total_ = 0;
  std::vector<uint64_t> taken_end;  // by literal, for those that can overlap themselves
  if (any_self_overlapping_) taken_end.assign(length_.size(), 0);
  std::vector<char> literal_kept;
  // All reports in one array as they come, then sorted by literal in one counting pass:
  // no list per literal to grow while the scan runs. The array stays with the thread for
  // its next scan (unless one text made it large), sparing an allocation per scan.
  thread_local std::vector<LiteralHit> hits;
  bool ok = true;
  {
    const HsDatabase::Lease scratch = hs_.Acquire();
    if (!scratch) return false;
    hits.clear();
    for (const auto& [from, to] : detail::SplitScanPieces(h, limits::kHsScanPieceBytes)) {
      literal_scan_context_t ctx{&hits,
                                 from,
                                 hold,
                                 any_self_overlapping_ ? &self_overlapping_ : nullptr,
                                 &length_,
                                 &taken_end,
                                 &out->passed_over_,
                                 &literal_kept};
      const hs_error_t r =
          hs_scan(hs_.database(), h.data() + from, static_cast<unsigned>(to - from), 0,
                  scratch.get(), literal_match_callback, &ctx);
      if (r != HS_SUCCESS) ok = false;
    }
  }
  for (const uint64_t n : out->passed_over_) out->passed_total_ += n;
  if (!ok || hits.empty()) {
    if (hits.capacity() > limits::kKeptMatchEntries) hits = {};
    return ok;
  }

  const size_t count = length_.size();
  std::vector<size_t>& first = out->first_;
  first.assign(count + 1, 0);
  for (const LiteralHit& hit : hits) ++first[hit.id + 1];
  for (size_t i = 0; i < count; ++i) first[i + 1] += first[i];
  std::vector<HsRange>& ranges = out->ranges_;
  if (ranges.size() < hits.size()) ranges.resize(hits.size());
  out->next_.assign(first.begin(), first.end() - 1);
  for (const LiteralHit& hit : hits) {
    ranges[out->next_[hit.id]++] = {hit.from, hit.from + length_[hit.id]};
  }
  if (hits.capacity() > limits::kKeptMatchEntries) hits = {};
  // Keep each literal's non-overlapping occurrences, moving them down over the ones left out.
  size_t kept = 0;
  size_t from = 0;  // where literal i's reports begin (first[i] now says where its kept ones do)
  for (size_t i = 0; i < count; ++i) {
    const size_t to = first[i + 1];
    const auto begin = ranges.begin() + static_cast<ptrdiff_t>(from);
    const auto end = ranges.begin() + static_cast<ptrdiff_t>(to);
    from = to;
    // One literal has one length, so start order is end order; sort only if the library
    // reported out of order.
    if (!std::is_sorted(begin, end)) std::sort(begin, end);
    first[i] = kept;
    uint64_t last_end = 0;
    bool any = false;
    for (auto it = begin; it != end; ++it) {
      const HsRange r = *it;
      if (any && r.first < last_end) continue;
      any = true;
      last_end = r.second;
      ranges[kept++] = mapped != nullptr
                           ? HsRange{mapped->ToOriginal(r.first), mapped->ToOriginal(r.second)}
                           : r;
    }
  }
  first[count] = kept;
  out->size_ = kept;
  return true;
}

}  // namespace sarvo::dcaengine

namespace sarvo::dcaengine {

namespace detail {

bool CandidateSafe(std::string_view p) {
  bool in_class = false;
  for (size_t i = 0; i < p.size(); ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (c >= 0x80) return false;
    if (c == '\\') {
      if (i + 1 >= p.size()) return false;
      const char e = p[++i];
      switch (e) {
        case 'd':
        case 'D':
        case 'w':
        case 'W':
        case 'n':
        case 't':
        case 'r':
        case 'f':
          break;
        case 'b':
        case 'B':
          if (in_class) return false;
          break;
        case 's':
          if (in_class) return false;
          break;
        default:
          // Punctuation stands for itself in both; letters and digits name classes,
          // references or code points that are read differently.
          if ((e >= 'a' && e <= 'z') || (e >= 'A' && e <= 'Z') || (e >= '0' && e <= '9')) {
            return false;
          }
      }
      continue;
    }
    if (in_class) {
      if (c == ']') in_class = false;
      if (c == '[' && i + 1 < p.size() && p[i + 1] == ':') return false;
      continue;
    }
    if (c == '[') {
      in_class = true;
      // A ] right after [ or [^ is a member, not the end.
      if (i + 1 < p.size() && p[i + 1] == '^') ++i;
      if (i + 1 < p.size() && p[i + 1] == ']') ++i;
      continue;
    }
    if (c == '(' && i + 1 < p.size() && p[i + 1] == '?') {
      if (i + 2 >= p.size() || p[i + 2] != ':') return false;
    }
  }
  return !in_class;
}

}  // namespace detail

namespace {

// Unicode-aware character classes are not used: without them \d, \w and \b are ASCII as in
// the leftmost-first layer, and \b is allowed at all.
constexpr unsigned kCandidateFlags = HS_FLAG_UTF8;

struct candidate_scan_context_t {
  std::vector<std::vector<size_t>>* ends;
  size_t count;
};

int candidate_match_callback(unsigned int id, unsigned long long /*from*/, unsigned long long to,
                             unsigned int /*flags*/, void* ctx) {
  auto* c = static_cast<candidate_scan_context_t*>(ctx);
  auto& list = (*c->ends)[id];
  if (list.empty() || list.back() != to) {
    list.push_back(static_cast<size_t>(to));
    // Too dense to be worth it: stop, and let every pattern search the whole text.
    if (++c->count > limits::kCandidateBase + to / limits::kCandidateSpacing) return 1;
  }
  return 0;
}

}  // namespace

Result<std::unique_ptr<CandidateMatcher>> CandidateMatcher::Compile(
    const std::vector<std::string>& patterns) {
  std::unique_ptr<CandidateMatcher> m(new CandidateMatcher());
  m->max_width_.assign(patterns.size(), 0);
  std::vector<size_t> taken;
  for (size_t i = 0; i < patterns.size(); ++i) {
    if (!detail::CandidateSafe(patterns[i])) continue;
    hs_expr_info_t* info = nullptr;
    CompileErrorReport report;
    if (hs_expression_info(patterns[i].c_str(), kCandidateFlags, &info, report.out()) !=
        HS_SUCCESS) {
      continue;
    }
    const bool bounded = info->min_width > 0 && info->max_width <= limits::kCandidateMaxWidth;
    const size_t width = info->max_width;
    std::free(info);
    if (!bounded) continue;
    m->max_width_[i] = width;
    taken.push_back(i);
  }
  constexpr const char* kNoneTaken = "no pattern can be searched for candidates";
  if (taken.empty()) return Fail(kNoneTaken);
  std::vector<CompiledExpression> compiled;
  for (size_t i : taken) {
    compiled.push_back({patterns[i].c_str(), kCandidateFlags, static_cast<unsigned>(i)});
  }
  MultiCompile db(std::move(compiled));
  // A refused pattern is left to the whole-text search.
  for (const MultiCompile::Refused& r : db.refused()) m->max_width_[taken[r.index]] = 0;
  if (!db.ok()) return Fail(db.refused().size() == taken.size() ? kNoneTaken : db.error());
  m->hs_.Adopt(db.Release());
  if (const hs_error_t r = m->hs_.AllocateScratch(); r != HS_SUCCESS) return Fail(HsErrorText(r));
  return m;
}

std::optional<std::vector<std::vector<size_t>>> CandidateMatcher::Ends(
    std::string_view text) const {
  // Pieces would cut matches at their edges and lose candidates.
  if (text.data() == nullptr || text.size() > limits::kHsScanPieceBytes) return std::nullopt;
  std::vector<std::vector<size_t>> ends(max_width_.size());
  hs_error_t r = HS_SUCCESS;
  {
    const HsDatabase::Lease scratch = hs_.Acquire();
    if (!scratch) return std::nullopt;
    candidate_scan_context_t ctx{&ends, 0};
    r = hs_scan(hs_.database(), text.data(), static_cast<unsigned>(text.size()), 0, scratch.get(),
                candidate_match_callback, &ctx);
  }
  if (r != HS_SUCCESS) return std::nullopt;
  for (std::vector<size_t>& list : ends) {
    if (!std::is_sorted(list.begin(), list.end())) {
      std::sort(list.begin(), list.end());
      list.erase(std::unique(list.begin(), list.end()), list.end());
    }
  }
  return ends;
}

}  // namespace sarvo::dcaengine
