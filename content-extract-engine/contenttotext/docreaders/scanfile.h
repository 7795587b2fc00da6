// Opening files under a scan root safely: never following a symbolic link, never blocking on
// a FIFO or device, and refusing anything that is not a regular file.
#ifndef SARVO_CONTENT_EXTRACT_ENGINE_CONTENTTOTEXT_DOCREADERS_SCANFILE_H_
#define SARVO_CONTENT_EXTRACT_ENGINE_CONTENTTOTEXT_DOCREADERS_SCANFILE_H_

#include <cstdint>
#include <string>

#include "utils/utilfunc/result.h"
#include "utils/utilfunc/uniquefd.h"

namespace sarvo::docreaders {

// Opens `path` with O_RDONLY|O_NOFOLLOW|O_NONBLOCK|O_CLOEXEC and checks with fstat that it is
// a regular file. A path that a scan root holds is resolved below the longest such root
// without following any link there (utilfunc::OpenBelowRoot); any other path is opened as
// named. Errors read like "open <path>: No such file or directory", "open <path>: Too many
// levels of symbolic links" or "open <path>: not a regular file".
Result<utilfunc::UniqueFd> OpenScannedFile(const std::string& path);

// The size of the open regular file.
Result<uint64_t> FileSize(int fd);

// Reads the open file `fd` from where it stands: at most `size` bytes (its size when it was
// opened, so that a file that grows meanwhile is not followed) and at most
// limits::kWholeFileReadLimit (a longer file is cut there, with a warning). A failed read is an
// error naming `path`, like "read <path>: Input/output error"; memory that runs out throws
// std::bad_alloc, which is no failure of the file.
Result<std::string> ReadOpenFile(int fd, uint64_t size, const std::string& path);

// Reads the whole regular file at `path` (opened as OpenScannedFile does) as ReadOpenFile
// does, up to its size at the open.
Result<std::string> ReadScannedFile(const std::string& path);

}  // namespace sarvo::docreaders

#endif  // SARVO_CONTENT_EXTRACT_ENGINE_CONTENTTOTEXT_DOCREADERS_SCANFILE_H_
