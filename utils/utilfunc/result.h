// The value-or-error result returned by store and driver operations.
#ifndef SARVO_UTILS_UTILFUNC_RESULT_H_
#define SARVO_UTILS_UTILFUNC_RESULT_H_

#include <string>
#include <tl/expected.hpp>
#include <utility>

namespace sarvo {

// An operation's failure: the text that the failing layer's log line carries after its
// fixed prefix.
struct Error {
  std::string message;
  const std::string& text() const { return message; }
};

// Result<T> holds a T or an Error; Result<void> (alias Status) holds only the error.
template <typename T>
using Result = tl::expected<T, Error>;
using Status = Result<void>;

// Builds the failing side of any Result: `return Fail("no such row");`
inline tl::unexpected<Error> Fail(std::string message) {
  return tl::unexpected<Error>(Error{std::move(message)});
}

// The success of a Status.
inline Status Ok() { return {}; }

}  // namespace sarvo

#endif  // SARVO_UTILS_UTILFUNC_RESULT_H_
