// The multiprocess switch's value and the worker time limit.
#include "utils/childproc/worker.h"

#include <atomic>
#include <cctype>
#include <cstdint>
#include <string>

#include "utils/utilfunc/limits.h"
#include "utils/utilfunc/strings.h"

namespace sarvo::childproc {
namespace {

// The limit is kept as an atomic count of milliseconds, starting at limits::kWorkerTimeLimit, so
// SetWorkerTimeLimit and WorkerTimeLimit may run on different threads without a lock.
std::atomic<int64_t> g_worker_limit_ms{
    std::chrono::duration_cast<std::chrono::milliseconds>(limits::kWorkerTimeLimit).count()};

}  // namespace

bool ParseMultiprocessMode(const char* value) {
  // An unset or empty variable turns the mode on; any other value is judged by IsTrueWord alone.
  if (value == nullptr || *value == '\0') return true;
  return utilfunc::IsTrueWord(value);
}

bool LoadFailedForLackOfMemory(std::string_view why) {
  std::string text(why);
  // Lowering a copy makes both searches ignore case, so "Cannot allocate memory" matches too.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text.find("cannot allocate memory") != std::string::npos ||
         text.find("failed to map segment") != std::string::npos;
}

void SetWorkerTimeLimit(std::chrono::milliseconds limit) { g_worker_limit_ms = limit.count(); }

std::chrono::milliseconds WorkerTimeLimit() {
  return std::chrono::milliseconds(g_worker_limit_ms.load());
}

}  // namespace sarvo::childproc
