// The worker's entry point: flags, modes, the task table and the socket client.
#include "cmd/tasktransfer/tasktransfer.h"

#include <dlfcn.h>
#include <limits.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <new>
#include <optional>
#include <thread>

#include "cmd/tasktransfer/taskmodule.h"
#include "task/olestoragetask/olestoragetask.h"
#include "task/ppttask/ppttask.h"
#include "task/taskio/taskio.h"
#include "task/xlstask/xlstask.h"
#include "utils/childproc/worker.h"
#include "utils/unixsock/unixsock.h"
#include "utils/utilfunc/errnotext.h"
#include "utils/utilfunc/flags.h"
#include "utils/utilfunc/growingtext.h"
#include "utils/utilfunc/limits.h"

namespace sarvo::tasktransfer {
namespace {

using namespace std::chrono_literals;

// One task of the file-and-buffer family: built in, or found in the reader module `module`
// (see taskmodule.h), which is loaded only when the task runs.
struct Task {
  std::string_view name;
  const char* module;
  int (*process_file)(const std::string& path);
  int (*process_buffer)(const char* bytes, int64_t count);
};

constexpr Task kTasks[] = {
    {"pdftask", "pdf", nullptr, nullptr},
    {"olestoragetask", nullptr, olestoragetask::ProcessFile, olestoragetask::ProcessBuffer},
    {"docxtask", "ooxml", nullptr, nullptr},
    {"xlstask", nullptr, xlstask::ProcessFile, xlstask::ProcessBuffer},
    {"xlsxtask", "ooxml", nullptr, nullptr},
    {"ppttask", nullptr, ppttask::ProcessFile, ppttask::ProcessBuffer},
    {"pptxtask", "ooxml", nullptr, nullptr},
};

constexpr std::string_view kOcrTask = "ocrtask";
constexpr Task kOcr = {kOcrTask, "ocr", nullptr, nullptr};

// The status of a run whose task cannot be had: its reader module is missing or broken.
constexpr int kNoReader = 1;

// Task names are compared exactly, case included.
const Task* FindTask(std::string_view name) {
  for (const Task& t : kTasks) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

void WriteStderr(std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// The directory that holds this program (and its reader modules), from the kernel's link to
// the running file, so that the name it was started under does not matter.
std::string ProgramDir() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return ".";
  std::string path(buf, static_cast<size_t>(n));
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

}  // namespace

namespace {

// A task's entries with the runner of the copy of the readers that they call.
struct Resolved {
  ModuleTask task;
  int (*run_recorded)(taskio::TaskBody body, void* arg);

  // Runs the task's file mode, or its buffer mode, under the read record of its readers (see
  // taskio::RunRecorded): a cut text is told to the engine.
  int File(const std::string& path) const {
    return Recorded([&] { return task.process_file(path); });
  }
  int Buffer(const std::string& bytes) const {
    return Recorded(
        [&] { return task.process_buffer(bytes.data(), static_cast<int64_t>(bytes.size())); });
  }

 private:
  // Runs `body` through the runner, which takes a plain function and its argument.
  template <typename Body>
  int Recorded(Body body) const {
    return run_recorded([](void* arg) { return (*static_cast<Body*>(arg))(); }, &body);
  }
};

// The task's entries: its own for a built-in task, else those of its module, loaded here.
// A module that cannot be loaded is told on standard error and gives nothing; one that
// could not be loaded for lack of memory ends the run as memory that ran out does.
std::optional<Resolved> Resolve(const Task& task) {
  if (task.module == nullptr) {
    return Resolved{{task.name.data(), task.process_file, task.process_buffer},
                    taskio::RunRecorded};
  }
  const std::string path = ProgramDir() + "/" + ModuleFileName(task.module);
  auto fail = [&](std::string_view why) -> std::optional<Resolved> {
    WriteStderr(std::string("sarvo-tasktransfer: cannot load the reader module ") + path + ": " +
                std::string(why) + "\n");
    return std::nullopt;
  };
  // Loaded for the rest of the run; never unloaded.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    if (why != nullptr && LoadFailedForLackOfMemory(why)) {
      fail(why);
      throw std::bad_alloc();
    }
    return fail(why == nullptr ? "unknown error" : why);
  }
  auto entry = reinterpret_cast<TaskModuleEntry>(::dlsym(handle, kTaskModuleEntry));
  const TaskModule* module = entry == nullptr ? nullptr : entry();
  if (module == nullptr || module->version != kTaskModuleVersion) {
    return fail("not a reader module of this build");
  }
  module->set_reader_probe(taskio::CurrentReaderProbe());
  for (size_t i = 0; i < module->task_count; ++i) {
    if (task.name == module->tasks[i].name) return Resolved{module->tasks[i], module->run_recorded};
  }
  return fail(std::string("no task ") + std::string(task.name));
}

}  // namespace

std::string ModuleFileName(const std::string& name) { return "sarvo-tasktransfer-" + name + ".so"; }

Result<size_t> sendTasktype(int connection, std::string_view task) {
  ssize_t n;
  do {
    // A peer that has gone is a failed write, not a SIGPIPE.
    n = ::send(connection, task.data(), task.size(), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Fail(utilfunc::ErrnoText(errno));
  std::this_thread::sleep_for(10ms);
  return static_cast<size_t>(n);
}

std::string receivedata(int connection) {
  // Grown without doubling: a large document is held about once while it arrives.
  utilfunc::GrowingText data;
  char buf[1024];
  while (data.size() < limits::kArchiveMemberLimit) {
    const ssize_t n = ::read(connection, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.Append(std::string_view(buf, static_cast<size_t>(n)));
  }
  return data.Take();
}

namespace {

int Run(int argc, const char* const* argv) {
  utilfunc::FlagSet flags(argc > 0 ? argv[0] : "sarvo-tasktransfer");
  const std::string* socket_path = flags.String("socket", "", "The full path of unix socket file.");
  const std::string* task = flags.String("task", "", "The type of task.");
  const std::string* file = flags.String("file", "", "The full path of task file.");
  const bool* buffer = flags.Bool("buffer", false, "Whether transfer the content of file or not.");
  const bool* help = flags.Bool("help", false, "Show help options.");
  if (const int status = utilfunc::ParseCommandLine(flags, argc, argv); status >= 0) {
    return status;
  }

  if (*help || socket_path->empty() || task->empty()) {
    WriteStderr(flags.Defaults());
    return 0;
  }
  const Task* known = FindTask(*task);
  if (!file->empty()) {
    if (known == nullptr) return 0;
    const std::optional<Resolved> run = Resolve(*known);
    if (!run) return kNoReader;
    return run->File(*file);
  }
  if (!*buffer) {
    WriteStderr(flags.Defaults());
    return 0;
  }

  // Closed on every way out of buffer mode.
  const utilfunc::UniqueFd connection = unixsock::ConnectTo(*socket_path);
  if (!connection.valid()) return 0;
  if (*task == kOcrTask) {
    const std::string image = receivedata(connection.get());
    const std::optional<Resolved> run = Resolve(kOcr);
    if (!run) return kNoReader;
    return run->Buffer(image);
  }
  if (!sendTasktype(connection.get(), *task)) return 0;
  const std::string document = receivedata(connection.get());
  if (known != nullptr) {
    const std::optional<Resolved> run = Resolve(*known);
    if (!run) return kNoReader;
    return run->Buffer(document);
  }
  return 0;
}

}  // namespace

int Main(int argc, const char* const* argv) {
  try {
    return Run(argc, argv);
  } catch (const std::bad_alloc&) {
    // Written from a constant: no memory is needed to say it.
    WriteStderr("out of memory\n");
    return childproc::kWorkerOutOfMemoryStatus;
  } catch (const std::exception& e) {
    // A reader's fault, not the worker's end for lack of memory: left to std::terminate it
    // would end the worker by SIGABRT, which the engine takes for one.
    return taskio::ReportFailure(Error{std::string("reader fault: ") + e.what()});
  }
}

}  // namespace sarvo::tasktransfer
