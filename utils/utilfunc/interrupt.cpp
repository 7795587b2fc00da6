// The scan's interrupt, its descriptor and the permits of the files' ends.
#include "utils/utilfunc/interrupt.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "utils/utilfunc/limits.h"

namespace sarvo::utilfunc {
namespace {

// Read and written by a signal handler: only lock-free atomics will do there.
static_assert(std::atomic<int>::is_always_lock_free);
std::atomic<int> g_signal{0};
std::atomic<int> g_fd{-1};

// The file ends under way; a permit is granted or refused under the mutex, so that once the
// interrupt is seen by a waiter no permit granted after it can be missed.
std::mutex g_mu;
std::condition_variable g_idle;
int g_under_way = 0;  // GUARDED_BY(g_mu)

thread_local std::atomic<FileEndState>* t_slot = nullptr;

}  // namespace

bool PrepareInterrupt() noexcept {
  if (g_fd.load() >= 0) return true;
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return false;
  g_fd.store(fd);
  // A signal noted before the descriptor was there still makes it readable.
  if (g_signal.load() != 0) {
    const uint64_t one = 1;
    (void)!::write(fd, &one, sizeof(one));
  }
  return true;
}

bool NoteInterrupt(int sig) noexcept {
  int expected = 0;
  if (sig == 0 || !g_signal.compare_exchange_strong(expected, sig)) return false;
  if (const int fd = g_fd.load(); fd >= 0) {
    const uint64_t one = 1;
    (void)!::write(fd, &one, sizeof(one));
  }
  return true;
}

int InterruptSignal() noexcept { return g_signal.load(); }

int InterruptFd() noexcept { return g_fd.load(); }

ScopedFileEndSlot::ScopedFileEndSlot(std::atomic<FileEndState>* slot) noexcept : previous_(t_slot) {
  t_slot = slot;
}

ScopedFileEndSlot::~ScopedFileEndSlot() { t_slot = previous_; }

FileEndPermit::FileEndPermit() noexcept : slot_(t_slot) {
  std::lock_guard lock(g_mu);
  granted_ = g_signal.load() == 0;
  if (granted_) ++g_under_way;
  if (slot_ != nullptr) slot_->store(granted_ ? FileEndState::kUnderWay : FileEndState::kRefused);
}

FileEndPermit::~FileEndPermit() {
  if (!granted_) return;
  {
    std::lock_guard lock(g_mu);
    --g_under_way;
    if (slot_ != nullptr) slot_->store(FileEndState::kDone);
  }
  g_idle.notify_all();
}

bool WaitForFileEnds(std::chrono::milliseconds limit) {
  std::unique_lock lock(g_mu);
  return g_idle.wait_for(lock, limit, [] { return g_under_way == 0; });
}

namespace {

// 0: the limits' own values.
std::atomic<int64_t> g_stretched_ms{0};

}  // namespace

std::chrono::milliseconds InterruptedFilesWait() noexcept {
  const int64_t ms = g_stretched_ms.load();
  return ms > 0 ? std::chrono::milliseconds(ms) : limits::kInterruptedFilesWait;
}

std::chrono::milliseconds InterruptEndLimit() noexcept {
  const int64_t ms = g_stretched_ms.load();
  return ms > 0 ? std::chrono::milliseconds(ms) : limits::kInterruptEndLimit;
}

namespace detail {

void StretchInterruptWaitsForTesting(std::chrono::milliseconds wait) noexcept {
  g_stretched_ms.store(wait.count());
}

void ClearInterruptForTesting() noexcept {
  g_signal.store(0);
  if (const int fd = g_fd.load(); fd >= 0) {
    uint64_t count = 0;
    (void)!::read(fd, &count, sizeof(count));
  }
}

}  // namespace detail
}  // namespace sarvo::utilfunc
