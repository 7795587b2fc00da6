// The worker's OOXML module: the DOCX (with ODT and RTF), XLSX and PPTX tasks over the ZIP
// and XML readers.
#include "cmd/tasktransfer/taskmodule.h"
#include "task/docxtask/docxtask.h"
#include "task/pptxtask/pptxtask.h"
#include "task/xlsxtask/xlsxtask.h"

namespace {
const sarvo::tasktransfer::ModuleTask kTasks[] = {
    {"docxtask", sarvo::docxtask::ProcessFile, sarvo::docxtask::ProcessBuffer},
    {"xlsxtask", sarvo::xlsxtask::ProcessFile, sarvo::xlsxtask::ProcessBuffer},
    {"pptxtask", sarvo::pptxtask::ProcessFile, sarvo::pptxtask::ProcessBuffer},
};
}  // namespace

SARVO_TASK_MODULE(kTasks)
