// The text of a PowerPoint 97-2003 binary presentation: the text atoms of its slides, read
// from the records of the "PowerPoint Document" stream.
#ifndef SARVO_OFFICE_PARSE_PPT_PARSE_PPTPARSE_H_
#define SARVO_OFFICE_PARSE_PPT_PARSE_PPTPARSE_H_

#include <string>
#include <string_view>

#include "utils/utilfunc/result.h"

namespace sarvo::pptparse {

// Reads the file at `path` whole (utilfunc::ReadWholeFile: below its scan root without
// following any link there, at most limits::kOfficeDocumentLimit bytes) and returns ProcessBuffer
// of its bytes. A read failure reports the diagnostic "Error opening ppt file:", a blank and the
// error (utilfunc::ReportDiagnostic) and returns it.
Result<std::string> ProcessFile(const std::string& path);

// The text of a presentation held in memory: the characters of every text atom of the slides
// (their drawings' text boxes, and the slide list that holds the slides' placeholder text), in
// stream order, each atom followed by "\n" and each slide by one more "\n". Each text is read
// once: only the document container in use is read (a save may leave earlier ones), a text
// that a slide's drawing holds again after the slide list is not repeated, and a slide kept
// from an earlier save is passed over when the persist directory names the current ones.
// When the records from the stream's start are not laid end to end (the walk meets a record
// that may not stand at the top, or one that does not fit, before the stream's end), the
// presentation is read as the applications read it: the "Current User" stream gives the last
// user edit, the chain of user edits gives the persist directory, and that gives the document
// container in use and its listed slides, read in the list's order (each offset checked, each
// record read once). 16-bit atoms become UTF-8 up to their first zero unit, a surrogate pair as
// its character and a lone surrogate half as U+FFFD; 8-bit atoms are Windows-1252 and become
// UTF-8. The stream is the root storage's own "PowerPoint Document" (name compared without case),
// or, in a presentation saved for PowerPoint 95 as well, the one in its "PP97_DUALSTORAGE"
// storage; an embedded presentation's is never read. Text of masters and notes is not read. Empty
// data fails with "No data" and reports nothing. An encrypted presentation (an "EncryptedSummary"
// stream, or an encryption record at the top of the stream or named by the last user edit)
// reports the diagnostic "加密文档" and fails with "加密文档". Every failure but "No data"
// ("非OLE格式文件", "PPT流查找失败: ...", "加密文档") reports the diagnostic "Error reading ppt
// file:", a blank and the error. A record that does not fit only ends the walk of its level. The
// text stops at limits::kDocumentTextLimit bytes (logged). Holds no state; safe to call from many
// threads.
Result<std::string> ProcessBuffer(std::string_view data);

}  // namespace sarvo::pptparse

#endif  // SARVO_OFFICE_PARSE_PPT_PARSE_PPTPARSE_H_
