// The text of an errno value, safe to call from any thread.
#ifndef SARVO_UTILS_UTILFUNC_ERRNOTEXT_H_
#define SARVO_UTILS_UTILFUNC_ERRNOTEXT_H_

#include <string>

namespace sarvo::utilfunc {

// The C library's description of err, as strerror gives it ("No such file or directory"),
// built in a buffer of the caller's so that threads do not share one.
std::string ErrnoText(int err);

}  // namespace sarvo::utilfunc

#endif  // SARVO_UTILS_UTILFUNC_ERRNOTEXT_H_
