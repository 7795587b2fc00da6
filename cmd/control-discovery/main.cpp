// sarvo-control-discovery: the sensitive-data discovery engine.
#include <curl/curl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "cmd/control-discovery/engine.h"
#include "discovery/travel.h"

int main(int argc, char** argv) {
  // A peer that goes away must not end the engine; children get the default back.
  signal(SIGPIPE, SIG_IGN);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const sarvo::controldiscovery::EngineExit end = sarvo::controldiscovery::EngineMain(
      argc, argv, [](const sarvo::controldiscovery::TravelArgs& a) {
        return sarvo::discovery::Travel(a.roots, a.exclusions, a.task_type, a.scan_mode, a.resume,
                                        a.batch_size, a.begin_time, a.end_time, a.policy_json,
                                        a.policy_ids, a.verbose, a.distinct);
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
