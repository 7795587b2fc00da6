// The per-file task of a batch, its count tables and the fault line with the stack traces of
// every thread.
#include "discovery/filetask.h"

#include <dirent.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <new>
#include <sstream>
#include <thread>
#include <vector>

#include "content-detect-engine/sensitivedetect/fileattrfilter/fileattrfilter.h"
#include "content-extract-engine/contenttotext/extractor_interface/readrecord.h"
#include "discovery/scanloop.h"
#include "discovery/state.h"
#include "policy-scheduling-engine/servicescheduling/policydb/scantask.h"
#include "policy-scheduling-engine/servicescheduling/policyscheduling/policyscheduling.h"
#include "policy-scheduling-engine/servicescheduling/servicescheduling.h"
#include "utils/ctrlledprint/ctrlledprint.h"
#include "utils/log/log.h"
#include "utils/resourcectrl/resctrl.h"
#include "utils/utilfunc/belowroot.h"
#include "utils/utilfunc/faultpoint.h"
#include "utils/utilfunc/limits.h"
#include "utils/utilfunc/threadfault.h"

namespace sarvo::discovery {
namespace {

using ctrlledprint::Join;
using policydefinition::Policy;
using policydefinition::ScanTaskFileObject;

// ---- Stack traces ----

constexpr int kMaxFrames = 64;

// The one request in flight: the thread asked for its frames and where it puts them.
struct TraceSlot {
  std::atomic<pid_t> target{0};
  std::atomic<int> depth{-1};
  void* frames[kMaxFrames] = {};
};
TraceSlot trace_slot;
std::mutex trace_mu;  // one collection at a time

pid_t CurrentTid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

int TraceSignal() { return SIGRTMIN + 4; }

// Runs in the thread asked for its frames; only records return addresses.
void TraceHandler(int) {
  const int saved_errno = errno;
  if (trace_slot.target.load(std::memory_order_acquire) == CurrentTid()) {
    const int n = ::backtrace(trace_slot.frames, kMaxFrames);
    trace_slot.depth.store(n, std::memory_order_release);
  }
  errno = saved_errno;
}

void InstallTraceHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The first backtrace loads the unwinder; do it here rather than in a handler.
    void* warm[1];
    (void)::backtrace(warm, 1);
    struct sigaction sa {};
    sa.sa_handler = TraceHandler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(TraceSignal(), &sa, nullptr);
  });
}

std::vector<pid_t> ProcessThreads() {
  std::vector<pid_t> tids;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return tids;
  while (const struct dirent* ent = ::readdir(dir)) {
    char* end = nullptr;
    const long tid = std::strtol(ent->d_name, &end, 10);
    if (end != ent->d_name && *end == '\0' && tid > 0) tids.push_back(static_cast<pid_t>(tid));
  }
  ::closedir(dir);
  std::sort(tids.begin(), tids.end());
  return tids;
}

std::string ThreadName(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

void AppendFrames(std::string& out, void* const* frames, int n) {
  char** symbols = ::backtrace_symbols(frames, n);
  for (int i = 0; i < n; ++i) {
    out += fmt::format("  #{} {}\n", i, symbols != nullptr ? symbols[i] : "?");
  }
  std::free(symbols);  // NOLINT: allocated by backtrace_symbols
}

}  // namespace

// ---- Fault line ----

std::string CollectThreadStacks(size_t limit) {
  std::lock_guard lock(trace_mu);
  InstallTraceHandler();
  const pid_t self = CurrentTid();
  const pid_t pid = ::getpid();
  std::string out;
  for (pid_t tid : ProcessThreads()) {
    if (out.size() >= limit) break;
    out += fmt::format("thread {} ({}){}:\n", tid, ThreadName(tid), tid == self ? " current" : "");
    if (tid == self) {
      void* frames[kMaxFrames];
      AppendFrames(out, frames, ::backtrace(frames, kMaxFrames));
      continue;
    }
    trace_slot.depth.store(-1, std::memory_order_relaxed);
    trace_slot.target.store(tid, std::memory_order_release);
    if (::syscall(SYS_tgkill, pid, tid, TraceSignal()) != 0) {
      trace_slot.target.store(0, std::memory_order_release);
      out += "  (ended)\n";
      continue;
    }
    const auto deadline = std::chrono::steady_clock::now() + limits::kThreadTraceWait;
    int depth = -1;
    while ((depth = trace_slot.depth.load(std::memory_order_acquire)) < 0 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    trace_slot.target.store(0, std::memory_order_release);
    if (depth < 0) {
      out += "  (no answer)\n";
      continue;
    }
    AppendFrames(out, trace_slot.frames, std::min(depth, kMaxFrames));
  }
  if (out.size() > limit) out.resize(limit);
  return out;
}

void LogFault(std::string_view what, std::string_view path) noexcept {
  try {
    ctrlledprint::EchoError(path.empty() ? Join("Recovered from panic:", what)
                                         : Join("Recovered from panic:", what, path));
    ctrlledprint::EchoError(Join("panic堆栈信息:", CollectThreadStacks(limits::kFaultTraceLimit)));
  } catch (...) {
    // Nothing more can be said about a fault whose report failed.
  }
}

// ---- Count tables ----

namespace detail {

namespace {

// Adds a rule's matches (those held and those counted past the file's bound) to a count.
void AddMatches(int32_t& count, const sensitivedetect::RuleMatchResult& rule) {
  const uint64_t sum = static_cast<uint64_t>(count) + sensitivedetect::MatchCount(rule);
  count = static_cast<int32_t>(std::min<uint64_t>(sum, INT32_MAX));
}

}  // namespace

CountTable KeywordCounts(const PolicyMatchTable& table, std::span<const Policy> policies) {
  CountTable counts;
  for (const auto& [policy_id, result] : table) {
    if (result == nullptr) continue;
    for (const Policy& policy : policies) {
      if (policy.Summary.Id != policy_id) continue;
      const auto& rules = policy.DetectionRuleSet.KeywordDetectRuleSet;
      for (const auto& [key, rule_result] : result->RulesMatchResult) {
        if (rule_result == nullptr || rule_result->RuleContext.Type != 1) continue;
        const auto rule = rules.find(key);
        // A rule without keywords has no first keyword to count under.
        if (rule == rules.end() || rule->second.Body.empty()) continue;
        AddMatches(counts[rule->second.Body.front().Keyword], *rule_result);
      }
    }
  }
  return counts;
}

CountTable DataIdCounts(const PolicyMatchTable& table, std::span<const Policy> policies) {
  CountTable counts;
  for (const auto& [policy_id, result] : table) {
    if (result == nullptr) continue;
    for (const Policy& policy : policies) {
      if (policy.Summary.Id != policy_id) continue;
      const auto& rules = policy.DetectionRuleSet.DataIdentifierDetectRuleSet;
      for (const auto& [key, rule_result] : result->RulesMatchResult) {
        if (rule_result == nullptr || rule_result->RuleContext.Type != 3) continue;
        const auto rule = rules.find(key - 200000000);
        // A rule missing from the policy reads as an empty one: no group name.
        const std::string group =
            rule == rules.end() ? std::string() : rule->second.Body.DataIdentifierId.GroupName;
        AddMatches(counts[group], *rule_result);
      }
    }
  }
  return counts;
}

}  // namespace detail

namespace {

// The status of a listed entry without following a link, the path resolved below its scan
// root with no link allowed on the way: a directory swapped for a link since the listing makes
// the status unreadable instead of leading outside the root.
Result<struct stat> StatListedEntry(const std::string& path) {
  auto st = utilfunc::StatBelowRoot(path);
  if (!st) return Fail(fmt::format("lstat {}: {}", path, st.error().message));
  return *st;
}

void ScanningFileCall(const ScanRun& run, const std::string& dirlist, const std::string& path,
                      int64_t index) {
  if (run.keywordSignalMode) {
    auto reply = SendScanningFile(run, dirlist, path, index);
    if (!reply) {
      ctrlledprint::EchoError(Join("发射信号\"正在进行敏感信息扫描的文件\"失败:", reply.error()));
    } else {
      ctrlledprint::EchoDebug(Join("发射信号\"正在进行敏感信息扫描的文件\"成功:", *reply));
    }
  } else if (run.dataIdSignalMode) {
    auto reply = SendScanningFile(run, dirlist, path, index);
    if (!reply) {
      ctrlledprint::EchoError(Join("发射信号\"正在进行隐私信息扫描的文件\"失败:", reply.error()));
    } else {
      ctrlledprint::EchoDebug(Join("发射信号\"正在进行隐私信息扫描的文件\"成功:", *reply));
    }
  }
}

std::string TableText(const CountTable& table) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [key, count] : table) {
    out += fmt::format("{}{}:{}", first ? "" : " ", key, count);
    first = false;
  }
  return out + "]";
}

void DetectionCall(const ScanRun& run, const std::string& dirlist, const std::string& path,
                   const PolicyMatchTable& table) {
  if (run.keywordSignalMode) {
    const CountTable counts = detail::KeywordCounts(table, run.loadedPolicies);
    auto reply = SendKeywordDetected(run, dirlist, path, counts);
    if (!reply) {
      ctrlledprint::EchoError(Join("发射信号\"检测到敏感信息\"失败:", reply.error(),
                                   "入参:", dirlist, path, TableText(counts)));
    } else {
      ctrlledprint::EchoDebug(Join("发射信号\"检测到敏感信息\"成功:", *reply));
    }
  } else if (run.dataIdSignalMode) {
    const CountTable counts = detail::DataIdCounts(table, run.loadedPolicies);
    auto reply = SendDataIdDetected(run, dirlist, counts);
    if (!reply) {
      ctrlledprint::EchoError(Join("发射信号\"检测到隐私信息\"失败:", reply.error(),
                                   "入参:", dirlist, TableText(counts)));
    } else {
      ctrlledprint::EchoDebug(Join("发射信号\"检测到隐私信息\"成功:", *reply));
    }
  }
}

void StepProgress(const ScanRun& run) {
  if (run.scanProgressBar) run.scanProgressBar->StepIncrease();
}

// Whether some loaded policy writes incident rows.
bool WritesIncidentRows(const ScanRun& run) {
  for (const Policy& policy : run.loadedPolicies) {
    for (const policydefinition::ResponseRuleObject& rule : policy.ResponseRuleSet.Body) {
      if (rule.RuleTypeId == policydefinition::kResponseIncidentDb) return true;
    }
  }
  return false;
}

// `ended` is set once the pipeline has decided what becomes of the file (its rows stored, it
// removed, or its failure noted on the read record).
Status ScanFileSteps(const ScanRun& run, const std::string& dirlist, int64_t task_id,
                     int64_t file_id_from, const ScanTaskFileObject& file, bool& ended) {
  const std::string& path = file.FilePath;
  ctrlledprint::Println("\n文件路径:", path);
  ctrlledprint::Println("文件大小:", file.FileSize, "bytes");
  // The entry reads the local time; it is only made when debug entries are written.
  if (log::IsEnabled(log::Level::kDebug)) {
    log::Debug(Join("文件路径:", path, "文件大小:", file.FileSize, "bytes",
                    "开始检测时间:", policydb::ScanTaskTimeNow()));
  }

  ScanningFileCall(run, dirlist, path, file.Id - file_id_from + 1);

  auto st = StatListedEntry(path);
  if (!st) {
    ctrlledprint::EchoError(Join("获取文件状态信息失败:", st.error()));
    return Ok();  // no progress step: the entry is gone or unreadable
  }
  if (S_ISLNK(st->st_mode)) {
    ctrlledprint::EchoWarning(Join("\n跳过链接文件:", path));
  } else if (S_ISFIFO(st->st_mode)) {
    ctrlledprint::EchoWarning(Join("\n跳过命名管道文件:", path));
  } else if (S_ISSOCK(st->st_mode)) {
    ctrlledprint::EchoWarning(Join("\n跳过本地套接字文件:", path));
  } else if (file.FileSize > 0 && !fileattrfilter::FilterExcludeFilesizeWithFile(
                                      run.loadedPolicies, path, file.FileSize)) {
    resourcectrl::ControlResourcesUsageRate();
    // A file that a killed run began keeps that run's rows until they are replaced in the
    // transaction that stores its new ones: if it is gone, filtered out or unreadable now,
    // they are the only record of what was found in it.
    const bool begun_before =
        file.Status == policydefinition::kFileStatusInProgress || file.Retries > 0;
    const bool replaces_rows = begun_before && S_ISREG(st->st_mode) && WritesIncidentRows(run);
    // The facade logs the one failure it reports: the file's incident rows not stored.
    const auto outcome = servicescheduling::SchedulingPolicies(
        task_id, path, {}, file.FileSize, run.detectorSet, run.loadedPolicies, run.verboseMode,
        run.distinctMode, replaces_rows);
    if (!outcome) return tl::unexpected(outcome.error());
    ended = true;
    if (outcome->matched) {
      utilfunc::ProbeFault(utilfunc::FaultPoint::kDetected, path);
      DetectionCall(run, dirlist, path, outcome->table);
    }
    if (run.take_file_pause) {
      run.take_file_pause(run.file_pause);
    } else {
      std::this_thread::sleep_for(run.file_pause);
    }
  }
  StepProgress(run);
  return Ok();
}

}  // namespace

void RunGuarded(const std::function<void()>& job) noexcept {
  try {
    job();
  } catch (const std::bad_alloc& e) {
    LogFault(e.what());
    utilfunc::NoteThreadOutOfMemory("scan");
  } catch (const std::exception& e) {
    LogFault(e.what());
  } catch (...) {
    LogFault("unknown exception");
  }
}

void scanFile(const ScanRun& run, const std::string& dirlist, int64_t task_id, int64_t file_id_from,
              WaitGroup& done, const ScanTaskFileObject& file, Status* stored, bool* failed) {
  Status scanned = Ok();
  bool out_of_memory = false;
  // The failure of the file; with memory short even its text may not be made, and the file
  // fails all the same.
  const auto fail = [&scanned](const auto& make) noexcept {
    try {
      scanned = tl::unexpected(make());
    } catch (...) {
      scanned = tl::unexpected(Error{});
    }
  };
  const std::string& path = file.FilePath;
  // How the file's read went, as every road below noted it: the file task alone turns it into
  // the file's record.
  const extractor_interface::ScopedReadRecord read;
  bool ended = false;
  try {
    scanned = ScanFileSteps(run, dirlist, task_id, file_id_from, file, ended);
  } catch (const policyscheduling::RowsUnwrittenFault& fault) {
    // A fault after rows that could not be stored: logged as any fault, and the scan stops at
    // this file as for any unstored rows.
    LogFault(fault.what(), path);
    fail([&] { return fault.unwritten(); });
  } catch (const std::bad_alloc& fault) {
    LogFault(fault.what(), path);
    if (ended) {
      // The file's end decided what becomes of it (its rows are stored, it may be removed):
      // memory that runs out after, as its counts are sent, stops the scan, not the file.
      utilfunc::NoteThreadOutOfMemory("scan");
    } else {
      // Memory ran out in the file's work: what it found does not stand for the file, which
      // must be tried again, and the scan stops here.
      out_of_memory = true;
      fail([&] { return Error{Join(kFileOutOfMemory, path, fault.what())}; });
    }
  } catch (const std::exception& fault) {
    LogFault(fault.what(), path);
  } catch (...) {
    LogFault("unknown exception", path);
  }
  if (!out_of_memory && read.out_of_memory()) {
    // A road lost part of the file for lack of memory without an exception (a worker killed
    // by the system or out of memory itself, one that could not be started, a document that
    // could not be served): the file fails as when memory runs out here.
    out_of_memory = true;
    fail([&] { return Error{Join(kFileOutOfMemory, path, read.reason())}; });
  }
  if (stored != nullptr) *stored = std::move(scanned);
  if (failed != nullptr) *failed = out_of_memory;
  done.Done();
}

}  // namespace sarvo::discovery
