// The text of a Word 97-2003 binary document: the File Information Block, the piece table
// (CLX) of the table stream and the text pieces of the WordDocument stream.
#ifndef SARVO_OFFICE_PARSE_DOC_PARSE_DOCPARSE_H_
#define SARVO_OFFICE_PARSE_DOC_PARSE_DOCPARSE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "utils/utilfunc/result.h"

namespace sarvo::docparse {

// One text piece of the piece table, in table order.
struct Piece {
  uint32_t CPStart = 0;      // first character position
  uint32_t CPEnd = 0;        // one past the last character position
  uint32_t RawFc = 0;        // the descriptor's FcCompressed word as stored
  uint32_t FC = 0;           // (RawFc & 0x3FFFFFFF) / 2
  bool FCompressed = false;  // 8-bit characters when set, UTF-16LE units when clear
  uint32_t ByteOffset = 0;   // where the text begins in the WordDocument stream
  uint32_t ByteLen = 0;      // the text's length in bytes (modulo 2^32)
  uint32_t PRM = 0;          // always 0: the property modifier is not read
};

// Reads the file at `path` whole (utilfunc::ReadWholeFile: below its scan root without
// following any link there, at most limits::kOfficeDocumentLimit bytes) and returns ProcessBuffer
// of its bytes. A read failure returns the file system's error and prints nothing.
Result<std::string> ProcessFile(const std::string& path);

// The text of a document held in memory: the pieces in table order, joined with nothing
// between them. 8-bit pieces are Windows-1252 and become UTF-8 (their other control bytes
// kept); 16-bit pieces become UTF-8 of their printable characters (the rest of the controls
// are dropped). In both, the marks that part words become separators: the paragraph mark and
// the line, page and column breaks a line end, the cell and row marks and tabs a tab. The streams are the root storage's
// own ("WordDocument", "0Table" or "1Table", "WpsCustomData"), names compared without case,
// found through the directory tree and read through their sector chains: the streams of an
// embedded object are never taken for the document's. On failure the text is empty
// and the error carries the reason ("非OLE格式文件", "获取FIB失败", "未找到 tableStream", ...).
// An encrypted document reports the diagnostic "加密文档" (utilfunc::ReportDiagnostic). The text
// stops at limits::kDocumentTextLimit bytes (logged). Holds no state; safe to call from many
// threads.
Result<std::string> ProcessBuffer(std::string_view data);

// The pieces of a CLX: leading property entries are passed over, then the piece table is read.
// Fails with "empty clx", "clx too short for pcdt header", "plc too short", "cannot determine
// cpCount", or when a property entry is negative or runs past the end.
Result<std::vector<Piece>> ParseCLX(std::string_view clx);

// Appends the text of each piece, read from `word_document`, to `out` (8-bit pieces decoded
// as Windows-1252, 16-bit ones filtered as ProcessBuffer says). Fails, leaving `out` as
// it was, when a piece's byte range does not lie within `word_document`. Stops quietly once
// `out` holds limits::kDocumentTextLimit bytes; `*cut` (when given) tells whether it did.
Status BuildText(const std::vector<Piece>& pieces, std::string_view word_document, std::string& out,
                 bool* cut = nullptr);

}  // namespace sarvo::docparse

#endif  // SARVO_OFFICE_PARSE_DOC_PARSE_DOCPARSE_H_
