// The multi-pattern engine: all regular-expression rules compiled with Hyperscan into one
// block-mode database and matched in a single pass over a text.
#ifndef SARVO_CONTENT_DETECT_ENGINE_SENSITIVEDETECT_BASICDETECTOR_DCAENGINE_DCAENGINE_H_
#define SARVO_CONTENT_DETECT_ENGINE_SENSITIVEDETECT_BASICDETECTOR_DCAENGINE_DCAENGINE_H_

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "content-detect-engine/sensitivedetect/basicdetector/dcaengine/hsdatabase.h"
#include "content-detect-engine/sensitivedetect/regexp/utf8.h"
#include "utils/utilfunc/limits.h"
#include "utils/utilfunc/result.h"

namespace sarvo::dcaengine {

struct RegexpFlags {
  bool Caseless = false;
  bool Ungreedy = false;  // has no effect
  bool DotAll = false;
  bool MultiLine = false;
};

// One expression handed to the engine.
struct RegexpExpression {
  std::string Pattern;
  uint64_t Id = 0;  // reported with each match; several expressions may share one
  RegexpFlags Flags;
  int64_t MaxMatches = 0;       // recorded per identifier, not applied
  bool WithDuplicates = false;  // recorded per identifier, not applied
};

struct Pair {
  int64_t First = 0;
  bool Second = false;
};

// A byte range [first, second) of the scanned text.
using HsRange = std::pair<uint64_t, uint64_t>;
// Identifier -> its ranges, in order of first report.
using IdMatches = std::map<uint64_t, std::vector<HsRange>>;
// Identifier -> how many of its ranges were counted and not kept.
using IdCounts = std::map<uint64_t, uint64_t>;

// An expression the engine left out, with the library's message.
struct RejectedExpression {
  uint64_t Id = 0;
  std::string Pattern;
  std::string Message;
  bool AtCompile = false;  // refused by the database compiler rather than by the parser
};

class RegexpMatchEngine {
 public:
  virtual ~RegexpMatchEngine() = default;
  // Compiles the first count expressions into the engine's database.
  virtual Status Compile(const std::vector<RegexpExpression>& expressions, int64_t count) = 0;
  // All matches of every identifier in text (length is not used: the whole text is
  // scanned); no value when the scan failed. Thread-safe after Compile.
  virtual std::optional<IdMatches> FindAllIndex(std::string_view text, uint64_t length) const = 0;
  // The same over a text sanitised once for several searches; ranges are offsets of the
  // original text.
  virtual std::optional<IdMatches> FindAllIndex(const regexp::SanitizedText& text) const {
    return FindAllIndex(text.original(), text.original().size());
  }
  // The same, keeping no more than `hold` ranges of all identifiers together, the first
  // ones found, and past them the first range of each identifier that has none kept; every
  // further range is only counted, by identifier, in *passed_over (replaced). So a text full
  // of matches costs the engine counts, not positions.
  virtual std::optional<IdMatches> FindAllIndex(const regexp::SanitizedText& text, size_t hold,
                                                IdCounts* passed_over) const {
    (void)hold;
    passed_over->clear();
    return FindAllIndex(text);
  }
  // The same; limit and with_duplicates are carried, not applied.
  virtual std::optional<IdMatches> FindAllIndexExt(std::string_view text, uint64_t length,
                                                   int64_t limit, bool with_duplicates) const = 0;
};

class RegexpMatcher final : public RegexpMatchEngine {
 public:
  // max_piece: texts longer than this are scanned in pieces cut after a line end (the
  // library takes at most 4 GiB at once).
  explicit RegexpMatcher(size_t max_piece = limits::kHsScanPieceBytes);
  RegexpMatcher(const RegexpMatcher&) = delete;
  RegexpMatcher& operator=(const RegexpMatcher&) = delete;

  // Prints each expression's information line, leaves out expressions the library cannot
  // parse, and compiles the rest into one database. An expression that the compiler
  // refuses (too large, or matching the empty string) is left out too and the rest are
  // compiled again. Fails when nothing is left, the compiler fails otherwise, or no
  // scratch space can be allocated. Every line goes to standard output.
  Status Compile(const std::vector<RegexpExpression>& expressions, int64_t count) override;

  // Invalid UTF-8 is scanned through a copy with each invalid byte as U+FFFD; ranges are
  // offsets of the original text. Each scan takes its own scratch space from a pool.
  std::optional<IdMatches> FindAllIndex(std::string_view text, uint64_t length) const override;
  std::optional<IdMatches> FindAllIndex(const regexp::SanitizedText& text) const override;
  std::optional<IdMatches> FindAllIndex(const regexp::SanitizedText& text, size_t hold,
                                        IdCounts* passed_over) const override;
  std::optional<IdMatches> FindAllIndexExt(std::string_view text, uint64_t length, int64_t limit,
                                           bool with_duplicates) const override;

  // The expressions left out by Compile, in the order they were met.
  const std::vector<RejectedExpression>& rejected() const { return rejected_; }

 private:
  size_t max_piece_;
  HsDatabase hs_;
  std::unordered_map<uint64_t, Pair> id_max_matches_map_;
  std::unordered_map<uint64_t, bool> id_with_duplicates_map_;
  std::vector<RejectedExpression> rejected_;
};

// The occurrences of every literal found by one scan, kept literal by literal in one array.
// One object may serve scan after scan: each scan overwrites it and keeps its storage.
class LiteralOccurrences {
 public:
  // Literal i's successive non-overlapping occurrences, left to right.
  std::span<const HsRange> Of(size_t i) const {
    if (i + 1 >= first_.size()) return {};
    return {ranges_.data() + first_[i], first_[i + 1] - first_[i]};
  }
  // The number of occurrences of all literals together.
  size_t size() const { return size_; }
  // Every occurrence, literal after literal: Of(i) is a part of it.
  std::span<const HsRange> All() const { return {ranges_.data(), size_}; }
  // Literal i's occurrences past the scan's hold (counted, not kept), and all literals'.
  uint64_t PassedOver(size_t i) const { return i < passed_over_.size() ? passed_over_[i] : 0; }
  uint64_t PassedOverTotal() const { return passed_total_; }
  // Gives back storage beyond `entries` occurrences, so that a long-lived object does not
  // keep what one text full of matches needed.
  void Trim(size_t entries);

 private:
  friend class LiteralMatcher;
  std::vector<HsRange> ranges_;  // the first size_ are in use
  size_t size_ = 0;
  std::vector<size_t> first_;  // literal i's are ranges_[first_[i], first_[i + 1]); empty: none
  std::vector<size_t> next_;   // where the next report of each literal goes, while sorting
  std::vector<uint64_t> passed_over_;  // by literal; empty when nothing was passed over
  uint64_t passed_total_ = 0;
};

// All occurrences of many literal strings found in one pass, for detectors whose patterns
// are plain text.
class LiteralMatcher {
 public:
  // Compiles the literals (none empty). The error is the library's message.
  static Result<std::unique_ptr<LiteralMatcher>> Compile(const std::vector<std::string>& literals);
  LiteralMatcher(const LiteralMatcher&) = delete;
  LiteralMatcher& operator=(const LiteralMatcher&) = delete;

  // For each literal (by its index in Compile's list), its successive non-overlapping
  // occurrences from left to right (an occurrence that starts before the end of the one
  // taken before it is passed over) as offsets of the original text; exactly what a
  // leftmost-first search for the literal finds. No value when the scan failed.
  // Thread-safe.
  // The occurrences go to *out (its earlier content is replaced). False when the scan
  // failed.
  // At most `hold` occurrences are kept (the first ones reported), and past them the first
  // occurrence of each literal that had none kept; those after them are only counted
  // (LiteralOccurrences::PassedOver). A literal holds no assertion, so the
  // library reports its occurrences in the order of their ends, and those of a literal that
  // can overlap itself are thinned as they come.
  bool FindAll(const regexp::SanitizedText& text, LiteralOccurrences* out,
               size_t hold = std::numeric_limits<size_t>::max()) const;
  // The same over the text as given. A valid literal that holds no U+FFFD occurs at the
  // same places of a text and of its sanitised copy, so only then is this the same.
  bool FindAll(std::string_view text, LiteralOccurrences* out,
               size_t hold = std::numeric_limits<size_t>::max()) const;

  // Whether some literal holds U+FFFD (and so must be searched in the sanitised copy).
  bool HoldsReplacementChar() const { return holds_replacement_; }

 private:
  LiteralMatcher() = default;
  HsDatabase hs_;
  std::vector<uint64_t> length_;        // of each literal, in bytes
  std::vector<char> self_overlapping_;  // of each literal: whether two occurrences can overlap
  bool any_self_overlapping_ = false;
  bool holds_replacement_ = false;
  // Scans h (offsets reported as in h); mapped maps them to the original when set.
  bool Scan(std::string_view h, const regexp::SanitizedText* mapped, LiteralOccurrences* out,
            size_t hold) const;
};

// Where each of many patterns may end a match, found in one pass: the candidates that the
// data-identifier rules then confirm with their own leftmost-first search. A pattern is
// taken only when the library's reading of it matches at least wherever the leftmost-first
// layer's does (ASCII text of the syntax both read alike, no case folding), it never
// matches the empty text and it has a bounded width; the others are left to a whole-text
// search.
class CandidateMatcher {
 public:
  // Compiles the patterns it can take (none may fail Init: a pattern it cannot take is
  // simply not covered). Fails only when it takes none.
  static Result<std::unique_ptr<CandidateMatcher>> Compile(
      const std::vector<std::string>& patterns);
  CandidateMatcher(const CandidateMatcher&) = delete;
  CandidateMatcher& operator=(const CandidateMatcher&) = delete;

  // Whether pattern i (by its index in Compile's list) is searched here, and the most bytes
  // one of its matches spans.
  bool Covers(size_t i) const { return i < max_width_.size() && max_width_[i] > 0; }
  size_t MaxWidth(size_t i) const { return max_width_[i]; }

  // For each pattern, ascending and without repeats, every offset of text at which one of
  // its matches may end (empty for a pattern not covered). REQUIRES: text is valid UTF-8.
  // No value when the scan failed, the text is too long to scan at once, or candidates come
  // so densely (more than limits::kCandidateBase + one per kCandidateSpacing bytes scanned)
  // that searching the whole text costs less. Thread-safe.
  std::optional<std::vector<std::vector<size_t>>> Ends(std::string_view text) const;

 private:
  CandidateMatcher() = default;
  HsDatabase hs_;
  std::vector<size_t> max_width_;  // 0 for a pattern not covered
};

namespace detail {

// Whether the library, without Unicode properties, reads the pattern so that it matches
// wherever the leftmost-first layer matches it: only ASCII, no flag groups, and only
// escapes that mean the same or more there (\s, which also takes \v, only outside
// brackets; no \S or \v, which would take less).
bool CandidateSafe(std::string_view pattern);

// Gathers the reported matches of one scan into per-identifier ranges: a match with the
// start of an earlier range widens that range's end; a match inside an earlier range
// (starting before it, ending at or after it) is dropped; anything else is a new range.
// The earliest range in report order that takes a match decides. Reports in ascending
// end order cost a constant each; only a report ending before an earlier one walks the
// identifier's ranges.
// At most `hold` ranges of all identifiers together are kept, and past them the first of each
// identifier; a range past them is only counted (PassedOver), the last one counted of its
// identifier standing for the counted ones when later reports are gathered (a report with
// its start widens it, one inside it is dropped), so the counts are those of keeping every
// range where reports come in end order, as the library gives them.
class RangeCollector {
 public:
  explicit RangeCollector(size_t hold = std::numeric_limits<size_t>::max()) : hold_(hold) {}
  void Add(uint64_t id, uint64_t from, uint64_t to);
  IdMatches Take();
  // The ranges counted and not kept, by identifier (only those with some).
  IdCounts PassedOver() const;

 private:
  struct PerId {
    std::vector<HsRange> ranges;
    std::unordered_map<uint64_t, size_t> by_start;
    uint64_t max_end = 0;
    std::vector<size_t> at_max_end;  // ranges whose end is max_end
    uint64_t passed = 0;             // ranges counted past the hold
    HsRange last_passed{};           // the last of them (when passed > 0)
  };
  std::map<uint64_t, PerId> ids_;
  size_t hold_;
  size_t kept_ = 0;
};

// Cuts [0, size) of text into pieces of at most max_piece bytes, each ending after a line
// end when its piece holds one, else on a character start.
std::vector<std::pair<size_t, size_t>> SplitScanPieces(std::string_view text, size_t max_piece);

}  // namespace detail
}  // namespace sarvo::dcaengine

#endif  // SARVO_CONTENT_DETECT_ENGINE_SENSITIVEDETECT_BASICDETECTOR_DCAENGINE_DCAENGINE_H_
