// The worker's XLSX task: the values of every cell of every sheet.
#ifndef SARVO_TASK_XLSXTASK_XLSXTASK_H_
#define SARVO_TASK_XLSXTASK_XLSXTASK_H_

#include <cstdint>
#include <string>

namespace sarvo::xlsxtask {

// Prints the cell values of the workbook at `path` in sheet, row and cell order (a tab
// between the cells of a row, a line end after each row) and a line end, also when there is
// no value, and returns 0. When the workbook cannot be read or opened, prints nothing, writes
// the error on standard error and returns taskio::kReaderFailed.
int ProcessFile(const std::string& path);

// The same over `count` bytes at `bytes`; nothing at all (and 0) when count is below 1.
int ProcessBuffer(const char* bytes, int64_t count);

}  // namespace sarvo::xlsxtask

#endif  // SARVO_TASK_XLSXTASK_XLSXTASK_H_
