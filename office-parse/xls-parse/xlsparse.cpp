// Flattening a workbook into one text.
#include "office-parse/xls-parse/xlsparse.h"

#include <memory>
#include <string>

#include "content-extract-engine/contenttotext/extractor_interface/readrecord.h"
#include "office-parse/xls/xls.h"
#include "utils/log/log.h"
#include "utils/utilfunc/diagnostics.h"
#include "utils/utilfunc/limits.h"

namespace sarvo::xlsparse {
namespace {

void PrintLine(std::string_view prefix, std::string_view error) {
  std::string line(prefix);
  line += ' ';
  line += error;
  utilfunc::ReportDiagnostic(line);
}

std::string Flatten(xls::WorkBook& wb) {
  bool cut = false;
  std::string out = detail::WorkbookText(wb, limits::kDocumentTextLimit, &cut);
  if (cut) {
    log::Warning("xls text reached the limit of " + std::to_string(limits::kDocumentTextLimit) +
                 " bytes; the rest of the workbook is left out");
    extractor_interface::NoteUnreadPart();
  }
  return out;
}

Result<std::string> Process(Result<std::unique_ptr<xls::WorkBook>> wb, std::string_view prefix) {
  if (!wb) {
    PrintLine(prefix, wb.error().message);
    return tl::unexpected(wb.error());
  }
  if (!*wb) {
    PrintLine(prefix, kNoWorkbook);
    return Fail(std::string(kNoWorkbook));
  }
  return Flatten(**wb);
}

}  // namespace

namespace detail {

// Texts of a row are separated by tabs (one per place, so columns keep their places and a
// hyperlink's text stands apart from the cell it follows), each row ends with a newline;
// empty texts after a row's last text are left out.
std::string WorkbookText(xls::WorkBook& wb, uint64_t limit, bool* cut) {
  std::string out;
  *cut = false;
  // Appends a piece when it fits in the limit; the text stops before the first that does not.
  auto put = [&](std::string_view piece, size_t tabs) {
    if (out.size() + tabs + piece.size() > limit) {
      *cut = true;
      return false;
    }
    out.append(tabs, '\t');
    out.append(piece);
    return true;
  };
  wb.ForEachRow(limits::kXlsRowLimit, [&](const xls::RowView& row) {
    uint32_t place = 0;
    for (const xls::RowText& t : row.cells) {
      if (!put(t.text, t.place - place)) return false;
      place = t.place;
    }
    return put("\n", 0);
  });
  return out;
}

}  // namespace detail

Result<std::string> ProcessFile(const std::string& path) {
  return Process(xls::WorkBook::Open(path, "utf-8"), "Error opening xls file:");
}

Result<std::string> ProcessBuffer(std::string_view data) {
  if (data.empty()) return Fail("No data");
  // The bytes stay with the caller for the whole call.
  return Process(xls::WorkBook::OpenReader(ole2::MemorySource(data), "utf-8"),
                 "Error creating xls reader:");
}

}  // namespace sarvo::xlsparse
