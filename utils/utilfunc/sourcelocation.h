// The place in the source that a log entry or a store error names, for every compiler we build
// with.
#ifndef SARVO_UTILS_UTILFUNC_SOURCELOCATION_H_
#define SARVO_UTILS_UTILFUNC_SOURCELOCATION_H_

#include <version>

#if defined(__cpp_lib_source_location)
#include <source_location>
#else
#include <cstdint>
#endif

namespace sarvo {

#if defined(__cpp_lib_source_location)

using SourceLocation = std::source_location;

#else

// The standard library's source_location needs a builtin that clang has only from version 15;
// this one is made from the older location builtins. Its function_name() is the bare name of
// the function ("Write"), where the standard one gives the whole signature.
class SourceLocation {
 public:
  static constexpr SourceLocation current(
      const char* file = __builtin_FILE(), const char* function = __builtin_FUNCTION(),
      std::uint_least32_t line = __builtin_LINE(),
      std::uint_least32_t column = __builtin_COLUMN()) noexcept {
    SourceLocation loc;
    loc.file_ = file;
    loc.function_ = function;
    loc.line_ = line;
    loc.column_ = column;
    return loc;
  }

  constexpr SourceLocation() noexcept = default;
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr const char* function_name() const noexcept { return function_; }
  constexpr std::uint_least32_t line() const noexcept { return line_; }
  constexpr std::uint_least32_t column() const noexcept { return column_; }

 private:
  const char* file_ = "";
  const char* function_ = "";
  std::uint_least32_t line_ = 0;
  std::uint_least32_t column_ = 0;
};

#endif

}  // namespace sarvo

#endif  // SARVO_UTILS_UTILFUNC_SOURCELOCATION_H_
