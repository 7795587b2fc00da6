// The engine's entry point with a scan run that only prints what it was handed, one value a
// line, so that tests can check the parsed command line over a real process.
#include <cstdio>
#include <string>

#include "cmd/control-discovery/engine.h"
#include "utils/ctrlledprint/ctrlledprint.h"

namespace {
std::string List(const std::vector<std::string>& items) {
  std::string out = std::to_string(items.size());
  for (const std::string& s : items) out += " [" + s + "]";
  return out;
}
}  // namespace

int main(int argc, char** argv) {
  using sarvo::controldiscovery::TravelArgs;
  const auto end = sarvo::controldiscovery::EngineMain(argc, argv, [](const TravelArgs& a) {
    char batch[64];
    std::snprintf(batch, sizeof batch, "%.17g", a.batch_size);
    sarvo::ctrlledprint::PrintStdout(
        "roots=" + List(a.roots) + "\nexclusions=" + List(a.exclusions) +
        "\ntasktype=" + std::to_string(a.task_type) + "\nscanmode=" + std::to_string(a.scan_mode) +
        "\nresume=" + (a.resume ? "true" : "false") + "\nbatchsize=" + batch + "\nbegintime=[" +
        a.begin_time + "]\nendtime=[" + a.end_time + "]\npolicy_json=[" + a.policy_json +
        "]\npolicy_ids=[" + a.policy_ids + "]\nverbose=" + (a.verbose ? "true" : "false") +
        "\ndistinct=" + (a.distinct ? "true" : "false") + "\n");
    return sarvo::discovery::TravelEnd::kFinished;
  });
  return end.status;
}
