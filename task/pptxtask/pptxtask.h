// The worker's PPTX task: the character data of every slide, in slide-number order.
#ifndef SARVO_TASK_PPTXTASK_PPTXTASK_H_
#define SARVO_TASK_PPTXTASK_PPTXTASK_H_

#include <cstdint>
#include <string>

namespace sarvo::pptxtask {

// Prints the slides' texts of the presentation at `path` run together, and a line end,
// also when there is no slide, and returns 0. When the package cannot be read or opened,
// prints nothing, writes the error on standard error and returns taskio::kReaderFailed.
int ProcessFile(const std::string& path);

// Over `count` bytes at `bytes`: each slide's text followed by a line end, then the
// closing line end; nothing at all (and 0) when count is below 1.
int ProcessBuffer(const char* bytes, int64_t count);

}  // namespace sarvo::pptxtask

#endif  // SARVO_TASK_PPTXTASK_PPTXTASK_H_
