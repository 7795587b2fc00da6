// The worker's Excel 97-2003 task.
#ifndef SARVO_TASK_XLSTASK_XLSTASK_H_
#define SARVO_TASK_XLSTASK_XLSTASK_H_

#include <cstdint>
#include <string>

namespace sarvo::xlstask {

// Prints the text that the reader returns for the document at `path`, and a line end;
// nothing of its own when the reader fails (the reader's own lines still come first). The
// descriptor that the engine hands over ("/dev/fd/<n>") is read here and its bytes go to
// the reader's buffer entry.
void ProcessFile(const std::string& path);

// The same over `count` bytes at `bytes`; nothing at all when count is below 1.
void ProcessBuffer(const char* bytes, int64_t count);

}  // namespace sarvo::xlstask

#endif  // SARVO_TASK_XLSTASK_XLSTASK_H_
