// A build of the engine for the tests whose scans run out of memory on request: with
// SARVO_ENGINE_FAULT set to "read", "output", "detect", "gather", "store", "delete", "record" or
// "detected", memory runs out (std::bad_alloc) at that point of the scan of every file whose
// path ends with SARVO_ENGINE_FAULT_FILE: as an in-process document reader reads it (or a member of
// it), once a document worker's output for it is gathered, as a block of it is searched, as its
// rows are noted, as they are written, as its held-back deletion is carried out, as an incident
// record of it is made, or once it has ended, as its detection counts are sent. With "thread", the
// document server cannot start a thread for any connection (std::system_error), whatever
// SARVO_ENGINE_FAULT_FILE names; with "serve", memory runs out in the document server's thread
// once it has taken any worker's document, before it is sent. With "scanthread", no thread can
// be started to scan the file that SARVO_ENGINE_FAULT_FILE names; with "runthread", none of the
// threads of the whole run (the progress display, the socket servers' accepting, the OCR-result
// loop) can be started (std::system_error, as under a process limit). With "hold" or "stall"
// the scan of that file stops before its first block is searched and writes "HELD <path>" on
// standard output; once the scan is interrupted it writes "INTERRUPT SEEN <path>" and then goes
// on ("hold") or never returns ("stall"); "stallwaits" is "stall" with the engine's waits for an
// interrupted scan stretched to an hour. Otherwise it is the engine.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "cmd/control-discovery/program.h"
#include "utils/utilfunc/faultpoint.h"
#include "utils/utilfunc/interrupt.h"

namespace {

using sarvo::utilfunc::FaultPoint;

FaultPoint g_point = FaultPoint::kDetect;
std::string g_file;          // set before any file is scanned, then only read
bool g_run_threads = false;  // "runthread": the kThread points of the run, not of a file
// The file is held at its first block ("hold", "stall") instead of running out of memory.
bool g_hold = false;
bool g_stall = false;

void Say(const std::string& line) {
  const std::string text = line + "\n";
  (void)!::write(STDOUT_FILENO, text.data(), text.size());
}

// Holds the file's scan until the scan is interrupted, then lets it go on or never returns.
void Hold(std::string_view path) {
  Say("HELD " + std::string(path));
  while (!sarvo::utilfunc::ScanInterrupted())
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  Say("INTERRUPT SEEN " + std::string(path));
  while (g_stall) std::this_thread::sleep_for(std::chrono::seconds(1));
}

void Fault(FaultPoint point, std::string_view path) {
  if (point != g_point) return;
  if (g_hold) {
    if (path.ends_with(g_file)) Hold(path);
    return;
  }
  if (point == FaultPoint::kServeThread) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  }
  if (point == FaultPoint::kServeDocument) throw std::bad_alloc();
  if (point == FaultPoint::kThread) {
    if (g_run_threads ? !path.empty() : path.empty() || !path.ends_with(g_file)) return;
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  }
  if (path.ends_with(g_file)) throw std::bad_alloc();
}

void SetFaultFromEnvironment() {
  const char* kind = std::getenv("SARVO_ENGINE_FAULT");
  const char* file = std::getenv("SARVO_ENGINE_FAULT_FILE");
  if (kind == nullptr || file == nullptr || *file == '\0') return;
  const std::string_view k = kind;
  if (k == "read") {
    g_point = FaultPoint::kRead;
  } else if (k == "output") {
    g_point = FaultPoint::kWorkerOutput;
  } else if (k == "thread") {
    g_point = FaultPoint::kServeThread;
  } else if (k == "serve") {
    g_point = FaultPoint::kServeDocument;
  } else if (k == "scanthread" || k == "runthread") {
    g_point = FaultPoint::kThread;
    g_run_threads = k == "runthread";
  } else if (k == "detect") {
    g_point = FaultPoint::kDetect;
  } else if (k == "gather") {
    g_point = FaultPoint::kGather;
  } else if (k == "store") {
    g_point = FaultPoint::kStore;
  } else if (k == "delete") {
    g_point = FaultPoint::kDelete;
  } else if (k == "hold" || k == "stall" || k == "stallwaits") {
    g_point = FaultPoint::kDetect;
    g_hold = true;
    g_stall = k != "hold";
    // The engine's waits for an interrupted scan outlast any test: only a second signal ends it.
    if (k == "stallwaits") {
      sarvo::utilfunc::detail::StretchInterruptWaitsForTesting(std::chrono::hours(1));
    }
  } else if (k == "record") {
    g_point = FaultPoint::kRecord;
  } else if (k == "detected") {
    g_point = FaultPoint::kDetected;
  } else {
    return;
  }
  g_file = file;
  sarvo::utilfunc::SetFaultProbe(Fault);
}

}  // namespace

int main(int argc, char** argv) {
  SetFaultFromEnvironment();
  return sarvo::controldiscovery::ProgramMain(argc, argv);
}
