// The worker's PDF task: the plain text of every page, all or nothing.
#ifndef SARVO_TASK_PDFTASK_PDFTASK_H_
#define SARVO_TASK_PDFTASK_PDFTASK_H_

#include <cstdint>
#include <string>

namespace sarvo::pdftask {

// Prints the text of the PDF file at `path` and a line end. Prints nothing when the document
// cannot be opened (a user password included) or any page's text cannot be taken. A fault
// inside the reader ends the task silently: nothing is printed and the worker ends with
// status 0.
void ProcessFile(const std::string& path);

// The same over `count` bytes at `bytes`; nothing at all when count is below 1.
void ProcessBuffer(const char* bytes, int64_t count);

}  // namespace sarvo::pdftask

#endif  // SARVO_TASK_PDFTASK_PDFTASK_H_
