// errno texts through strerror_r, which never hands out a buffer shared between threads.
#include "utils/utilfunc/errnotext.h"

#include <string.h>

namespace sarvo::utilfunc {
namespace {

// The GNU strerror_r returns the text, which may or may not be in buf; the POSIX one fills
// buf and returns 0 on success. Whichever the C library declares is picked by overloading.
[[maybe_unused]] const char* TextOf(const char* text, const char* /*buf*/) { return text; }
[[maybe_unused]] const char* TextOf(int rc, const char* buf) {
  return rc == 0 ? buf : "Unknown error";
}

}  // namespace

std::string ErrnoText(int err) {
  char buf[256];
  buf[0] = '\0';
  return TextOf(::strerror_r(err, buf, sizeof buf), buf);
}

}  // namespace sarvo::utilfunc
