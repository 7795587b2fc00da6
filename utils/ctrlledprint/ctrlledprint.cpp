// The debug flag and the echo-then-log message convention.
#include "utils/ctrlledprint/ctrlledprint.h"

#include <cstdio>

#include "utils/utilfunc/strings.h"

namespace sarvo::ctrlledprint {

void Init() { setDebugMode(utilfunc::EnvIsTrue("DEBUG")); }

void setDebugMode(bool on) {
  debugMode.store(on);
  if (on) {
    log::SetLevel("debug");
    return;
  }
  const std::string level(utilfunc::Trim(utilfunc::GetEnv("LOGLEVEL")));
  log::SetLevel(level.empty() ? "warning" : level);
}

void PrintStdout(std::string_view text) {
  // One stdio write: the stream's own lock keeps the line whole among concurrent tasks.
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void Echo(log::Level level, std::string_view text, const std::source_location& loc) {
  if (IsDebugMode()) {
    std::string line(text);
    line += '\n';
    PrintStdout(line);
  }
  log::Write(level, text, loc);
}

void EchoFormatted(log::Level level, std::string_view text, const std::source_location& loc) {
  if (IsDebugMode()) PrintStdout(text);
  log::Write(level, text, loc);
}

}  // namespace sarvo::ctrlledprint
