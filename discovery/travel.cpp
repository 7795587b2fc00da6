// The scan run: settings, service start, policies, bus, scan and wind-down, in that order.
#include "discovery/travel.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <memory>
#include <new>

#include "content-extract-engine/contenttotext/imageextractor/ocr/ocr.h"
#include "discovery/scanloop.h"
#include "discovery/state.h"
#include "policy-scheduling-engine/servicescheduling/policydb/incidentstore.h"
#include "policy-scheduling-engine/servicescheduling/servicescheduling.h"
#include "utils/ctrlledprint/ctrlledprint.h"
#include "utils/log/log.h"
#include "utils/sysbus/sysbus.h"
#include "utils/utilfunc/limits.h"

namespace sarvo::discovery {

namespace cp = ctrlledprint;
namespace ss = servicescheduling;

int64_t WorkerCountFor(int64_t cpu_cores, double batch_size) {
  const double product = std::ceil(static_cast<double>(cpu_cores) * batch_size);
  if (!std::isfinite(product) || product < 1) {
    cp::EchoWarning(cp::Join("batchsize gives no worker, using 1 worker:", batch_size));
    return 1;
  }
  constexpr auto kCeiling = static_cast<double>(limits::kMaxWorkerCount);
  if (product > kCeiling) {
    cp::EchoWarning(cp::Join("batchsize gives too many workers, using", limits::kMaxWorkerCount,
                             "workers:", batch_size));
    return limits::kMaxWorkerCount;
  }
  return static_cast<int64_t>(product);
}

namespace {

constexpr char kIncidentDbUnwritable[] = "事件数据库无法写入，扫描未开始:";

bool AnyPolicyHas(const ScanRun& run, bool (*has)(const policydefinition::Policy&)) {
  return std::any_of(run.loadedPolicies.begin(), run.loadedPolicies.end(), has);
}

// Closes the bus and stops the services, the closing actions of every road after the bus
// was connected.
void CloseBusAndStop(ScanRun& run, std::unique_ptr<sysbus::Connection>& bus) {
  run.transControlObject = sysbus::BusObject();
  bus->Close();
  ss::Destroy();
}

// Writes a line on standard error, whatever the debug mode.
void PrintStderr(const std::string& line) {
  const std::string text = line + "\n";
  size_t off = 0;
  while (off < text.size()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

}  // namespace

double StoredBatchSize(double batch_size) {
  if (std::isfinite(batch_size)) return batch_size;
  cp::EchoWarning(cp::Join("batchsize is not a finite number, the task records the default",
                           kDefaultBatchSize, "in its place:", batch_size));
  return kDefaultBatchSize;
}

TravelEnd Travel(const std::vector<std::string>& roots, const std::vector<std::string>& exclusions,
                 int64_t task_type, int64_t scan_mode, bool resume, double batch_size,
                 const std::string& begin_time, const std::string& end_time,
                 const std::string& policy_json, const std::string& policy_ids, bool verbose,
                 bool distinct) {
  // The file tasks of the run all end before the scan returns; the OCR-result loop that the
  // scan leaves running does not use the run.
  ScanRun run;
  run.verboseMode = verbose;
  run.distinctMode = distinct;
  run.workerCount = WorkerCountFor(cpuCoreCount, batch_size);
  batch_size = StoredBatchSize(batch_size);

  Result<policydefinition::SystemConfig> config = ss::Init();
  if (!config) {
    // What Init opened before it failed stays open until the process ends.
    cp::EchoError(cp::Join("初始化策略引擎失败:", config.error()));
    return TravelEnd::kStartFailed;
  }
  run.systemConfig = *config;

  Result<std::vector<policydefinition::Policy>> policies = ss::GetPolicies(policy_ids);
  if (!policies) {
    cp::EchoError(cp::Join("策略引擎获取策略失败:", policies.error()));
    ss::Destroy();
    return TravelEnd::kStartFailed;
  }
  run.loadedPolicies = std::move(*policies);

  Result<sensitivedetect::PolicyEngine> engine = ss::LoadPolicies(run.loadedPolicies);
  if (!engine) {
    cp::EchoError(cp::Join("策略引擎加载策略失败:", engine.error()));
    ss::Destroy();
    return TravelEnd::kStartFailed;
  }
  run.detectorSet = std::move(*engine);

  run.keywordSignalMode = AnyPolicyHas(run, [](const policydefinition::Policy& p) {
    return !p.DetectionRuleSet.KeywordDetectRuleSet.empty();
  });
  run.dataIdSignalMode = AnyPolicyHas(run, [](const policydefinition::Policy& p) {
    return !p.DetectionRuleSet.DataIdentifierDetectRuleSet.empty();
  });

  // Findings that cannot be stored must not be scanned for: the task would record its files
  // as done without their rows.
  const bool writes_incidents = AnyPolicyHas(run, [](const policydefinition::Policy& p) {
    return std::any_of(p.ResponseRuleSet.Body.begin(), p.ResponseRuleSet.Body.end(),
                       [](const policydefinition::ResponseRuleObject& r) {
                         return r.RuleTypeId == policydefinition::kResponseIncidentDb;
                       });
  });
  if (writes_incidents) {
    if (Status writable = policydb::CheckIncidentDatabaseWritable(); !writable) {
      const std::string line = cp::Join(kIncidentDbUnwritable, writable.error());
      cp::EchoError(line);
      PrintStderr(line);
      ss::Destroy();
      return TravelEnd::kStartFailed;
    }
  }

  cp::Println("\n扫描任务开始分批进行扫描...");
  log::Warning("\n扫描开始分批进行扫描...");

  Result<std::unique_ptr<sysbus::Connection>> opened = Fail("std::bad_alloc");
  try {
    opened = sysbus::Connection::OpenSystemBus();
  } catch (const std::bad_alloc&) {
    // Memory ran short before any file was taken: the run does not start.
  }
  if (!opened) {
    cp::EchoError(cp::Join("连接到系统总线失败:", opened.error()));
    ss::Destroy();
    return TravelEnd::kStartFailed;
  }
  std::unique_ptr<sysbus::Connection> bus = std::move(*opened);
  run.transControlObject =
      sysbus::BusObject(bus.get(), kTransControlDestination, kTransControlPath);

  if (resume) {
    if (Status s = resumeScan(run, roots, exclusions, task_type, scan_mode, batch_size, begin_time,
                              end_time, policy_json, policy_ids);
        !s) {
      cp::EchoError(cp::Join("扫描任务断点续扫失败:", s.error()));
      CloseBusAndStop(run, bus);
      return TravelEnd::kScanFailed;
    }
  } else {
    if (Status s = normalScan(run, roots, exclusions, task_type, scan_mode, batch_size, begin_time,
                              end_time, policy_json, policy_ids);
        !s) {
      cp::EchoError(cp::Join("新扫描任务扫描失败:", s.error()));
      CloseBusAndStop(run, bus);
      return TravelEnd::kScanFailed;
    }
  }

  cp::EchoWarning("\n等待所有图片文件OCR完成...");
  run.ocrResultWaitGroup.Wait();
  // The OCR-result loop sees the closed channel and ends by itself.
  ocr::OcrTaskResultChan().Close();
  if (run.scanProgressBar) run.scanProgressBar->StepRemainingDone();
  cp::PrintStdout("\nAll tasks are completed.\n");
  log::Warning("\nAll tasks are completed.");
  cp::EchoWarning("\n所有并发任务已完成!");
  CloseBusAndStop(run, bus);
  return TravelEnd::kFinished;
}

}  // namespace sarvo::discovery
