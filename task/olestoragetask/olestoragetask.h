// The worker's task for compound files of no identified kind (Word 97-2003 documents, and
// workbooks and presentations that identification could not name).
#ifndef SARVO_TASK_OLESTORAGETASK_OLESTORAGETASK_H_
#define SARVO_TASK_OLESTORAGETASK_OLESTORAGETASK_H_

#include <cstdint>
#include <string>

namespace sarvo::olestoragetask {

// Prints the text that the reader returns for the document at `path`, and a line end, and
// returns 0. When the reader fails, prints nothing, writes its error on standard error and
// returns taskio::kReaderFailed. The reader's diagnostic lines go to standard error. The
// descriptor that the engine hands over ("/dev/fd/<n>") is read here and its bytes go to
// the reader's buffer entry.
int ProcessFile(const std::string& path);

// The same over `count` bytes at `bytes`; nothing at all (and 0) when count is below 1.
int ProcessBuffer(const char* bytes, int64_t count);

}  // namespace sarvo::olestoragetask

#endif  // SARVO_TASK_OLESTORAGETASK_OLESTORAGETASK_H_
