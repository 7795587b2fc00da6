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

// The command line's default batch size.
inline constexpr double kDefaultBatchSize = 0.75;

// The batch size that the task records and a resumption compares: the given one, or
// kDefaultBatchSize (with a warning line) when it is not a finite number, which the
// database could not store.
double StoredBatchSize(double batch_size);

// The worker count for a processor count and a batch size: the ceiling of their product,
// computed in floating point; a result that is not finite or below 1 gives 1 (with a warning
// line), so a run never loops without progress. No upper bound beyond the integer range.
int64_t WorkerCountFor(int64_t cpu_cores, double batch_size);

// Runs the scan with the values of the run gathered in one object built here: sets the flags
// and workerCount, starts the services, reads and loads the policies, picks the signal mode,
// refuses to start (error in the log and on standard error) when some policy writes incident
// rows and the incident database cannot be written, connects to the system bus and binds the
// scan-control object, runs resumeScan or normalScan, then winds down (OCR results, progress
// bar, completion line, bus closed, services stopped). Every failure is logged where it
// happens. REQUIRES: called once, on the main thread.
TravelEnd Travel(const std::vector<std::string>& roots, const std::vector<std::string>& exclusions,
                 int64_t task_type, int64_t scan_mode, bool resume, double batch_size,
                 const std::string& begin_time, const std::string& end_time,
                 const std::string& policy_json, const std::string& policy_ids, bool verbose,
                 bool distinct);

}  // namespace sarvo::discovery

#endif  // SARVO_DISCOVERY_TRAVEL_H_
