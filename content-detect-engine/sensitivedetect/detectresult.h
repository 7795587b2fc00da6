// The findings of detection: match result records by policy and rule key, and the context
// text (up to 15 characters on each side) of every matched value.
#ifndef SARVO_CONTENT_DETECT_ENGINE_SENSITIVEDETECT_DETECTRESULT_H_
#define SARVO_CONTENT_DETECT_ENGINE_SENSITIVEDETECT_DETECTRESULT_H_

#include <cstdint>
#include <ctime>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "content-detect-engine/sensitivedetect/regexp/utf8.h"
#include "utils/utilfunc/limits.h"

namespace sarvo::sensitivedetect {

// What text was matched. Detect leaves it empty; the caller fills it.
struct TextMatchContext {
  std::string MatchedTime;  // local time, "YYYY-MM-DD hh:mm:ss"
  std::string FilePath;     // for an archive member, the archive file's path
  int64_t FileSize = 0;
  int64_t TextSize = 0;
};

// The kind of a matched rule. Every detector fills all four fields (MakeRuleMatchContext).
struct RuleMatchContext {
  int64_t Type = 0;  // 1 keyword, 2 regexp, 3 data identifier, 4 secret identifier, 5 source code
  std::string Category;
  std::string Level;
  std::string ContentTag;
};

// The findings of one rule: the matched values in the order found, and at the same
// positions their context texts. The two lists always have the same length.
struct RuleMatchResult {
  RuleMatchContext RuleContext;
  std::vector<std::string> SensitiveData;
  std::vector<std::string> SensitiveDataCtx;
  // Matches of the rule found after the file had no room left for them (DetectRoom): counted
  // here, never held, so they have no value and no context.
  uint64_t PassedOver = 0;
};

// How many matches the rule found: the values held and those passed over.
inline uint64_t MatchCount(const RuleMatchResult& rule) {
  return rule.SensitiveData.size() + rule.PassedOver;
}

// What one file may still gather while it is searched: matched values (one for each value of
// each policy's rule) and the memory that they and their contexts take (HeldValueCost). A
// detector holds a value only when Take grants it, or when it is the first value of its
// policy's rule in the file (TakeFirst), which is held beyond the bounds; once a request finds
// no room the room is closed for good, and every later match is only counted
// (RuleMatchResult::PassedOver), so a text full of matches costs a count, not memory. The
// matches of a policy in counted_only take nothing from the room. Used by one detection call
// at a time.
namespace detail {
// A set of (policy id, rule key) pairs in one array (open addressing), asked once for each rule
// of each detection call: no allocation for each pair, as a node set would make.
class RulePairSet {
 public:
  bool Contains(int64_t policy_id, int64_t rule_key) const;
  // Adds the pair; false when it was there.
  bool Insert(int64_t policy_id, int64_t rule_key);

 private:
  static constexpr int64_t kFree = std::numeric_limits<int64_t>::min();  // no rule has it
  struct Slot {
    int64_t policy_id = 0;
    int64_t rule_key = kFree;
  };
  size_t Find(int64_t policy_id, int64_t rule_key) const;  // its slot, or the free one
  std::vector<Slot> slots_;                                // a power of two, half full at most
  size_t size_ = 0;
};
}  // namespace detail

struct DetectRoom {
  // The bound that closed the room.
  enum class Reached { kNone, kValues, kBytes };

  DetectRoom() = default;
  DetectRoom(size_t value_bound, size_t byte_bound) : values(value_bound), bytes(byte_bound) {}

  size_t values = std::numeric_limits<size_t>::max();
  size_t bytes = std::numeric_limits<size_t>::max();
  Reached reached = Reached::kNone;

  bool open() const { return reached == Reached::kNone; }
  // Grants one value of `cost` bytes, or closes the room and refuses it.
  bool Take(size_t cost) {
    if (reached != Reached::kNone) return false;
    if (values == 0) {
      reached = Reached::kValues;
      return false;
    }
    if (cost > bytes) {
      reached = Reached::kBytes;
      return false;
    }
    --values;
    bytes -= cost;
    return true;
  }
  // Closes the room at its bound of values: a search that kept no more matches than the
  // room could take found more.
  void CloseAtValues() {
    if (reached == Reached::kNone) reached = Reached::kValues;
  }
  // The most values that can still be granted (0 once closed).
  size_t ValuesLeft() const { return open() ? values : 0; }

  // Whether the rule `rule_key` of policy `policy_id` holds its first value of the file with
  // this match: true once per rule and policy, and then the value is held outside the bounds
  // (no Take), so that every rule that matches a file keeps its first finding whatever the
  // other rules' matches took before it.
  // A room without bounds grants every value anyway and keeps no record.
  bool TakeFirst(int64_t policy_id, int64_t rule_key) {
    return !bounded() || first_held_.Insert(policy_id, rule_key);
  }
  // Whether the rule already holds its first value of the file.
  bool HoldsFirst(int64_t policy_id, int64_t rule_key) const {
    return bounded() && first_held_.Contains(policy_id, rule_key);
  }
  bool bounded() const {
    return values != std::numeric_limits<size_t>::max() ||
           bytes != std::numeric_limits<size_t>::max();
  }
  // The policies whose matches are only counted beyond each rule's first value (their
  // responses use no values): they take nothing from the room.
  std::set<int64_t> counted_only;
  bool CountsOnly(int64_t policy_id) const { return counted_only.count(policy_id) > 0; }

 private:
  detail::RulePairSet first_held_;
};

// The memory that one held value of `value_bytes` bytes and its context take, as a room
// counts it: their two string objects and the heap blocks of their bytes, the context taken
// as the value with 15 one-byte characters on each side.
// (Inline: it is asked once for every match.)
namespace detail {
// The heap block of a string of this capacity (glibc's 16-byte granules with an 8-byte
// header, 32 bytes at least); none while the string lives inside its object.
inline size_t HeapBlockOf(size_t capacity) {
  if (capacity <= 15) return 0;
  return capacity + 1 + 8 + 15 < 32 ? 32 : (capacity + 1 + 8 + 15) / 16 * 16;
}
}  // namespace detail
inline size_t HeldValueCost(size_t value_bytes) {
  return 2 * sizeof(std::string) + detail::HeapBlockOf(value_bytes) +
         detail::HeapBlockOf(value_bytes + 2 * limits::kMatchContextChars);
}

// The memory that a held string takes: its object and its heap block.
inline size_t HeldStringBytes(const std::string& s) {
  return sizeof(std::string) + detail::HeapBlockOf(s.capacity());
}

// The findings of one policy, keyed by rule key (see policydefinition::RuleKey).
struct PolicyMatchResult {
  std::map<int64_t, std::shared_ptr<RuleMatchResult>> RulesMatchResult;
};

// The findings of one text (or of one file). A policy has an entry only when it found
// something.
struct MatchResult {
  TextMatchContext TextContext;
  std::map<int64_t, std::shared_ptr<PolicyMatchResult>> PoliciesMatchResult;
};

// The rule context every detector sets: Type = type, Category "N/A", Level "L5", no tag.
RuleMatchContext MakeRuleMatchContext(int64_t type);

// Adds one policy's fresh findings to result: the record becomes the policy's entry when
// it has none, else each rule entry of fresh replaces the entry with the same rule key.
// A fresh record without rule entries adds nothing.
void MergePolicyMatchResult(MatchResult& result, int64_t policy_id,
                            std::shared_ptr<PolicyMatchResult> fresh);

// The local time t written as "YYYY-MM-DD hh:mm:ss" (24-hour clock), as MatchedTime holds it.
std::string FormatMatchedTime(std::time_t t);

// The context of each match [start, end) of text, in the same order: up to 15 characters
// before the match, the matched bytes unchanged, and up to 15 characters after it.
// Characters are Unicode code points; in the two sides each byte that does not begin a
// valid UTF-8 sequence counts as one character and is written as U+FFFD. Offsets are
// clamped to the text. The cost is a constant per match, independent of the text size.
std::vector<std::string> GetSurroundingCharsV2(
    std::string_view text, const std::vector<std::pair<int64_t, int64_t>>& matches);

// The same for unsigned 64-bit offsets, as the multi-pattern engine reports them.
std::vector<std::string> GetSurroundingCharsV2HS(
    std::string_view text, const std::vector<std::pair<uint64_t, uint64_t>>& matches);

// The context of one match (what both functions above compute per match).
std::string SurroundingChars(std::string_view text, size_t start, size_t end);

// The same three over a text shared by the detectors of one detection call. They give the
// same contexts; where the text is valid UTF-8 (which they ask of it once) they only count
// character starts and copy bytes.
std::string SurroundingChars(const regexp::ScanText& text, size_t start, size_t end);
std::vector<std::string> GetSurroundingCharsV2(
    const regexp::ScanText& text, const std::vector<std::pair<int64_t, int64_t>>& matches);
std::vector<std::string> GetSurroundingCharsV2HS(
    const regexp::ScanText& text, const std::vector<std::pair<uint64_t, uint64_t>>& matches);

}  // namespace sarvo::sensitivedetect

#endif  // SARVO_CONTENT_DETECT_ENGINE_SENSITIVEDETECT_DETECTRESULT_H_
