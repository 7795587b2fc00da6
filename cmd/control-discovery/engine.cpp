// The entry point of the engine program.
#include "cmd/control-discovery/engine.h"

#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>

#include "cmd/control-discovery/diagserver.h"
#include "cmd/control-discovery/rootcheck.h"
#include "cmd/control-discovery/rootlock.h"
#include "utils/ctrlledprint/ctrlledprint.h"
#include "utils/log/log.h"
#include "utils/utilfunc/flags.h"
#include "utils/utilfunc/installroot.h"
#include "utils/utilfunc/strings.h"

namespace sarvo::controldiscovery {

namespace cp = ctrlledprint;

namespace {

// Writes straight to descriptor 2, without the log or the console printer, so it also works where
// neither is set up. A short write resumes at the offset reached and a call cut by a signal is
// retried. Any other failure, or a write of zero bytes, drops the rest silently.
void WriteStderr(const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    const ssize_t n = ::write(STDERR_FILENO, s.data() + off, s.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

}  // namespace

// An empty value gives no piece instead of one empty string, so the default -exclude of "" means
// no exclusion at all.
std::vector<std::string> SplitList(std::string_view value) {
  if (value.empty()) return {};
  return utilfunc::Split(value, "|");
}

// Reads the status file line by line and looks for the line that starts with "Threads:". An
// unreadable file or a missing line gives 1.
int64_t ThreadCount() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) != 0) continue;
    // The 8 characters of "Threads:" are dropped and the rest is trimmed, so "Threads:\t5" gives
    // "5" and then 5. A value that does not parse leaves n at 0, which the clamp turns into 1.
    const std::string_view rest = utilfunc::Trim(std::string_view(line).substr(8));
    int64_t n = 0;
    std::from_chars(rest.data(), rest.data() + rest.size(), n);
    return n < 1 ? 1 : n;
  }
  return 1;
}

EngineExit EngineMain(int argc, const char* const* argv, const TravelFn& travel) {
  // An install root that another user could change is refused before anything in it is used:
  // not even the log file is opened there. Help, version and a bad command line still answer.
  // A root that passes is named from here on by the path the check walked.
  const Status trusted = TrustInstallRoot();
  // Without a trusted root the log stays closed. The console printer is set up either way, because
  // help and version still print.
  if (trusted) log::Init();
  cp::Init();
  // In debug mode the thread count is echoed before the command line is even parsed.
  if (cp::IsDebugMode()) {
    cp::PrintStdout("当前并发任务数量: " + std::to_string(ThreadCount()) + "\n");
  }

  utilfunc::FlagSet flags(argc > 0 && argv[0] != nullptr ? argv[0] : kProgramName);
  TravelArgs a;
  // Each flag call returns a pointer that holds the default until ParseCommandLine fills it, so
  // none may be read before that call.
  std::string* path = flags.String("path", "./",
                                   "The one or more target path that should be discovered.\n"
                                   "Usage as: -path \"<path1>|<path2>|...|<pathN>\"");
  std::string* exclude =
      flags.String("exclude", "",
                   "The one or more sub path of target path that should be excluded.\n"
                   "Usage as: -exclude \"<path1>|<path2>|...|<pathN>\"");
  bool* verbose = flags.Bool("verbose", false, "Whether or not to print verbose output.");
  bool* distinct =
      flags.Bool("distinct", false, "Whether or not to de-duplicate detection results.");
  bool* version = flags.Bool("version", false, "Display tool version information.");
  bool* help = flags.Bool("help", false, "Display this information.");
  int64_t* task_type =
      flags.Int("tasktype", 1,
                "The task type. it must be one of [1(keyword), 2(regexp), 3(dataidentifier), "
                "4(secretidentifier), 5(sourcecode), 6(officialdocument)].");
  int64_t* scan_mode = flags.Int(
      "scanmode", 1,
      "The scan mode. it must be one of [1(immediate scan), 2(time idle scan), 3(scheduled "
      "scan), 4(system resource idle scan)].");
  std::string* begin_time = flags.String(
      "begintime", "",
      "The begin time to scan sensitive. it is effective only when the scan mode is set to "
      "3(scheduled scan).");
  std::string* end_time = flags.String(
      "endtime", "",
      "The end time to scan sensitive. it is effective only when the scan mode is set to "
      "3(scheduled scan).");
  double* batch_size =
      flags.Float("batchsize", 0.75,
                  "The percentage of system CPU logical cores occupied by the scanning thread.");
  std::string* policy_json =
      flags.String("policy_json", "", "The BASE64 encoded policy that used to scan sensitive.");
  std::string* policy_ids = flags.String(
      "policy_ids", "", "The id set of policies.\nUsage as: -policy_ids \"<id1>;<id2>;...;<idN>\"");
  bool* resume = flags.Bool("resumescan", false, "Whether to resume scan from breakpoint.");

  // A non-negative rc means parsing has already decided the exit status. A negative one means
  // carry on.
  if (const int rc = utilfunc::ParseCommandLine(flags, argc, argv); rc >= 0) {
    log::Destroy();
    return {rc, false};
  }
  if (*help) {
    WriteStderr(flags.Usage());
    log::Destroy();
    return {0, false};
  }
  if (*version) {
    cp::PrintStdout(std::string(kProgramName) + " version " + kVersion + "\n");
    log::Destroy();
    return {0, false};
  }

  // The root is refused only after help and version had their chance. log::Destroy is skipped here
  // because the log was never opened.
  if (!trusted) {
    WriteStderr(trusted.error().message + "\n");
    return {1, false};
  }

  // One engine per install root: a second one would take over the document socket of the
  // first and leave its run without the text of its documents.
  if (Status held = HoldRootLock(utilfunc::InstallRoot(), utilfunc::SockDir()); !held) {
    log::Error(held.error().message);
    WriteStderr(held.error().message + "\n");
    log::Destroy();
    return {1, false};
  }

  // The diagnostic server starts only when ENABLE_PPROF is true. The scan goes on even if its port
  // cannot be taken.
  if (utilfunc::EnvIsTrue("ENABLE_PPROF")) {
    StartDiagnosticServer();
    log::Info(
        "Diagnostic profiles: open http://127.0.0.1:6060/debug/pprof/ in a browser "
        "(processor profile: /debug/pprof/profile, heap: /debug/pprof/heap)");
    log::Info("Live charts: open http://127.0.0.1:6060/debug/charts/ in a browser");
  }
  // kStartLine already ends in a newline, so the console shows an empty line after it.
  cp::PrintStdout(std::string(kStartLine) + "\n");
  log::Info(kStartLine);

  // Values are copied as parsed, with no range check here on task type, scan mode or batch size.
  a.roots = SplitList(*path);
  a.exclusions = SplitList(*exclude);
  a.task_type = *task_type;
  a.scan_mode = *scan_mode;
  a.resume = *resume;
  a.batch_size = *batch_size;
  a.begin_time = *begin_time;
  a.end_time = *end_time;
  a.policy_json = *policy_json;
  a.policy_ids = *policy_ids;
  a.verbose = *verbose;
  a.distinct = *distinct;
  // The run logs its own failures; the process ends with status 0 either way.
  (void)travel(a);
  // end_at_once tells the caller that the run may leave threads behind, so it must flush and
  // _exit.
  log::Destroy();
  return {0, true};
}

}  // namespace sarvo::controldiscovery
