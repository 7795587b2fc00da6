// A file descriptor with one owner, closed when the owner goes.
#ifndef SARVO_UTILS_UTILFUNC_UNIQUEFD_H_
#define SARVO_UTILS_UTILFUNC_UNIQUEFD_H_

#include <utility>

namespace sarvo::utilfunc {

// An owned file descriptor, closed on destruction; -1 when it holds none.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Hands the descriptor to the caller, who closes it from then on.
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held, if any, and holds fd instead.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

}  // namespace sarvo::utilfunc

#endif  // SARVO_UTILS_UTILFUNC_UNIQUEFD_H_
