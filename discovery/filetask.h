// The work done for one file of a batch: the scanning-file call, the checks that sort out
// what is not regular content, the throttle, the per-file pipeline, the detection call, the
// pause and the progress step; and the fault line of a task that failed.
#ifndef SARVO_DISCOVERY_FILETASK_H_
#define SARVO_DISCOVERY_FILETASK_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "content-detect-engine/sensitivedetect/detectresult.h"
#include "discovery/state.h"
#include "policy-scheduling-engine/servicescheduling/policydefinition/policydefinition.h"
#include "utils/utilfunc/result.h"

namespace sarvo::discovery {

// The start of the error of a file whose work ran out of memory (followed by the path and the
// fault's text).
inline constexpr char kFileOutOfMemory[] = "文件扫描时内存不足，文件未完成扫描:";

// Scans one file of a batch of task `task_id` whose first file id is `file_id_from` with the
// run's policies, detector set, flags, signal mode and pause, and releases `done` on every way
// out. A file that an earlier run began (taken again for a retry, or left pending by a storage
// fault after a retry) keeps the incident rows of this task that name its path until the
// pipeline replaces them with its new ones in one transaction, when some policy writes
// incident rows and the file is still a regular file; a file gone or no longer readable keeps
// them. Fails when the file's incident rows could not be stored, also when that happens
// after a fault of its extraction: the file must then stay pending. Fails too, with
// kFileOutOfMemory, the path and the fault, when memory ran out anywhere in the file's work
// (std::bad_alloc from any step, or a read outcome of out-of-memory noted by a road of the
// extraction: see extractor_interface::ScopedReadRecord; none of its rows stored as whole,
// the file not removed): `*failed` (when given) is then
// set, and the file must be tried again as one that a killed run had begun. Memory that runs
// out once the pipeline has ended the file (as its detection counts are sent) leaves what the
// file's end decided as it is, and stops the scan as a thread's memory fault does
// (utilfunc::NoteThreadOutOfMemory). The failure is
// put in `*stored` (when given) before `done` is released. Never throws: a fault anywhere in
// the task is logged with the fault line, which names the file, and the stack traces of the
// process's threads; any fault but the two above counts as scanned. Safe to run for many
// files at once.
// REQUIRES: `run` outlives the task.
void scanFile(const ScanRun& run, const std::string& dirlist, int64_t task_id, int64_t file_id_from,
              WaitGroup& done, const policydefinition::ScanTaskFileObject& file,
              Status* stored = nullptr, bool* failed = nullptr);

// Logs a caught fault: "Recovered from panic:" with `what` and, when given, the path of the
// file being scanned, then "panic堆栈信息:" with the stack traces of all threads of the
// process (at most limits::kFaultTraceLimit bytes). Never throws.
void LogFault(std::string_view what, std::string_view path = {}) noexcept;

// Runs job and, when it throws, logs the fault line instead of letting the fault escape; memory
// that ran out is noted too (utilfunc::NoteThreadOutOfMemory), so that the scan stops at its
// next batch. Every thread function of the scan runs its work through this.
void RunGuarded(const std::function<void()>& job) noexcept;

// The stack traces of every thread of the process, read from the process itself: the
// threads listed in /proc/self/task, each with its name and its frames (taken in the thread
// by a signal handler that only records return addresses), cut at `limit` bytes.
std::string CollectThreadStacks(size_t limit);

// A file's detection counts for the scan-control service.
using CountTable = sysbus::CountTable;
using PolicyMatchTable = std::map<int64_t, std::shared_ptr<sensitivedetect::PolicyMatchResult>>;

namespace detail {

// Matched values of keyword rules counted under the first keyword of each rule.
CountTable KeywordCounts(const PolicyMatchTable& table,
                         std::span<const policydefinition::Policy> policies);
// Matched values of data-identifier rules counted under each identifier's group name.
CountTable DataIdCounts(const PolicyMatchTable& table,
                        std::span<const policydefinition::Policy> policies);

}  // namespace detail
}  // namespace sarvo::discovery

#endif  // SARVO_DISCOVERY_FILETASK_H_
