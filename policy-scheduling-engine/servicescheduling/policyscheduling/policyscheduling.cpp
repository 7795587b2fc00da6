// The per-file pipeline: detector set, identification, type filter, extraction and the
// detect-and-respond callback.
#include "policy-scheduling-engine/servicescheduling/policyscheduling/policyscheduling.h"

#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "content-detect-engine/sensitivedetect/advanceddetector/sourcecodedetector.h"
#include "content-detect-engine/sensitivedetect/basicdetector/dataidentifierdetector.h"
#include "content-detect-engine/sensitivedetect/basicdetector/patternrule.h"
#include "content-detect-engine/sensitivedetect/basicdetector/regexpdetector.h"
#include "content-detect-engine/sensitivedetect/fileattrfilter/fileattrfilter.h"
#include "content-extract-engine/contenttotext/contenttotext.h"
#include "file-identify-engine/fileidentify/fileidentify.h"
#include "fmt/format.h"
#include "policy-scheduling-engine/servicescheduling/policydb/incidentstore.h"
#include "policy-scheduling-engine/servicescheduling/policyresponse/policyresponse.h"
#include "utils/ctrlledprint/ctrlledprint.h"
#include "utils/progressbar/progressbar.h"
#include "utils/utilfunc/belowroot.h"
#include "utils/utilfunc/duration.h"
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

// What the files being scanned hold back until their end, by their detection context: the
// callback adds a block's incident rows to its file's and notes a delete response, and the
// file's scan writes the rows all at its end, then removes the file. A context that is not
// listed (the OCR road's) has its rows written and its file removed block by block.
struct HeldBack {
  policydb::FileIncidents rows;
  policyresponse::DeferredDeletion deletion;
};

class FileRowsRegistry {
 public:
  void Enter(const DetectContext* ctx, HeldBack* held) {
    std::lock_guard lock(mu_);
    entries_.emplace_back(ctx, held);
  }
  void Leave(const DetectContext* ctx) {
    std::lock_guard lock(mu_);
    std::erase_if(entries_, [ctx](const auto& e) { return e.first == ctx; });
  }
  HeldBack* Find(const DetectContext* ctx) {
    std::lock_guard lock(mu_);
    for (const auto& [c, held] : entries_) {
      if (c == ctx) return held;
    }
    return nullptr;
  }

 private:
  std::mutex mu_;
  // One entry per file task that is scanning: a handful, searched in order.
  std::vector<std::pair<const DetectContext*, HeldBack*>> entries_;
};

FileRowsRegistry& FileRows() {
  static FileRowsRegistry* registry = new FileRowsRegistry();
  return *registry;
}

// Lists a file's held-back work for the time of its extraction.
class ScopedFileRows {
 public:
  ScopedFileRows(const DetectContext* ctx, HeldBack* held) : ctx_(ctx) {
    FileRows().Enter(ctx, held);
  }
  ~ScopedFileRows() { FileRows().Leave(ctx_); }
  ScopedFileRows(const ScopedFileRows&) = delete;
  ScopedFileRows& operator=(const ScopedFileRows&) = delete;

 private:
  const DetectContext* ctx_;
};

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

  if (text_length < 1) {
    const std::string lead = lines.Lead("提取结果:");
    Report(log::Level::kWarning, cp::Join(lead, Paint(kYellow, "未提取到文本内容!")),
           cp::Join(lead, "未提取到文本内容!"));
    Step(*ctx, path);
    Step(*ctx, path);
    return {0, std::nullopt};
  }
  if (ctx->Verbose) cp::Println("提取到的文本内容:", text);

  cp::EchoInfo("检测文本中敏感数据...");
  static const sd::PolicyEngine kNoDetectors;
  const sd::PolicyEngine& engine = ctx->Policyengine ? *ctx->Policyengine : kNoDetectors;
  const utilfunc::Stopwatch watch;
  auto [block, found] =
      lines.string_form ? sd::DetectString(engine, text) : sd::Detect(engine, text, text_length);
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
  if (HeldBack* held = FileRows().Find(ctx); held != nullptr) {
    file.incidents = &held->rows;
    file.deletion = &held->deletion;
  }
  Status responded =
      policyresponse::Response(ctx->TaskId, ctx->Policies ? *ctx->Policies : kNoPolicies,
                               block.TextContext, block.PoliciesMatchResult, file);
  if (!responded) {
    cp::EchoError(cp::Join("策略响应失败:", responded.error()));
  } else {
    cp::EchoInfo("策略响应成功!");
  }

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

// A delete response noted during the file's scan, once its rows are stored. Its failure has
// logged its own line; the file stays where it is.
void CarryOutDeletion(const policyresponse::DeferredDeletion& deletion, const DetectContext& ctx) {
  if (!deletion.requested) return;
  policyresponse::ScannedFile file;
  file.known = ctx.FileIdentified;
  file.dev = static_cast<dev_t>(ctx.FileDevice);
  file.ino = static_cast<ino_t>(ctx.FileInode);
  static_cast<void>(policyresponse::DeleteScannedFile(deletion.path, file));
}

}  // namespace

Result<MatchResult> Scheduling(progressbar::ProgressBar* bar, int64_t task_id,
                               const std::string& path, std::string_view bytes, int64_t file_size,
                               std::shared_ptr<const PolicyEngine> engine,
                               std::shared_ptr<const std::vector<Policy>> policies, bool verbose,
                               bool distinct) {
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

  DetectContext ctx;
  ctx.TaskId = task_id;
  ctx.Policies = std::move(policies);
  ctx.Policyengine = std::move(engine);
  ctx.Verbose = verbose;
  ctx.Distinct = distinct;
  ctx.ProgressBar = bar;
  // What the file is now: the delete response removes the path only while it is still this.
  if (auto st = utilfunc::StatBelowRoot(path); st && S_ISREG(st->st_mode)) {
    ctx.FileIdentified = true;
    ctx.FileDevice = static_cast<uint64_t>(st->st_dev);
    ctx.FileInode = static_cast<uint64_t>(st->st_ino);
  }

  cp::EchoInfo("提取文本内容...");
  HeldBack held;
  policydb::FileIncidents& rows = held.rows;
  extractor_interface::CallbackResult extracted;
  {
    const ScopedFileRows listed(&ctx, &held);
    const Context context(&ctx);
    try {
      extracted = from_buffer
                      ? contenttotext::ExtractTextFromBufferWithCallback(
                            path, bytes, file_size, id.mime_type, &DetectAndRespond, context)
                      : contenttotext::ExtractTextFromFileWithCallback(
                            path, file_size, id.mime_type, &DetectAndRespond, context);
    } catch (...) {
      // The rows of the blocks before the fault are kept, as they were found, and the file
      // goes only once they are.
      Status written = Ok();
      if (!rows.empty()) written = policydb::WriteFileIncidents(rows);
      if (!written) {
        cp::EchoError(cp::Join(kFileIncidentsUnwritten, path, written.error()));
      } else {
        CarryOutDeletion(held.deletion, ctx);
      }
      throw;
    }
  }
  cp::EchoInfo(cp::Join("文件:", path, "提取文本内容完成，耗时:", extracted.elapsed));
  // All rows of the file at once: a killed engine leaves them whole or absent.
  if (!rows.empty()) {
    const utilfunc::Stopwatch watch;
    if (Status written = policydb::WriteFileIncidents(rows); !written) {
      return tl::unexpected(Error{cp::Join(kFileIncidentsUnwritten, path, written.error())});
    }
    cp::EchoInfo(cp::Join("文件:", path, "事件数据写入完成，行数:",
                          static_cast<int64_t>(rows.size()), "耗时:", watch.ElapsedText()));
  }
  CarryOutDeletion(held.deletion, ctx);
  return std::move(ctx.Result);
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
      into.SensitiveData.insert(into.SensitiveData.end(), rule->SensitiveData.begin(),
                                rule->SensitiveData.end());
      into.SensitiveDataCtx.insert(into.SensitiveDataCtx.end(), rule->SensitiveDataCtx.begin(),
                                   rule->SensitiveDataCtx.end());
    }
  }
}

}  // namespace sarvo::policyscheduling
