// The worker's PDF module: the PDF task over the PDF reader.
#include "cmd/tasktransfer/taskmodule.h"
#include "task/pdftask/pdftask.h"

namespace {
const sarvo::tasktransfer::ModuleTask kTasks[] = {
    {"pdftask", sarvo::pdftask::ProcessFile, sarvo::pdftask::ProcessBuffer},
};
}  // namespace

SARVO_TASK_MODULE(kTasks)
