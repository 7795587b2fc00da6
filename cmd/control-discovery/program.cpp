// The engine program's whole run, shared by the installed engine and its test builds.
#include "cmd/control-discovery/program.h"

#include <curl/curl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "cmd/control-discovery/engine.h"
#include "discovery/travel.h"

namespace sarvo::controldiscovery {

int ProgramMain(int argc, char** argv) {
  // A peer that goes away must not end the engine; children get the default back.
  signal(SIGPIPE, SIG_IGN);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const EngineExit end = EngineMain(argc, argv, [](const TravelArgs& a) {
    return discovery::Travel(a.roots, a.exclusions, a.task_type, a.scan_mode, a.resume,
                             a.batch_size, a.begin_time, a.end_time, a.policy_json, a.policy_ids,
                             a.verbose, a.distinct);
  });
  if (end.end_at_once) {
    // Background threads of the run may still live: end without running static destructors
    // under them.
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(end.status);
  }
  return end.status;
}

}  // namespace sarvo::controldiscovery
