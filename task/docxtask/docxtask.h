// The worker's word-processing task: DOCX, ODT and RTF text, told apart by the content.
#ifndef SARVO_TASK_DOCXTASK_DOCXTASK_H_
#define SARVO_TASK_DOCXTASK_DOCXTASK_H_

#include <cstdint>
#include <string>

namespace sarvo::docxtask {

// Prints the text of the document at `path` and a line end: the DOCX, ODT or RTF text by
// what the content is, any other content unchanged, and returns 0. When the file cannot be
// read or the document cannot be parsed, prints nothing, writes the error on standard error
// and returns taskio::kReaderFailed.
int ProcessFile(const std::string& path);

// The same over `count` bytes at `bytes`; nothing at all (and 0) when count is below 1.
int ProcessBuffer(const char* bytes, int64_t count);

}  // namespace sarvo::docxtask

#endif  // SARVO_TASK_DOCXTASK_DOCXTASK_H_
