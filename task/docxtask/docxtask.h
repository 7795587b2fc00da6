// The worker's word-processing task: DOCX, ODT and RTF text, told apart by the content.
#ifndef SARVO_TASK_DOCXTASK_DOCXTASK_H_
#define SARVO_TASK_DOCXTASK_DOCXTASK_H_

#include <cstdint>
#include <string>

namespace sarvo::docxtask {

// Prints the text of the document at `path` and a line end: the DOCX, ODT or RTF text by
// what the content is, any other content unchanged. Prints nothing when the file cannot be
// read or the document cannot be parsed.
void ProcessFile(const std::string& path);

// The same over `count` bytes at `bytes`; nothing at all when count is below 1.
void ProcessBuffer(const char* bytes, int64_t count);

}  // namespace sarvo::docxtask

#endif  // SARVO_TASK_DOCXTASK_DOCXTASK_H_
