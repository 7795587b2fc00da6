// The desktop notification responder and notify-send run as a child process.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "fmt/format.h"
#include "policy-scheduling-engine/servicescheduling/policyresponse/policyresponse.h"
#include "utils/childproc/childproc.h"
#include "utils/ctrlledprint/ctrlledprint.h"
#include "utils/utilfunc/limits.h"
#include "utils/utilfunc/strings.h"

namespace sarvo::policyresponse {
namespace {

namespace cp = ctrlledprint;

constexpr char kNotifyCommand[] = "notify-send";
constexpr char kNotifyProgram[] = "/usr/bin/notify-send";
// notify-send prints nothing worth keeping; what it writes is read and dropped.
constexpr size_t kNotifyOutputKept = 64 * 1024;

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Whether the command is found in a directory of PATH (an empty element is the working
// directory, as the shell reads it).
bool OnSearchPath(const char* command) {
  const std::string path = utilfunc::GetEnv("PATH");
  for (const std::string& dir : utilfunc::Split(path, ":")) {
    const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + command;
    if (IsExecutableFile(candidate)) return true;
  }
  return false;
}

std::string ExitText(const childproc::ChildOutcome& outcome) {
  if (outcome.timed_out) {
    return fmt::format(
        "killed after the time limit of {}s",
        std::chrono::duration_cast<std::chrono::seconds>(limits::kNotifyTimeLimit).count());
  }
  if (outcome.exited) return fmt::format("exit status {}", outcome.exit_status);
  if (outcome.term_signal != 0) return fmt::format("signal: {}", strsignal(outcome.term_signal));
  return "ended without a status";
}

}  // namespace

std::string NotificationBody(const Policy& policy, const TextMatchContext& text,
                             const PolicyMatchResult& found) {
  std::string body =
      "文件:\"" + text.FilePath + "\"" + "命中了策略:\"" + policy.Summary.Name + "\"下的规则:";
  for (const auto& [key, rule] : found.RulesMatchResult) {
    if (rule == nullptr) continue;
    const std::optional<std::string> name = RuleName(policy, rule->RuleContext.Type, key);
    if (!name) continue;
    body += "\"" + *name + "\",";
  }
  body.pop_back();  // the "," after the last name (":" when no rule has a name)
  return body;
}

Status SendNotify(const std::string& title, const std::string& body) {
  if (!OnSearchPath(kNotifyCommand)) {
    const std::string err =
        fmt::format("exec: \"{}\": executable file not found in $PATH", kNotifyCommand);
    cp::EchoError(cp::Join("notify-send 命令未找到:", err));
    return Fail(err);
  }
  auto outcome = childproc::RunChild(
      kNotifyProgram, {"-t", "5000", title, body},
      std::chrono::duration_cast<std::chrono::milliseconds>(limits::kNotifyTimeLimit),
      kNotifyOutputKept);
  std::string err;
  if (!outcome) {
    err = outcome.error().message;
  } else if (outcome->output_too_large) {
    // Only a misbehaving program writes that much; it was killed, so the notification failed.
    err = "killed for writing too much output";
  } else if (!outcome->Succeeded()) {
    err = ExitText(*outcome);
  }
  if (!err.empty()) {
    cp::EchoError(cp::Join("notify-send 发送通知失败:", err));
    return Fail(err);
  }
  return Ok();
}

Status NotificationResponser::Response(int64_t, const Policy& policy, const TextMatchContext& text,
                                       const PolicyMatchResult& found, const ScannedFile&) const {
  return SendNotify(kNotifyTitle, NotificationBody(policy, text, found));
}

}  // namespace sarvo::policyresponse
