// Whole reads of a document file for the readers that parse a document in memory.
#ifndef SARVO_UTILS_UTILFUNC_WHOLEFILE_H_
#define SARVO_UTILS_UTILFUNC_WHOLEFILE_H_

#include <cstdint>
#include <string>

#include "utils/utilfunc/result.h"

namespace sarvo::utilfunc {

// Reads the regular file at `path` whole: opened with O_RDONLY|O_NOFOLLOW|O_NONBLOCK|O_CLOEXEC
// and checked with fstat, so a symbolic link, a FIFO or a device is refused. At most the size
// that fstat gave at open and at most `limit` bytes are read; a file that grows is not followed.
// A path "/dev/fd/<n>" names a descriptor this process already holds (the document worker gets
// its file that way); it is read from its start with pread and left open.
// Errors read like "open <path>: No such file or directory".
Result<std::string> ReadWholeFile(const std::string& path, uint64_t limit);

}  // namespace sarvo::utilfunc

#endif  // SARVO_UTILS_UTILFUNC_WHOLEFILE_H_
