// The service facade: start and stop order, the policy stages, the file pipeline call, the
// scan-task pass-throughs and the OCR-result loop.
#include "policy-scheduling-engine/servicescheduling/servicescheduling.h"

#include <exception>
#include <string>
#include <system_error>
#include <utility>

#include "content-extract-engine/contenttotext/contenttotext.h"
#include "content-extract-engine/contenttotext/imageextractor/ocr/ocr.h"
#include "policy-scheduling-engine/servicescheduling/policydb/database.h"
#include "policy-scheduling-engine/servicescheduling/policydb/policies.h"
#include "policy-scheduling-engine/servicescheduling/policyresponse/httpreport.h"
#include "policy-scheduling-engine/servicescheduling/policyscheduling/memberfilter.h"
#include "policy-scheduling-engine/servicescheduling/policyscheduling/policyscheduling.h"
#include "utils/ctrlledprint/ctrlledprint.h"
#include "utils/log/log.h"
#include "utils/progressbar/progressbar.h"

namespace sarvo::servicescheduling {

namespace cp = ctrlledprint;
namespace pd = policydefinition;

namespace {
// A function-local static, so the string is built on first use and never depends on the order in
// which globals start. Init writes it, and incidentServerUrl reads it. It stays empty until Init
// reaches the report-address stage.
std::string& IncidentServerUrlStorage() {
  static std::string url;
  return url;
}

// Followed by the reason: the progress display's thread could not be started.
constexpr char kProgressThreadUnstarted[] = "创建进度条线程失败:";

// A pointer to a value that the caller keeps alive, in the shared form the pipeline takes.
template <typename T>
std::shared_ptr<const T> Borrowed(const T& value) {
  // This is the aliasing constructor with an empty owner. The result points at `value` but owns
  // nothing and counts nothing, so no copy of it ever deletes the value. The caller must keep
  // `value` alive past the last use of any copy.
  return std::shared_ptr<const T>(std::shared_ptr<const T>(), &value);
}
}  // namespace

// This returns the stored string itself, not a copy. It is empty before Init, and it stays empty
// if Init failed before the report-address stage.
const std::string& incidentServerUrl() { return IncidentServerUrlStorage(); }

// Each stage returns as soon as it fails, so the later stages never start and the earlier ones are
// not undone. For example, if the content engine fails, the store stays open, the report address
// stays empty and no progress thread exists.
Result<pd::SystemConfig> Init() {
  cp::EchoWarning("\n初始化策略引擎...");
  if (Status s = policydb::Init(); !s) {
    cp::EchoError(cp::Join("策略数据库初始化失败:", s.error()));
    return tl::unexpected<Error>(s.error());
  }
  Result<pd::SystemConfig> config = policydb::GetSystemConfig();
  if (!config) {
    cp::EchoError(cp::Join("获取系统配置参数失败:", config.error()));
    return tl::unexpected<Error>(config.error());
  }
  // The content engine gets the configuration that was just read, so this stage must come after
  // GetSystemConfig.
  if (Status s = contenttotext::Init(*config, policyscheduling::ScanMemberFilter()); !s) {
    cp::EchoError(cp::Join("内容提取引擎初始化失败:", s.error()));
    return tl::unexpected<Error>(s.error());
  }
  // The same domain goes to this file's own storage, which incidentServerUrl reads, and to the
  // HTTP report module.
  IncidentServerUrlStorage() = config->IncidentServerDomain;
  policyresponse::SetIncidentServerUrl(config->IncidentServerDomain);
  // A progress thread that cannot start surfaces as std::system_error. Here it is turned into a
  // failure result that carries the reason text.
  try {
    progressbar::Start();
  } catch (const std::system_error& e) {
    const std::string line = cp::Join(kProgressThreadUnstarted, e.what());
    cp::EchoError(line);
    return Fail(line);
  }
  cp::EchoWarning("完成策略引擎初始化...");
  return config;
}

// No check is made of what Init actually started. The progress display is stopped last, even
// though it was started last.
void Destroy() {
  cp::EchoWarning("\n逆初始化策略引擎...");
  contenttotext::Destroy();
  policydb::Destroy();
  progressbar::Stop();
}

// There are two kinds of failure. A store error passes its own message through, while a successful
// but empty list becomes the empty-policy error.
Result<std::vector<pd::Policy>> GetPolicies(std::string_view policy_ids) {
  cp::EchoWarning("\n获取策略...");
  Result<std::vector<pd::Policy>> policies = policydb::GetPolicies(policy_ids);
  if (!policies) {
    cp::EchoError(cp::Join("策略获取出错:", policies.error()));
    return tl::unexpected<Error>(policies.error());
  }
  if (policies->empty()) {
    cp::EchoError("策略为空！");
    return Fail("策略为空！");
  }
  cp::EchoWarning("完成策略获取...");
  return policies;
}

Result<sensitivedetect::PolicyEngine> LoadPolicies(const std::vector<pd::Policy>& policies) {
  cp::EchoWarning("\n加载策略...");
  Result<sensitivedetect::PolicyEngine> engine = policyscheduling::LoadPolicies(policies);
  if (!engine) {
    cp::EchoError(cp::Join("策略加载出错:", engine.error()));
    return tl::unexpected<Error>(engine.error());
  }
  cp::EchoWarning("完成策略加载...\n");
  return engine;
}

// The engine and the policies are handed to the pipeline through Borrowed, with no copy and no
// ownership. The null first argument leaves out the progress bar.
Result<SchedulingOutcome> SchedulingPolicies(int64_t task_id, const std::string& path,
                                             std::string_view bytes, int64_t file_size,
                                             const sensitivedetect::PolicyEngine& engine,
                                             const std::vector<pd::Policy>& policies, bool verbose,
                                             bool distinct, bool replaces_rows) {
  cp::EchoInfo("\n执行策略调度...");
  Result<sensitivedetect::MatchResult> result =
      policyscheduling::Scheduling(nullptr, task_id, path, bytes, file_size, Borrowed(engine),
                                   Borrowed(policies), verbose, distinct, replaces_rows);
  if (!result) {
    cp::EchoError(cp::Join("策略调度出错:", result.error()));
    return tl::unexpected<Error>(result.error());
  }
  cp::EchoInfo("完成策略调度...");
  SchedulingOutcome out;
  // The context and the table are moved out of the result, which is not used again.
  out.context = std::move(result->TextContext);
  out.table = std::move(result->PoliciesMatchResult);
  const sensitivedetect::TextMatchContext& c = out.context;
  // The context counts as set when any of these four fields differs from its default. For example,
  // a context with only FileSize 10 counts as set. A match needs that and a non-empty table.
  const bool context_set =
      !c.MatchedTime.empty() || !c.FilePath.empty() || c.FileSize != 0 || c.TextSize != 0;
  out.matched = context_set && !out.table.empty();
  return out;
}

// These four only log, at most, and forward to the store. Errors come back unchanged and are not
// echoed here.
Result<std::vector<pd::ScanTaskObject>> GetScanTasks() {
  cp::EchoWarning("获取所有扫描任务...");
  return policydb::GetScanTasks();
}

Result<int64_t> InsertScanTask(const policydb::NewScanTask& task) {
  cp::EchoWarning("\n创建扫描任务...");
  return policydb::InsertScanTask(task);
}

Result<policydb::ScanTaskProgress> GetScanTaskProgress(int64_t task_id) {
  return policydb::GetScanTaskProgress(task_id);
}

Result<policydb::ScanTaskBatch> GetBatchScanTaskFiles(int64_t task_id, int64_t batch_size,
                                                      int64_t max_retries) {
  return policydb::GetBatchScanTaskFiles(task_id, batch_size, max_retries);
}

void LoopGetAndProcessOcrResult() {
  try {
    auto& results = ocr::OcrTaskResultChan();
    while (true) {
      std::optional<ocr::OcrTaskResult> r = results.Receive();
      // A closed channel yields the empty result.
      if (!r || (r->ImagePath.empty() && r->ImageSize == 0 && r->Text.empty())) break;
      cp::EchoInfo("\nOCR异步并发结果:");
      cp::EchoInfo(cp::Join("文件路径:", r->ImagePath));
      cp::EchoInfo(cp::Join("文件大小:", r->ImageSize, "bytes"));
      cp::EchoInfo(cp::Join("OCR耗时 :", r->Elapsed));
      // The inner catch keeps one failing result from ending the loop. The outer catch covers the
      // receive and the echo lines; when it fires, the loop ends without the end line.
      try {
        (void)policyscheduling::DetectStringAndRespond(
            r->ImagePath, r->ImageSize, r->ImageType, r->Text, static_cast<int64_t>(r->Text.size()),
            r->Context);
      } catch (const std::exception& e) {
        log::Error(cp::Join("Recovered from panic:", e.what()));
      } catch (...) {
        log::Error("Recovered from panic: unknown fault");
      }
    }
    cp::EchoWarning("\n所有图片OCR任务已完成!");
  } catch (const std::exception& e) {
    log::Error(cp::Join("Recovered from panic:", e.what()));
  } catch (...) {
    log::Error("Recovered from panic: unknown fault");
  }
}

}  // namespace sarvo::servicescheduling
