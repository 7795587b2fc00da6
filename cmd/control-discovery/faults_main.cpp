// A build of the engine for the tests whose scans run out of memory on request: with
// SARVO_ENGINE_FAULT set to "read", "output", "detect", "gather", "store", "delete", "record" or
// "detected",
// memory runs out (std::bad_alloc) at that point of the scan of every file whose path ends with
// SARVO_ENGINE_FAULT_FILE: as an in-process document reader reads it (or a member of it), once
// a document worker's output for it is gathered, as a block of it is searched, as its rows are
// noted, as they are written, as its held-back deletion is carried out, as an incident record
// of it is made, or once it has ended, as its detection counts are sent. With "thread", the
// document server cannot start a thread for any connection (std::system_error), whatever
// SARVO_ENGINE_FAULT_FILE names. Otherwise it is the engine.
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>
#include <system_error>

#include "cmd/control-discovery/program.h"
#include "utils/utilfunc/faultpoint.h"

namespace {

using sarvo::utilfunc::FaultPoint;

FaultPoint g_point = FaultPoint::kDetect;
std::string g_file;  // set before any file is scanned, then only read

void Fault(FaultPoint point, std::string_view path) {
  if (point != g_point) return;
  if (point == FaultPoint::kServeThread) {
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
  } else if (k == "detect") {
    g_point = FaultPoint::kDetect;
  } else if (k == "gather") {
    g_point = FaultPoint::kGather;
  } else if (k == "store") {
    g_point = FaultPoint::kStore;
  } else if (k == "delete") {
    g_point = FaultPoint::kDelete;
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
