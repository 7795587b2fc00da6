// Included ahead of every source in fuzzing builds: clang 14 with libstdc++ 12 has no
// std::source_location (the library needs a builtin that clang only has from version 15), so
// this supplies one from the older location builtins. Not used by any other build.
#ifndef SARVO_FUZZ_SOURCE_LOCATION_COMPAT_H_
#define SARVO_FUZZ_SOURCE_LOCATION_COMPAT_H_

#if defined(__cplusplus) && defined(__clang__) && !__has_builtin(__builtin_source_location)
#include <cstdint>

namespace std {
struct source_location {
  static constexpr source_location current(const char* file = __builtin_FILE(),
                                           const char* function = __builtin_FUNCTION(),
                                           uint_least32_t line = __builtin_LINE(),
                                           uint_least32_t column = __builtin_COLUMN()) noexcept {
    source_location loc;
    loc.file_ = file;
    loc.function_ = function;
    loc.line_ = line;
    loc.column_ = column;
    return loc;
  }
  constexpr source_location() noexcept = default;
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr const char* function_name() const noexcept { return function_; }
  constexpr uint_least32_t line() const noexcept { return line_; }
  constexpr uint_least32_t column() const noexcept { return column_; }

 private:
  const char* file_ = "";
  const char* function_ = "";
  uint_least32_t line_ = 0;
  uint_least32_t column_ = 0;
};
}  // namespace std
#endif

#endif  // SARVO_FUZZ_SOURCE_LOCATION_COMPAT_H_
