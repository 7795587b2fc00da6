// Host identity (host name, user, MAC and IPv4 address) and ASCII character tests.
#ifndef SARVO_UTILS_UTILFUNC_UTILFUNC_H_
#define SARVO_UTILS_UTILFUNC_UTILFUNC_H_

#include <string>
#include <utility>

#include "utils/utilfunc/result.h"

namespace sarvo::utilfunc {

// The system's host name; empty after printing "Error getting hostname: %s\n" on failure.
std::string GetHostname();

// The first non-empty of USER, USERNAME and LOGNAME; empty after printing
// "Error: Unable to determine the current username." when all three are empty.
std::string GetUsername();

// MAC address (lower-case hex pairs joined by ":") and dotted IPv4 address of the first
// interface, in the system's index order, that is up, not loopback and has an IPv4
// address. Both empty when none qualifies.
std::pair<std::string, std::string> GetMacIpAddress();

// The same without the message: fails with the error text when the interfaces cannot be
// listed.
Result<std::pair<std::string, std::string>> ReadMacIpAddress();

// ASCII-only character classes.
constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
constexpr bool IsAlpha(char c) { return IsUpper(c) || IsLower(c); }
constexpr bool IsAlnum(char c) { return IsAlpha(c) || IsDigit(c); }

}  // namespace sarvo::utilfunc

#endif  // SARVO_UTILS_UTILFUNC_UTILFUNC_H_
