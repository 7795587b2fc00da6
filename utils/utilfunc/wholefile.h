// Whole reads of a document file for the readers that parse a document in memory.
#ifndef SARVO_UTILS_UTILFUNC_WHOLEFILE_H_
#define SARVO_UTILS_UTILFUNC_WHOLEFILE_H_

#include <cstdint>
#include <string>

#include "utils/utilfunc/belowroot.h"
#include "utils/utilfunc/result.h"
#include "utils/utilfunc/uniquefd.h"

namespace sarvo::utilfunc {

// A document file opened for reading from its start with pread: `fd` is the descriptor to
// read, `owned` holds it when the open made it.
struct DocumentFile {
  UniqueFd owned;
  int fd = -1;
};

// Opens the document file at `path` for a reader that parses it in process. A path
// "/dev/fd/<n>" names a descriptor this process already holds (the document worker gets its
// file that way): it is used as it is (nothing owned, left open). Any other path is opened as
// OpenScannedPath opens it with O_RDONLY|O_NONBLOCK: below the longest scan root that holds
// it without following any link there, else as named with only its last element never
// followed. The file's type is not checked here. The error keeps errno's text ("No such file
// or directory", "Too many levels of symbolic links") and the errno.
tl::expected<DocumentFile, OpenError> OpenDocumentFile(const std::string& path);

// Reads the regular file at `path` whole: opened as OpenDocumentFile opens it and checked with
// fstat, so a symbolic link, a FIFO or a device is refused. At most the size that fstat gave
// at open and at most `limit` bytes are read; a file that grows is not followed. An inherited
// "/dev/fd/<n>" is read from its start and left open.
// Errors read like "open <path>: No such file or directory". Memory that runs out throws
// std::bad_alloc, which is no failure of the file.
Result<std::string> ReadWholeFile(const std::string& path, uint64_t limit);

}  // namespace sarvo::utilfunc

#endif  // SARVO_UTILS_UTILFUNC_WHOLEFILE_H_
