// The first memory fault of a background thread.
#include "utils/utilfunc/threadfault.h"

#include <atomic>
#include <new>

namespace sarvo::utilfunc {
namespace {

// Null until the first note; it keeps the caller's pointer itself, so the name must stay valid for
// the process's life.
std::atomic<const char*> g_faulted{nullptr};

}  // namespace

void NoteThreadOutOfMemory(const char* thread) noexcept {
  const char* none = nullptr;
  // The exchange stores only while the slot is still null, so later or racing notes leave the
  // first name; a null name is kept as "?" so the note still counts.
  g_faulted.compare_exchange_strong(none, thread == nullptr ? "?" : thread);
}

std::optional<std::string> ThreadOutOfMemory() {
  const char* thread = g_faulted.load();
  if (thread == nullptr) return std::nullopt;
  return std::string(thread);
}

void ClearThreadOutOfMemory() noexcept { g_faulted.store(nullptr); }

void RunThreadBody(const char* thread, const std::function<void()>& body) {
  try {
    body();
  } catch (const std::bad_alloc&) {
    NoteThreadOutOfMemory(thread);
  }
}

}  // namespace sarvo::utilfunc
