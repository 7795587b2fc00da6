// Small text helpers shared by every package: trimming, true words, joining, splitting.
#ifndef SARVO_UTILS_UTILFUNC_STRINGS_H_
#define SARVO_UTILS_UTILFUNC_STRINGS_H_

#include <string>
#include <string_view>
#include <vector>

namespace sarvo::utilfunc {

// Blanks are the ASCII white-space characters: space, \t, \n, \v, \f, \r.
bool IsBlank(char c);

// Returns s without its leading and trailing blanks.
std::string_view Trim(std::string_view s);

// Returns s with ASCII letters lowered; other bytes unchanged.
std::string ToLowerAscii(std::string_view s);

// True when s, trimmed and lowered, is "1", "on", "yes" or "true". Used for the
// environment switches.
bool IsTrueWord(std::string_view s);

// True when the environment variable holds a true word (false when unset).
bool EnvIsTrue(const char* name);

// The environment variable's value, or an empty text when unset.
std::string GetEnv(const char* name);

// Splits s at every occurrence of sep (non-empty); an empty s gives one empty field.
std::vector<std::string> Split(std::string_view s, std::string_view sep);

}  // namespace sarvo::utilfunc

#endif  // SARVO_UTILS_UTILFUNC_STRINGS_H_
