// The whole scan run of the engine: run-wide settings, service start, policies, signal mode,
// the system bus, the new or resumed scan, and the wind-down.
#ifndef SARVO_DISCOVERY_TRAVEL_H_
#define SARVO_DISCOVERY_TRAVEL_H_

#include <cstdint>
#include <string>
#include <vector>

namespace sarvo::discovery {

// How a run ended.
enum class TravelEnd {
  kFinished,     // the scan returned without error and everything was wound down
  kStartFailed,  // the services, the policies or the bus could not be started
  kScanFailed,   // the scan returned an error; the bus was closed and the services stopped
};

// The worker count for a processor count and a batch size: the ceiling of their product,
// computed in floating point; a result that is not finite or below 1 gives 1 (with a warning
// line), so a run never loops without progress. No upper bound beyond the integer range.
int64_t WorkerCountFor(int64_t cpu_cores, double batch_size);

// Runs the scan: sets the flags and workerCount, starts the services, reads and loads the
// policies, picks the signal mode, connects to the system bus and binds the scan-control
// object, runs resumeScan or normalScan, then winds down (OCR results, progress bar,
// completion line, bus closed, services stopped). Every failure is logged where it happens.
// REQUIRES: called once, on the main thread.
TravelEnd Travel(const std::vector<std::string>& roots, const std::vector<std::string>& exclusions,
                 int64_t task_type, int64_t scan_mode, bool resume, double batch_size,
                 const std::string& begin_time, const std::string& end_time,
                 const std::string& policy_json, const std::string& policy_ids, bool verbose,
                 bool distinct);

}  // namespace sarvo::discovery

#endif  // SARVO_DISCOVERY_TRAVEL_H_
