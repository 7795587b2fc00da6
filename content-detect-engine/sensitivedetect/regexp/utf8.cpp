// Validation and sanitising of UTF-8 text.
#include "content-detect-engine/sensitivedetect/regexp/utf8.h"

#include <algorithm>
#include <cstring>

namespace sarvo::regexp {

bool IsValidUtf8(std::string_view text) {
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    // Skip ASCII eight bytes at a time.
    if (i + 8 <= n) {
      uint64_t word;
      std::memcpy(&word, text.data() + i, sizeof word);
      if ((word & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const DecodedRune r = DecodeRune(text, i);
    if (r.rune == kReplacementChar && r.width == 1) return false;
    i += r.width;
  }
  return true;
}

SanitizedText::SanitizedText(std::string_view original) : original_(original), text_(original) {
  if (IsValidUtf8(original)) return;
  copy_.reserve(original.size() + original.size() / 8 + 16);
  size_t i = 0;
  while (i < original.size()) {
    const DecodedRune r = DecodeRune(original, i);
    if (r.rune == kReplacementChar && r.width == 1) {
      replaced_.push_back(copy_.size());
      AppendRune(copy_, kReplacementChar);
    } else {
      copy_.append(original.data() + i, r.width);
    }
    i += r.width;
  }
  text_ = copy_;
}

size_t SanitizedText::ToOriginal(size_t offset) const {
  if (replaced_.empty()) return offset;
  // The last replacement that begins at or before offset.
  auto it = std::upper_bound(replaced_.begin(), replaced_.end(), offset);
  if (it == replaced_.begin()) return offset;
  --it;
  const size_t before = static_cast<size_t>(it - replaced_.begin());  // wholly before *it
  if (offset >= *it + 3) return offset - 2 * (before + 1);
  return *it - 2 * before;
}

}  // namespace sarvo::regexp
