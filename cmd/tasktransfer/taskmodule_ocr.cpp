// The worker's OCR module: the OCR task over Tesseract and Leptonica.
#include "cmd/tasktransfer/taskmodule.h"
#include "task/ocrtask/ocrtask.h"

namespace {
const sarvo::tasktransfer::ModuleTask kTasks[] = {
    {"ocrtask", nullptr, sarvo::ocrtask::ProcessBuffer},
};
}  // namespace

SARVO_TASK_MODULE(kTasks)
