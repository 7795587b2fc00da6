// The reader modules of the worker. The tasks whose readers need large libraries (PDF, the
// OOXML formats, OCR) are built as modules beside the program and loaded only by a run that
// uses them, so a worker for a PPT, DOC or XLS document does not pay for loading and linking
// libraries that it never calls.
#ifndef SARVO_CMD_TASKTRANSFER_TASKMODULE_H_
#define SARVO_CMD_TASKTRANSFER_TASKMODULE_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "task/taskio/taskio.h"

namespace sarvo::tasktransfer {

// One task of a module; process_file is null for a task without a file mode (OCR). Both
// return the worker's exit status: 0, or taskio::kReaderFailed when the reader failed.
struct ModuleTask {
  const char* name;
  int (*process_file)(const std::string& path);
  int (*process_buffer)(const char* bytes, int64_t count);
};

// What a module offers. The module holds its own copy of the shared task code, so the reader
// probe of the program is handed to it before a task runs.
struct TaskModule {
  int version;  // kTaskModuleVersion of the module's build
  const ModuleTask* tasks;
  size_t task_count;
  void (*set_reader_probe)(taskio::ReaderProbe probe);
  // taskio::RunRecorded of the module's copy: the record that its readers note a cut in.
  int (*run_recorded)(taskio::TaskBody body, void* arg);
};

// Changed whenever TaskModule or ModuleTask change, so that a module of another build is
// refused instead of called wrongly.
inline constexpr int kTaskModuleVersion = 3;

// The name of the function that every module exports, of type TaskModuleEntry.
inline constexpr const char kTaskModuleEntry[] = "SarvoTaskModule";
using TaskModuleEntry = const TaskModule* (*)();

// The file of module `name` ("pdf", "ooxml", "ocr") in the directory of the program:
// "sarvo-tasktransfer-<name>.so".
std::string ModuleFileName(const std::string& name);

}  // namespace sarvo::tasktransfer

// Defines the module's entry over its task table.
#define SARVO_TASK_MODULE(table)                                                             \
  extern "C" __attribute__((visibility("default"))) const ::sarvo::tasktransfer::TaskModule* \
  SarvoTaskModule() {                                                                        \
    static const ::sarvo::tasktransfer::TaskModule kModule = {                               \
        ::sarvo::tasktransfer::kTaskModuleVersion, table, sizeof(table) / sizeof(table[0]),  \
        ::sarvo::taskio::SetReaderProbe, ::sarvo::taskio::RunRecorded};                      \
    return &kModule;                                                                         \
  }

#endif  // SARVO_CMD_TASKTRANSFER_TASKMODULE_H_
