// The worker's OCR module: the OCR task over Tesseract and Leptonica.
#include "cmd/tasktransfer/taskmodule.h"
#include "task/ocrtask/ocrtask.h"

namespace {
const sarvo::tasktransfer::ModuleTask kTasks[] = {
    {"ocrtask", nullptr,
     // Recognition has no failure of its own to report: an image without text is an empty line.
     [](const char* bytes, int64_t count) {
       sarvo::ocrtask::ProcessBuffer(bytes, count);
       return 0;
     }},
};
}  // namespace

SARVO_TASK_MODULE(kTasks)
