// The worker's OCR task: the text of an image, recognised as simplified Chinese.
#ifndef SARVO_TASK_OCRTASK_OCRTASK_H_
#define SARVO_TASK_OCRTASK_OCRTASK_H_

#include <cstdint>

namespace sarvo::ocrtask {

// The language that recognition uses.
inline constexpr const char kLanguage[] = "chi_sim";

// Prints the text recognised in the image of `count` bytes at `bytes` (any format that
// Leptonica reads), without the line ends at either end, and one line end. Bytes that are
// not an image, an engine that cannot start or a failed recognition print the line end
// alone; nothing is printed when count is below 1 or no engine can be made. Tesseract's
// own messages while it loads its language are kept off standard error.
void ProcessBuffer(const char* bytes, int64_t count);

}  // namespace sarvo::ocrtask

#endif  // SARVO_TASK_OCRTASK_OCRTASK_H_
