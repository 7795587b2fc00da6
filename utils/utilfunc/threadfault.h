// The memory fault of a background thread of the engine (a socket server's thread, the D-Bus
// reader, the progress display, an OCR thread): noted here instead of ending the process, so
// that the scan stops at its next batch with a line naming the thread.
#ifndef SARVO_UTILS_UTILFUNC_THREADFAULT_H_
#define SARVO_UTILS_UTILFUNC_THREADFAULT_H_

#include <functional>
#include <optional>
#include <string>

namespace sarvo::utilfunc {

// Notes that memory ran out in the thread called `thread` (a name of static storage). The first
// note of the process is kept. Never throws; safe from any thread.
void NoteThreadOutOfMemory(const char* thread) noexcept;

// The name of the first thread whose memory ran out, if any did.
std::optional<std::string> ThreadOutOfMemory();

// Forgets the noted fault (tests).
void ClearThreadOutOfMemory() noexcept;

// Runs `body` as the whole of the thread called `thread`: a std::bad_alloc that escapes it is
// noted (NoteThreadOutOfMemory) and the thread ends instead of the process. Other exceptions
// go on as they would.
void RunThreadBody(const char* thread, const std::function<void()>& body);

}  // namespace sarvo::utilfunc

#endif  // SARVO_UTILS_UTILFUNC_THREADFAULT_H_
