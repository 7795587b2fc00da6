// The masking patterns of the validators and the one place where they are applied.
#ifndef SARVO_CONTENT_DETECT_ENGINE_SENSITIVEDETECT_BASICDETECTOR_DATAIDENTIFIER_DI_MASKING_H_
#define SARVO_CONTENT_DETECT_ENGINE_SENSITIVEDETECT_BASICDETECTOR_DATAIDENTIFIER_DI_MASKING_H_

#include <string>
#include <string_view>

namespace sarvo::dataidentifier::detail {

// The fixed masking rewrites; each is a pattern and a replacement template.
enum class MaskKind {
  kIdCard15,  // (\d{6})\d{6}(\d{3})  -> $1******$2
  kIdCard18,  // (\d{6})\d{8}(\d{3}[\dXx]) -> $1******$2 (a check character X or x is kept)
  kMobile,    // (\d{3})-?\d{4}-?(\d{4}) -> $1******$2
  kLandline,  // area code, separator and first local digit kept, rest of the line masked
  kAddress,   // province-level name, city and district kept, rest of the line masked
  kEmail,     // ([0-9a-zA-Z]).*(@.*) -> $1******$2
  kCard,      // (\d{4})\d+(\d{4})    -> $1******$2
};

// The pattern and the replacement template of a kind, as the regular-expression layer reads
// them.
std::string_view MaskPattern(MaskKind kind);
std::string_view MaskReplacement(MaskKind kind);

// Replaces every non-overlapping match of the kind's pattern in value, leftmost first; the
// text between matches stays. The kinds whose matches are runs of digits in fixed places
// (identity cards, mobile numbers, cards) are rewritten by position; the others through
// their patterns, compiled once and shared by every thread.
std::string ApplyMask(MaskKind kind, std::string_view value);

// The same, always through the kind's pattern (what the positional rewrites must equal).
std::string ApplyMaskByPattern(MaskKind kind, std::string_view value);

// The masking of a bank card match: the card pattern, and in addition a number written in
// groups of digits joined by single blanks or dashes ("4111 1111 1111 1111",
// "6222-0212-3456-7890-123") whose groups hold nine or more digits in all, none of them nine
// on its own, becomes its first four digits, six asterisks and its last four digits, as the
// same number written without separators does. A grouped number with a group of nine or more
// digits is masked group by group by the pattern.
std::string MaskCardNumber(std::string_view value);

}  // namespace sarvo::dataidentifier::detail

#endif  // SARVO_CONTENT_DETECT_ENGINE_SENSITIVEDETECT_BASICDETECTOR_DATAIDENTIFIER_DI_MASKING_H_
