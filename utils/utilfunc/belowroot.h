// Opening a scanned path below its scan root without following any symbolic link there, so a
// directory swapped for a link after the listing can never lead a read or a removal outside
// the root.
#ifndef SARVO_UTILS_UTILFUNC_BELOWROOT_H_
#define SARVO_UTILS_UTILFUNC_BELOWROOT_H_

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/utilfunc/result.h"
#include "utils/utilfunc/uniquefd.h"

namespace sarvo::utilfunc {

// The run's scan roots as the command line names them. Set once by the scan run before the
// first file task, then only read. Tests may set them again between scans.
void SetScanRoots(std::vector<std::string> roots);
std::vector<std::string> GetScanRoots();

// Splits path at the longest of roots that holds it (the root itself, or the root followed by
// "/" and more; trailing "/" of a root are ignored). Returns the root as listed and the rest,
// without leading "/" (empty when path is the root). nullopt when no root holds path.
std::optional<std::pair<std::string, std::string>> SplitAtRoot(
    std::string_view path, const std::vector<std::string>& roots);

// A parent directory opened below the root, and the last element of the path in it.
struct ParentDir {
  UniqueFd dir;
  std::string name;
};

// Opens the directory that holds path's last element. The longest scan root that holds path
// is opened as named (links in the root itself are the administrator's choice); everything
// below it is resolved with openat2(RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS |
// RESOLVE_BENEATH), element by element with O_NOFOLLOW where openat2 is missing. A path that
// no root holds is resolved the same way from "/" (absolute) or the working directory
// (relative). A link, a ".." element or an empty last element is a failure (ELOOP and
// EXDEV read "too many levels of symbolic links" and "path escapes its root"); the error
// keeps errno's text and the errno (0 for a path that cannot name a file).
struct OpenError {
  int err = 0;
  std::string message;
};
tl::expected<ParentDir, OpenError> OpenParentBelowRoot(const std::string& path);

// The status of path's last element in its parent opened as above, not following a final
// link (fstatat with AT_SYMLINK_NOFOLLOW).
tl::expected<struct stat, OpenError> StatBelowRoot(const std::string& path);

// Opens path's last element in its parent opened as above with `flags` (O_NOFOLLOW and
// O_CLOEXEC added), so a link anywhere below the root, the last element included, fails with
// ELOOP ("Too many levels of symbolic links").
tl::expected<UniqueFd, OpenError> OpenBelowRoot(const std::string& path, int flags);

// Opens a scanned file: a path that a scan root holds as OpenBelowRoot does; a path outside
// every root (a worker's or a test's file) as named with `flags`, only its last element never
// followed (O_NOFOLLOW and O_CLOEXEC added).
tl::expected<UniqueFd, OpenError> OpenScannedPath(const std::string& path, int flags);

}  // namespace sarvo::utilfunc

#endif  // SARVO_UTILS_UTILFUNC_BELOWROOT_H_
