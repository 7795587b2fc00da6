// The text of an XLS workbook: every cell of every sheet, a tab between the cells of a row
// and a newline after each row. Used in process by the engine and by the worker's xlstask.
#ifndef SARVO_OFFICE_PARSE_XLS_PARSE_XLSPARSE_H_
#define SARVO_OFFICE_PARSE_XLS_PARSE_XLSPARSE_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "utils/utilfunc/result.h"

namespace sarvo::xls {
class WorkBook;
}  // namespace sarvo::xls

namespace sarvo::xlsparse {

// The error of a compound file that holds no workbook stream ("Workbook" or "Book").
inline constexpr std::string_view kNoWorkbook = "no Workbook or Book stream";

// The text of the workbook file at path (opened below its scan root without following any
// link there, only a regular file). When it cannot be opened, reports the diagnostic "Error
// opening xls file: <error>" (utilfunc::ReportDiagnostic, never the text) and fails with that
// error; a compound file without a workbook stream is such a failure too (its error is
// kNoWorkbook), since there is nothing of the document to read. An encrypted workbook is an opening
// failure: "Error opening xls file: 加密文档" is reported and the error is "加密文档". Each sheet
// takes at most the rows that the earlier sheets left of 999999; the text stops at 524288000 bytes
// (the cut is logged).
Result<std::string> ProcessFile(const std::string& path);

// The same for a workbook held in memory; an empty buffer fails with "No data" and reports
// nothing, other opening failures report "Error creating xls reader: <error>".
Result<std::string> ProcessBuffer(std::string_view data);

namespace detail {
// The text of an opened workbook, at most limit bytes; *cut tells whether it was cut there.
std::string WorkbookText(xls::WorkBook& wb, uint64_t limit, bool* cut);
}  // namespace detail

}  // namespace sarvo::xlsparse

#endif  // SARVO_OFFICE_PARSE_XLS_PARSE_XLSPARSE_H_
