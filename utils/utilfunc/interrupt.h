// The scan's interrupt: a signal (SIGINT, SIGTERM, SIGHUP) that asks the engine to stop
// scanning and give back the files it was scanning, so that a resumed scan takes them again
// as if this run had never taken them. The engine's signal handler notes it; the scan stops
// taking files, the pipeline stops reading and stores nothing more of a file, and the waits for
// child processes end their children.
#ifndef SARVO_UTILS_UTILFUNC_INTERRUPT_H_
#define SARVO_UTILS_UTILFUNC_INTERRUPT_H_

#include <atomic>
#include <chrono>

namespace sarvo::utilfunc {

// Makes the descriptor that InterruptFd gives. Call once, before the signal handler that calls
// NoteInterrupt is installed. False when it cannot be made (the interrupt is noted all the same,
// only no descriptor tells of it).
bool PrepareInterrupt() noexcept;

// Notes `sig` as the scan's interrupt and makes InterruptFd readable. Only the first note of the
// process counts: false when one came before. Async-signal-safe.
bool NoteInterrupt(int sig) noexcept;

// The signal that interrupted the scan, 0 while none did.
int InterruptSignal() noexcept;
inline bool ScanInterrupted() noexcept { return InterruptSignal() != 0; }

// A descriptor that becomes readable once the scan is interrupted and stays so (for poll);
// -1 when PrepareInterrupt was not called or failed.
int InterruptFd() noexcept;

// What became of the end of a file (its rows stored, its deletion carried out), for the record
// of a batch that an interrupt stopped.
enum class FileEndState : int {
  kNotReached = 0,  // the file's work has not come to its end
  kUnderWay,        // its end was granted and runs
  kDone,            // its end ran
  kRefused,         // its end came after the interrupt: nothing of it was stored or removed
};

// While it lives, the ends of files on this thread (FileEndPermit) report to `slot`.
class ScopedFileEndSlot {
 public:
  explicit ScopedFileEndSlot(std::atomic<FileEndState>* slot) noexcept;
  ~ScopedFileEndSlot();
  ScopedFileEndSlot(const ScopedFileEndSlot&) = delete;
  ScopedFileEndSlot& operator=(const ScopedFileEndSlot&) = delete;

 private:
  std::atomic<FileEndState>* previous_;
};

// The end of one file, held while its rows are stored and its deletion carried out: granted
// unless the scan was interrupted; a granted one holds off WaitForFileEnds until it is
// destroyed. Reports to the thread's slot, when one is set.
class FileEndPermit {
 public:
  FileEndPermit() noexcept;
  ~FileEndPermit();
  FileEndPermit(const FileEndPermit&) = delete;
  FileEndPermit& operator=(const FileEndPermit&) = delete;
  bool granted() const { return granted_; }

 private:
  bool granted_ = false;
  std::atomic<FileEndState>* slot_;
};

// After an interrupt (no permit is granted any more): waits until no granted file end runs, at
// most `limit`. True when none runs.
bool WaitForFileEnds(std::chrono::milliseconds limit);

// How long an interrupted scan waits for its files to stop, and how long after the interrupt
// the engine ends whatever still holds it: limits::kInterruptedFilesWait and
// limits::kInterruptEndLimit, unless a test build stretched them.
std::chrono::milliseconds InterruptedFilesWait() noexcept;
std::chrono::milliseconds InterruptEndLimit() noexcept;

namespace detail {
// Forgets the interrupt (tests that note one in their own process).
void ClearInterruptForTesting() noexcept;
// Sets both waits (test builds, before the scan starts): a test whose file never stops can
// then send its second signal while the engine still waits, whatever the host's load.
void StretchInterruptWaitsForTesting(std::chrono::milliseconds wait) noexcept;
}  // namespace detail

}  // namespace sarvo::utilfunc

#endif  // SARVO_UTILS_UTILFUNC_INTERRUPT_H_
