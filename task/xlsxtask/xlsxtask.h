// The worker's XLSX task: the values of every cell of every sheet.
#ifndef SARVO_TASK_XLSXTASK_XLSXTASK_H_
#define SARVO_TASK_XLSXTASK_XLSXTASK_H_

#include <cstdint>
#include <string>

namespace sarvo::xlsxtask {

// Prints the cell values of the workbook at `path` in sheet, row and cell order (a tab
// between the cells of a row, a line end after each row) and a line end, also when there is
// no value. Prints nothing when the workbook cannot be opened.
void ProcessFile(const std::string& path);

// The same over `count` bytes at `bytes`; nothing at all when count is below 1.
void ProcessBuffer(const char* bytes, int64_t count);

}  // namespace sarvo::xlsxtask

#endif  // SARVO_TASK_XLSXTASK_XLSXTASK_H_
