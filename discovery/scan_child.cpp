// A scan run in a process of its own for the tests that kill a scan midway: it opens the
// store of the install root in SARVO_CONTROL_DISCOVERY_ROOT, logs at debug level into that
// root and runs a new or a resumed scan of the given roots.
//   discovery_scan_child new|resume <workers> <pause-ms> <root>...
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "discovery/scanloop.h"
#include "discovery/state.h"
#include "policy-scheduling-engine/servicescheduling/policydb/database.h"
#include "utils/log/log.h"

int main(int argc, char** argv) {
  using namespace sarvo;
  if (argc < 5) return 2;
  const std::string mode = argv[1];
  discovery::ScanRun run;
  run.workerCount = std::atoll(argv[2]);
  run.file_pause = std::chrono::milliseconds(std::atoll(argv[3]));
  std::vector<std::string> roots(argv + 4, argv + argc);
  log::Init();
  log::SetLevel("debug");
  if (!policydb::Init()) return 3;
  const auto scan = mode == "new" ? discovery::normalScan : discovery::resumeScan;
  Status done = scan(run, roots, {}, 1, 1, 1.0, "", "", "{}", "1");
  policydb::Destroy();
  log::Destroy();
  return done ? 0 : 1;
}
