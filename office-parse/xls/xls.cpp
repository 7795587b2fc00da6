// The workbook reader: the record walk of the workbook stream, shared strings, formats, the
// sheet walks, cell texts, serial dates and the gathering of all rows.
#include "office-parse/xls/xls.h"

#include <unicode/ustring.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "office-parse/ole2/icustatus.h"
#include "utils/utilfunc/diagnostics.h"
#include "utils/utilfunc/limits.h"
#include "utils/utilfunc/utf8.h"

namespace sarvo::xls {
namespace {

using detail::Cell;
using detail::CellKind;

// Record ids.
constexpr uint16_t kBof = 0x0809;
constexpr uint16_t kDateMode = 0x0022;
constexpr uint16_t kFont = 0x0031;
constexpr uint16_t kContinue = 0x003C;
constexpr uint16_t kCodepage = 0x0042;
constexpr uint16_t kBoundSheet = 0x0085;
constexpr uint16_t kXf = 0x00E0;
constexpr uint16_t kSst = 0x00FC;
constexpr uint16_t kFormat = 0x041E;
constexpr uint16_t kFilePass = 0x002F;
constexpr uint16_t kFormula = 0x0006;
constexpr uint16_t kString = 0x0207;
constexpr uint16_t kEofRecord = 0x000A;
constexpr uint16_t kMulRk = 0x00BD;
constexpr uint16_t kMulBlank = 0x00BE;
constexpr uint16_t kLabelSst = 0x00FD;
constexpr uint16_t kHlink = 0x01B8;
constexpr uint16_t kBlank = 0x0201;
constexpr uint16_t kNumber = 0x0203;
constexpr uint16_t kLabel = 0x0204;
constexpr uint16_t kBoolErr = 0x0205;
constexpr uint16_t kRow = 0x0208;
constexpr uint16_t kRk = 0x027E;

constexpr uint32_t kNoSlot = 0xFFFFFFFF;

// A bounds-checked reader over one record body: reads past the end give zeros and set
// `short_`, never touch memory outside the body.
class Cursor {
 public:
  explicit Cursor(std::string_view data) : data_(data) {}
  size_t left() const { return pos_ < data_.size() ? data_.size() - pos_ : 0; }
  bool ended() const { return left() == 0; }
  uint8_t U8() {
    if (pos_ >= data_.size()) {
      pos_ = data_.size() + 1;
      return 0;
    }
    return static_cast<uint8_t>(data_[pos_++]);
  }
  uint16_t U16() {
    const uint16_t lo = U8();
    return static_cast<uint16_t>(lo | (U8() << 8));
  }
  uint32_t U32() {
    const uint32_t lo = U16();
    return lo | (static_cast<uint32_t>(U16()) << 16);
  }
  uint64_t U64() {
    const uint64_t lo = U32();
    return lo | (static_cast<uint64_t>(U32()) << 32);
  }
  uint64_t BigEndian64() {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | U8();
    return v;
  }
  // Skips n bytes; returns how many were there to skip.
  size_t Skip(size_t n) {
    const size_t k = std::min(n, left());
    pos_ += k;
    if (k < n) pos_ = data_.size();
    return k;
  }
  std::string_view Bytes(size_t n) {
    const size_t k = std::min(n, left());
    std::string_view out = data_.substr(std::min(pos_, data_.size()), k);
    pos_ += k;
    return out;
  }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

// Appends UTF-16 units as UTF-8, each unpaired surrogate as U+FFFD.
void AppendUtf16(const std::vector<UChar>& units, std::string& out) {
  if (units.empty()) return;
  const size_t start = out.size();
  const size_t room = units.size() * 3;
  out.resize(start + room);
  int32_t written = 0;
  int32_t subs = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data() + start, static_cast<int32_t>(room), &written, units.data(),
                     static_cast<int32_t>(units.size()), 0xFFFD, &subs, &status);
  ole2::ThrowIfOutOfMemory(status);
  out.resize(U_SUCCESS(status) ? start + static_cast<size_t>(written) : start);
}

// Reads `count` UTF-16 units (as far as the data goes) and returns them as UTF-8, all but the
// last when all were there (the last is the terminating zero).
std::string Utf16String(Cursor& c, uint64_t count, bool drop_last) {
  const uint64_t avail = c.left() / 2;
  const uint64_t n = std::min(count, avail);
  std::vector<UChar> units(static_cast<size_t>(n));
  for (auto& u : units) u = c.U16();
  if (drop_last && n == count && !units.empty()) units.pop_back();
  if (n < count) c.Skip(c.left());
  std::string out;
  AppendUtf16(units, out);
  return out;
}

// Reads up to `count` characters of one string (16-bit or 8-bit) and appends their text.
// With a code page (BIFF5) the characters are bytes of that code page. Returns how many
// characters were there.
uint32_t ReadChars(Cursor& c, uint32_t count, bool wide, const ole2::CodePage* page,
                   std::string& out) {
  if (page != nullptr) {
    std::string_view bytes = c.Bytes(count);
    page->Append(bytes, out);
    return static_cast<uint32_t>(bytes.size());
  }
  if (wide) {
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(count, c.left() / 2));
    std::vector<UChar> units(n);
    for (auto& u : units) u = c.U16();
    AppendUtf16(units, out);
    return n;
  }
  const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(count, c.left()));
  for (uint32_t i = 0; i < n; ++i) utilfunc::AppendRune(out, c.U8());
  return n;
}

// One string in the BIFF8 layout (flags, runs, phonetic size, characters, runs, phonetic
// block) or the BIFF5 one (bytes). What it could not read is returned as owed.
struct StringRead {
  std::string text;
  uint32_t owed_chars = 0;
  uint32_t owed_rich = 0;  // bytes
  uint32_t owed_apsb = 0;  // bytes
  bool complete() const { return owed_chars == 0 && owed_rich == 0 && owed_apsb == 0; }
};

// `biff5` is the workbook's code page in a BIFF5 workbook, null in a BIFF8 one.
StringRead GetString(Cursor& c, uint32_t length, const ole2::CodePage* biff5) {
  StringRead r;
  if (biff5 != nullptr) {
    const uint32_t got = ReadChars(c, length, false, biff5, r.text);
    r.owed_chars = length - got;
    return r;
  }
  if (c.ended()) {
    r.owed_chars = length;
    return r;
  }
  const uint8_t flags = c.U8();
  const uint32_t runs = (flags & 0x08) ? c.U16() : 0;
  const uint32_t apsb = (flags & 0x04) ? c.U32() : 0;
  const uint32_t got = ReadChars(c, length, flags & 0x01, nullptr, r.text);
  r.owed_chars = length - got;
  r.owed_rich = runs * 4;
  r.owed_apsb = apsb;
  if (r.owed_chars == 0) {
    r.owed_rich -= static_cast<uint32_t>(c.Skip(r.owed_rich));
    if (r.owed_rich == 0) r.owed_apsb -= static_cast<uint32_t>(c.Skip(r.owed_apsb));
  }
  return r;
}

// The text of a string read on its own, whatever it owes.
std::string ReadWholeString(Cursor& c, uint32_t length, const ole2::CodePage* biff5) {
  return GetString(c, length, biff5).text;
}

bool IsBuiltinDateFormat(uint16_t f) {
  return (f >= 14 && f <= 17) || f == 22 || (f >= 27 && f <= 36) || (f >= 50 && f <= 58);
}

// Days from 1970-01-01 to a civil date, and back (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, DateTime& t) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  t.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  t.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  t.year = yoe + era * 400 + (t.month <= 2);
}

// Sets the time from days since 1970-01-01 plus nanoseconds into that day (any size).
DateTime FromDaysAndNanos(int64_t days, int64_t nanos) {
  constexpr int64_t kDay = 86400LL * 1000000000LL;
  days += nanos / kDay;
  nanos %= kDay;
  if (nanos < 0) {
    nanos += kDay;
    --days;
  }
  DateTime t;
  CivilFromDays(days, t);
  const int64_t secs = nanos / 1000000000LL;
  t.nanosecond = nanos % 1000000000LL;
  t.hour = static_cast<int>(secs / 3600);
  t.minute = static_cast<int>(secs / 60 % 60);
  t.second = static_cast<int>(secs % 60);
  return t;
}

// A fraction of a day as nanoseconds, rounded to the nearest millisecond.
int64_t DayFractionNanos(double f) { return std::llround(f * 86400000.0) * 1000000LL; }

DateTime julianDateToGregorianTime(double a, double b) {
  double ai, bi;
  const double af = std::modf(a, &ai);
  const double bf = std::modf(b, &bi);
  int64_t i = static_cast<int64_t>(ai) + static_cast<int64_t>(bi);
  double f = af + bf;
  if (f > -0.5 && f < 0.5) {
    f += 0.5;
  } else if (f >= 0.5) {
    i += 1;
    f -= 0.5;
  } else {
    i -= 1;
    f += 1.5;
  }
  // Fliegel and Van Flandern, in integer arithmetic truncating toward zero.
  int64_t l = i + 68569;
  const int64_t n = 4 * l / 146097;
  l = l - (146097 * n + 3) / 4;
  const int64_t ii = 4000 * (l + 1) / 1461001;
  l = l - 1461 * ii / 4 + 31;
  const int64_t j = 80 * l / 2447;
  const int64_t day = l - 2447 * j / 80;
  l = j / 11;
  const int64_t month = j + 2 - 12 * l;
  const int64_t year = 100 * (n - 49) + ii + l;
  // The time of day (fractionOfADay), to the nearest millisecond: the fraction carries
  // floating-point noise that would otherwise turn 13:45:00 into 13:44:59.999.
  return FromDaysAndNanos(DaysFromCivil(year, month, day), DayFractionNanos(f));
}

}  // namespace

// ---- Numbers and dates ----

std::string FormatNumber(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return "NaN";
  return std::string(buf, end);
}

double RK::Number() const {
  double v;
  if (value & 0x02) {
    v = static_cast<double>(static_cast<int32_t>(value) >> 2);
  } else {
    const uint64_t bits = static_cast<uint64_t>(value & 0xFFFFFFFCu) << 32;
    std::memcpy(&v, &bits, sizeof v);
  }
  if (value & 0x01) v /= 100;
  return v;
}

Result<double> RK::Float() const {
  if (value & 0x02) return Fail(std::string(kIsInt));
  return Number();
}

std::string RK::String() const { return FormatNumber(Number()); }

std::optional<DateTime> timeFromExcelTime(bool date1904, double x) {
  // Years 1 to 9999: serials from -693593 (0001-01-01) to 2958465 (9999-12-31).
  if (!(x > -693594.0 && x < 2958466.0)) return std::nullopt;
  const double d = std::trunc(x);
  if (d > 61) {
    const int64_t base = date1904 ? DaysFromCivil(1904, 1, 1) : DaysFromCivil(1899, 12, 30);
    return FromDaysAndNanos(base + static_cast<int64_t>(d), DayFractionNanos(x - d));
  }
  return julianDateToGregorianTime(date1904 ? 2416480.5 : 2415018.5, x);
}

bool IsDateFormat(std::string_view f) {
  for (size_t i = 0; i < f.size(); ++i) {
    const char c = f[i];
    switch (c) {
      case '"': {
        const size_t close = f.find('"', i + 1);
        if (close == std::string_view::npos) return false;
        i = close;
        break;
      }
      case '\\':
      case '_':
      case '*':
        ++i;  // the next character is literal (or a width / fill character)
        break;
      case '[': {
        const size_t close = f.find(']', i + 1);
        if (close == std::string_view::npos) return false;
        // Elapsed time: [h], [hh], [m], [mm], [s], [ss].
        std::string_view inner = f.substr(i + 1, close - i - 1);
        if (!inner.empty() && inner.find_first_not_of(inner[0]) == std::string_view::npos) {
          const char k = static_cast<char>(inner[0] | 0x20);
          if (k == 'h' || k == 'm' || k == 's') return true;
        }
        i = close;
        break;
      }
      default: {
        const char k = static_cast<char>(c | 0x20);
        if (k == 'y' || k == 'm' || k == 'd' || k == 'h' || k == 's') return true;
        if ((c == 'A' || c == 'a') && (f.substr(i, 5) == "AM/PM" || f.substr(i, 5) == "am/pm" ||
                                       f.substr(i, 3) == "A/P" || f.substr(i, 3) == "a/p")) {
          return true;
        }
        // "General" holds no date letters; "E+" and "e-" are exponents.
        break;
      }
    }
  }
  return false;
}

std::string HyperLink::Text() const {
  if (IsUrl) return Description + "(" + Url + ")";
  return ExtendedFilePath;
}

// ---- Opening ----

WorkBook::~WorkBook() = default;

Result<std::unique_ptr<WorkBook>> WorkBook::Open(const std::string& path,
                                                 std::string_view charset) {
  auto source = ole2::OpenFileSource(path);
  if (!source) return tl::unexpected(source.error());
  return OpenReader(*source, charset);
}

Result<std::unique_ptr<WorkBook>> WorkBook::OpenReader(std::shared_ptr<const ole2::Source> source,
                                                       std::string_view charset) {
  auto ole = ole2::Ole::Open(std::move(source), charset);
  if (!ole) return tl::unexpected(ole.error());
  // The workbook's own stream: an entry of the root storage, its name compared without case
  // (an embedded workbook's, in a storage below, is never taken for it). A file saved for
  // Excel 5 as well holds both; "Workbook" is the newer form.
  const ole2::Lookup root = ole->Root();
  if (!root.entry) {
    if (root.end == ole2::kNoRoot) return std::unique_ptr<WorkBook>();
    return Fail(std::string(root.end));
  }
  ole2::Lookup book = ole->FindChild(*root.entry, "Workbook", ole2::kTypeStream);
  if (!book.entry) book = ole->FindChild(*root.entry, "Book", ole2::kTypeStream);
  if (!book.entry) {
    if (book.end == ole2::kUnexpectedEof) return Fail(std::string(book.end));
    return std::unique_ptr<WorkBook>();
  }
  std::unique_ptr<WorkBook> wb(new WorkBook());
  wb->rs_ = ole->OpenFile(*book.entry, &*root.entry);
  wb->ResetSheetBudget();
  wb->Parse();
  // The records after FILEPASS are encrypted: nothing of the workbook can be read.
  if (wb->encrypted_) return Fail(std::string(kEncrypted));
  return wb;
}

const ole2::CodePage* WorkBook::Biff5Page() {
  if (!is5ver_) return nullptr;
  // Made when first needed and again should a later CODEPAGE record name another: one per
  // workbook, not one per string.
  if (!page_ || page_->codepage() != codepage_) page_ = std::make_unique<ole2::CodePage>(codepage_);
  return page_.get();
}

void WorkBook::ResetSheetBudget() { sheet_budget_ = 2 * rs_.ChainBytes() + (1 << 20); }

void WorkBook::Print(std::string_view line) const {
  if (diag_) {
    diag_(line);
    return;
  }
  utilfunc::ReportDiagnostic(line);
}

// ---- The workbook walk ----

namespace {

// Reads one record from a stream: false at the end of the stream (no complete header).
// A body cut short keeps what was read, the rest zero.
bool ReadRecord(ole2::StreamReader& rs, uint16_t& id, std::string& body, std::string* error) {
  char head[4];
  ole2::IoResult r = rs.Read(head, 4);
  if (r.count < 4) {
    if (error) *error = r.count == 0 ? r.error : std::string(ole2::kUnexpectedEof);
    return false;
  }
  id = static_cast<uint16_t>(static_cast<unsigned char>(head[0]) |
                             (static_cast<unsigned char>(head[1]) << 8));
  const size_t size = static_cast<unsigned char>(head[2]) |
                      (static_cast<size_t>(static_cast<unsigned char>(head[3])) << 8);
  body.assign(size, '\0');
  if (size) rs.Read(body.data(), size);
  return true;
}

}  // namespace

void WorkBook::Parse() {
  uint16_t previous = 0;
  std::string body;
  uint16_t id = 0;
  // FILEPASS belongs to the globals substream, which ends at the first EOF.
  bool in_globals = true;
  while (ReadRecord(rs_, id, body, nullptr)) {
    if (id == kContinue) {
      if (previous == kSst) ReadSst(body, true);
      continue;
    }
    if (id == kFilePass && in_globals) {
      encrypted_ = true;
      return;
    }
    if (id == kEofRecord) in_globals = false;
    parseBof(id, body);
    previous = id;
  }
}

void WorkBook::parseBof(uint16_t id, std::string_view body) {
  Cursor c(body);
  switch (id) {
    case kBof: {
      const uint16_t ver = c.U16();
      const uint16_t type = c.U16();
      if (ver != 0x0600 || body.size() < 16) is5ver_ = true;
      type_ = body.size() < 16 ? 0 : type;
      break;
    }
    case kDateMode:
      date_mode_ = c.U16();
      break;
    case kCodepage:
      codepage_ = c.U16();
      break;
    case kFont: {
      Font f;
      f.Height = c.U16();
      f.Flag = c.U16();
      f.Color = c.U16();
      f.Bold = c.U16();
      f.Escapement = c.U16();
      f.Underline = c.U8();
      f.Family = c.U8();
      f.Charset = c.U8();
      c.U8();
      const uint8_t len = c.U8();
      f.Name = ReadWholeString(c, len, Biff5Page());
      fonts_.push_back(std::move(f));
      break;
    }
    case kBoundSheet: {
      if (sheets_.size() >= limits::kXlsSheetLimit) break;
      auto sheet = std::unique_ptr<WorkSheet>(new WorkSheet());
      sheet->wb_ = this;
      sheet->bs_.Filepos = c.U32();
      sheet->bs_.Type = c.U8();
      sheet->bs_.Visible = c.U8();
      sheet->bs_.Name = c.U8();
      sheet->name_ = ReadWholeString(c, sheet->bs_.Name, Biff5Page());
      sheets_.push_back(std::move(sheet));
      break;
    }
    case kXf:
      c.U16();
      xfs_.push_back(c.U16());
      break;
    case kSst:
      ReadSst(body, false);
      break;
    case kFormat: {
      Format f;
      f.Index = c.U16();
      // BIFF5 gives the length in one byte.
      f.Size = is5ver_ ? c.U8() : c.U16();
      f.str = ReadWholeString(c, f.Size, Biff5Page());
      formats_[f.Index] = std::move(f);
      break;
    }
    default:
      break;
  }
}

std::string_view WorkBook::Sst(size_t i) const {
  if (i >= sst_end_.size()) return {};
  const uint64_t begin = i == 0 ? 0 : sst_end_[i - 1];
  return std::string_view(sst_text_).substr(begin, sst_end_[i] - begin);
}

void WorkBook::ReadSst(std::string_view body, bool is_continue) {
  Cursor c(body);
  // Appends text to the string being filled, within the document text limit.
  auto append = [&](std::string_view text) {
    const uint64_t room = limits::kDocumentTextLimit - sst_text_.size();
    sst_text_.append(text.substr(0, std::min<uint64_t>(room, text.size())));
    sst_end_.back() = sst_text_.size();
  };
  if (!is_continue) {
    c.U32();  // Total: the references to the strings, not used
    sst_declared_ = c.U32();
    have_sst_ = true;
    sst_text_.clear();
    sst_end_.clear();
    continue_utf16 = continue_rich = continue_apsb = 0;
  } else if (!have_sst_) {
    return;
  } else if (continue_utf16 > 0) {
    // The rest of a string whose characters were cut: a new flags byte, then characters.
    const uint8_t flags = c.U8();
    std::string text;
    continue_utf16 -= ReadChars(c, continue_utf16, flags & 0x01, Biff5Page(), text);
    append(text);
    if (continue_utf16 > 0) return;
  }
  if (is_continue) {
    continue_rich -= static_cast<uint32_t>(c.Skip(continue_rich));
    if (continue_rich > 0) return;
    continue_apsb -= static_cast<uint32_t>(c.Skip(continue_apsb));
    if (continue_apsb > 0) return;
  }
  // Whole strings until the table is full or the record ends. The table grows only as its
  // strings are read, so a declared count costs nothing.
  while (sst_end_.size() < sst_declared_ && c.left() >= 2) {
    const uint16_t length = c.U16();
    sst_end_.push_back(sst_text_.size());
    StringRead s = GetString(c, length, Biff5Page());
    append(s.text);
    continue_utf16 = s.owed_chars;
    continue_rich = s.owed_rich;
    continue_apsb = s.owed_apsb;
    if (!s.complete()) return;
  }
}

// ---- Sheets ----

void WorkSheet::Reset() {
  // Releases the memory too: a workbook's sheets are walked one after another.
  rows_ = {};
  max_row_ = 0;
  cells_ = {};
  xfrks_ = {};
  arena_ = {};
  links_ = {};
  link_anchors_ = {};
  link_rows_ = {};
  pending_string_.reset();
  kept_ = {};
}

const rowInfo* WorkSheet::Row(uint16_t i) const {
  auto it = rows_.find(i);
  return it == rows_.end() ? nullptr : &it->second;
}

void WorkSheet::add(CellKind kind, uint16_t row, uint16_t first, uint16_t last, uint64_t payload) {
  pending_string_.reset();
  cells_.push_back(Cell{row, first, last, kind, payload});
  if (!rows_.count(row)) {
    rowInfo info;
    info.Index = row;
    rows_.emplace(row, info);
  }
  max_row_ = std::max(max_row_, row);
}

void WorkBook::prepareSheet(WorkSheet& sheet) {
  sheet.Reset();
  std::string error;
  ole2::IoResult at = rs_.Seek(sheet.bs_.Filepos, 0);
  if (!at.ok()) {
    Print(at.error);
    sheet.parsed_ = true;
    return;
  }
  std::string body;
  uint16_t id = 0;
  // The substreams embedded in the sheet (a chart's or another object's BOF ... EOF, which
  // may nest) are passed over whole: their records are none of the sheet's cells, and their
  // EOF does not end the sheet. The sheet's own BOF is its first record.
  uint64_t depth = 0;
  bool first = true;
  for (;;) {
    if (!ReadRecord(rs_, id, body, &error)) {
      Print(error);
      break;
    }
    if (id == kEofRecord) {
      if (depth == 0) break;
      --depth;
    }
    // Sheets whose records overlap (every sheet starting at one place, none with its own EOF)
    // would make the walks quadratic in the stream's size; together they read a bounded
    // multiple of it.
    const uint64_t cost = 4 + body.size();
    if (cost > sheet_budget_) break;
    sheet_budget_ -= cost;
    if (id == kBof && !first) ++depth;
    first = false;
    if (depth == 0 && id != kEofRecord) sheet.parseBof(id, body);
  }
  sheet.IndexCells();
  sheet.PlaceLinks();
  sheet.parsed_ = true;
}

uint64_t WorkSheet::KeepText(std::string_view text) {
  const uint64_t offset = arena_.size();
  const uint64_t room = limits::kDocumentTextLimit - arena_.size();
  const uint64_t n = std::min<uint64_t>(room, text.size());
  arena_.append(text, 0, n);
  return (offset << 32) | n;
}

namespace {

// How many texts a cell gives.
uint32_t TextCount(const Cell& c) {
  switch (c.kind) {
    case CellKind::kMulRk:
      return static_cast<uint32_t>(c.payload & 0xFFFFFFFF);
    case CellKind::kMulBlank:
      return static_cast<uint32_t>(c.payload);
    default:
      return 1;
  }
}

// The columns a cell gives texts in: from its first column, one per text, up to its last.
uint32_t TextColumns(const Cell& c) {
  if (c.last_col < c.first_col) return 0;
  return std::min<uint32_t>(TextCount(c), c.last_col - c.first_col + 1u);
}

}  // namespace

void WorkSheet::IndexCells() {
  kept_.resize(cells_.size());
  for (uint32_t i = 0; i < cells_.size(); ++i) kept_[i] = i;
  std::stable_sort(kept_.begin(), kept_.end(), [&](uint32_t a, uint32_t b) {
    const Cell& x = cells_[a];
    const Cell& y = cells_[b];
    return x.row != y.row ? x.row < y.row : x.first_col < y.first_col;
  });
  // Of the records of one row and first column the last one gives the texts.
  size_t w = 0;
  for (size_t k = 0; k < kept_.size(); ++k) {
    if (k + 1 < kept_.size()) {
      const Cell& x = cells_[kept_[k]];
      const Cell& y = cells_[kept_[k + 1]];
      if (x.row == y.row && x.first_col == y.first_col) continue;
    }
    kept_[w++] = kept_[k];
  }
  kept_.resize(w);
}

void WorkSheet::PlaceLinks() {
  link_anchors_.clear();
  link_rows_.clear();
  if (links_.empty()) return;
  // The places that hold a record, row by row, each row's columns in order and once: the text
  // columns of the cells that give texts.
  std::vector<std::pair<uint16_t, uint16_t>> points;
  std::vector<uint16_t> row_cols;
  for (size_t at = 0; at < kept_.size();) {
    const uint16_t row = cells_[kept_[at]].row;
    row_cols.clear();
    for (; at < kept_.size() && cells_[kept_[at]].row == row; ++at) {
      const Cell& c = cells_[kept_[at]];
      for (uint32_t j = 0, n = TextColumns(c); j < n; ++j) {
        row_cols.push_back(static_cast<uint16_t>(c.first_col + j));
      }
    }
    std::sort(row_cols.begin(), row_cols.end());
    row_cols.erase(std::unique(row_cols.begin(), row_cols.end()), row_cols.end());
    for (uint16_t col : row_cols) points.push_back({row, col});
  }
  // The columns met form the leaves of a segment tree. Each link joins the nodes that cover
  // its columns when the sweep down the places reaches its first row. A place takes every
  // link still open on the nodes above its leaf (those links cover it and reach its row) and
  // empties those nodes, so each link is placed at the first place of its range and every
  // node entry is looked at once: the work follows the places and the links.
  std::vector<uint8_t> seen(65536, 0);
  for (const auto& p : points) seen[p.second] = 1;
  std::vector<uint16_t> cols;
  for (uint32_t col = 0; col < seen.size(); ++col) {
    if (seen[col]) cols.push_back(static_cast<uint16_t>(col));
  }
  seen = {};
  auto leaf = [&](uint16_t col) {
    return static_cast<size_t>(std::lower_bound(cols.begin(), cols.end(), col) - cols.begin());
  };
  // The leaves [first, second) that a link's columns cover.
  auto leaves = [&](const HyperLink& h) {
    const auto past = std::upper_bound(cols.begin(), cols.end(), h.LastColB);
    return std::pair<size_t, size_t>{leaf(h.FristColB), static_cast<size_t>(past - cols.begin())};
  };
  std::vector<uint32_t> order;
  for (uint32_t k = 0; k < links_.size(); ++k) {
    const HyperLink& h = links_[k];
    if (h.FirstRowB > h.LastRowB || h.FristColB > h.LastColB) continue;
    const auto [lo, hi] = leaves(h);
    if (lo < hi) order.push_back(k);
  }
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    return links_[a].FirstRowB < links_[b].FirstRowB;
  });
  std::vector<uint8_t> placed(links_.size(), 0);
  const size_t n = cols.size();
  std::vector<std::vector<uint32_t>> tree(2 * n);
  std::vector<uint32_t> found;
  size_t next = 0;
  for (size_t at = 0; at < points.size();) {
    const uint16_t row = points[at].first;
    for (; next < order.size() && links_[order[next]].FirstRowB <= row; ++next) {
      const HyperLink& h = links_[order[next]];
      if (h.LastRowB < row) continue;
      auto [lo, hi] = leaves(h);
      for (lo += n, hi += n; lo < hi; lo >>= 1, hi >>= 1) {
        if (lo & 1) tree[lo++].push_back(order[next]);
        if (hi & 1) tree[--hi].push_back(order[next]);
      }
    }
    for (; at < points.size() && points[at].first == row; ++at) {
      const uint16_t col = points[at].second;
      found.clear();
      for (size_t node = leaf(col) + n; node >= 1; node >>= 1) {
        for (uint32_t k : tree[node]) {
          if (!placed[k] && links_[k].LastRowB >= row) {
            placed[k] = 1;
            found.push_back(k);
          }
        }
        tree[node].clear();
      }
      std::sort(found.begin(), found.end());
      for (uint32_t k : found) link_anchors_.push_back({row, col, k});
    }
  }
  for (uint32_t k = 0; k < links_.size(); ++k) {
    if (!placed[k]) link_rows_.push_back({links_[k].FirstRowB, k});
  }
  std::stable_sort(
      link_rows_.begin(), link_rows_.end(),
      [](const detail::LinkRow& a, const detail::LinkRow& b) { return a.row < b.row; });
  if (!link_rows_.empty()) max_row_ = std::max(max_row_, link_rows_.back().row);
}

void WorkSheet::parseBof(uint16_t id, std::string_view body) {
  Cursor c(body);
  switch (id) {
    case kBlank: {
      const uint16_t row = c.U16(), col = c.U16();
      add(CellKind::kBlank, row, col, col, 0);
      break;
    }
    case kLabel: {
      const uint16_t row = c.U16(), col = c.U16();
      c.U16();
      const uint16_t len = c.U16();
      add(CellKind::kLabel, row, col, col, KeepText(ReadWholeString(c, len, wb_->Biff5Page())));
      break;
    }
    case kLabelSst: {
      const uint16_t row = c.U16(), col = c.U16();
      c.U16();
      add(CellKind::kLabelSst, row, col, col, c.U32());
      break;
    }
    case kNumber: {
      const uint16_t row = c.U16(), col = c.U16();
      const uint16_t xf = c.U16();
      (void)xf;
      add(CellKind::kNumber, row, col, col, c.U64());
      break;
    }
    case kRk: {
      const uint16_t row = c.U16(), col = c.U16();
      const uint64_t xf = c.U16();
      add(CellKind::kRk, row, col, col, (xf << 32) | c.U32());
      break;
    }
    case kMulRk: {
      const uint16_t row = c.U16(), first = c.U16();
      const uint16_t n = static_cast<uint16_t>((static_cast<uint16_t>(body.size()) - 6) / 6);
      const uint64_t start = xfrks_.size();
      for (uint32_t k = 0; k < n && c.left() >= 6; ++k) {
        detail::XfRk e;
        e.Index = c.U16();
        e.Rk.value = c.U32();
        xfrks_.push_back(e);
      }
      const uint64_t count = xfrks_.size() - start;
      const uint16_t last = c.U16();
      add(CellKind::kMulRk, row, first, last, (start << 32) | count);
      break;
    }
    case kMulBlank: {
      const uint16_t row = c.U16(), first = c.U16();
      const uint16_t n = static_cast<uint16_t>((static_cast<uint16_t>(body.size()) - 6) / 2);
      c.Skip(2 * static_cast<size_t>(n));
      const uint16_t last = c.U16();
      add(CellKind::kMulBlank, row, first, last, n);
      break;
    }
    case kFormula: {
      // The cached result: a number, or when its last two bytes are FFFF a type in its first
      // byte (0 a string in the STRING record that follows, 1 a boolean, 2 an error, 3 an
      // empty string) and a value in its third.
      const uint16_t row = c.U16(), col = c.U16();
      c.U16();
      const uint64_t result = c.U64();
      if ((result >> 48) != 0xFFFF) {
        add(CellKind::kNumber, row, col, col, result);
        break;
      }
      switch (result & 0xFF) {
        case 0:
          add(CellKind::kLabel, row, col, col, 0);
          pending_string_ = static_cast<uint32_t>(cells_.size() - 1);
          break;
        case 1:
          add(CellKind::kBoolean, row, col, col, (result >> 16) & 0xFF);
          break;
        default:
          add(CellKind::kBlank, row, col, col, 0);
          break;
      }
      break;
    }
    case kBoolErr: {
      // A boolean, or an error when the second byte is set: an error gives no text, as a
      // formula's cached error does.
      const uint16_t row = c.U16(), col = c.U16();
      c.U16();
      const uint8_t value = c.U8();
      if (c.U8() == 0) {
        add(CellKind::kBoolean, row, col, col, value != 0);
      } else {
        add(CellKind::kBlank, row, col, col, 0);
      }
      break;
    }
    case kString: {
      if (!pending_string_) break;
      const uint32_t cell = *pending_string_;
      pending_string_.reset();
      const uint16_t len = c.U16();
      cells_[cell].payload = KeepText(ReadWholeString(c, len, wb_->Biff5Page()));
      break;
    }
    case kRow: {
      rowInfo info;
      info.Index = c.U16();
      info.Fcell = c.U16();
      info.Lcell = c.U16();
      info.Height = c.U16();
      info.Notused = c.U16();
      info.Notused2 = c.U16();
      info.Flags = c.U32();
      rows_[info.Index] = info;
      max_row_ = std::max(max_row_, info.Index);
      break;
    }
    case kHlink: {
      HyperLink h;
      h.FirstRowB = c.U16();
      h.LastRowB = c.U16();
      h.FristColB = c.U16();
      h.LastColB = c.U16();
      c.Skip(20);
      const uint32_t flags = c.U32();
      if (flags & 0x14) h.Description = Utf16String(c, c.U32(), true);
      if (flags & 0x80) h.TargetFrame = Utf16String(c, c.U32(), true);
      if (flags & 0x01) {
        const uint64_t hi = c.BigEndian64();
        const uint64_t lo = c.BigEndian64();
        if (hi == 0xE0C9EA79F9BACE11ULL && lo == 0x8C8200AA004BA90BULL) {
          h.IsUrl = true;
          h.Url = Utf16String(c, c.U32() / 2, true);
        } else if (hi == 0x0303000000000000ULL && lo == 0xC000000000000046ULL) {
          c.U16();
          h.ShortedFilePath = std::string(c.Bytes(c.U32()));
          c.Skip(24);
          if (c.U32() != 0) {
            const uint32_t bytes = c.U32();
            c.Skip(2);
            h.ExtendedFilePath = Utf16String(c, bytes / 2, false);
          }
        }
      }
      if (flags & 0x08) h.TextMark = Utf16String(c, c.U32(), true);
      // Placed once the sheet's cells are all known (PlaceLinks).
      links_.push_back(std::move(h));
      break;
    }
    default:
      break;
  }
}

// ---- Cell texts ----

std::string WorkBook::XfRkText(uint16_t xf, RK rk) const {
  if (xf < xfs_.size()) {
    const uint16_t f = xfs_[xf];
    bool date = false;
    bool builtin = false;
    if (f < 164) {
      date = builtin = IsBuiltinDateFormat(f);
    } else {
      auto it = formats_.find(f);
      date = it != formats_.end() && IsDateFormat(it->second.str);
    }
    if (date) {
      if (auto t = timeFromExcelTime(date_mode_ == 1, rk.Number())) {
        char buf[64];
        if (builtin) {
          std::snprintf(buf, sizeof buf, "%04lld.%02d", static_cast<long long>(t->year), t->month);
        } else {
          std::snprintf(buf, sizeof buf, "%04lld-%02d-%02dT%02d:%02d:%02dZ",
                        static_cast<long long>(t->year), t->month, t->day, t->hour, t->minute,
                        t->second);
        }
        return buf;
      }
    }
  }
  return rk.String();
}

void WorkSheet::AppendText(const Cell& c, uint32_t j, std::string& out) const {
  switch (c.kind) {
    case CellKind::kBlank:
    case CellKind::kMulBlank:
      break;
    case CellKind::kLabel:
      out.append(std::string_view(arena_).substr(c.payload >> 32, c.payload & 0xFFFFFFFF));
      break;
    case CellKind::kLabelSst:
      if (c.payload < wb_->sst_declared_) out.append(wb_->Sst(c.payload));
      break;
    case CellKind::kNumber: {
      double v;
      std::memcpy(&v, &c.payload, sizeof v);
      out.append(FormatNumber(v));
      break;
    }
    case CellKind::kRk:
      out.append(wb_->XfRkText(static_cast<uint16_t>(c.payload >> 32),
                               RK{static_cast<uint32_t>(c.payload)}));
      break;
    case CellKind::kMulRk: {
      const detail::XfRk& e = xfrks_[(c.payload >> 32) + j];
      out.append(wb_->XfRkText(e.Index, e.Rk));
      break;
    }
    case CellKind::kBoolean:
      out.append(c.payload != 0 ? "TRUE" : "FALSE");
      break;
  }
}

uint32_t WorkSheet::RenderRow(uint16_t i, std::string& buf, std::vector<detail::RowPart>& out,
                              bool* has_cells) const {
  buf.clear();
  out.clear();
  const auto lo = std::lower_bound(kept_.begin(), kept_.end(), i, [&](uint32_t cell, uint16_t row) {
    return cells_[cell].row < row;
  });
  const auto hi = std::upper_bound(
      lo, kept_.end(), i, [&](uint16_t row, uint32_t cell) { return row < cells_[cell].row; });
  *has_cells = lo != hi;
  if (lo == hi) return 0;
  uint32_t length = 0;
  for (auto it = lo; it != hi; ++it) length = std::max<uint32_t>(length, cells_[*it].last_col + 1u);
  // For each column, the cell and the text index that fill it; a cell of a later first
  // column wins a column that two cells share.
  std::vector<std::pair<uint32_t, uint32_t>> slots(length, {kNoSlot, 0});
  for (auto it = lo; it != hi; ++it) {
    const Cell& c = cells_[*it];
    for (uint32_t j = 0, count = TextColumns(c); j < count; ++j) slots[c.first_col + j] = {*it, j};
  }
  auto anchor =
      std::lower_bound(link_anchors_.begin(), link_anchors_.end(), i,
                       [](const detail::LinkAnchor& a, uint16_t row) { return a.row < row; });
  const auto anchors_end = link_anchors_.end();
  uint32_t place = 0;
  auto put_link = [&](uint32_t col, uint32_t link) {
    const size_t start = buf.size();
    buf.append(links_[link].Text());
    if (buf.size() > start) out.push_back({place, col, true, start, buf.size() - start});
    ++place;
  };
  for (uint32_t col = 0; col < length; ++col) {
    if (slots[col].first != kNoSlot) {
      const size_t start = buf.size();
      AppendText(cells_[slots[col].first], slots[col].second, buf);
      if (buf.size() > start) out.push_back({place, col, false, start, buf.size() - start});
    }
    ++place;
    for (; anchor != anchors_end && anchor->row == i && anchor->col == col; ++anchor) {
      put_link(col, anchor->link);
    }
  }
  // Every anchor lies on a column of the row's cells; none is left here.
  for (; anchor != anchors_end && anchor->row == i; ++anchor) put_link(anchor->col, anchor->link);
  return place;
}

uint32_t WorkSheet::RenderLinkRow(const detail::LinkRow& r, std::string& buf,
                                  std::vector<detail::RowPart>& out) const {
  buf = links_[r.link].Text();
  out.clear();
  if (!buf.empty()) out.push_back({0, links_[r.link].FristColB, true, 0, buf.size()});
  return 1;
}

std::pair<const detail::LinkRow*, const detail::LinkRow*> WorkSheet::LinkRowsAt(uint16_t i) const {
  const auto range = std::equal_range(
      link_rows_.begin(), link_rows_.end(), detail::LinkRow{i, 0},
      [](const detail::LinkRow& a, const detail::LinkRow& b) { return a.row < b.row; });
  return {link_rows_.data() + (range.first - link_rows_.begin()),
          link_rows_.data() + (range.second - link_rows_.begin())};
}

std::vector<std::string> WorkSheet::RowTexts(uint16_t i) const {
  std::string buf;
  std::vector<detail::RowPart> parts;
  bool has_cells = false;
  uint32_t length = RenderRow(i, buf, parts, &has_cells);
  const auto [first, last] = LinkRowsAt(i);
  if (!has_cells && first != last) length = RenderLinkRow(*first, buf, parts);
  std::vector<std::string> texts(length);
  for (const detail::RowPart& p : parts) texts[p.place] = buf.substr(p.offset, p.size);
  return texts;
}

// ---- Gathering rows ----

WorkSheet* WorkBook::GetSheet(int i) {
  if (i < 0 || i >= NumSheets()) return nullptr;
  WorkSheet& s = *sheets_[static_cast<size_t>(i)];
  if (!s.parsed_) prepareSheet(s);
  return &s;
}

bool WorkBook::ForEachRow(int max, const std::function<bool(const RowView&)>& fn) {
  ResetSheetBudget();
  int64_t gathered = 0;
  std::string buf;
  std::vector<detail::RowPart> parts;
  std::vector<RowText> cells;
  for (size_t s = 0; s < sheets_.size(); ++s) {
    if (gathered >= max) break;
    const int64_t left = max - gathered;
    WorkSheet& sheet = *sheets_[s];
    prepareSheet(sheet);
    if (!sheet.HasRows()) continue;
    const int64_t n = std::min<int64_t>(left, static_cast<int64_t>(sheet.max_row_) + 1);
    auto hand_on = [&](uint32_t r, uint32_t length) {
      cells.clear();
      for (const detail::RowPart& p : parts) {
        cells.push_back({p.place, p.col, p.link, std::string_view(buf).substr(p.offset, p.size)});
      }
      return fn(RowView{s, r, length, cells});
    };
    for (int64_t r = 0; r < n; ++r) {
      const uint16_t row = static_cast<uint16_t>(r);
      bool has_cells = false;
      const uint32_t length = sheet.RenderRow(row, buf, parts, &has_cells);
      const auto [first, last] = sheet.LinkRowsAt(row);
      // A row without cells is the line of the first link given as a row of its own there.
      if ((has_cells || first == last) && !hand_on(row, length)) return false;
      for (const detail::LinkRow* l = first; l != last; ++l) {
        if (!hand_on(row, sheet.RenderLinkRow(*l, buf, parts))) return false;
      }
    }
    gathered += n;
    // The sheet's cells are not kept once its rows were handed on.
    sheet.Reset();
    sheet.parsed_ = false;
  }
  return true;
}

std::vector<std::vector<std::string>> WorkBook::ReadAllCells(int max) {
  std::vector<std::vector<std::string>> rows;
  uint64_t held = 0;
  ForEachRow(max, [&](const RowView& row) {
    std::vector<std::string> texts(row.length);
    for (const RowText& t : row.cells) texts[t.place] = std::string(t.text);
    // Every text held costs its bytes and its place.
    held += sizeof(std::vector<std::string>) + texts.size() * sizeof(std::string);
    for (const auto& t : texts) held += t.size();
    if (held > limits::kDocumentTextLimit) return false;
    rows.push_back(std::move(texts));
    return true;
  });
  return rows;
}

}  // namespace sarvo::xls
