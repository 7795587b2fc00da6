// The per-file pipeline: detector set, identification, type filter, extraction and the
// detect-and-respond callback.
#include "policy-scheduling-engine/servicescheduling/policyscheduling/policyscheduling.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <exception>
#include <functional>
#include <new>
#include <set>
#include <utility>
#include <vector>

#include "content-detect-engine/sensitivedetect/advanceddetector/sourcecodedetector.h"
#include "content-detect-engine/sensitivedetect/basicdetector/dataidentifierdetector.h"
#include "content-detect-engine/sensitivedetect/basicdetector/patternrule.h"
#include "content-detect-engine/sensitivedetect/basicdetector/regexpdetector.h"
#include "content-detect-engine/sensitivedetect/fileattrfilter/fileattrfilter.h"
#include "content-extract-engine/contenttotext/contenttotext.h"
#include "content-extract-engine/contenttotext/extractor_interface/readrecord.h"
#include "file-identify-engine/fileidentify/fileidentify.h"
#include "fmt/format.h"
#include "policy-scheduling-engine/servicescheduling/policydb/incidentstore.h"
#include "policy-scheduling-engine/servicescheduling/policyresponse/policyresponse.h"
#include "utils/ctrlledprint/ctrlledprint.h"
#include "utils/progressbar/progressbar.h"
#include "utils/utilfunc/belowroot.h"
#include "utils/utilfunc/duration.h"
#include "utils/utilfunc/faultpoint.h"
#include "utils/utilfunc/interrupt.h"
#include "utils/utilfunc/limits.h"
#include "utils/utilfunc/strings.h"

namespace sarvo::policyscheduling {
namespace {

namespace cp = ctrlledprint;
namespace sd = sensitivedetect;

constexpr int kYellow = 33;
constexpr int kGreen = 32;
constexpr int kRed = 31;

// Colour codes go out only to a terminal that shows them.
bool ColourTerminal() {
  static const bool on = [] {
    if (::isatty(STDOUT_FILENO) != 1) return false;
    if (!utilfunc::GetEnv("NO_COLOR").empty()) return false;
    const std::string term = utilfunc::GetEnv("TERM");
    return !term.empty() && term != "dumb";
  }();
  return on;
}

std::string Paint(int colour, std::string_view text) {
  if (!ColourTerminal()) return std::string(text);
  return fmt::format("\x1b[{}m{}\x1b[0m", colour, text);
}

// A message whose console line carries colour: the console copy (debug mode) first, then
// the plain line in the log.
void Report(log::Level level, const std::string& console, const std::string& logged,
            const SourceLocation& loc = SourceLocation::current()) {
  if (cp::IsDebugMode()) cp::PrintStdout(console + "\n");
  log::Write(level, logged, loc);
}

void Step(const DetectContext& ctx, const std::string& path) {
  if (ctx.ProgressBar != nullptr && !path.empty()) ctx.ProgressBar->StepIncrease();
}

bool HasRules(const std::vector<Policy>& policies,
              const std::function<bool(const policydefinition::PolicyDetectionRuleSet&)>& has) {
  for (const Policy& p : policies) {
    if (has(p.DetectionRuleSet)) return true;
  }
  return false;
}

std::string ContextText(const Context& context) {
  if (!context.has_value()) return "<nil>";
  return context.type().name();
}

// One scanned file in the pipeline, handed down to the callback as the file's detection
// context: what the file holds back until its end (the incident rows of its blocks, written
// at once in one transaction, and a delete response, carried out once they are stored) and
// whether its text was read. A detection context that is no FileScan (the OCR road's) has its
// rows written and its file removed block by block.
struct FileScan final : DetectContext {
  policydb::FileIncidents rows;
  policyresponse::DeferredDeletion deletion;
  // The file was begun by a killed run: its rows of that run are replaced by these, in the
  // same transaction, once its text has been read again.
  bool replaces_earlier_rows = false;
  bool read_text = false;
  // What detection may still gather of the file, over all its blocks: no more than the file
  // may store rows, so that a text full of matches costs a count, not memory.
  sd::DetectRoom detect_room{limits::kFileIncidentRowLimit, limits::kFileIncidentHeldBytesLimit};
  // Matched values the file's result may still take, and the bytes they may take: a file with
  // a value on every line, or with long values, cannot grow it without end. The values past
  // it are counted in their rules (PassedOver), so the counts stay whole.
  size_t result_room = limits::kFileIncidentRowLimit;
  size_t result_bytes_room = limits::kFileResultHeldBytesLimit;
};

// The policies whose responses use no matched values (none stores incident rows, records an
// incident or reports one): detection holds only each of their rules' first finding and
// counts the rest, so their matches take nothing from the room of the rows.
std::set<int64_t> CountedOnlyPolicies(const std::vector<Policy>& policies) {
  std::set<int64_t> out;
  for (const Policy& policy : policies) {
    const auto& responses = policy.ResponseRuleSet.Body;
    const bool uses_values = std::any_of(
        responses.begin(), responses.end(),
        [](const auto& response) { return policyresponse::RecordsFindings(response.RuleTypeId); });
    if (!uses_values) out.insert(policy.Summary.Id);
  }
  return out;
}

// Cuts the block's values to what the rooms still allow (the rules stay, with fewer values
// or none, the others counted as passed over) and takes them from them.
void TakeResultRoom(MatchResult& block, size_t& room, size_t& bytes_room) {
  for (auto& [policy_id, found] : block.PoliciesMatchResult) {
    if (found == nullptr) continue;
    for (auto& [key, rule] : found->RulesMatchResult) {
      if (rule == nullptr) continue;
      auto& values = rule->SensitiveData;
      size_t kept = 0;
      while (kept < values.size() && kept < room) {
        const size_t cost = sd::HeldStringBytes(values[kept]);
        if (cost > bytes_room) {
          // Once full, full for good: no later, shorter value is kept in its place.
          room = 0;
          break;
        }
        bytes_room -= cost;
        ++kept;
      }
      if (kept < values.size()) {
        rule->PassedOver += values.size() - kept;
        values.resize(kept);
        // The spare room goes when it is more than what a copy of the kept values takes: a
        // block just past the room keeps its list instead of doubling it for a moment.
        if (values.capacity() - kept > kept) values.shrink_to_fit();
        if (rule->SensitiveDataCtx.size() > kept) rule->SensitiveDataCtx.resize(kept);
      }
      room -= std::min(room, kept);
    }
  }
}

// The two callbacks differ only in how their lines name the file.
struct Lines {
  bool string_form;
  std::string path;

  // "文件: P <label>" for the byte form, "<label> P" for the string form.
  std::string Lead(std::string_view label) const {
    return string_form ? cp::Join(label, path) : cp::Join("文件:", path, label);
  }
};

HandlerResult DetectBlock(const Lines& lines, int64_t file_size, std::string_view text,
                          int64_t text_length, const Context& context) {
  DetectContext* ctx = sd::DetectContextOf(context);
  if (ctx == nullptr) {
    cp::EchoWarning(cp::Join("检测上下文断言失败:", ContextText(context)));
    return {1, std::nullopt};
  }
  const std::string& path = lines.path;
  Step(*ctx, path);
  FileScan* const scan = dynamic_cast<FileScan*>(ctx);

  if (text_length < 1) {
    const std::string lead = lines.Lead("提取结果:");
    Report(log::Level::kWarning, cp::Join(lead, Paint(kYellow, "未提取到文本内容!")),
           cp::Join(lead, "未提取到文本内容!"));
    Step(*ctx, path);
    Step(*ctx, path);
    return {0, std::nullopt};
  }
  if (scan != nullptr) scan->read_text = true;
  if (ctx->Verbose) cp::Println("提取到的文本内容:", text);

  cp::EchoInfo("检测文本中敏感数据...");
  static const sd::PolicyEngine kNoDetectors;
  const sd::PolicyEngine& engine = ctx->Policyengine ? *ctx->Policyengine : kNoDetectors;
  const utilfunc::Stopwatch watch;
  utilfunc::ProbeFault(utilfunc::FaultPoint::kDetect, path);
  // An interrupted scan reads no further: the file is given back, and its end stores nothing.
  if (utilfunc::ScanInterrupted()) return {1, std::nullopt};
  // A file gathers no more matches than it may store; another context only what one text
  // may.
  sd::DetectRoom block_room{limits::kFileIncidentRowLimit, limits::kFileIncidentHeldBytesLimit};
  if (scan == nullptr && ctx->Policies) {
    block_room.counted_only = CountedOnlyPolicies(*ctx->Policies);
  }
  sd::DetectRoom& room = scan != nullptr ? scan->detect_room : block_room;
  auto [block, found] = sd::Detect(engine, text, text_length, room);
  if (scan != nullptr && room.reached != sd::DetectRoom::Reached::kNone) {
    scan->rows.NoteGatheringStopped(room.reached == sd::DetectRoom::Reached::kBytes
                                        ? policydb::FileIncidents::Limit::kBytes
                                        : policydb::FileIncidents::Limit::kRows);
  }
  const std::string took = watch.ElapsedText();
  cp::EchoInfo(lines.string_form ? cp::Join("检测文本中敏感数据完成，耗时:", took)
                                 : cp::Join("文件:", path, "检测文本中敏感数据完成，耗时:", took));
  Step(*ctx, path);

  if (found == 0) {
    const std::string lead = lines.Lead("检测结果:");
    Report(log::Level::kInfo, cp::Join(lead, Paint(kGreen, "未检测到敏感数据!")),
           cp::Join(lead, "未检测到敏感数据!"));
    Step(*ctx, path);
    return {0, std::nullopt};
  }

  block.TextContext.MatchedTime = sd::FormatMatchedTime(std::time(nullptr));
  block.TextContext.FilePath = path;
  block.TextContext.FileSize = file_size;
  block.TextContext.TextSize = text_length;

  const std::string lead = lines.Lead("检测结果:");
  Report(log::Level::kInfo, cp::Join(lead, Paint(kRed, "检测到敏感数据"), "敏感数据列表如下:"),
         cp::Join(lead, "检测到敏感数据", "敏感数据列表如下:"));
  int counter = 0;
  for (const auto& [policy_id, policy_found] : block.PoliciesMatchResult) {
    if (policy_found == nullptr) continue;
    for (const auto& [key, rule] : policy_found->RulesMatchResult) {
      if (rule == nullptr) continue;
      for (const std::string& value : rule->SensitiveData) {
        ++counter;
        if (cp::IsDebugMode()) {
          cp::PrintStdout(fmt::format("\t敏感数据 {}: {}\n", counter, Paint(kRed, value)));
        }
        log::Info(fmt::format("\t敏感数据 {}: {}\n", counter, value));
      }
    }
  }

  cp::EchoInfo("执行策略响应...");
  static const std::vector<Policy> kNoPolicies;
  policyresponse::ScannedFile file;
  file.known = ctx->FileIdentified;
  file.dev = static_cast<dev_t>(ctx->FileDevice);
  file.ino = static_cast<ino_t>(ctx->FileInode);
  if (scan != nullptr) {
    file.incidents = &scan->rows;
    file.deletion = &scan->deletion;
  }
  Status responded =
      policyresponse::Response(ctx->TaskId, ctx->Policies ? *ctx->Policies : kNoPolicies,
                               block.TextContext, block.PoliciesMatchResult, file);
  if (!responded) {
    cp::EchoError(cp::Join("策略响应失败:", responded.error()));
  } else {
    cp::EchoInfo("策略响应成功!");
  }

  if (scan != nullptr) TakeResultRoom(block, scan->result_room, scan->result_bytes_room);
  MergeBlockResult(ctx->Result, block);
  Step(*ctx, path);
  if (!responded) return {0, responded.error()};
  return {0, std::nullopt};
}

bool IsEmpty(const sd::TextMatchContext& t) {
  return t.MatchedTime.empty() && t.FilePath.empty() && t.FileSize == 0 && t.TextSize == 0;
}

}  // namespace

Result<PolicyEngine> LoadPolicies(const std::vector<Policy>& policies) {
  using RuleSet = policydefinition::PolicyDetectionRuleSet;
  struct Kind {
    std::function<bool(const RuleSet&)> wanted;
    std::function<std::shared_ptr<sd::SensitiveDetector>()> make;
  };
  const Kind kinds[] = {
      {[](const RuleSet& r) { return !r.KeywordDetectRuleSet.empty(); },
       [] { return std::make_shared<basicdetector::KeywordDetector>(); }},
      {[](const RuleSet& r) { return !r.RegexpDetectRuleSet.empty(); },
       [] { return std::make_shared<basicdetector::RegexpDetector>(); }},
      {[](const RuleSet& r) { return !r.DataIdentifierDetectRuleSet.empty(); },
       [] { return std::make_shared<basicdetector::DataIdentifierDetector>(); }},
      {[](const RuleSet& r) { return !r.SecretIdentifierDetectRuleSet.empty(); },
       [] { return std::make_shared<basicdetector::SecretIdentifierDetector>(); }},
      {[](const RuleSet& r) { return !r.SourceCodeDetectRuleSet.empty(); },
       [] { return std::make_shared<advanceddetector::SourceCodeDetector>(); }},
  };
  PolicyEngine engine;
  for (const Kind& kind : kinds) {
    if (!HasRules(policies, kind.wanted)) continue;
    std::shared_ptr<sd::SensitiveDetector> detector = kind.make();
    if (Status s = detector->Init(policies); !s) return tl::unexpected(s.error());
    engine.Detectors.push_back(std::move(detector));
  }
  return engine;
}

std::string FileExtension(std::string_view path) {
  const size_t slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = last.rfind('.');
  return dot == std::string_view::npos ? std::string() : std::string(last.substr(dot));
}

namespace {

// The text of the exception being handled.
std::string CurrentFaultText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// A delete response noted during the file's scan, once its rows are stored: the response of
// each policy that asked for it is done, or failed, only now. A file is removed only when it
// was read whole (`whole`) and only for a policy whose every response that records the
// findings succeeded: otherwise what it held would be known nowhere, so it stays and the
// deletion is the policy's failed response. The file stays where it is on failure.
void CarryOutDeletion(const FileScan& scan, bool whole) {
  const policyresponse::DeferredDeletion& deletion = scan.deletion;
  if (!deletion.requested) return;
  if (!whole) {
    const Error kept{cp::Join(kFileNotReadWhole, deletion.path)};
    for (const std::string& name : deletion.policies) {
      policyresponse::LogResponseFailure(name, kept);
    }
    return;
  }
  std::vector<std::string> deleting;
  for (const std::string& name : deletion.policies) {
    const auto& unrecorded = deletion.unrecorded;
    if (std::find(unrecorded.begin(), unrecorded.end(), name) == unrecorded.end()) {
      deleting.push_back(name);
    } else {
      policyresponse::LogResponseFailure(name, Error{cp::Join(kFileNotRecorded, deletion.path)});
    }
  }
  if (deleting.empty()) return;
  policyresponse::ScannedFile file;
  file.known = scan.FileIdentified;
  file.dev = static_cast<dev_t>(scan.FileDevice);
  file.ino = static_cast<ino_t>(scan.FileInode);
  utilfunc::ProbeFault(utilfunc::FaultPoint::kDelete, deletion.path);
  Status deleted = policyresponse::DeleteScannedFile(deletion.path, file);
  for (const std::string& name : deleting) {
    if (deleted) {
      policyresponse::LogResponseSuccess(name);
    } else {
      policyresponse::LogResponseFailure(name, deleted.error());
    }
  }
}

// The incident responses whose rows were stored are done; those of a policy that had rows
// left out at the file's bound are not.
void LogStoredRows(const FileScan& scan) {
  const policydb::FileIncidents& rows = scan.rows;
  const auto& cut = rows.CutPolicyNames();
  for (const std::string& name : rows.PolicyNames()) {
    if (std::find(cut.begin(), cut.end(), name) == cut.end()) {
      policyresponse::LogResponseSuccess(name);
    }
  }
  for (const std::string& name : cut) {
    policyresponse::LogResponseFailure(name, Error{cp::Join(kFileIncidentsCut, rows.LimitText())});
  }
}

// A file whose work ran out of memory: its rows are not stored and it is not removed, so the
// response of every policy whose rows they were, and of every delete response, failed. What
// memory is left may not even carry these lines; the file fails all the same.
void AbandonFile(const FileScan& scan, const Error& cause) noexcept {
  try {
    for (const std::string& name : scan.rows.PolicyNames()) {
      policyresponse::LogResponseFailure(name, cause);
    }
    if (scan.deletion.requested) {
      for (const std::string& name : scan.deletion.policies) {
        policyresponse::LogResponseFailure(name, cause);
      }
    }
  } catch (...) {
    // The file fails whether or not its responses could be logged.
  }
}

// The end of a file's scan: its rows all at once (a killed engine leaves them whole or
// absent), then its held-back deletion. A file begun by a killed run has that run's rows
// replaced when its text was read again whole, and merged with the new ones when it was read
// only in part. When the rows cannot be stored, or storing them or the deletion faults, the
// response of every policy whose rows they were, and of every delete response not carried
// out, failed: the file stays. Fails with kFileIncidentsUnwritten, the path and the cause.
// Throws std::bad_alloc when some of the rows could not be held while the file was read, or
// memory ran out while they were stored or the file removed: the file failed, as one whose
// work ran out of memory.
Status FinishFile(FileScan& scan, const std::string& path, bool whole) {
  // Once the scan is interrupted nothing of a file is stored or removed: it is given back and
  // scanned whole when the scan is resumed. An end under way holds off the interrupt.
  const utilfunc::FileEndPermit permit;
  if (!permit.granted()) {
    AbandonFile(scan, Error{kScanInterruptedCause});
    return tl::unexpected(Error{cp::Join(kFileInterrupted, path)});
  }
  const bool rereads = scan.replaces_earlier_rows && scan.read_text;
  const bool replaces = rereads && whole;
  bool rows_done = false;
  bool deletion_done = false;
  const auto unwritten = [&](const Error& cause) {
    const Error error{cp::Join(kFileIncidentsUnwritten, path, cause)};
    if (!rows_done) {
      for (const std::string& name : scan.rows.PolicyNames()) {
        policyresponse::LogResponseFailure(name, cause);
      }
    }
    if (scan.deletion.requested && !deletion_done) {
      for (const std::string& name : scan.deletion.policies) {
        policyresponse::LogResponseFailure(name, error);
      }
    }
    return error;
  };
  if (scan.rows.lost()) {
    // Rows were found that could not be held: storing the others would stand for the file.
    AbandonFile(scan, Error{kFileIncidentsLost});
    throw std::bad_alloc();
  }
  try {
    if (scan.rows.limit_reached() != policydb::FileIncidents::Limit::kNone) {
      cp::EchoWarning(cp::Join(kFileIncidentsCut, path, "上限:", scan.rows.LimitText(),
                               "未入库行数:", static_cast<int64_t>(scan.rows.left_out())));
    }
    if (!scan.rows.empty() || replaces) {
      const utilfunc::Stopwatch watch;
      Status written = replaces  ? policydb::ReplaceFileIncidents(scan.TaskId, path, scan.rows)
                       : rereads ? policydb::MergeFileIncidents(scan.TaskId, path, scan.rows)
                                 : policydb::WriteFileIncidents(scan.rows);
      if (!written) return tl::unexpected(unwritten(written.error()));
      rows_done = true;
      if (!scan.rows.empty()) {
        cp::EchoInfo(cp::Join("文件:", path,
                              "事件数据写入完成，行数:", static_cast<int64_t>(scan.rows.size()),
                              "耗时:", watch.ElapsedText()));
      }
      LogStoredRows(scan);
    } else if (!scan.rows.CutPolicyNames().empty()) {
      LogStoredRows(scan);
    }
    rows_done = true;
    CarryOutDeletion(scan, whole);
    deletion_done = true;
  } catch (const std::bad_alloc&) {
    // Memory ran out while the rows were stored (the transaction leaves none of them) or the
    // file removed: the file failed as one whose work ran out of memory.
    if (!rows_done) {
      AbandonFile(scan, Error{"std::bad_alloc"});
    } else if (!deletion_done && scan.deletion.requested) {
      try {
        for (const std::string& name : scan.deletion.policies) {
          policyresponse::LogResponseFailure(name, Error{"std::bad_alloc"});
        }
      } catch (...) {
        // The file fails whether or not its responses could be logged.
      }
    }
    throw;
  } catch (...) {
    // A fault of the store or of a message is a write that failed: the file must be scanned
    // again.
    const std::string fault = CurrentFaultText();
    try {
      return tl::unexpected(unwritten(Error{fault}));
    } catch (...) {
      throw RowsUnwrittenFault(fault, Error{fault});
    }
  }
  return Ok();
}

// The one end of a file's read, on every way out of it (`fault`: the exception that ended the
// read, or none): what becomes of the file is decided here, once, from its read record. A read
// that ran out of memory, by an exception or as a road noted it (a worker killed or out of
// memory, a document not served), leaves nothing of the file stored and the file in place:
// what was found does not stand for it; the outcome goes on to the caller's record, and the
// fault, whatever its kind, goes on up. Any other fault keeps the rows of the blocks before it,
// as of a file read in part, and then goes on up (as RowsUnwrittenFault when those rows cannot
// be stored). A read without a fault stores the file's rows as whole or in part, as the record
// says, and fails only when they cannot be stored.
Result<MatchResult> EndFile(FileScan& scan, const std::string& path,
                            const extractor_interface::ScopedReadRecord& record,
                            const std::exception_ptr& fault, const std::string& elapsed) {
  bool memory_fault = false;
  std::string fault_text;
  if (fault) {
    try {
      std::rethrow_exception(fault);
    } catch (const std::bad_alloc&) {
      memory_fault = true;
    } catch (...) {
      fault_text = CurrentFaultText();
    }
  }
  if (memory_fault || record.out_of_memory()) {
    // Memory ran out while the file was read or searched: none of what was found is stored and
    // the file is not removed.
    AbandonFile(scan, Error{memory_fault              ? "std::bad_alloc"
                            : record.reason().empty() ? kReadOutOfMemory
                                                      : record.reason()});
    if (fault) std::rethrow_exception(fault);
    return MatchResult{};
  }
  if (fault) {
    // The rows of the blocks before the fault are kept, as they were found (the file was read
    // in part); when they cannot be kept, the fault stops the scan here.
    if (Status finished = FinishFile(scan, path, false); !finished) {
      cp::EchoError(finished.error().message);
      throw RowsUnwrittenFault(fault_text, finished.error());
    }
    std::rethrow_exception(fault);
  }
  cp::EchoInfo(cp::Join("文件:", path, "提取文本内容完成，耗时:", elapsed));
  if (Status finished = FinishFile(scan, path, record.whole()); !finished) {
    return tl::unexpected(finished.error());
  }
  return std::move(scan.Result);
}

}  // namespace

RowsUnwrittenFault::RowsUnwrittenFault(std::string fault, Error unwritten)
    : std::runtime_error(std::move(fault)), unwritten_(std::move(unwritten)) {}

Result<MatchResult> Scheduling(progressbar::ProgressBar* bar, int64_t task_id,
                               const std::string& path, std::string_view bytes, int64_t file_size,
                               std::shared_ptr<const PolicyEngine> engine,
                               std::shared_ptr<const std::vector<Policy>> policies, bool verbose,
                               bool distinct, bool replaces_rows) {
  static const std::vector<Policy> kNoPolicies;
  const std::vector<Policy>& policy_list = policies ? *policies : kNoPolicies;
  const bool from_buffer = !bytes.empty() && file_size > 0;

  cp::EchoInfo("识别文件类型...");
  const fileidentify::Identification id =
      from_buffer ? fileidentify::IdentifyFromBuffer(bytes) : fileidentify::IdentifyFromFile(path);
  cp::EchoInfo(cp::Join("文件:", path, "识别文件类型完成，耗时:", id.elapsed));
  std::string extension = id.extension;
  if (!extension.empty()) {
    cp::EchoInfo(cp::Join("文件后缀:", extension));
  } else {
    cp::EchoInfo(cp::Join("文件后缀:", "n/a"));
    extension = FileExtension(path);
  }
  cp::EchoInfo(cp::Join("文件:", path, "文件类型:", id.mime_type, "文件后缀:", extension));
  if (bar != nullptr) bar->StepIncrease();

  if (!fileattrfilter::FilterIncludeFiletype(policy_list, id.mime_type, extension)) {
    return MatchResult{};
  }
  if (bar != nullptr) bar->StepIncrease();

  FileScan scan;
  scan.TaskId = task_id;
  scan.Policies = std::move(policies);
  scan.Policyengine = std::move(engine);
  scan.Verbose = verbose;
  scan.Distinct = distinct;
  scan.ProgressBar = bar;
  scan.replaces_earlier_rows = replaces_rows;
  scan.detect_room.counted_only = CountedOnlyPolicies(policy_list);
  // What the file is now: the delete response removes the path only while it is still this.
  if (auto st = utilfunc::StatBelowRoot(path); st && S_ISREG(st->st_mode)) {
    scan.FileIdentified = true;
    scan.FileDevice = static_cast<uint64_t>(st->st_dev);
    scan.FileInode = static_cast<uint64_t>(st->st_ino);
  }

  cp::EchoInfo("提取文本内容...");
  // Only the time the extraction took is kept: the text goes once it has been searched, before
  // the file's rows are stored.
  std::string elapsed;
  const Context context(static_cast<DetectContext*>(&scan));
  // Whether every block, member and document of the file was read.
  const extractor_interface::ScopedReadRecord record;
  std::exception_ptr fault;
  try {
    elapsed = (from_buffer ? contenttotext::ExtractTextFromBufferWithCallback(
                                 path, bytes, file_size, id.mime_type, &DetectAndRespond, context)
                           : contenttotext::ExtractTextFromFileWithCallback(
                                 path, file_size, id.mime_type, &DetectAndRespond, context))
                  .elapsed;
  } catch (...) {
    fault = std::current_exception();
  }
  return EndFile(scan, path, record, fault, elapsed);
}

HandlerResult DetectAndRespond(const std::string& path, int64_t file_size,
                               const std::string& /*content_type*/, std::string_view text,
                               int64_t text_length, const Context& context) {
  return DetectBlock(Lines{false, path}, file_size, text, text_length, context);
}

HandlerResult DetectStringAndRespond(const std::string& path, int64_t file_size,
                                     const std::string& /*content_type*/, const std::string& text,
                                     int64_t text_length, const Context& context) {
  return DetectBlock(Lines{true, path}, file_size, text, text_length, context);
}

void MergeBlockResult(MatchResult& result, const MatchResult& block) {
  if (IsEmpty(result.TextContext) || result.PoliciesMatchResult.empty()) {
    result.TextContext = block.TextContext;
    result.PoliciesMatchResult = block.PoliciesMatchResult;
    return;
  }
  for (const auto& [policy_id, fresh] : block.PoliciesMatchResult) {
    if (fresh == nullptr) continue;
    auto held = result.PoliciesMatchResult.find(policy_id);
    if (held == result.PoliciesMatchResult.end() || held->second == nullptr) {
      result.PoliciesMatchResult[policy_id] = fresh;
      continue;
    }
    for (const auto& [key, rule] : fresh->RulesMatchResult) {
      if (rule == nullptr) continue;
      auto& rules = held->second->RulesMatchResult;
      auto existing = rules.find(key);
      if (existing == rules.end() || existing->second == nullptr) {
        rules[key] = rule;
        continue;
      }
      auto& into = *existing->second;
      into.PassedOver += rule->PassedOver;
      into.SensitiveData.insert(into.SensitiveData.end(), rule->SensitiveData.begin(),
                                rule->SensitiveData.end());
      into.SensitiveDataCtx.insert(into.SensitiveDataCtx.end(), rule->SensitiveDataCtx.begin(),
                                   rule->SensitiveDataCtx.end());
    }
  }
}

}  // namespace sarvo::policyscheduling
