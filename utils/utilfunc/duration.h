// Elapsed-time texts with units ("350µs", "1.5ms", "2m5s"), as every log line shows them.
#ifndef SARVO_UTILS_UTILFUNC_DURATION_H_
#define SARVO_UTILS_UTILFUNC_DURATION_H_

#include <chrono>
#include <cstdint>
#include <string>

namespace sarvo::utilfunc {

// Writes a duration given in nanoseconds: "0s" for zero; below one second the largest
// unit of ns, µs and ms that fits with a decimal fraction without trailing zeros
// ("1.5ms", "350µs"); from one second on hours, minutes and seconds with the seconds'
// fraction ("2m5s", "1h0m3s", "1.25s"). Negative durations get a leading "-".
std::string FormatDuration(int64_t nanoseconds);

inline std::string FormatDuration(std::chrono::nanoseconds d) {
  return FormatDuration(static_cast<int64_t>(d.count()));
}

// Measures the time since its construction.
class Stopwatch {
 public:
  Stopwatch() : start_(std::chrono::steady_clock::now()) {}
  std::chrono::nanoseconds Elapsed() const { return std::chrono::steady_clock::now() - start_; }
  // The elapsed time as a duration text.
  std::string ElapsedText() const { return FormatDuration(Elapsed()); }

 private:
  std::chrono::steady_clock::time_point start_;
};

}  // namespace sarvo::utilfunc

#endif  // SARVO_UTILS_UTILFUNC_DURATION_H_
