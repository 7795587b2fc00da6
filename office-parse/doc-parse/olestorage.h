// The text of a compound file that identification could only call "application/x-ole-storage":
// read by the reader of the document stream that its root storage holds.
#ifndef SARVO_OFFICE_PARSE_DOC_PARSE_OLESTORAGE_H_
#define SARVO_OFFICE_PARSE_DOC_PARSE_OLESTORAGE_H_

#include <string>
#include <string_view>

#include "utils/utilfunc/result.h"

namespace sarvo::olestorage {

// Which office reader a compound file is for. kEncryptedPackage: an office package (DOCX,
// XLSX, PPTX) encrypted by its writer, which stores it in a compound file of the streams
// "EncryptionInfo" and "EncryptedPackage"; no password is ever given, so no reader reads it.
enum class Kind { kWord, kWorkbook, kPresentation, kEncryptedPackage };

// The kind of the compound file in `data`, from the streams of its root storage (names
// compared without case, looked up as ole2::Ole::FindChild does): "WordDocument" a Word
// document, else "Workbook" or "Book" a workbook, else "PowerPoint Document" a presentation,
// else "EncryptionInfo" and "EncryptedPackage" together an encrypted package.
// Anything else, a file that is no compound file among them, is taken for a Word document, whose
// reader then fails with its own error (for one without a "WordDocument" stream, "流查找失败3:
// EOF").
Kind KindOfBuffer(std::string_view data);
// The same for the file at `path`, opened as ole2::OpenFileSource opens it; reads only the
// header, the allocation tables and the directory entries that the lookups visit. A file that
// cannot be opened is taken for a Word document (whose reader reports why).
Kind KindOfFile(const std::string& path);

// The text of the document at `path`: docparse::ProcessFile, xlsparse::ProcessFile or
// pptparse::ProcessFile as KindOfFile says, with that reader's text, error and diagnostics. An
// encrypted package reports the diagnostic "加密文档" and fails with "加密文档", as an encrypted
// presentation does.
Result<std::string> ProcessFile(const std::string& path);

// The same for a document held in memory, through the readers' buffer entries.
Result<std::string> ProcessBuffer(std::string_view data);

}  // namespace sarvo::olestorage

#endif  // SARVO_OFFICE_PARSE_DOC_PARSE_OLESTORAGE_H_
