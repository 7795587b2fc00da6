// Text helpers shared by every package.
#include "utils/utilfunc/strings.h"

#include <cstdlib>

namespace sarvo::utilfunc {

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Returns a view into the caller's own bytes, so it lives only as long as `s` does; an all-blank
// text gives an empty view.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

std::string ToLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool IsTrueWord(std::string_view s) {
  // Trimming comes before lowering, so " Yes\n" becomes "yes" and counts as true; an empty or
  // unknown word is false.
  const std::string v = ToLowerAscii(Trim(s));
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

std::string GetEnv(const char* name) {
  // An unset variable and one set to an empty value both give an empty text, so callers cannot
  // tell them apart.
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

bool EnvIsTrue(const char* name) { return IsTrueWord(GetEnv(name)); }

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  // An empty separator would match at every position and never advance, so the whole text is one
  // field.
  if (sep.empty()) {
    out.emplace_back(s);
    return out;
  }
  size_t start = 0;
  while (true) {
    const size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    // Stepping past the separator means "a,,b" split at "," gives "a", "", "b", and a trailing
    // separator adds one empty last field.
    start = pos + sep.size();
  }
}

}  // namespace sarvo::utilfunc
