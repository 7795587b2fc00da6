// The candidate walk of the scan roots and the matching of resumable tasks.
#include "discovery/candidates.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

#include "content-detect-engine/sensitivedetect/fileattrfilter/fileattrfilter.h"
#include "discovery/state.h"
#include "policy-scheduling-engine/servicescheduling/policydb/scantask.h"
#include "policy-scheduling-engine/servicescheduling/servicescheduling.h"
#include "utils/ctrlledprint/ctrlledprint.h"
#include "utils/utilfunc/errnotext.h"

namespace sarvo::discovery {

namespace detail {
namespace {

using ctrlledprint::Join;

// Builds the text of every error the walk reports as "op path: text", with the text that
// utilfunc::ErrnoText gives for err.
Error SysError(std::string_view op, const std::string& path, int err) {
  return Error{fmt::format("{} {}: {}", op, path, utilfunc::ErrnoText(err))};
}

// Reads the names of the directory at path, sorted by their bytes. The directory is opened
// without following a link (it was visited as a directory a moment ago) and closed before
// returning.
Result<std::vector<std::string>> ReadDirNames(const std::string& path) {
  // O_NOFOLLOW and O_DIRECTORY make the open fail if the entry is a link or is no longer a
  // directory, so a directory replaced by a link after its lstat is reported rather than followed.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return tl::unexpected(SysError("open", path, errno));
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    // errno is saved before close, which may overwrite it.
    const int err = errno;
    ::close(fd);
    return tl::unexpected(SysError("open", path, err));
  }
  std::vector<std::string> names;
  while (true) {
    // readdir returns null both at the end and on failure, so errno is cleared first and only a
    // non-zero errno afterwards counts as a failure.
    errno = 0;
    const struct dirent* ent = ::readdir(dir);
    if (ent == nullptr) {
      const int err = errno;
      ::closedir(dir);
      // On a read failure the names gathered so far are dropped and the directory is reported with
      // the error alone.
      if (err != 0) return tl::unexpected(SysError("readdirent", path, err));
      break;
    }
    const std::string_view name(ent->d_name);
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  // std::string orders by unsigned bytes, which is the walk's order.
  std::sort(names.begin(), names.end());
  return names;
}

// A directory whose entries are being visited.
struct Frame {
  // The directory's path as the walk formed it, joined with each name to make a child path.
  std::string path;
  std::vector<std::string> names;
  // Index of the next name to visit; the frame is popped once it equals names.size().
  size_t next = 0;
};

}  // namespace

// For example, "a//./b/../c/" gives "a/c", "/../x" gives "/x" and "../../a" stays "../../a".
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> elems;
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    const size_t start = i;
    while (i < path.size() && path[i] != '/') ++i;
    const std::string_view elem = path.substr(start, i - start);
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A ".." already kept on a relative path is never cancelled by a later "..", so "../.."
      // stays whole.
      if (!elems.empty() && elems.back() != "..") {
        elems.pop_back();
      } else if (!rooted) {
        elems.push_back(elem);  // a relative path may climb above its start
      }
      continue;
    }
    elems.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < elems.size(); ++k) {
    if (k > 0) out += '/';
    out += elems[k];
  }
  // A rooted path with no elements left is "/"; a relative one becomes ".".
  return out.empty() ? "." : out;
}

Status WalkRecursively(const std::string& root,
                       const std::function<void(const WalkVisit&)>& visit) {
  struct stat st {};
  // A root that cannot be read is only reported through visit, and the walk still returns Ok.
  if (::lstat(root.c_str(), &st) != 0) {
    const Error err = SysError("lstat", root, errno);
    visit(WalkVisit{root, nullptr, &err});
    return Ok();
  }
  visit(WalkVisit{root, &st, nullptr});
  if (!S_ISDIR(st.st_mode)) return Ok();

  // An explicit stack of frames holding names already read, in place of recursion, so depth costs
  // heap memory but no open directories.
  std::vector<Frame> stack;
  auto descend = [&](const std::string& dir_path) {
    auto names = ReadDirNames(dir_path);
    if (!names) {
      visit(WalkVisit{dir_path, nullptr, &names.error()});
      return;
    }
    stack.push_back(Frame{dir_path, std::move(*names), 0});
  };
  descend(root);
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.names.size()) {
      stack.pop_back();
      continue;
    }
    // next is advanced before any descend, so the frame resumes at the following name once the
    // child's frame is popped; CleanPath also keeps a root given as "a/" from yielding "a//x".
    const std::string path = CleanPath(top.path + "/" + top.names[top.next++]);
    // A path this long is reported as ENAMETOOLONG without being passed to lstat.
    if (path.size() >= PATH_MAX) {
      const Error err = SysError("lstat", path, ENAMETOOLONG);
      visit(WalkVisit{path, nullptr, &err});
      continue;
    }
    struct stat child {};
    if (::lstat(path.c_str(), &child) != 0) {
      const Error err = SysError("lstat", path, errno);
      visit(WalkVisit{path, nullptr, &err});
      continue;
    }
    // The directory is visited before descend, so its own visit comes before its entries or before
    // the error from reading it.
    visit(WalkVisit{path, &child, nullptr});
    // `top` may dangle once descend grows the stack; it is not used again in this pass.
    if (S_ISDIR(child.st_mode)) descend(path);
  }
  return Ok();
}

Status CollectCandidates(const std::vector<std::string>& roots,
                         const std::vector<std::string>& exclusions,
                         std::span<const policydefinition::Policy> policies, CandidateList out) {
  for (const std::string& root : roots) {
    // Roots are walked in list order; a failure returns at once, leaving earlier roots' candidates
    // in out.
    Status walked = WalkRecursively(root, [&](const WalkVisit& v) {
      if (v.error != nullptr) {
        ctrlledprint::EchoError(Join("walk recursively error:", *v.error));
        return;
      }
      for (const std::string& exclusion : exclusions) {
        // A plain prefix test: "/home/a" also excludes "/home/ab". An empty exclusion is skipped
        // because it would prefix every path. The walk still descends into excluded directories,
        // and each entry below is dropped by this same test.
        if (!exclusion.empty() && v.path.starts_with(exclusion)) return;
      }
      for (std::string_view marker : kExclusionMarkers) {
        if (v.path.find(marker) != std::string::npos) return;
      }
      if (S_ISDIR(v.status->st_mode)) return;
      if (fileattrfilter::FilterExcludeFilepath(policies, v.path)) return;
      out.paths.push_back(v.path);
      // The size comes from lstat, so a link counts its own size, not its target's.
      out.sizes.push_back(static_cast<int64_t>(v.status->st_size));
      out.count += 1;
      out.total_size += static_cast<int64_t>(v.status->st_size);
    });
    if (!walked) {
      ctrlledprint::EchoError(Join("遍历目录", root, "失败:", walked.error()));
      return walked;
    }
  }
  return Ok();
}

bool TaskMatches(const policydefinition::ScanTaskObject& task, const std::string& dirlist,
                 const std::string& exclusions, int64_t task_type, int64_t scan_mode,
                 const std::string& begin_time, double batch_size, const std::string& end_time,
                 const std::string& policy_json, const std::string& policy_ids) {
  // Every argument must match exactly, BatchSize included as a double; a task that is terminated,
  // completed or has an end time never matches.
  return task.DirList == dirlist && task.ExcludeDirList == exclusions &&
         task.TaskType == task_type && task.ScanMode == scan_mode &&
         task.TimeperiodFrom == begin_time && task.TimeperiodTo == end_time &&
         task.BatchSize == batch_size && task.PolicyJson == policy_json &&
         task.PolicyIds == policy_ids && !task.Terminated && !task.Completed &&
         task.EndTime.empty();
}

}  // namespace detail

Status countingTasks(ScanRun& run, const std::vector<std::string>& roots,
                     const std::vector<std::string>& exclusions) {
  // CandidateList holds references to the run's fields, so the candidates are appended straight
  // into run.
  return detail::CollectCandidates(roots, exclusions, run.loadedPolicies,
                                   detail::CandidateList{run.scanFilePaths, run.scanFileSizes,
                                                         run.scanFileCount, run.scanFileTotalSize});
}

Result<int64_t> getScanTaskId(const std::string& dirlist, const std::string& exclusions,
                              int64_t task_type, int64_t scan_mode, const std::string& begin_time,
                              double batch_size, const std::string& end_time,
                              const std::string& policy_json, const std::string& policy_ids) {
  auto tasks = servicescheduling::GetScanTasks();
  if (!tasks) {
    ctrlledprint::EchoError(ctrlledprint::Join("获取所有扫描任务失败:", tasks.error()));
    return tl::unexpected(tasks.error());
  }
  // The first matching task in the order GetScanTasks returns them wins.
  for (const policydefinition::ScanTaskObject& task : *tasks) {
    if (detail::TaskMatches(task, dirlist, exclusions, task_type, scan_mode, begin_time, batch_size,
                            end_time, policy_json, policy_ids)) {
      return task.Id;
    }
  }
  // -2 tells the caller that no unfinished task matches, as opposed to the error returned above.
  return -2;
}

}  // namespace sarvo::discovery
