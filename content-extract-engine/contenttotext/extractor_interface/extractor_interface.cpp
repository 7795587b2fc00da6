// UnknownType: logs that the content is ignored and yields nothing.
#include "content-extract-engine/contenttotext/extractor_interface/extractor_interface.h"

#include "utils/ctrlledprint/ctrlledprint.h"

namespace sarvo::extractor_interface {
namespace {

// The text set after the path in each warning line.
constexpr std::string_view kIgnored = "未知文档忽略";

// The line names the scanned file (an archive member's content arrives with the archive's
// path).
void Warn(const std::string& path) {
  // Every UnknownType method does this and nothing else before returning an empty result.
  ctrlledprint::EchoWarning(ctrlledprint::Join(path, kIgnored));
}

// The length of the white-space character that starts `s`, 0 when it does not start with one.
size_t LeadingSpace(std::string_view s) {
  if (s.empty()) return 0;
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c == 0xC2 && s.size() >= 2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  // Under three bytes none of the three-byte forms below can match.
  if (s.size() < 3) return 0;
  if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && b(1) == 0x80 && (b(2) <= 0x8A || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF)) {
    return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
  }
  if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

// The length of the white-space character that ends `s`, 0 when it does not end with one.
size_t TrailingSpace(std::string_view s) {
  // Tails of 1, 2 and 3 bytes are tried, and the first that is exactly one space character gives
  // the length. For a type ending in C2 A0 the one-byte tail A0 is no space, and the two-byte tail
  // gives 2.
  for (size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    const std::string_view tail = s.substr(s.size() - len);
    if (LeadingSpace(tail) == len) return len;
  }
  return 0;
}

}  // namespace

std::string_view TrimContentType(std::string_view content_type) {
  while (size_t n = LeadingSpace(content_type)) content_type.remove_prefix(n);
  while (size_t n = TrailingSpace(content_type)) content_type.remove_suffix(n);
  return content_type;
}

// Each of the eight readers leaves its content, length and handler untouched, never calls the
// handler and warns once per call.
TextResult UnknownType::GetTextFromFile(const std::string& path, int64_t, const std::string&,
                                        int64_t) const {
  Warn(path);
  return {};
}

TextResult UnknownType::GetTextFromBuffer(const std::string& path, std::string_view, int64_t,
                                          const std::string&, int64_t) const {
  Warn(path);
  return {};
}

CallbackResult UnknownType::GetTextFromFileWithCallback(const std::string& path, int64_t,
                                                        const std::string&, int64_t,
                                                        const OnTextDetectHandler&,
                                                        const Context&) const {
  Warn(path);
  return {};
}

CallbackResult UnknownType::GetTextFromBufferWithCallback(const std::string& path, std::string_view,
                                                          int64_t, const std::string&, int64_t,
                                                          const OnTextDetectHandler&,
                                                          const Context&) const {
  Warn(path);
  return {};
}

TextResult UnknownType::GetStringTextFromFile(const std::string& path, int64_t, const std::string&,
                                              int64_t) const {
  Warn(path);
  return {};
}

TextResult UnknownType::GetStringTextFromBuffer(const std::string& path, std::string_view, int64_t,
                                                const std::string&, int64_t) const {
  Warn(path);
  return {};
}

CallbackResult UnknownType::GetStringTextFromFileWithCallback(const std::string& path, int64_t,
                                                              const std::string&, int64_t,
                                                              const OnStringTextDetectHandler&,
                                                              const Context&) const {
  Warn(path);
  return {};
}

CallbackResult UnknownType::GetStringTextFromBufferWithCallback(const std::string& path,
                                                                std::string_view, int64_t,
                                                                const std::string&, int64_t,
                                                                const OnStringTextDetectHandler&,
                                                                const Context&) const {
  Warn(path);
  return {};
}

// A function-local static, built on its first call and the same object on every later call, so
// references to it stay valid.
const UnknownType& UnknownType::Instance() {
  static const UnknownType instance;
  return instance;
}

}  // namespace sarvo::extractor_interface
