// The entry point of the engine program: log and console set-up, the command line, help and
// version, the optional diagnostic server, the start line and the hand-over to the scan run.
#ifndef SARVO_CMD_CONTROL_DISCOVERY_ENGINE_H_
#define SARVO_CMD_CONTROL_DISCOVERY_ENGINE_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/travel.h"

namespace sarvo::controldiscovery {

inline constexpr char kProgramName[] = "sarvo-control-discovery";
inline constexpr char kVersion[] = "1.6.0-0";
inline constexpr char kStartLine[] = "Sarvo Engine starting to execute the scanning task...\n";

// The values handed to the scan run, as parsed (nothing is validated here).
struct TravelArgs {
  std::vector<std::string> roots;
  std::vector<std::string> exclusions;
  int64_t task_type = 1;
  int64_t scan_mode = 1;
  bool resume = false;
  double batch_size = 0.75;
  std::string begin_time;
  std::string end_time;
  std::string policy_json;
  std::string policy_ids;
  bool verbose = false;
  bool distinct = false;
};

// The scan run that the entry point calls (discovery::Travel in the program).
using TravelFn = std::function<discovery::TravelEnd(const TravelArgs&)>;

// A "|"-separated list: an empty value gives no piece; pieces are not trimmed and empty
// pieces between separators stay.
std::vector<std::string> SplitList(std::string_view value);

// The number of threads of this process (/proc/self/status), at least 1.
int64_t ThreadCount();

struct EngineExit {
  int status = 0;
  // The scan run ran: background threads may still live, so the process must end at once
  // (flush, then _exit) rather than run the static destructors under them.
  bool end_at_once = false;
};

// The entry point over argv. First it checks that the install root can be trusted
// (TrustInstallRoot, which names the root by its resolved path from then on); only then does it
// open the log, and it closes it on every road before it returns. Before anything of the run
// starts it takes the install root's engine lock (HoldRootLock). Status 2 for a command line
// that does not parse (message and flag list on standard error); 1 when the install root is
// refused (the message on standard error only, as no log is opened in such a root) or when
// another engine holds the install root or its lock cannot be taken (the message in the log and
// on standard error); nothing else is done then; 0 otherwise. Help and version answer whatever
// the root.
EngineExit EngineMain(int argc, const char* const* argv, const TravelFn& travel);

}  // namespace sarvo::controldiscovery

#endif  // SARVO_CMD_CONTROL_DISCOVERY_ENGINE_H_
