// Normalisers of data-identifier candidates: each reduces a matched value to the canonical
// form that its validator and the rule's filters compare.
#ifndef SARVO_CONTENT_DETECT_ENGINE_SENSITIVEDETECT_BASICDETECTOR_DATAIDENTIFIER_DI_NORMALIZER_H_
#define SARVO_CONTENT_DETECT_ENGINE_SENSITIVEDETECT_BASICDETECTOR_DATAIDENTIFIER_DI_NORMALIZER_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace sarvo::dataidentifier {

// Reduces a value (read as UTF-8; a byte that does not begin a valid sequence counts as one
// U+FFFD) to its canonical form. Stateless and safe to share between threads.
class DataIdentifierNormalizer {
 public:
  virtual ~DataIdentifierNormalizer() = default;
  virtual std::string Normalize(std::string_view value) const = 0;
  // True only when Normalize(value) == value, found without building the copy (false when
  // the test would cost as much as the copy).
  virtual bool Unchanged(std::string_view /*value*/) const { return false; }
};

// Id 1: the value unchanged, byte for byte.
class NormalizerKeepAll final : public DataIdentifierNormalizer {
 public:
  std::string Normalize(std::string_view value) const override;
  bool Unchanged(std::string_view /*value*/) const override { return true; }
};

// Id 2: only the ASCII letters and digits, in order.
class NormalizerKeepOnlyAlnum final : public DataIdentifierNormalizer {
 public:
  std::string Normalize(std::string_view value) const override;
  bool Unchanged(std::string_view value) const override;
};

// Id 4: only the ASCII digits, in order.
class NormalizerKeepOnlyDigit final : public DataIdentifierNormalizer {
 public:
  std::string Normalize(std::string_view value) const override;
  bool Unchanged(std::string_view value) const override;
};

// Id 8: every character replaced by its Unicode simple lower-case mapping; an invalid byte
// becomes U+FFFD.
class NormalizerConvertToLower final : public DataIdentifierNormalizer {
 public:
  std::string Normalize(std::string_view value) const override;
};

// The normaliser with exactly this id (1, 2, 4 or 8; ids are not combined), or nullptr.
// The instances live for the whole process.
const DataIdentifierNormalizer* FindNormalizer(int64_t id);

}  // namespace sarvo::dataidentifier

#endif  // SARVO_CONTENT_DETECT_ENGINE_SENSITIVEDETECT_BASICDETECTOR_DATAIDENTIFIER_DI_NORMALIZER_H_
