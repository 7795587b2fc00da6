// Test support for the engine's system tests: child processes with captured output, a
// private system bus, and small fake bus services written in python3-dbus.
#ifndef SARVO_TESTS_TESTING_TESTING_H_
#define SARVO_TESTS_TESTING_TESTING_H_

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "utils/utilfunc/uniquefd.h"

namespace sarvo::testing {

// The limit of a wait for an event that comes within moments on an idle host: it only stops a
// test that hangs, so it is generous enough for a host with a load many times its cores.
inline constexpr std::chrono::seconds kHangGuard{300};

// ---- Files ----

// A fresh temporary directory, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The whole contents of a file, or an empty text when it cannot be read.
std::string ReadFile(const std::string& path);
// The file's lines without their line ends (none for a missing file).
std::vector<std::string> ReadLines(const std::string& path);
// Writes text to a file, replacing it. False on failure.
bool WriteFile(const std::string& path, const std::string& text);

// The number of times `what` occurs in `text` (overlapping ones counted).
size_t CountOf(const std::string& text, const std::string& what);

// Caps this process's address space at what it holds now and `headroom_mib` MiB more (for a
// child process of a test: the cap stays); ends the process with status 30 when it cannot.
void CapAddressSpace(long headroom_mib);

// ---- Child processes ----

// Changes to the environment of a child: a value sets the variable, nullopt removes it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

struct RunResult {
  int status = -1;         // the exit status, or 128 + the signal number
  bool timed_out = false;  // killed after the time limit
  std::string out;         // standard output
  std::string err;         // standard error
};

// Runs argv[0] (a path, or a name looked up in PATH) with the given arguments and standard
// input from /dev/null, the environment being this process's with `env` applied, waits at
// most `limit` (then kills it) and returns its status and both outputs.
RunResult RunProgram(const std::vector<std::string>& argv, const EnvChanges& env = {},
                     std::chrono::milliseconds limit = std::chrono::seconds(60));

// A background child whose standard output is read line by line; stopped (SIGTERM, then
// SIGKILL after a grace period) and reaped on destruction.
class Child {
 public:
  // Starts the child; its standard error goes to `stderr_path` when that is not empty, else
  // to ours. Check ok().
  Child(const std::vector<std::string>& argv, const EnvChanges& env = {},
        const std::string& stderr_path = "");
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool ok() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  const std::string& error() const { return error_; }

  // Waits at most `limit` for the next line on the child's standard output; nullopt on time
  // out or end of output.
  std::optional<std::string> ReadLine(std::chrono::milliseconds limit);

  // Waits at most `limit` for the child to end by itself and reaps it; its status as
  // RunResult::status gives it, or nullopt when it still runs.
  std::optional<int> Wait(std::chrono::milliseconds limit);

  // Stops the child and reaps it; returns its status as RunResult::status does. Idempotent.
  int Stop();

 private:
  pid_t pid_ = -1;
  utilfunc::UniqueFd out_fd_;
  int status_ = -1;
  std::string buffered_;
  std::string error_;
};

// ---- The private system bus ----

// A private dbus-daemon for one test, with its own configuration that lets the test's user
// connect, own any name and call anything. While the object lives, DBUS_SYSTEM_BUS_ADDRESS
// names it, so the engine, its children and the fakes all reach it as the system bus; the
// previous value comes back on destruction. Check ok().
class PrivateBus {
 public:
  PrivateBus();
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  bool ok() const { return !address_.empty(); }
  const std::string& error() const { return error_; }
  // The bus address, for example "unix:path=/tmp/sarvo-bus-XXXXXX/bus.sock".
  const std::string& address() const { return address_; }

 private:
  TempDir dir_;
  std::optional<Child> daemon_;
  std::string address_;
  std::string error_;
  std::optional<std::string> saved_env_;
};

// A bus that never answers: a unix socket listener that accepts every connection and then
// neither reads nor writes. While the object lives, DBUS_SYSTEM_BUS_ADDRESS names it; the
// previous value comes back on destruction. Check ok().
class SilentBus {
 public:
  SilentBus();
  ~SilentBus();
  SilentBus(const SilentBus&) = delete;
  SilentBus& operator=(const SilentBus&) = delete;

  bool ok() const { return listen_fd_.valid(); }
  const std::string& error() const { return error_; }
  const std::string& address() const { return address_; }
  // The connections accepted so far.
  int accepted() const { return accepted_.load(); }

 private:
  TempDir dir_;
  utilfunc::UniqueFd listen_fd_;
  utilfunc::UniqueFd stop_fd_;
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::string address_;
  std::string error_;
  std::optional<std::string> saved_env_;
};

// Python lines that write the two package parts every DOCX needs, its content types and its
// relationship to word/document.xml, into the open zipfile.ZipFile named `w`. A test's script
// writes word/document.xml after them.
std::string DocxPackagePython();

// Writes a zip at `path` (members stored) of a text member notes.txt holding `notes` and a DOCX
// member report.docx whose word/document.xml is `document_xml`, with python3; the texts are
// passed on its command line, so each stays well under 128 KiB. Its run's status and output.
RunResult WriteTextAndDocxZip(const std::string& path, const std::string& notes,
                              const std::string& document_xml);

// The directory of the fake services (tests/testing/fakes).
std::string FakesDir();
// The python3 interpreter that can import dbus and gi.
std::string DbusPython();

// A fake service from FakesDir(), run with DbusPython() on the bus that
// DBUS_SYSTEM_BUS_ADDRESS names. The constructor returns once the fake printed READY (it
// owns its name) or failed; check ok(). Stopped on destruction.
class FakeService {
 public:
  FakeService(const std::string& script, const std::vector<std::string>& args);
  ~FakeService() = default;
  bool ok() const { return ready_; }
  const std::string& error() const { return error_; }
  pid_t pid() const { return child_.pid(); }
  void Stop() { child_.Stop(); }

 private:
  Child child_;
  bool ready_ = false;
  std::string error_;
};

// Waits until the fake service that owns `name` on the bus that DBUS_SYSTEM_BUS_ADDRESS names
// has taken everything that processes which have ended sent it (fakes/bus_settle.py): the
// connections of process `pid` (0: every connection that owns no well-known name, which must
// then all be ending) gone from the bus, which passes a connection's messages on before it drops
// it, then a ping that the service answers after them. Call it once the senders have ended (or
// were killed), before counting what the service received. False when it could not be made
// sure.
bool SettleBus(const std::string& name, pid_t pid = 0);

// A recording fake of one bus object (fakes/bus_recorder.py): it owns `name`, answers every
// method call on `path` with `reply` and records each call, before replying, as one line
//   {"path":"<path>","method":"<interface>.<member>","signature":"<sig>","args":[...]}
// (compact JSON, non-ASCII text as is, table keys sorted).
// Replies: "i:N" (the default "i:0"; also x, u, t, n, q, y with N), "s:TEXT", "none",
// "error:NAME:TEXT", or "silent": the call is recorded and never answered.
class RecordingService {
 public:
  RecordingService(const std::string& name, const std::string& path,
                   const std::string& reply = "i:0");
  bool ok() const { return service_ && service_->ok(); }
  std::string error() const { return service_ ? service_->error() : "not started"; }
  // The calls recorded so far, in order of arrival.
  std::vector<std::string> Calls() const { return ReadLines(record_); }
  // SettleBus for this service: after it, Calls() holds every call of the senders that ended.
  bool Settle(pid_t pid = 0) const { return SettleBus(name_, pid); }
  // The fake's process.
  pid_t pid() const { return service_ ? service_->pid() : -1; }
  void Stop() {
    if (service_) service_->Stop();
  }

 private:
  TempDir dir_;
  std::string name_;
  std::string record_;
  std::optional<FakeService> service_;
};

// The product's scan-control service: "com.morva.dlp.TransControl" at
// "/com/morva/dlp/TransControl", recording every call.
class FakeScanControl : public RecordingService {
 public:
  explicit FakeScanControl(const std::string& reply = "i:0")
      : RecordingService("com.morva.dlp.TransControl", "/com/morva/dlp/TransControl", reply) {}
};

}  // namespace sarvo::testing

#endif  // SARVO_TESTS_TESTING_TESTING_H_
