// The Excel 97-2003 (BIFF8) and BIFF5 workbook reader: the workbook stream's records, the
// shared strings, formats and sheets, and the texts of every cell, row by row.
#ifndef SARVO_OFFICE_PARSE_XLS_XLS_H_
#define SARVO_OFFICE_PARSE_XLS_XLS_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "office-parse/ole2/codepage.h"
#include "office-parse/ole2/ole2.h"
#include "utils/utilfunc/result.h"

namespace sarvo::xls {

// The error of RK's Float for a value stored in the integer form.
inline constexpr std::string_view kIsInt = "is int";

// The error of opening an encrypted workbook (one with a FILEPASS record).
inline constexpr std::string_view kEncrypted = "加密文档";

// An RK number: a 30-bit integer or the upper 30 bits of a double, optionally divided by 100.
struct RK {
  uint32_t value = 0;
  // The number the RK stands for.
  double Number() const;
  // The value of the floating-point form; fails with kIsInt for the integer form.
  Result<double> Float() const;
  // The number as the shortest decimal that reads back to it, without exponent.
  std::string String() const;
};

// The shortest decimal without exponent that reads back to v (3, 0.1, 1e21 as 22 digits);
// "NaN", "+Inf" and "-Inf" for the values that have none.
std::string FormatNumber(double v);

// A point in time, UTC, to the nanosecond.
struct DateTime {
  int64_t year = 0;
  int month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int64_t nanosecond = 0;
};

// The time of a spreadsheet serial date in the 1900 (1899-12-30 based) or 1904 system.
// Serials outside the years 1 to 9999 have no time: none is returned.
std::optional<DateTime> timeFromExcelTime(bool date1904, double serial);

// Whether a number format string has date or time tokens (y, m, d, h, s, AM/PM, elapsed
// [h] [m] [s]) outside quoted text, escapes and bracketed codes.
bool IsDateFormat(std::string_view format);

struct Font {
  uint16_t Height = 0, Flag = 0, Color = 0, Bold = 0, Escapement = 0;
  uint8_t Underline = 0, Family = 0, Charset = 0;
  std::string Name;
};

struct Format {
  uint16_t Index = 0;
  uint16_t Size = 0;
  std::string str;
};

// The BOUNDSHEET fields of a sheet.
struct boundsheet {
  uint32_t Filepos = 0;  // the sheet's BOF in the workbook stream
  uint8_t Type = 0;
  uint8_t Visible = 0;
  uint8_t Name = 0;  // name length in characters
};

// The body of a ROW record.
struct rowInfo {
  uint16_t Index = 0, Fcell = 0, Lcell = 0, Height = 0, Notused = 0, Notused2 = 0;
  uint32_t Flags = 0;
};

// A hyperlink of a sheet: a range of cells and where it points.
struct HyperLink {
  uint16_t FirstRowB = 0, LastRowB = 0, FristColB = 0, LastColB = 0;
  std::string Description, TextMark, TargetFrame, Url;
  std::string ShortedFilePath;  // 8-bit path, bytes as stored
  std::string ExtendedFilePath;
  bool IsUrl = false;
  // The text the link gives, once: "Description(Url)" for a URL, else ExtendedFilePath.
  std::string Text() const;
};

class WorkBook;

namespace detail {
enum class CellKind : uint8_t {
  kBlank,
  kLabel,
  kLabelSst,
  kNumber,
  kRk,
  kMulRk,
  kMulBlank,
  kBoolean,  // a BOOLERR cell's or a formula's cached TRUE or FALSE
};
// One stored cell record: its row, its columns and what its text is made from.
struct Cell {
  uint16_t row = 0, first_col = 0, last_col = 0;
  CellKind kind = CellKind::kBlank;
  uint64_t payload = 0;
};
struct XfRk {
  uint16_t Index = 0;
  RK Rk;
};
// A hyperlink placed as one more text right after the cell text at (row, col).
struct LinkAnchor {
  uint16_t row = 0, col = 0;
  uint32_t link = 0;  // index into the sheet's hyperlinks
};
// A hyperlink whose range holds no cell, given as a row of its own at its first row.
struct LinkRow {
  uint16_t row = 0;
  uint32_t link = 0;
};
// One text of a rendered row: its place among the row's texts, the column of its cell (for a
// hyperlink, of the cell it follows) and the bytes [offset, offset + size) of the row's buffer.
struct RowPart {
  uint32_t place = 0, col = 0;
  bool link = false;
  size_t offset = 0, size = 0;
};
}  // namespace detail

// One worksheet: its cells, parsed from the workbook stream on demand. The substreams embedded
// in a sheet (a chart's BOF ... EOF, nested ones counted) are passed over whole: none of their
// records is a cell of the sheet, and the sheet goes on after them.
class WorkSheet {
 public:
  const std::string& Name() const { return name_; }
  const boundsheet& bs() const { return bs_; }
  uint16_t MaxRow() const { return max_row_; }
  bool parsed() const { return parsed_; }
  // Whether the last walk found any row (a ROW record, a cell or a hyperlink given as a row
  // of its own).
  bool HasRows() const { return !rows_.empty() || !link_rows_.empty(); }
  // The row with index i, or none.
  const rowInfo* Row(uint16_t i) const;

  // The texts of row i's line, one per column from 0 to the last column of its cells, with
  // each hyperlink's text as one more text right after the cell it follows (see PlaceLinks);
  // the cells of one first column replace one another in record order. A row without cells
  // where a hyperlink gives a row of its own is that hyperlink's text.
  std::vector<std::string> RowTexts(uint16_t i) const;

 private:
  friend class WorkBook;
  using Cell = detail::Cell;
  using CellKind = detail::CellKind;

  void Reset();
  void add(CellKind kind, uint16_t row, uint16_t first, uint16_t last, uint64_t payload);
  void parseBof(uint16_t id, std::string_view body);
  // The text of a LABEL or of a formula's STRING record, kept in the arena.
  uint64_t KeepText(std::string_view text);
  // Orders the cells by row and first column, keeping the last record of each place.
  void IndexCells();
  // Places each hyperlink once: right after the first cell of its range, in row order then
  // column order, that holds a record; links sharing that cell follow it in record order. A
  // link whose range holds no record (an inverted range included) becomes a row of its own
  // at its first row. Overlapping links are placed each on its own. The work follows the
  // records and links, never the size of a range.
  void PlaceLinks();
  // The texts of row i's own line into buf, one part per non-empty text in place order;
  // *has_cells tells whether the row holds any cell. Returns the row's length in places.
  uint32_t RenderRow(uint16_t i, std::string& buf, std::vector<detail::RowPart>& out,
                     bool* has_cells) const;
  // The line of a hyperlink given as a row of its own. Returns its length in places (1).
  uint32_t RenderLinkRow(const detail::LinkRow& r, std::string& buf,
                         std::vector<detail::RowPart>& out) const;
  // The hyperlinks given as rows of their own at row i.
  std::pair<const detail::LinkRow*, const detail::LinkRow*> LinkRowsAt(uint16_t i) const;
  void AppendText(const Cell& c, uint32_t j, std::string& out) const;

  WorkBook* wb_ = nullptr;
  boundsheet bs_;
  std::string name_;
  std::map<uint16_t, rowInfo> rows_;
  uint16_t max_row_ = 0;
  bool parsed_ = false;
  std::vector<Cell> cells_;
  std::vector<detail::XfRk> xfrks_;
  std::string arena_;  // LABEL texts and the string results of formulas
  std::vector<HyperLink> links_;
  // The cells after each of which hyperlink texts follow, by row, column and record order.
  std::vector<detail::LinkAnchor> link_anchors_;
  // The hyperlinks given as rows of their own, by row and record order.
  std::vector<detail::LinkRow> link_rows_;
  // The string formula cell that the next STRING record gives its text to, if any.
  std::optional<uint32_t> pending_string_;
  // The indexes of the cells that give texts, by row and first column: of the records with
  // one row and first column only the last.
  std::vector<uint32_t> kept_;
};

// One text of a row.
struct RowText {
  // Its place among the row's texts: its column, moved on by one for each hyperlink text
  // placed before it in the row.
  uint32_t place = 0;
  // The column of its cell; for a hyperlink's text, of the cell it follows (of the link's
  // first column on a row of its own).
  uint32_t col = 0;
  bool link = false;  // the text is a hyperlink's
  std::string_view text;
};

// The texts of one line of a sheet and where it comes from, for ForEachRow.
struct RowView {
  size_t sheet = 0;
  uint32_t row = 0;
  // The line's length in places: one past the place of its last text, empty ones included.
  uint32_t length = 0;
  // The non-empty texts in place order; places between them are empty.
  const std::vector<RowText>& cells;
};

class WorkBook {
 public:
  // Opens the workbook file at path as ole2::OpenFileSource does (below its scan root without
  // following any link there, never reading anything but a regular file). The charset is not used.
  // The workbook stream is the root storage's own "Workbook", else its "Book" (names compared
  // without case; an embedded workbook's stream, in a storage below, is never read). A compound
  // file without either gives no workbook (nullptr) and no error. An encrypted workbook (a
  // FILEPASS record among its globals) fails with kEncrypted. Strings of a BIFF5 workbook
  // are decoded from its code page to UTF-8.
  static Result<std::unique_ptr<WorkBook>> Open(const std::string& path, std::string_view charset);
  // The same over any source.
  static Result<std::unique_ptr<WorkBook>> OpenReader(std::shared_ptr<const ole2::Source> source,
                                                      std::string_view charset);

  WorkBook(const WorkBook&) = delete;
  WorkBook& operator=(const WorkBook&) = delete;
  ~WorkBook();

  int NumSheets() const { return static_cast<int>(sheets_.size()); }
  // The i-th sheet, parsed on first use; none when i is out of range.
  WorkSheet* GetSheet(int i);

  // The texts of every sheet, line by line, each line as RowTexts gives it: at most `max`
  // rows in all, each sheet taking at most what is left; a sheet of n rows (0 to its highest
  // row) gives n lines, rows without cells empty, and after a row with cells one more line for
  // each hyperlink given as a row of its own there. Stops once the texts held reach the
  // document text limit.
  std::vector<std::vector<std::string>> ReadAllCells(int max);

  // The same walk without holding the texts: fn is called for each line in order and returns
  // false to stop. Returns false when fn stopped it.
  bool ForEachRow(int max, const std::function<bool(const RowView&)>& fn);

  // The reader's diagnostic lines (a sheet whose records end early gives "EOF"). By default
  // they are reported as utilfunc::ReportDiagnostic reports them.
  void SetDiagnostics(std::function<void(std::string_view)> sink) { diag_ = std::move(sink); }

  bool Is5ver() const { return is5ver_; }
  uint16_t Type() const { return type_; }
  uint16_t Codepage() const { return codepage_; }
  uint16_t dateMode() const { return date_mode_; }
  const std::vector<Font>& Fonts() const { return fonts_; }
  const std::map<uint16_t, Format>& Formats() const { return formats_; }
  // The number format index of each XF record, in record order.
  const std::vector<uint16_t>& Xfs() const { return xfs_; }
  // The shared strings read (the table may declare more; those are empty).
  size_t SstCount() const { return sst_end_.size(); }
  std::string_view Sst(size_t i) const;

  // The text of an RK value under XF index xf: a date when the XF's number format is a date
  // format, else the number.
  std::string XfRkText(uint16_t xf, RK rk) const;

 private:
  WorkBook() = default;
  void Parse();
  void parseBof(uint16_t id, std::string_view body);
  void ReadSst(std::string_view body, bool is_continue);
  void prepareSheet(WorkSheet& sheet);
  void ResetSheetBudget();
  void Print(std::string_view line) const;
  // The code page of a BIFF5 workbook's strings (its CODEPAGE record; Windows-1252 without
  // one); null for BIFF8, whose strings are Unicode.
  const ole2::CodePage* Biff5Page();

  friend class WorkSheet;
  ole2::StreamReader rs_;
  bool is5ver_ = false;
  uint16_t type_ = 0;
  uint16_t codepage_ = 0;
  std::unique_ptr<ole2::CodePage> page_;
  uint16_t date_mode_ = 0;
  bool encrypted_ = false;
  std::vector<uint16_t> xfs_;
  std::vector<Font> fonts_;
  std::map<uint16_t, Format> formats_;
  std::vector<std::unique_ptr<WorkSheet>> sheets_;
  // Shared strings: string i is sst_text_[sst_end_[i - 1], sst_end_[i]).
  std::string sst_text_;
  std::vector<uint64_t> sst_end_;
  uint64_t sst_declared_ = 0;  // Count of the SST record
  bool have_sst_ = false;
  // What the last string read still owes when its record ended: characters, bytes of
  // formatting runs, bytes of the phonetic block; and whether its characters are 16-bit.
  uint32_t continue_utf16 = 0;
  uint32_t continue_rich = 0;
  uint32_t continue_apsb = 0;
  std::function<void(std::string_view)> diag_;
  // Bytes that sheet walks may still read (see prepareSheet).
  uint64_t sheet_budget_ = 0;
};

}  // namespace sarvo::xls

#endif  // SARVO_OFFICE_PARSE_XLS_XLS_H_
