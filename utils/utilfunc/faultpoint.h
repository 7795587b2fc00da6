// Points in the scan of one file where a test build of the engine can make memory run out (or a
// thread fail to start) on request, to show what the scan does with a file whose work fails there.
// No probe is set in the programs that are installed, and then every point does nothing.
#ifndef SARVO_UTILS_UTILFUNC_FAULTPOINT_H_
#define SARVO_UTILS_UTILFUNC_FAULTPOINT_H_

#include <atomic>
#include <string_view>

namespace sarvo::utilfunc {

enum class FaultPoint {
  kRead,           // an in-process document reader is about to read the file (or a member)
  kWorkerOutput,   // a document worker's output has been gathered
  kServeThread,    // the document server is about to start a thread for a connection (the
                   // path is that of the socket); the probe throws std::system_error to refuse
  kServeDocument,  // the document server has taken a worker's document and is about to send
                   // it (the path is that of the socket)
  kThread,         // the engine is about to start a thread of its own (the path is that of
                   // the file it is for, empty for a thread of the whole run); the probe
                   // throws std::system_error to refuse
  kDetect,         // a text block of the file is about to be searched
  kGather,         // a block's incident rows are being noted for the file's end
  kStore,          // the file's rows are being written, inside their transaction
  kDelete,         // the file's held-back deletion is about to be carried out
  kRecord,         // an incident record of a block of the file is about to be made
  kDetected,       // the file has ended and its detection counts are about to be sent
};

// Called at each point with the scanned file's path; it may throw.
using FaultProbe = void (*)(FaultPoint point, std::string_view path);

// Sets the probe (nullptr: none). Test programs only, before any file is scanned.
void SetFaultProbe(FaultProbe probe);

namespace detail {
extern std::atomic<FaultProbe> fault_probe;
}  // namespace detail

// Runs the probe, when one is set, for `point` of the file at `path`.
inline void ProbeFault(FaultPoint point, std::string_view path) {
  if (FaultProbe probe = detail::fault_probe.load(std::memory_order_acquire)) probe(point, path);
}

}  // namespace sarvo::utilfunc

#endif  // SARVO_UTILS_UTILFUNC_FAULTPOINT_H_
