// Match result helpers and the context of a match.
#include "content-detect-engine/sensitivedetect/detectresult.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "content-detect-engine/sensitivedetect/regexp/utf8.h"
#include "utils/utilfunc/limits.h"

namespace sarvo::sensitivedetect {

namespace detail {

size_t RulePairSet::Find(int64_t policy_id, int64_t rule_key) const {
  const uint64_t mixed =
      (static_cast<uint64_t>(policy_id) * 0x9E3779B97F4A7C15ULL) ^ static_cast<uint64_t>(rule_key);
  const size_t mask = slots_.size() - 1;
  size_t at = static_cast<size_t>((mixed * 0xBF58476D1CE4E5B9ULL) >> 17) & mask;
  while (slots_[at].rule_key != kFree &&
         (slots_[at].policy_id != policy_id || slots_[at].rule_key != rule_key)) {
    at = (at + 1) & mask;
  }
  return at;
}

bool RulePairSet::Contains(int64_t policy_id, int64_t rule_key) const {
  return !slots_.empty() && slots_[Find(policy_id, rule_key)].rule_key != kFree;
}

bool RulePairSet::Insert(int64_t policy_id, int64_t rule_key) {
  if (Contains(policy_id, rule_key)) return false;
  if ((size_ + 1) * 2 > slots_.size()) {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 16 : old.size() * 2, Slot{});
    for (const Slot& s : old) {
      if (s.rule_key != kFree) slots_[Find(s.policy_id, s.rule_key)] = s;
    }
  }
  slots_[Find(policy_id, rule_key)] = Slot{policy_id, rule_key};
  ++size_;
  return true;
}

}  // namespace detail
namespace {

using regexp::DecodedRune;
using regexp::DecodeRune;

constexpr size_t kSide = limits::kMatchContextChars;
// Every character spans at most four bytes, so this many bytes hold at least kSide of them.
constexpr size_t kSideBytes = 4 * kSide;
// The bytes the fast context walk looks at on each side of a match.
constexpr size_t kWindowBytes = 64;

bool IsContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Whether text[p] begins a character of the decoding from the start of the text. Only a
// lead byte up to three bytes back can cover p, and a lead byte always begins a character,
// so the answer needs no decoding from the start.
bool IsCharStart(std::string_view text, size_t p) {
  if (p == 0 || p >= text.size()) return true;
  if (!IsContinuation(static_cast<unsigned char>(text[p]))) return true;
  for (size_t back = 1; back <= 3 && back <= p; ++back) {
    const size_t q = p - back;
    const auto b = static_cast<unsigned char>(text[q]);
    if (IsContinuation(b)) continue;
    if (b < 0xC0) return true;  // ASCII covers nothing beyond itself
    return DecodeRune(text, q).width <= back;
  }
  return true;
}

// Appends text[from, to) with every invalid byte written as U+FFFD.
// REQUIRES: from begins a character.
void AppendSanitised(std::string& out, std::string_view text, size_t from, size_t to) {
  size_t i = from;
  while (i < to) {
    const DecodedRune r = DecodeRune(text, i);
    if (r.rune == regexp::kReplacementChar && r.width == 1) {
      regexp::AppendRune(out, regexp::kReplacementChar);
    } else {
      out.append(text.data() + i, std::min(r.width, to - i));
    }
    i += r.width;
  }
}

// Character starts among the kWindowBytes (64) bytes at p: bit i set when p[i] is no
// continuation byte. REQUIRES: 64 bytes readable at p.
#if defined(__SSE2__)
uint64_t CharStartMask(const char* p) {
  // A continuation byte is 0x80-0xBF, -128 to -65 as a signed byte.
  const __m128i limit = _mm_set1_epi8(-65);
  uint64_t mask = 0;
  for (int k = 0; k < 4; ++k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    mask |=
        static_cast<uint64_t>(static_cast<uint16_t>(_mm_movemask_epi8(_mm_cmpgt_epi8(v, limit))))
        << (16 * k);
  }
  return mask;
}

// Per byte of x, the number of its set bits counted from byte 0 up to that byte.
uint64_t ByteRanks(uint64_t x) {
  uint64_t c = x - ((x >> 1) & 0x5555555555555555);
  c = (c & 0x3333333333333333) + ((c >> 2) & 0x3333333333333333);
  c = (c + (c >> 4)) & 0x0F0F0F0F0F0F0F0F;
  return c * 0x0101010101010101;  // no byte exceeds 64: no carry between bytes
}

int BitCount(uint64_t x) { return static_cast<int>(ByteRanks(x) >> 56); }

// kSelectInByte[b][r]: the position of the set bit of byte b with r set bits below it.
constexpr auto kSelectInByte = [] {
  std::array<std::array<uint8_t, 8>, 256> t{};
  for (unsigned b = 0; b < 256; ++b) {
    uint8_t r = 0;
    for (uint8_t i = 0; i < 8; ++i) {
      if (b & (1u << i)) t[b][r++] = i;
    }
  }
  return t;
}();

// The position of the set bit of x with `rank` set bits below it, in a few steps whatever
// the rank (a side's walk would clear one bit per character). REQUIRES: rank < BitCount(x).
inline int SelectBit(uint64_t x, int rank) {
  constexpr uint64_t kOnes = 0x0101010101010101;
  constexpr uint64_t kHigh = 0x8080808080808080;
  const uint64_t ranks = ByteRanks(x);
  // The byte that holds the bit: the first whose running count passes rank.
  const uint64_t past = ((ranks | kHigh) - static_cast<uint64_t>(rank + 1) * kOnes) & kHigh;
  const int byte = __builtin_ctzll(past) / 8;
  // The running count of the bytes below (shifted in two steps: byte may be 0).
  const int below = static_cast<int>(((ranks << 8) >> (8 * byte)) & 0xFF);
  return 8 * byte + kSelectInByte[(x >> (8 * byte)) & 0xFF][rank - below];
}
#endif

// SurroundingChars over valid UTF-8 where start and end begin characters: every byte that
// is no continuation begins a character and nothing needs replacing.
std::string ValidSurroundingChars(std::string_view text, size_t start, size_t end) {
  static_assert(kSideBytes + 4 <= kWindowBytes, "a window holds a side and the next start");
  size_t before = start;
  size_t after = end;
#if defined(__SSE2__)
  // Away from the text's edges, find the character starts of a side at once from a mask of
  // the window (valid text there holds more than kSide characters) instead of byte by byte.
  if (start >= kWindowBytes) {
    const uint64_t m = CharStartMask(text.data() + start - kWindowBytes);
    // The side begins at the kSide-th highest start of the window.
    before = start - kWindowBytes +
             static_cast<size_t>(SelectBit(m, BitCount(m) - static_cast<int>(kSide)));
  } else {
    for (size_t n = 0; n < kSide && before > 0;) {
      --before;
      if (!IsContinuation(static_cast<unsigned char>(text[before]))) ++n;
    }
  }
  if (end + kWindowBytes <= text.size()) {
    // Bit 0, end itself, is set: the side ends where the (kSide + 1)-th start is.
    const uint64_t m = CharStartMask(text.data() + end);
    after = end + static_cast<size_t>(SelectBit(m, static_cast<int>(kSide)));
  } else {
    for (size_t n = 0; n < kSide && after < text.size(); ++n) {
      ++after;
      while (after < text.size() && IsContinuation(static_cast<unsigned char>(text[after]))) {
        ++after;
      }
    }
  }
#else
  for (size_t n = 0; n < kSide && before > 0;) {
    --before;
    if (!IsContinuation(static_cast<unsigned char>(text[before]))) ++n;
  }
  for (size_t n = 0; n < kSide && after < text.size(); ++n) {
    ++after;
    while (after < text.size() && IsContinuation(static_cast<unsigned char>(text[after]))) {
      ++after;
    }
  }
#endif
  return std::string(text.substr(before, after - before));
}

std::string SharedSurroundingChars(const regexp::ScanText& shared, size_t start, size_t end) {
  const std::string_view text = shared.original();
  start = std::min(start, text.size());
  end = std::clamp(end, start, text.size());
  const auto begins = [&](size_t p) {
    return p >= text.size() || !IsContinuation(static_cast<unsigned char>(text[p]));
  };
  // The fast walk needs valid text only where it looks: the side's bytes and the byte after
  // the last character it takes.
  if (begins(start) && begins(end) &&
      shared.ValidAround(start > kWindowBytes ? start - kWindowBytes : 0, end + kWindowBytes)) {
    return ValidSurroundingChars(text, start, end);
  }
  return SurroundingChars(text, start, end);
}

template <typename Text, typename Offset>
std::vector<std::string> Contexts(const Text& text,
                                  const std::vector<std::pair<Offset, Offset>>& matches) {
  std::vector<std::string> out;
  out.reserve(matches.size());
  size_t size;
  if constexpr (std::is_same_v<Text, regexp::ScanText>) {
    size = text.original().size();
  } else {
    size = text.size();
  }
  const auto clamp = [&](Offset v) {
    if constexpr (std::is_signed_v<Offset>) {
      if (v < 0) return size_t{0};
    }
    return std::min(static_cast<size_t>(v), size);
  };
  for (const auto& [s, e] : matches) {
    const size_t start = clamp(s);
    if constexpr (std::is_same_v<Text, regexp::ScanText>) {
      out.push_back(SharedSurroundingChars(text, start, std::max(start, clamp(e))));
    } else {
      out.push_back(SurroundingChars(text, start, std::max(start, clamp(e))));
    }
  }
  return out;
}

}  // namespace

RuleMatchContext MakeRuleMatchContext(int64_t type) {
  return RuleMatchContext{type, "N/A", "L5", ""};
}

void MergePolicyMatchResult(MatchResult& result, int64_t policy_id,
                            std::shared_ptr<PolicyMatchResult> fresh) {
  if (fresh == nullptr || fresh->RulesMatchResult.empty()) return;
  auto [it, inserted] = result.PoliciesMatchResult.try_emplace(policy_id, fresh);
  if (inserted) return;
  if (it->second == nullptr) {
    it->second = std::move(fresh);
    return;
  }
  for (auto& [key, rule] : fresh->RulesMatchResult) it->second->RulesMatchResult[key] = rule;
}

std::string FormatMatchedTime(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string SurroundingChars(std::string_view text, size_t start, size_t end) {
  start = std::min(start, text.size());
  end = std::clamp(end, start, text.size());

  // Before: find a character start at least kSide characters back (or the text start),
  // then walk forward remembering where the last kSide characters begin.
  size_t from = start > kSideBytes ? start - kSideBytes : 0;
  while (!IsCharStart(text, from)) ++from;
  size_t starts[kSide];
  size_t count = 0;
  for (size_t i = from; i < start; i += DecodeRune(text, i).width) starts[count++ % kSide] = i;
  const size_t before = count >= kSide ? starts[count % kSide] : from;

  std::string out;
  out.reserve((start - before) + (end - start) + 4 * kSide);
  AppendSanitised(out, text, before, start);
  out.append(text.substr(start, end - start));
  // After: up to kSide characters from the end of the match.
  size_t after = end;
  for (size_t n = 0; n < kSide && after < text.size(); ++n) after += DecodeRune(text, after).width;
  AppendSanitised(out, text, end, after);
  return out;
}

std::vector<std::string> GetSurroundingCharsV2(
    std::string_view text, const std::vector<std::pair<int64_t, int64_t>>& matches) {
  return Contexts(text, matches);
}

std::vector<std::string> GetSurroundingCharsV2HS(
    std::string_view text, const std::vector<std::pair<uint64_t, uint64_t>>& matches) {
  return Contexts(text, matches);
}

std::string SurroundingChars(const regexp::ScanText& text, size_t start, size_t end) {
  return SharedSurroundingChars(text, start, end);
}

std::vector<std::string> GetSurroundingCharsV2(
    const regexp::ScanText& text, const std::vector<std::pair<int64_t, int64_t>>& matches) {
  return Contexts(text, matches);
}

std::vector<std::string> GetSurroundingCharsV2HS(
    const regexp::ScanText& text, const std::vector<std::pair<uint64_t, uint64_t>>& matches) {
  return Contexts(text, matches);
}

}  // namespace sarvo::sensitivedetect
