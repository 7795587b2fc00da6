// normalScan, resumeScan, the task loop and the batch scan on the worker pool.
#include "discovery/scanloop.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "discovery/candidates.h"
#include "discovery/filetask.h"
#include "discovery/state.h"
#include "policy-scheduling-engine/servicescheduling/policydb/scantask.h"
#include "policy-scheduling-engine/servicescheduling/servicescheduling.h"
#include "utils/ctrlledprint/ctrlledprint.h"
#include "utils/log/log.h"
#include "utils/utilfunc/belowroot.h"
#include "utils/utilfunc/faultpoint.h"
#include "utils/utilfunc/interrupt.h"
#include "utils/utilfunc/limits.h"
#include "utils/utilfunc/threadfault.h"

namespace sarvo::discovery {

namespace {

using ctrlledprint::EchoError;
using ctrlledprint::EchoInfo;
using ctrlledprint::EchoWarning;
using ctrlledprint::Join;
using policydefinition::ScanTaskFileObject;

// The loop's texts; a new scan and a resumed one word some of them apart.
struct LoopMessages {
  const char* completed_unread;
  const char* batch_unfetched;
  const char* completed;
  const char* all_scanned;
  const char* keyword_call_failed;
  const char* keyword_call_answered;
  const char* dataid_call_failed;
  const char* dataid_call_answered;
};

constexpr LoopMessages kNewScanMessages = {
    "判断当前扫描任务是否完成失败:",
    "从当前扫描任务中获取一批文件失败:",
    "当前扫描任务已经完成!",
    "从当前扫描任务中获取的一批文件都已经被扫描过!",
    "发射信号\"敏感信息扫描任务已经扫描完成\"失败:",
    "发射信号\"敏感信息扫描任务已经扫描完成\"成功:",
    "发射信号\"隐私信息扫描任务已经扫描完成\"失败:",
    "发射信号\"隐私信息扫描任务已经扫描完成\"成功:",
};

constexpr LoopMessages kResumeMessages = {
    "判断断点续扫任务是否完成失败:",
    "从断点续扫任务中获取一批文件失败:",
    "断点续扫任务已经完成!",
    "从断点续扫任务中获取的一批文件都已经被扫描过!",
    "发射信号\"敏感信息断点续扫任务已经扫描完成\"失败:",
    "发射信号\"敏感信息断点续扫任务已经扫描完成\"成功:",
    "发射信号\"隐私信息断点续扫任务已经扫描完成\"失败:",
    "发射信号\"隐私信息断点续扫任务已经扫描完成\"成功:",
};

constexpr char kTerminatedUnread[] = "判断当前扫描任务是否被中止失败:";
constexpr char kSuspendedUnread[] = "判断当前扫描任务是否被暂停扫描失败:";
constexpr char kWindowUndecided[] = "判断当前是否处于指定扫描时段失败:";
constexpr char kTerminated[] = "当前扫描任务已经被中止!";
constexpr char kScanStoppedAtStorageFault[] =
    "事件数据无法入库，扫描在此停止，未完成的文件留待断点续扫:";
constexpr char kScanStoppedAtFailedFile[] =
    "文件扫描失败，扫描在此停止，该文件留待重试，未完成的文件留待断点续扫:";
// Followed by the name of the thread and the fault.
constexpr char kThreadOutOfMemory[] = "引擎线程内存不足，扫描在此停止，未完成的文件留待断点续扫:";
// Followed by the file whose thread could not be started and the reason; the file and those
// after it are left as they were, for the resumed scan.
constexpr char kScanThreadUnstarted[] =
    "无法创建扫描线程，扫描在此停止，该文件及未完成的文件留待断点续扫:";
// Followed by the name of the thread and the reason.
constexpr char kRunThreadUnstarted[] = "无法创建引擎线程，扫描在此停止，未完成的文件留待断点续扫:";
// A file task that did not begin because the scan was interrupted first.
constexpr char kNotBegun[] = "扫描已中断，文件未开始扫描";

// The window of a batch: the run's worker count, at least 1.
int64_t Window(const ScanRun& run) { return run.workerCount < 1 ? 1 : run.workerCount; }

void CompletionCall(const ScanRun& run, const std::string& dirlist, const LoopMessages& m) {
  if (!run.keywordSignalMode && !run.dataIdSignalMode) return;
  auto reply = SendTaskCompleted(run, dirlist);
  if (!reply) {
    EchoError(
        Join(run.keywordSignalMode ? m.keyword_call_failed : m.dataid_call_failed, reply.error()));
  } else {
    EchoWarning(
        Join(run.keywordSignalMode ? m.keyword_call_answered : m.dataid_call_answered, *reply));
  }
}

// Starts the OCR-result loop as a background thread that the run does not wait for. A thread
// that cannot be started stops the scan before it begins, with a line.
Status StartOcrResultLoop() {
  try {
    utilfunc::ProbeFault(utilfunc::FaultPoint::kThread, "");
    std::thread([] {
      RunGuarded([] { servicescheduling::LoopGetAndProcessOcrResult(); });
    }).detach();
  } catch (const std::system_error& e) {
    const std::string stopped = Join(kRunThreadUnstarted, "OCR", e.what());
    EchoError(stopped);
    return Fail(stopped);
  }
  return Ok();
}

// A batch in which some file's incident rows could not be stored, or some file's work ran out
// of memory: the files that were scanned are recorded done, those whose rows were not stored
// pending again, those that failed in progress as a killed run leaves the files it began (their
// retries are raised when they are taken again, and past the limit they are passed over), and
// the offset stays, so that a resumed scan takes exactly the files left. The scan stops with
// the first failure, or with the file whose thread could not be started when `lead` (the line's
// lead for it) is given: that file and those after it never began, and go back as the fetch
// found them.
Status RecordStoppedBatch(int64_t task_id, const std::vector<ScanTaskFileObject>& files,
                          const std::vector<Status>& stored, const bool* failed, size_t first,
                          const char* lead = nullptr) {
  std::vector<ScanTaskFileObject> scanned;
  std::vector<ScanTaskFileObject> unscanned;
  std::vector<ScanTaskFileObject> retried;
  std::vector<ScanTaskFileObject> given_back;
  for (size_t i = 0; i < files.size(); ++i) {
    if (lead != nullptr && i >= first) {
      // Never begun (its thread, or one before it, could not be started): it goes back as
      // the fetch found it, charged no try.
      given_back.push_back(files[i]);
      continue;
    }
    (stored[i] ? scanned : failed[i] ? retried : unscanned).push_back(files[i]);
  }
  const Error& error = stored[first].error();
  if (lead == nullptr) lead = failed[first] ? kScanStoppedAtFailedFile : kScanStoppedAtStorageFault;
  EchoError(Join(lead, error));
  if (Status recorded =
          policydb::RecordStoppedBatch(task_id, scanned, unscanned, retried, given_back);
      !recorded) {
    EchoError(Join("更新批处理文件扫描状态及扫描任务进度失败:", recorded.error()));
  }
  return tl::unexpected(error);
}

// What became of one file of a batch that an interrupt stopped: its task ended (its outcome
// then stands), and how far its end (rows stored, deletion) got.
struct InFlightFile {
  std::atomic<bool> ended{false};
  std::atomic<utilfunc::FileEndState> end{utilfunc::FileEndState::kNotReached};
};

// Records a batch that an interrupt stopped and ends the engine. A file whose task ended with
// its work done is done; one whose end was refused, or that had not come to its end, goes back
// as it was before this run took it (nothing of it was stored or removed); one whose end was
// under way, or whose own try failed (memory ran out), is left as a killed run leaves it (in
// progress: its rows, whole or absent, are replaced when it is taken again). The offset stays.
[[noreturn]] void RecordInterruptedBatch(int64_t task_id,
                                         const std::vector<ScanTaskFileObject>& files,
                                         const std::vector<Status>& stored, const bool* failed,
                                         const InFlightFile* in_flight) {
  using utilfunc::FileEndState;
  // Whatever end still runs is waited for, so that its file is recorded by what it did.
  (void)utilfunc::WaitForFileEnds(limits::kInterruptedEndWait);
  std::vector<ScanTaskFileObject> scanned;
  std::vector<ScanTaskFileObject> unscanned;
  std::vector<ScanTaskFileObject> retried;
  std::vector<ScanTaskFileObject> given_back;
  for (size_t i = 0; i < files.size(); ++i) {
    const FileEndState end = in_flight[i].end.load(std::memory_order_acquire);
    const bool reached = end == FileEndState::kUnderWay || end == FileEndState::kDone;
    if (!in_flight[i].ended.load(std::memory_order_acquire)) {
      (reached ? retried : given_back).push_back(files[i]);
    } else if (stored[i] && !failed[i]) {
      scanned.push_back(files[i]);
    } else if (failed[i]) {
      // Its own try failed (memory ran out), before its end or in it: the try counts.
      retried.push_back(files[i]);
    } else if (end == FileEndState::kDone) {
      unscanned.push_back(files[i]);
    } else {
      given_back.push_back(files[i]);
    }
  }
  if (Status recorded =
          policydb::RecordStoppedBatch(task_id, scanned, unscanned, retried, given_back);
      !recorded) {
    EchoError(Join("更新批处理文件扫描状态及扫描任务进度失败:", recorded.error()));
  }
  EndInterrupted();
}

}  // namespace

void SayScanInterrupted(int sig) {
  std::string name;
  switch (sig) {
    case SIGINT:
      name = "SIGINT";
      break;
    case SIGTERM:
      name = "SIGTERM";
      break;
    case SIGHUP:
      name = "SIGHUP";
      break;
    default:
      name = "signal " + std::to_string(sig);
  }
  const std::string line = Join(kScanInterrupted, name);
  ctrlledprint::PrintStdout(line + "\n");
  log::Warning(line);
}

void EndInterrupted() {
  const int sig = utilfunc::InterruptSignal();
  SayScanInterrupted(sig);
  std::fflush(stdout);
  std::fflush(stderr);
  // File tasks may still run: the process ends under them, as a killed one would, with
  // nothing of theirs stored from now on.
  _exit(128 + sig);
}

namespace detail {

std::string JoinBar(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '|';
    out += parts[i];
  }
  return out;
}

WorkerPool::~WorkerPool() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    threads.swap(threads_);
  }
  ready_.notify_all();
  for (std::thread& t : threads) t.join();
}

Status WorkerPool::Submit(std::function<void()> job, std::string_view path) {
  std::unique_lock lock(mu_);
  jobs_.push_back(std::move(job));
  if (idle_ < jobs_.size() && threads_.size() < limit_) {
    try {
      utilfunc::ProbeFault(utilfunc::FaultPoint::kThread, path);
      threads_.emplace_back([this] { Work(); });
      return Ok();
    } catch (const std::system_error& e) {
      // The system gives no more threads: the job is not run (the scan stops at it).
      std::function<void()> refused = std::move(jobs_.back());
      jobs_.pop_back();
      lock.unlock();
      return Fail(e.what());  // what the job holds is released outside the lock
    }
  }
  ready_.notify_one();
  return Ok();
}

size_t WorkerPool::ThreadCount() {
  std::lock_guard lock(mu_);
  return threads_.size();
}

void WorkerPool::Work() {
  std::unique_lock lock(mu_);
  while (true) {
    ++idle_;
    ready_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
    --idle_;
    if (jobs_.empty()) return;  // stopping with nothing left to run
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    RunGuarded(job);
    job = nullptr;  // what the job holds is released outside the lock
    lock.lock();
  }
}

Status TaskLoop(const ScanRun& run, int64_t task_id, const std::string& dirlist, int64_t scan_mode,
                const std::string& begin_time, const std::string& end_time, bool resumed,
                const GateEnv& env) {
  const LoopMessages& m = resumed ? kResumeMessages : kNewScanMessages;
  const int64_t window = Window(run);
  WorkerPool pool(static_cast<size_t>(window));
  while (true) {
    // Memory that ran out in a thread of the engine (a socket server, the D-Bus reader, the
    // progress display, OCR) leaves the run unsound: the scan stops before the next batch.
    if (const std::optional<std::string> thread = utilfunc::ThreadOutOfMemory()) {
      const std::string stopped = Join(kThreadOutOfMemory, *thread, "std::bad_alloc");
      EchoError(stopped);
      return Fail(stopped);
    }
    auto terminated = policydb::IsScanTaskTerminated(task_id);
    if (!terminated) {
      EchoError(Join(kTerminatedUnread, terminated.error()));
      return tl::unexpected(terminated.error());
    }
    if (*terminated) {
      EchoWarning(kTerminated);
      return Ok();
    }

    auto suspended = policydb::IsScanTaskSuspended(task_id);
    if (!suspended) {
      EchoError(Join(kSuspendedUnread, suspended.error()));
      return tl::unexpected(suspended.error());
    }
    while (*suspended) {
      std::this_thread::sleep_for(limits::kGatePoll);
      if (utilfunc::ScanInterrupted()) EndInterrupted();
      terminated = policydb::IsScanTaskTerminated(task_id);
      if (!terminated) {
        EchoError(Join(kTerminatedUnread, terminated.error()));
        return tl::unexpected(terminated.error());
      }
      if (*terminated) {
        EchoWarning(kTerminated);
        return Ok();
      }
      auto completed = policydb::IsScanTaskCompleted(task_id);
      if (!completed) {
        EchoError(Join(m.completed_unread, completed.error()));
        return tl::unexpected(completed.error());
      }
      if (*completed) {
        EchoWarning(m.completed);
        CompletionCall(run, dirlist, m);
        return Ok();
      }
      suspended = policydb::IsScanTaskSuspended(task_id);
      if (!suspended) {
        EchoError(Join(kSuspendedUnread, suspended.error()));
        return tl::unexpected(suspended.error());
      }
    }

    auto open = ScanModeGateOpen(scan_mode, begin_time, end_time, env);
    if (!open) {
      EchoInfo(Join(kWindowUndecided, open.error()));
      return tl::unexpected(open.error());
    }
    if (!*open) {
      std::this_thread::sleep_for(limits::kGatePoll);
      if (utilfunc::ScanInterrupted()) EndInterrupted();
      continue;
    }

    auto completed = policydb::IsScanTaskCompleted(task_id);
    if (!completed) {
      EchoError(Join(m.completed_unread, completed.error()));
      return tl::unexpected(completed.error());
    }
    if (*completed) {
      EchoWarning(m.completed);
      CompletionCall(run, dirlist, m);
      return Ok();
    }

    // An interrupted scan takes no more files.
    if (utilfunc::ScanInterrupted()) EndInterrupted();
    auto batch = servicescheduling::GetBatchScanTaskFiles(task_id, window, maxRetries);
    if (!batch) {
      EchoError(Join(m.batch_unfetched, batch.error()));
      return tl::unexpected(batch.error());
    }
    if (batch->Files.empty() &&
        batch->FileIdTo < batch->FileIdFrom + batch->FileIdOffset + window) {
      // The last window holds no file that is still to be scanned. It is recorded all the
      // same, so that the store completes the task and the next pass makes the completion
      // call; a resumed task would otherwise stay unfinished for ever.
      EchoWarning(m.all_scanned);
    }
    Status scanned = ScanBatchOn(pool, run, dirlist, task_id, batch->Files, batch->FileIdFrom,
                                 batch->FileIdTo, batch->FileIdOffset);
    if (!scanned) {
      EchoError(Join("批量扫描文件失败:", scanned.error()));
      return scanned;
    }
  }
}

Status ScanBatchOn(WorkerPool& pool, const ScanRun& run, const std::string& dirlist,
                   int64_t task_id, const std::vector<ScanTaskFileObject>& files,
                   int64_t file_id_from, int64_t file_id_to, int64_t offset) {
  const int64_t window = Window(run);
  WaitGroup done;
  std::vector<Status> stored(files.size(), Ok());
  // Written by each file task before it releases `done`.
  const std::unique_ptr<bool[]> failed = std::make_unique<bool[]>(files.size());
  // The file whose thread could not be started: it and the files after it are not scanned.
  std::optional<size_t> unstarted;
  const std::unique_ptr<InFlightFile[]> in_flight = std::make_unique<InFlightFile[]>(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    if (unstarted) {
      stored[i] = Fail(Join(kScanThreadUnstarted, files[i].FilePath));
      continue;
    }
    done.Add(1);
    Status submitted = pool.Submit(
        [&run, &dirlist, task_id, file_id_from, &done, &file = files[i], &out = stored[i],
         out_failed = &failed[i], at = &in_flight[i]] {
          if (utilfunc::ScanInterrupted()) {
            out = Fail(kNotBegun);
          } else {
            const utilfunc::ScopedFileEndSlot slot(&at->end);
            WaitGroup own;
            own.Add(1);
            scanFile(run, dirlist, task_id, file_id_from, own, file, &out, out_failed);
          }
          at->ended.store(true, std::memory_order_release);
          done.Done();
        },
        files[i].FilePath);
    if (!submitted) {
      done.Done();
      unstarted = i;
      stored[i] = Fail(Join(files[i].FilePath, submitted.error()));
    }
  }
  // An interrupt gives the batch's files a moment to stop; those that do not are given back
  // all the same, and the engine ends under them.
  while (!done.WaitFor(limits::kInterruptPoll)) {
    if (!utilfunc::ScanInterrupted()) continue;
    (void)done.WaitFor(utilfunc::InterruptedFilesWait());
    break;
  }
  if (utilfunc::ScanInterrupted()) {
    RecordInterruptedBatch(task_id, files, stored, failed.get(), in_flight.get());
  }
  if (unstarted) {
    return RecordStoppedBatch(task_id, files, stored, failed.get(), *unstarted,
                              kScanThreadUnstarted);
  }
  if (auto first = std::find_if(stored.begin(), stored.end(), [](const Status& s) { return !s; });
      first != stored.end()) {
    return RecordStoppedBatch(task_id, files, stored, failed.get(),
                              static_cast<size_t>(first - stored.begin()));
  }
  Status recorded =
      policydb::UpdateBatchScanTaskFiles(task_id, files, file_id_from, file_id_to, offset, window);
  if (!recorded) {
    EchoError(Join("更新批处理文件扫描状态及扫描任务进度失败:", recorded.error()));
    return recorded;
  }
  return Ok();
}

}  // namespace detail

Status scanBatch(const ScanRun& run, const std::string& dirlist, int64_t task_id,
                 const std::vector<ScanTaskFileObject>& files, int64_t file_id_from,
                 int64_t file_id_to, int64_t offset) {
  detail::WorkerPool pool(static_cast<size_t>(Window(run)));
  return detail::ScanBatchOn(pool, run, dirlist, task_id, files, file_id_from, file_id_to, offset);
}

Status normalScan(ScanRun& run, const std::vector<std::string>& roots,
                  const std::vector<std::string>& exclusions, int64_t task_type, int64_t scan_mode,
                  double batch_size, const std::string& begin_time, const std::string& end_time,
                  const std::string& policy_json, const std::string& policy_ids) {
  EchoWarning("新建扫描任务并开始扫描...");
  utilfunc::SetScanRoots(roots);
  if (Status counted = countingTasks(run, roots, exclusions); !counted) {
    EchoError(Join("统计当前扫描任务下的文件列表失败:", counted.error()));
    return counted;
  }
  const std::string dirlist = detail::JoinBar(roots);
  policydb::NewScanTask task;
  task.DirList = dirlist;
  task.ExcludeDirList = detail::JoinBar(exclusions);
  task.TaskType = task_type;
  task.ScanMode = scan_mode;
  task.TimeperiodFrom = begin_time;
  task.TimeperiodTo = end_time;
  task.FileCount = run.scanFileCount;
  task.BatchSize = batch_size;
  task.TotalSize = run.scanFileTotalSize;
  task.BeginTime = policydb::ScanTaskTimeNow();
  task.MaxRetries = maxRetries;
  task.PolicyJson = policy_json;
  task.PolicyIds = policy_ids;
  // The lists move into the task and are released once it is stored: the scan reads its
  // files from the store, window by window, so memory does not grow with the file count.
  task.FilePaths = std::move(run.scanFilePaths);
  task.FileSizes = std::move(run.scanFileSizes);
  run.scanFilePaths = {};
  run.scanFileSizes = {};
  auto task_id = servicescheduling::InsertScanTask(task);
  task = {};
  if (!task_id) {
    EchoError(Join("入库当前扫描任务及其下的文件列表失败:", task_id.error()));
    return tl::unexpected(task_id.error());
  }
  run.scanProgressBar = progressbar::CreateTotal(run.scanFileCount);
  if (Status started = StartOcrResultLoop(); !started) return started;
  return detail::TaskLoop(run, *task_id, dirlist, scan_mode, begin_time, end_time,
                          /*resumed=*/false, detail::SystemGateEnv(run));
}

Status resumeScan(ScanRun& run, const std::vector<std::string>& roots,
                  const std::vector<std::string>& exclusions, int64_t task_type, int64_t scan_mode,
                  double batch_size, const std::string& begin_time, const std::string& end_time,
                  const std::string& policy_json, const std::string& policy_ids) {
  EchoWarning("断点续扫...");
  utilfunc::SetScanRoots(roots);
  const std::string dirlist = detail::JoinBar(roots);
  auto task_id = getScanTaskId(dirlist, detail::JoinBar(exclusions), task_type, scan_mode,
                               begin_time, batch_size, end_time, policy_json, policy_ids);
  if (!task_id) {
    EchoError(Join("获取断点续扫任务ID失败:", task_id.error()));
    return tl::unexpected(task_id.error());
  }
  if (*task_id < 0) {
    EchoError("断点续扫任务不存在！");
    return Ok();
  }
  auto progress = servicescheduling::GetScanTaskProgress(*task_id);
  if (!progress) {
    EchoError(Join("获取断点续扫任务进度失败:", progress.error()));
    return tl::unexpected(progress.error());
  }
  run.scanFileCount = progress->TotalCount;
  run.scanFileTotalSize = progress->TotalSize;
  run.scanProgressBar = progressbar::CreateTotal(progress->TotalCount);
  if (run.scanProgressBar) run.scanProgressBar->StepTo(progress->FileIdOffset);
  if (Status started = StartOcrResultLoop(); !started) return started;
  return detail::TaskLoop(run, *task_id, dirlist, scan_mode, begin_time, end_time,
                          /*resumed=*/true, detail::SystemGateEnv(run));
}

}  // namespace sarvo::discovery
