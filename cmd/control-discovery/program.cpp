// The engine program's whole run, shared by the installed engine and its test builds.
#include "cmd/control-discovery/program.h"

#include <curl/curl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <new>
#include <system_error>
#include <thread>

#include "cmd/control-discovery/engine.h"
#include "discovery/scanloop.h"
#include "discovery/travel.h"
#include "utils/ctrlledprint/ctrlledprint.h"
#include "utils/utilfunc/interrupt.h"
#include "utils/utilfunc/limits.h"

namespace sarvo::controldiscovery {
namespace {

// The signals that interrupt a scan: Ctrl-C, a service manager's stop, a closed terminal.
constexpr int kInterruptSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The first signal interrupts the scan, which gives back its files and ends the engine; a
// second one ends it at once.
void OnInterruptSignal(int sig) {
  const int saved_errno = errno;
  if (!utilfunc::NoteInterrupt(sig)) _exit(128 + sig);
  errno = saved_errno;
}

// Waits for the interrupt, then gives the scan InterruptEndLimit() to give back its files
// and end the engine; a scan held up longer (in a store's wait, a walk, the wind-down) ends
// here, its files as a killed run leaves them.
void WatchInterrupt(int fd) {
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
  std::this_thread::sleep_for(utilfunc::InterruptEndLimit());
  const int sig = utilfunc::InterruptSignal();
  discovery::SayScanInterrupted(sig);
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(128 + sig);
}

// Followed by the fault.
constexpr char kMainThreadOutOfMemory[] =
    "引擎线程内存不足，扫描在此停止，未完成的文件留待断点续扫: main";

// From here on SIGINT, SIGTERM and SIGHUP interrupt the scan instead of ending the engine
// under its files.
void HandleInterrupts() {
  if (utilfunc::PrepareInterrupt()) {
    try {
      std::thread(WatchInterrupt, utilfunc::InterruptFd()).detach();
    } catch (const std::system_error& e) {
      // The scan still stops at the interrupt; only its time bound is lost.
      ctrlledprint::EchoError(ctrlledprint::Join("创建信号处理线程失败:", e.what()));
    }
  }
  struct sigaction sa {};
  sa.sa_handler = OnInterruptSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (const int sig : kInterruptSignals) {
    // A signal that the engine was started to ignore (nohup, a background job) stays ignored.
    struct sigaction was {};
    if (::sigaction(sig, nullptr, &was) == 0 && was.sa_handler == SIG_IGN) continue;
    ::sigaction(sig, &sa, nullptr);
  }
}

}  // namespace

int ProgramMain(int argc, char** argv) {
  // A peer that goes away must not end the engine; children get the default back.
  signal(SIGPIPE, SIG_IGN);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const EngineExit end = EngineMain(argc, argv, [](const TravelArgs& a) {
    HandleInterrupts();
    try {
      return discovery::Travel(a.roots, a.exclusions, a.task_type, a.scan_mode, a.resume,
                               a.batch_size, a.begin_time, a.end_time, a.policy_json, a.policy_ids,
                               a.verbose, a.distinct);
    } catch (const std::bad_alloc&) {
      // Memory ran out in the scan's own thread (a store call, a batch's bookkeeping): the
      // files not yet recorded stay pending for the resumed scan.
      ctrlledprint::EchoError(ctrlledprint::Join(kMainThreadOutOfMemory, "std::bad_alloc"));
      return discovery::TravelEnd::kScanFailed;
    }
  });
  // A scan that came to its end although a signal came meanwhile still ends as interrupted.
  const int interrupted = utilfunc::InterruptSignal();
  const int status = interrupted != 0 ? 128 + interrupted : end.status;
  if (end.end_at_once) {
    // Background threads of the run may still live: end without running static destructors
    // under them.
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(status);
  }
  return status;
}

}  // namespace sarvo::controldiscovery
