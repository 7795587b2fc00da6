// The candidate files of a new scan task (the walk of the scan roots with its exclusions) and
// the search for the unfinished task that a resumed scan continues.
#ifndef SARVO_DISCOVERY_CANDIDATES_H_
#define SARVO_DISCOVERY_CANDIDATES_H_

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/state.h"
#include "policy-scheduling-engine/servicescheduling/policydefinition/policydefinition.h"
#include "utils/utilfunc/result.h"

namespace sarvo::discovery {

// Paths that contain one of these anywhere are never candidates.
inline constexpr std::string_view kExclusionMarkers[] = {".cache", ".config", ".vscode"};

// Walks each root in list order and appends every entry that is not a directory (regular
// files, links, pipes, sockets, devices) with its own size to the run's candidate files
// (scanFilePaths, scanFileSizes, scanFileCount, scanFileTotalSize), less the entries that an
// exclusion prefixes, that hold an exclusion marker or that a file-path exception rule of the
// run's loadedPolicies exempts. An entry that cannot be read is logged with "walk recursively
// error:" and passed over. Returns an error only when the walk of a root fails as a whole;
// what was collected until then stays. REQUIRES: called on the main thread before any file
// task of the run starts.
Status countingTasks(ScanRun& run, const std::vector<std::string>& roots,
                     const std::vector<std::string>& exclusions);

// The id of the first task row, in the store's order, that was created with exactly these
// arguments and is unfinished (not terminated, not completed, no end time); -2 when none
// matches; -1 with the error when the task list cannot be read.
Result<int64_t> getScanTaskId(const std::string& dirlist, const std::string& exclusions,
                              int64_t task_type, int64_t scan_mode, const std::string& begin_time,
                              double batch_size, const std::string& end_time,
                              const std::string& policy_json, const std::string& policy_ids);

namespace detail {

// The lexical clean of a path: single separators, no "." elements, each ".." removed with the
// element before it (a rooted path stays rooted), no trailing separator; "" becomes ".".
std::string CleanPath(std::string_view path);

// One visit of the walk: the entry's path and its status read without following a link, or
// the error that stopped the entry (then `status` is not valid). A directory that cannot be
// read is visited twice: once with its status, then with the error of reading it.
struct WalkVisit {
  const std::string& path;
  const struct stat* status;  // null when error is set
  const Error* error;         // null on success
};

// Visits root and every entry below it, depth first, the entries of each directory in the
// byte order of their names and each directory before its entries. No symbolic link is
// followed, the root included. One directory is open at a time (its names are read whole,
// then it is closed), so the nesting depth costs no descriptors. Always returns Ok; the
// return value is for failures of the walk as a whole.
Status WalkRecursively(const std::string& root, const std::function<void(const WalkVisit&)>& visit);

// What countingTasks appends to: the run's candidate files.
struct CandidateList {
  std::vector<std::string>& paths;
  std::vector<int64_t>& sizes;
  int64_t& count;
  int64_t& total_size;
};

// countingTasks over the given policies and lists.
Status CollectCandidates(const std::vector<std::string>& roots,
                         const std::vector<std::string>& exclusions,
                         std::span<const policydefinition::Policy> policies, CandidateList out);

// Whether a task row matches a resumption's arguments and is unfinished.
bool TaskMatches(const policydefinition::ScanTaskObject& task, const std::string& dirlist,
                 const std::string& exclusions, int64_t task_type, int64_t scan_mode,
                 const std::string& begin_time, double batch_size, const std::string& end_time,
                 const std::string& policy_json, const std::string& policy_ids);

}  // namespace detail
}  // namespace sarvo::discovery

#endif  // SARVO_DISCOVERY_CANDIDATES_H_
