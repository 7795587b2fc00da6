// Link-free resolution of scanned paths below their scan roots.
#include "utils/utilfunc/belowroot.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "utils/utilfunc/errnotext.h"

namespace sarvo::utilfunc {
namespace {

// Guards scan_roots: SetScanRoots takes it exclusively and GetScanRoots takes it shared, so a file
// task always reads a whole list, never one that is half replaced.
std::shared_mutex roots_mutex;
std::vector<std::string> scan_roots;

// Turns an errno into the failure every function here returns, with the code in err and
// ErrnoText's text for it in message.
tl::unexpected<OpenError> ErrnoFailure(int err) {
  return tl::unexpected<OpenError>(OpenError{err, ErrnoText(err)});
}

// A root without its trailing "/" ("/" itself stays).
std::string_view StripTrailingSlashes(std::string_view root) {
  while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
  return root;
}

// Splits a relative path at "/" and drops empty and "." elements, but keeps ".." for the caller to
// refuse. Example "a//./b/": at 0 gives "a", at 2 gives "" (dropped), at 3 gives "." (dropped), at
// 5 gives "b", and at 7 find returns npos, giving "" (dropped) before the loop breaks. The `<=`
// lets that last piece after a final "/" be looked at. An empty rel yields no elements.
std::vector<std::string_view> Elements(std::string_view rel) {
  std::vector<std::string_view> out;
  size_t at = 0;
  while (at <= rel.size()) {
    const size_t slash = rel.find('/', at);
    const size_t end = slash == std::string_view::npos ? rel.size() : slash;
    std::string_view e = rel.substr(at, end - at);
    if (!e.empty() && e != ".") out.push_back(e);
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  return out;
}

// Opens dir_path (relative, link-free, no "..") below base as a directory.
tl::expected<UniqueFd, OpenError> OpenDirBeneath(int base, const std::string& dir_path,
                                                 const std::vector<std::string_view>& elements) {
#ifdef SYS_openat2
  // O_PATH with RESOLVE_BENEATH resolves all of dir_path in one call relative to base.
  // RESOLVE_NO_SYMLINKS makes any link element fail with ELOOP.
  open_how how{};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_BENEATH;
  long fd;
  do {
    fd = ::syscall(SYS_openat2, base, dir_path.c_str(), &how, sizeof how);
  } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
  if (fd >= 0) return UniqueFd(static_cast<int>(fd));
  // Only ENOSYS and EPERM fall through to the element walk. Any other error, ELOOP included, is
  // returned as is.
  if (errno != ENOSYS && errno != EPERM) return ErrnoFailure(errno);
#else
  (void)dir_path;
#endif
  // No openat2 here: one element at a time, never following a link.
  UniqueFd cur(::fcntl(base, F_DUPFD_CLOEXEC, 0));
  // The walk works on a duplicate, so cur owns its descriptor and base stays the caller's.
  if (!cur.valid()) return ErrnoFailure(errno);
  // O_NOFOLLOW makes a link element fail with ELOOP, and O_DIRECTORY makes a non-directory fail
  // with ENOTDIR. ".." is not checked here because OpenParentBelowRoot has already refused it.
  for (std::string_view e : elements) {
    const std::string name(e);
    int next;
    do {
      next = ::openat(cur.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (next < 0 && errno == EINTR);
    if (next < 0) return ErrnoFailure(errno);
    // cur moves one directory down. After the last element it is the parent that is returned.
    cur = UniqueFd(next);
  }
  return cur;
}

// Splits a path that names itself (a root that is a file) into its parent and last element.
std::pair<std::string, std::string> DirAndBase(std::string_view path) {
  // Examples: "/data/top.txt/" is stripped, rfind gives 5, and the result is {"/data","top.txt"}.
  // "/f" gives {"/","f"} and "f" gives {".","f"}. "/" stays "/" and gives {"/",""}, whose empty
  // name the caller then refuses.
  path = StripTrailingSlashes(path);
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {".", std::string(path)};
  if (slash == 0) return {"/", std::string(path.substr(1))};
  return {std::string(path.substr(0, slash)), std::string(path.substr(slash + 1))};
}

}  // namespace

void SetScanRoots(std::vector<std::string> roots) {
  std::unique_lock lock(roots_mutex);
  scan_roots = std::move(roots);
}

std::vector<std::string> GetScanRoots() {
  std::shared_lock lock(roots_mutex);
  // Returns a copy, so the caller works on the list without holding the lock.
  return scan_roots;
}

std::optional<std::pair<std::string, std::string>> SplitAtRoot(
    std::string_view path, const std::vector<std::string>& roots) {
  // best_len is the stripped length of the root in best. Only a strictly longer root replaces it,
  // so of equal roots the first one listed wins.
  std::optional<std::pair<std::string, std::string>> best;
  size_t best_len = 0;
  for (const std::string& listed : roots) {
    const std::string_view root = StripTrailingSlashes(listed);
    // Empty roots are skipped, and a root must be a textual prefix of path.
    if (root.empty() || path.substr(0, root.size()) != root) continue;
    std::string_view rest = path.substr(root.size());
    // The match must end on an element boundary. "/" already ends in a slash, so any rest is
    // accepted for it.
    if (root != "/" && !rest.empty() && rest.front() != '/') continue;  // "/data2" under "/data"
    if (best && root.size() <= best_len) continue;
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    best = std::make_pair(listed, std::string(rest));
    best_len = root.size();
  }
  return best;
}

tl::expected<ParentDir, OpenError> OpenParentBelowRoot(const std::string& path) {
  // An empty path fails as ENOENT before any split.
  if (path.empty()) return ErrnoFailure(ENOENT);
  std::string base_path;
  std::string rel;
  if (auto split = SplitAtRoot(path, GetScanRoots())) {
    if (split->second.empty()) {
      // The root itself names the file: its own parent is opened as named.
      auto [dir, name] = DirAndBase(split->first);
      base_path = dir;
      rel = name;
    } else {
      base_path = split->first;
      rel = split->second;
    }
  } else if (path.front() == '/') {
    base_path = "/";
    rel = path.substr(1);
  } else {
    base_path = ".";
    rel = path;
  }

  const std::vector<std::string_view> all = Elements(rel);
  // A trailing "/" is refused even though Elements would drop it, so "root/a/" fails rather than
  // opening "a". An empty element list (rel "" or ".") fails too. Both failures carry err 0.
  if (all.empty() || rel.back() == '/') {
    return tl::unexpected<OpenError>(OpenError{0, "path names no file"});
  }
  for (std::string_view e : all) {
    // ".." is refused with EXDEV before anything is opened, so neither openat2 nor the element
    // walk ever sees one.
    if (e == "..") return tl::unexpected<OpenError>(OpenError{EXDEV, "path escapes its root"});
  }
  // Every element but the last. The last one is the name opened in the parent.
  const std::vector<std::string_view> dirs(all.begin(), all.end() - 1);

  int base_fd;
  do {
    // The base is opened as named, following links, which is what lets a root that is itself a
    // link work.
    base_fd = ::open(base_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  } while (base_fd < 0 && errno == EINTR);
  if (base_fd < 0) return ErrnoFailure(errno);
  UniqueFd base(base_fd);

  ParentDir out;
  out.name = std::string(all.back());
  // A single element lies straight in the base, so the base is its parent.
  if (dirs.empty()) {
    out.dir = std::move(base);
    return out;
  }
  // Joins the cleaned elements for openat2. The walk takes the elements themselves.
  std::string dir_path;
  for (std::string_view e : dirs) {
    if (!dir_path.empty()) dir_path += '/';
    dir_path += e;
  }
  auto dir = OpenDirBeneath(base.get(), dir_path, dirs);
  if (!dir) return tl::unexpected(dir.error());
  out.dir = std::move(*dir);
  return out;
}

tl::expected<struct stat, OpenError> StatBelowRoot(const std::string& path) {
  auto parent = OpenParentBelowRoot(path);
  if (!parent) return tl::unexpected(parent.error());
  struct stat st {};
  // AT_SYMLINK_NOFOLLOW makes a final link report its own status instead of its target's.
  if (::fstatat(parent->dir.get(), parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return ErrnoFailure(errno);
  }
  return st;
}

tl::expected<UniqueFd, OpenError> OpenBelowRoot(const std::string& path, int flags) {
  auto parent = OpenParentBelowRoot(path);
  if (!parent) return tl::unexpected(parent.error());
  int fd;
  do {
    // O_NOFOLLOW on the last element makes a final link fail with ELOOP. The caller's flags are
    // otherwise kept.
    fd = ::openat(parent->dir.get(), parent->name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return ErrnoFailure(errno);
  return UniqueFd(fd);
}

tl::expected<UniqueFd, OpenError> OpenScannedPath(const std::string& path, int flags) {
  // A path that a root holds goes through OpenBelowRoot. Any other path is opened as named, with
  // only its last element not followed.
  if (SplitAtRoot(path, GetScanRoots())) return OpenBelowRoot(path, flags);
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return ErrnoFailure(errno);
  return UniqueFd(fd);
}

}  // namespace sarvo::utilfunc
