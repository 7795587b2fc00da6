// Closing owned descriptors.
#include "utils/utilfunc/uniquefd.h"

#include <unistd.h>

namespace sarvo::utilfunc {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

UniqueFd::~UniqueFd() { reset(); }

void UniqueFd::reset(int fd) {
  // The fd_ != fd check stops reset(get()) from closing the descriptor it is about to keep
  // holding.
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

}  // namespace sarvo::utilfunc
