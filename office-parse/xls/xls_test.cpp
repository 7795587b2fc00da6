// Tests of the workbook reader on generated workbooks: records, shared strings, cell texts,
// dates, sheets and rows, and damaged streams.
#include "office-parse/xls/xls.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "office-parse/ole2/testdata/peer.h"
#include "office-parse/xls/testdata/biff_builder.h"

namespace sarvo::xls {
namespace {

using namespace biff_testing;  // NOLINT: the record helpers

using Rows = std::vector<std::vector<std::string>>;

std::unique_ptr<WorkBook> MustOpen(const std::string& file,
                                   std::vector<std::string>* diag = nullptr) {
  auto wb = WorkBook::OpenReader(ole2::OwnedMemorySource(file), "utf-8");
  EXPECT_TRUE(wb.has_value()) << (wb ? "" : wb.error().message);
  if (!wb || !*wb) return nullptr;
  if (diag) {
    (*wb)->SetDiagnostics([diag](std::string_view line) { diag->emplace_back(line); });
  } else {
    (*wb)->SetDiagnostics([](std::string_view) {});
  }
  return std::move(*wb);
}

Rows AllCells(const std::string& globals, const std::vector<Sheet>& sheets, int max = 999999) {
  auto wb = MustOpen(Xls(Workbook(globals, sheets)));
  if (!wb) return {};
  return wb->ReadAllCells(max);
}

// ---- Numbers ----

TEST(XlsNumberTest, FormatNumber) {
  const std::vector<std::pair<double, std::string>> cases = {
      {3, "3"},
      {0.1, "0.1"},
      {1234.5, "1234.5"},
      {1e21, "1000000000000000000000"},
      {-0.0, "-0"},
      {1e-7, "0.0000001"},
      {123456789012345.0, "123456789012345"},
      {1234567890123451.0, "1234567890123451"},
      {-2.5, "-2.5"},
      {1.0 / 3, "0.3333333333333333"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(FormatNumber(v), want) << want;
}

TEST(XlsNumberTest, RkValues) {
  const std::vector<std::pair<uint32_t, std::string>> cases = {
      {0x00000006, "1"},         {0x0000000F, "0.03"},       {0xFFFFFFFE, "-1"},
      {0x3FF00000, "1"},         {0x3FF00001, "0.01"},       {0x00000002, "0"},
      {0x7FFFFFFE, "536870911"}, {0x80000002, "-536870912"}, {0x40590000, "100"},
  };
  for (const auto& [rk, want] : cases) EXPECT_EQ(RK{rk}.String(), want) << std::hex << rk;
  auto f = RK{0x00000006}.Float();
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().message, "is int");
  EXPECT_EQ(RK{0x3FF00000}.Float().value(), 1.0);
}

// ---- Dates ----

std::string Ymd(std::optional<DateTime> t) {
  if (!t) return "none";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d %02d:%02d:%02d", static_cast<long long>(t->year),
                t->month, t->day, t->hour, t->minute, t->second);
  return buf;
}

TEST(XlsDateTest, SerialDates) {
  const std::vector<std::tuple<bool, double, std::string>> cases = {
      {false, 0, "1899-12-30 00:00:00"},
      {false, 1, "1899-12-31 00:00:00"},
      {false, 60, "1900-02-28 00:00:00"},
      {false, 61, "1900-03-01 00:00:00"},
      {false, 62, "1900-03-02 00:00:00"},
      {false, 800, "1902-03-10 00:00:00"},
      {false, 800.5, "1902-03-10 12:00:00"},
      {false, 0.75, "1899-12-30 18:00:00"},
      {false, 43363, "2018-09-20 00:00:00"},
      {false, 35287, "1996-08-10 00:00:00"},
      {true, 0, "1904-01-01 00:00:00"},
      {true, 800, "1906-03-11 00:00:00"},
      {false, -1.25, "1899-12-28 18:00:00"},
      {false, 2958465, "9999-12-31 00:00:00"},
      {false, 2958466, "none"},
      {false, -1e300, "none"},
      {false, 1e308, "none"},
      {false, std::numeric_limits<double>::quiet_NaN(), "none"},
  };
  for (const auto& [d1904, serial, want] : cases) {
    EXPECT_EQ(Ymd(timeFromExcelTime(d1904, serial)), want) << serial << " 1904=" << d1904;
  }
}

TEST(XlsDateTest, DateFormatStrings) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"yyyy-mm-dd", true},
      {"d/m/yy", true},
      {"h:mm AM/PM", true},
      {"[h]:mm:ss", true},
      {"[$-409]mmmm d, yyyy", true},
      {"mm:ss.0", true},
      {"General", false},
      {"0.00", false},
      {"#,##0.00 \"days\"", false},
      {"0.00E+00", false},
      {"[Red]0.00", false},
      {"\\d0", false},
      {"_(* #,##0_)", false},
      {"\"yyyy\"0", false},
      {"[$€-2] #,##0", false},
      {"0;[Red]-0", false},
      {"@", false},
      {"0.0;\"m\"", false},
  };
  for (const auto& [f, want] : cases) EXPECT_EQ(IsDateFormat(f), want) << f;
}

// ---- Cell texts ----

struct CellCase {
  std::string what;
  std::string globals;
  std::string records;
  Rows want;
};

TEST(XlsCellTest, TextsOfEachKindOfCell) {
  const std::string xfs = Xf(0) + Xf(14) + Xf(164) + Xf(165) + Xf(166) + Xf(22);
  const std::string formats =
      FormatRec(164, u"yyyy-mm-dd hh:mm") + FormatRec(166, u"0.00\" units\"");
  const uint32_t rk800 = (800u << 2) | 2;
  auto rk_double = [](double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    return static_cast<uint32_t>(bits >> 32);
  };
  const std::vector<CellCase> cases = {
      {"shared strings",
       Sst({u"ab", u"cd", u"ef"}),
       LabelSst(0, 0, 0) + LabelSst(0, 1, 1) + LabelSst(1, 0, 2),
       {{"ab", "cd"}, {"ef"}}},
      {"index past the table", Sst({u"ab"}), LabelSst(0, 0, 5) + LabelSst(0, 1, 0), {{"", "ab"}}},
      {"columns 0 and 3",
       Sst({u"a", u"d"}),
       LabelSst(0, 0, 0) + LabelSst(0, 3, 1),
       {{"a", "", "", "d"}}},
      {"only row 0", Sst({u"x"}), LabelSst(0, 0, 0), {{"x"}}},
      {"numbers",
       "",
       Number(0, 0, 1234.5) + Number(0, 1, 3) + Number(0, 2, 1e21),
       {{"1234.5", "3", "1000000000000000000000"}}},
      {"a NUMBER under a date format stays a number", xfs, Number(0, 0, 1234.5, 1), {{"1234.5"}}},
      {"RK under built-in format 14", xfs, Rk(0, 0, rk800, 1), {{"1902.03"}}},
      {"RK under built-in format 22", xfs, Rk(0, 0, rk800, 5), {{"1902.03"}}},
      {"RK under built-in format 14, 1904 system",
       xfs + DateMode(1),
       Rk(0, 0, rk800, 1),
       {{"1906.03"}}},
      {"RK under custom date format 164",
       xfs + formats,
       Rk(0, 0, rk_double(800.5), 2),
       {{"1902-03-10T12:00:00Z"}}},
      {"RK 0.75 under a custom date format",
       xfs + formats,
       Rk(0, 0, rk_double(0.75), 2),
       {{"1899-12-30T18:00:00Z"}}},
      {"RK under format 165, which no FORMAT record defines",
       xfs + formats,
       Rk(0, 0, rk_double(800.5), 3),
       {{"800.5"}}},
      {"RK under a custom format without date tokens",
       xfs + formats,
       Rk(0, 0, rk_double(800.5), 4),
       {{"800.5"}}},
      {"RK with an XF index past the table", xfs, Rk(0, 0, rk800, 99), {{"800"}}},
      {"MULRK", xfs, MulRk(0, 1, {0x6, 0xF, 0xFFFFFFFE}, 3), {{"", "1", "0.03", "-1"}}},
      {"MULRK with dates", xfs, MulRk(0, 0, {rk800, rk800}, 1, 1), {{"1902.03", "1902.03"}}},
      {"MULRK wider than its entries", xfs, MulRk(0, 0, {0x6}, 3), {{"1", "", "", ""}}},
      {"MULRK whose last column lies before its first", xfs, MulRk(0, 4, {0x6}, 2), {{"", "", ""}}},
      {"MULBLANK and BLANK",
       Sst({u"z"}),
       MulBlank(0, 0, 2) + Blank(0, 4) + LabelSst(0, 5, 0),
       {{"", "", "", "", "", "z"}}},
      {"BOOLERR booleans, and an error that gives nothing",
       "",
       BoolErr(0, 0, 1) + BoolErr(0, 1, 0) + BoolErr(0, 2, 0x07, true) + Number(0, 3, 1) +
           BoolErr(1, 1, 1),
       {{"TRUE", "FALSE", "", "1"}, {"", "TRUE"}}},
      {"formula with a number", "", Formula(0, 0), {{"42"}}},
      {"BIFF8 label with 8-bit characters", "", Label(0, 0, u"caf\u00e9"), {{"café"}}},
      {"BIFF8 label with 16-bit characters", "", Label(0, 0, u"身份证"), {{"身份证"}}},
      {"a later cell replaces an earlier one",
       Sst({u"old", u"new"}),
       LabelSst(0, 0, 0) + LabelSst(0, 0, 1),
       {{"new"}}},
      {"URL hyperlink follows the cell text",
       Sst({u"site"}),
       LabelSst(0, 0, 0) + UrlLink(0, 0, 0, 0, u"site", u"http://example.com/"),
       {{"site", "site(http://example.com/)"}}},
      {"hyperlink over two columns and two rows",
       Sst({u"a"}),
       LabelSst(0, 0, 0) + LabelSst(2, 1, 0) + UrlLink(0, 1, 0, 1, u"d", u"u"),
       {{"a", "d(u)"}, {}, {"", "a"}}},
      {"file hyperlink",
       "",
       Number(0, 0, 1) + FileLink(0, 0, "C:\\a.txt", u"C:\\文件\\a.txt"),
       {{"1", "C:\\文件\\a.txt"}}},
      {"ROW records make empty rows",
       Sst({u"x"}),
       RowRec(0) + RowRec(2) + LabelSst(2, 1, 0),
       {{}, {}, {"", "x"}}},
      {"no shared strings: cells still give their texts",
       "",
       Number(0, 0, 7) + Label(0, 1, u"t"),
       {{"7", "t"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AllCells(c.globals, {{u"S", c.records}}), c.want) << c.what;
  }
}

// A formula cell shows its cached result: a number as a NUMBER record would, a string from
// the STRING record that follows it, a boolean as TRUE or FALSE, an error as nothing.
TEST(XlsCellTest, FormulaCellsGiveTheirCachedResult) {
  const std::string xfs = Xf(0) + Xf(14);
  const std::vector<CellCase> cases = {
      {"number", "", Formula(0, 0, 1234.5), {{"1234.5"}}},
      {"number under a date format stays a number", xfs, Formula(0, 0, 800, 1), {{"800"}}},
      {"large number", "", Formula(0, 0, 6222020200112233445.0), {{"6222020200112233472"}}},
      {"string from the STRING record",
       "",
       FormulaOf(0, 0, 0) + StringRec(u"ID-110101199003077777") + Number(0, 1, 5),
       {{"ID-110101199003077777", "5"}}},
      {"16-bit string",
       "",
       FormulaOf(0, 0, 0) + StringRec(u"身份证 13800138000"),
       {{"身份证 13800138000"}}},
      {"string after a shared formula record",
       "",
       FormulaOf(0, 0, 0) + Rec(0x04BC, std::string(10, '\0')) + StringRec(u"shared"),
       {{"shared"}}},
      {"booleans", "", FormulaOf(0, 0, 1, 1) + FormulaOf(0, 1, 1, 0), {{"TRUE", "FALSE"}}},
      {"error and empty string",
       "",
       FormulaOf(0, 0, 2, 0x07) + FormulaOf(0, 1, 3) + Number(0, 2, 1),
       {{"", "", "1"}}},
      {"a string formula without its STRING record",
       "",
       FormulaOf(0, 0, 0) + Number(0, 1, 2) + StringRec(u"stray"),
       {{"", "2"}}},
      {"a STRING record with no formula before it",
       "",
       StringRec(u"stray") + Number(0, 0, 3),
       {{"3"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AllCells(c.globals, {{u"S", c.records}}), c.want) << c.what;
  }
  // A BIFF5 string result is decoded from the code page (here Windows-1252, the workbook naming
  // none), as a BIFF5 label is.
  const std::string biff5 =
      FormulaOf(0, 0, 0) + Rec(0x0207, U16(3) + std::string("\xB9\xFA\x31")) + Label5(0, 1, "x");
  auto wb = MustOpen(Xls(Workbook(Xf(0, true), {{u"S", biff5}}, 0x0500), u"Book"));
  ASSERT_NE(wb, nullptr);
  EXPECT_EQ(wb->ReadAllCells(10), (Rows{{"\xC2\xB9\xC3\xBA\x31", "x"}}));
}

// A sheet's embedded substreams (a chart's BOF ... EOF, nested ones counted) are passed over
// whole: their records are none of the sheet's cells, their EOF does not end the sheet, and
// the cells after them are read.
TEST(XlsCellTest, EmbeddedSubstreamsArePassedOver) {
  const std::string sst = Sst({u"before", u"after"});
  const std::string chart = ChartSubstream(Number(0, 0, 99) + Number(1, 0, 98) + Label(2, 0, u"c"));
  const std::vector<CellCase> cases = {
      {"a chart between cells",
       sst,
       MulRk(0, 0, {0x6, 0xA}, 1) + chart + LabelSst(1, 0, 1),
       {{"1", "2"}, {"after"}}},
      {"a chart first", sst, chart + LabelSst(0, 1, 0), {{"", "before"}}},
      {"a substream inside a substream",
       sst,
       LabelSst(0, 0, 0) + ChartSubstream(chart + Number(0, 0, 97)) + LabelSst(0, 1, 1),
       {{"before", "after"}}},
      {"two charts one after the other",
       sst,
       chart + LabelSst(0, 0, 0) + chart + LabelSst(1, 0, 1),
       {{"before"}, {"after"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AllCells(c.globals, {{u"S", c.records}}), c.want) << c.what;
  }
  // The sheet after one holding a chart is read too.
  EXPECT_EQ(AllCells(sst, {{u"1", chart + LabelSst(0, 0, 0)}, {u"2", LabelSst(0, 0, 1)}}),
            (Rows{{"before"}, {"after"}}));
  // A substream that never ends takes the rest of the stream: the cells before it stay.
  std::vector<std::string> diag;
  auto wb = MustOpen(
      Xls(Workbook(sst, {{u"S", LabelSst(0, 0, 0) + Bof(0x0600, 0x0020) + Number(0, 1, 5)}})),
      &diag);
  ASSERT_NE(wb, nullptr);
  EXPECT_EQ(wb->ReadAllCells(10), (Rows{{"before"}}));
  EXPECT_EQ(diag.size(), 1u);
}

// Every cell gives its own text; a hyperlink gives its text once, as one more text right
// after the first cell of its range (row order, then column order) that holds a record, or,
// when its range holds none, as a row of its own at its first row: in place of that row when
// the row holds no cell, else right after it.
TEST(XlsCellTest, HyperlinksFollowTheFirstCellOfTheirRange) {
  const double v = 6222020200112233;
  const std::string b1 = "6222020200112233";
  const std::vector<CellCase> cases = {
      {"a range to row 65535 and column 255",
       Sst({u"a"}),
       LabelSst(0, 0, 0) + LabelSst(2, 0, 0) + UrlLink(0, 65535, 0, 255, u"d", u"u"),
       {{"a", "d(u)"}, {}, {"a"}}},
      {"a range beside the cells",
       Sst({u"a"}),
       LabelSst(0, 0, 0) + LabelSst(1, 0, 0) + UrlLink(0, 1, 3, 9, u"d", u"u"),
       {{"a"}, {"d(u)"}, {"a"}}},
      {"a range below the cells",
       Sst({u"a"}),
       LabelSst(0, 0, 0) + UrlLink(5, 65535, 0, 0, u"d", u"u"),
       {{"a"}, {}, {}, {}, {}, {"d(u)"}}},
      {"the link before the cells",
       Sst({u"a"}),
       UrlLink(0, 9, 0, 0, u"d", u"u") + LabelSst(1, 0, 0),
       {{}, {"a", "d(u)"}}},
      {"a sheet without cells", "", UrlLink(0, 65535, 0, 255, u"d", u"u"), {{"d(u)"}}},
      {"rows and columns of the range without records",
       Sst({u"a"}),
       LabelSst(0, 0, 0) + LabelSst(3, 2, 0) + LabelSst(3, 5, 0) + UrlLink(0, 3, 0, 3, u"d", u"u"),
       {{"a", "d(u)"}, {}, {}, {"", "", "a", "", "", "a"}}},
      {"a blank cell anchors the text",
       "",
       Blank(0, 1) + UrlLink(0, 0, 0, 1, u"d", u"u"),
       {{"", "", "d(u)"}}},
      {"a multi-column cell partly inside the range",
       "",
       MulRk(0, 0, {0x6, 0xA, 0xE}, 2) + UrlLink(0, 0, 1, 5, u"d", u"u"),
       {{"1", "2", "d(u)", "3"}}},
      {"overlapping links, each after its own first cell",
       "",
       Number(0, 0, 1) + Number(0, 1, 2) + Number(0, 2, 3) + Number(1, 1, 4) +
           UrlLink(0, 1, 0, 2, u"a", u"x") + UrlLink(0, 0, 1, 1, u"b", u"y"),
       {{"1", "a(x)", "2", "b(y)", "3"}, {"", "4"}}},
      {"a wider link after a narrower one",
       "",
       Number(0, 0, 1) + Number(0, 1, 2) + UrlLink(0, 0, 1, 1, u"b", u"y") +
           UrlLink(0, 0, 0, 1, u"a", u"x"),
       {{"1", "a(x)", "2", "b(y)"}}},
      {"links sharing their first cell follow it in record order",
       "",
       Number(0, 0, 1) + Number(1, 1, 2) + UrlLink(0, 0, 0, 0, u"b", u"y") +
           UrlLink(0, 3, 0, 3, u"a", u"x") + UrlLink(0, 1, 0, 1, u"c", u"z"),
       {{"1", "b(y)", "a(x)", "c(z)"}, {"", "2"}}},
      {"a link whose last row lies before its first",
       "",
       Number(1, 0, 1) + Number(2, 0, 2) + UrlLink(2, 1, 0, 0, u"d", u"u"),
       {{}, {"1"}, {"2"}, {"d(u)"}}},
      {"a link whose last column lies before its first",
       "",
       Number(0, 0, 1) + Number(0, 1, 2) + UrlLink(0, 0, 1, 0, u"d", u"u"),
       {{"1", "2"}, {"d(u)"}}},
      {"a link over B1 keeps B1's value",
       "",
       Number(0, 1, v) + UrlLink(0, 0, 1, 1, u"d", u"u"),
       {{"", b1, "d(u)"}}},
      {"a link over A1:B1 keeps B1's value",
       "",
       Number(0, 1, v) + UrlLink(0, 0, 0, 1, u"d", u"u"),
       {{"", b1, "d(u)"}}},
      {"a link over the whole sheet keeps B1's value",
       "",
       Number(0, 1, v) + UrlLink(0, 65535, 0, 255, u"d", u"u"),
       {{"", b1, "d(u)"}}},
      {"a link over A1:B1 keeps both values",
       "",
       Number(0, 0, 1) + Number(0, 1, v) + UrlLink(0, 0, 0, 1, u"d", u"u"),
       {{"1", "d(u)", b1}}},
      {"a value in the link's first column, on every row of it",
       "",
       Number(0, 0, v) + Number(1, 0, v) + Number(2, 0, 5) + UrlLink(0, 1, 0, 0, u"d", u"u"),
       {{b1, "d(u)"}, {b1}, {"5"}}},
      {"a link over formatted empty cells gives its text once",
       "",
       MulBlank(0, 0, 5) + Blank(1, 0) + MulBlank(1, 1, 5) + Blank(2, 2) +
           UrlLink(0, 2, 0, 5, u"d", u"u"),
       {{"", "d(u)", "", "", "", "", ""}, {"", "", "", "", "", ""}, {"", "", ""}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AllCells(c.globals, {{u"S", c.records}}), c.want) << c.what;
  }
}

// Many overlapping links over scattered cells: every cell keeps its own text and every link
// gives its text exactly once, where a plain check of every link against every cell puts it.
TEST(XlsCellTest, OverlappingHyperlinksMatchAPlainCheck) {
  struct Link {
    uint16_t r1, r2, c1, c2;
  };
  uint32_t x = 2024;
  auto next = [&](uint32_t bound) {
    x = x * 1103515245u + 12345u;
    return static_cast<uint16_t>((x >> 8) % bound);
  };
  std::map<std::pair<uint16_t, uint16_t>, double> cells;
  for (int i = 0; i < 3000; ++i) cells[{next(300), next(60)}] = i;
  std::vector<Link> links;
  for (int i = 0; i < 400; ++i) {
    const uint16_t r1 = next(320), c1 = next(70);
    // Some ranges are inverted or run to the sheet's last row and column.
    const uint16_t r2 = i % 50 == 0 ? 65535 : static_cast<uint16_t>(r1 + next(40) - 2);
    const uint16_t c2 = i % 70 == 0 ? 255 : static_cast<uint16_t>(c1 + next(12) - 1);
    links.push_back({r1, r2, c1, c2});
  }
  auto link_text = [](size_t k) { return "L" + std::to_string(k) + "(u)"; };
  std::string records;
  for (const auto& [at, v] : cells) records += Number(at.first, at.second, v);
  for (size_t k = 0; k < links.size(); ++k) {
    std::u16string d = u"L";
    for (char ch : std::to_string(k)) d += static_cast<char16_t>(ch);
    records += UrlLink(links[k].r1, links[k].r2, links[k].c1, links[k].c2, d, u"u");
  }
  // Each link's first cell in row order, then column order (the map's order), or its row.
  std::map<std::pair<uint16_t, uint16_t>, std::vector<size_t>> after;
  std::map<uint16_t, std::vector<size_t>> own_rows;
  for (size_t k = 0; k < links.size(); ++k) {
    const Link& l = links[k];
    bool placed = false;
    for (const auto& [at, v] : cells) {
      const auto [r, c] = at;
      if (l.r1 <= r && r <= l.r2 && l.c1 <= c && c <= l.c2) {
        after[at].push_back(k);
        placed = true;
        break;
      }
    }
    if (!placed) own_rows[l.r1].push_back(k);
  }
  std::map<uint16_t, std::vector<std::string>> lines;  // row -> its line, cells and links
  for (const auto& [at, v] : cells) {
    const auto [r, c] = at;
    std::vector<std::string>& line = lines[r];
    // The places of this row so far: the columns before c and the links after them.
    size_t place = c;
    for (const auto& [other, ks] : after) {
      if (other.first == r && other.second < c) place += ks.size();
    }
    if (line.size() < place) line.resize(place);
    line.push_back(FormatNumber(v));
    for (size_t k : after[at]) line.push_back(link_text(k));
  }
  uint16_t last = 0;
  for (const auto& [r, line] : lines) last = std::max(last, r);
  for (const auto& [r, ks] : own_rows) last = std::max(last, r);
  Rows want;
  for (uint32_t r = 0; r <= last; ++r) {
    const auto it = lines.find(static_cast<uint16_t>(r));
    const auto own = own_rows.find(static_cast<uint16_t>(r));
    if (it != lines.end() || own == own_rows.end()) {
      want.push_back(it != lines.end() ? it->second : std::vector<std::string>{});
    }
    if (own != own_rows.end()) {
      for (size_t k : own->second) want.push_back({link_text(k)});
    }
  }
  const Rows got = AllCells("", {{u"S", records}});
  EXPECT_EQ(got, want);
  // Each link's text and each value appear once.
  std::map<std::string, size_t> seen;
  for (const auto& row : got) {
    for (const auto& t : row) {
      if (!t.empty()) ++seen[t];
    }
  }
  EXPECT_EQ(seen.size(), cells.size() + links.size());
  for (const auto& [text, count] : seen) EXPECT_EQ(count, 1u) << text;
}

TEST(XlsCellTest, HyperlinkToRow65535StaysBounded) {
  // One cell and a link over the whole sheet: one row of text, not 65536.
  const std::string records =
      Number(0, 0, 7) + UrlLink(0, 65535, 0, 255, u"description", u"http://example.com/");
  auto wb = MustOpen(Xls(Workbook("", {{u"S", records}})));
  ASSERT_NE(wb, nullptr);
  WorkSheet* s = wb->GetSheet(0);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->MaxRow(), 0);
  EXPECT_EQ(s->RowTexts(0), (std::vector<std::string>{"7", "description(http://example.com/)"}));
  EXPECT_EQ(s->RowTexts(65535), std::vector<std::string>{});
  EXPECT_EQ(wb->ReadAllCells(999999).size(), 1u);
}

TEST(XlsCellTest, HyperlinkToTheLastRowEnds) {
  const std::string records =
      Number(65530, 2, 1) + Number(65535, 2, 2) + UrlLink(65530, 65535, 2, 2, u"d", u"u");
  auto wb = MustOpen(Xls(Workbook("", {{u"S", records}})));
  ASSERT_NE(wb, nullptr);
  WorkSheet* s = wb->GetSheet(0);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->MaxRow(), 65535);
  EXPECT_EQ(s->RowTexts(65535), (std::vector<std::string>{"", "", "2"}));
  EXPECT_EQ(s->RowTexts(65530), (std::vector<std::string>{"", "", "1", "d(u)"}));
  EXPECT_EQ(s->RowTexts(65532), std::vector<std::string>{});
  EXPECT_EQ(s->RowTexts(65529), std::vector<std::string>{});
  EXPECT_EQ(wb->ReadAllCells(999999).size(), 65536u);
}

TEST(XlsCellTest, HyperlinkRowsAreBounded) {
  // Cells in the first and the last row, and links over every row: each link gives its text
  // once, after the first cell, and no other row takes anything.
  std::string records = Number(0, 0, 1) + Number(65535, 0, 2);
  for (int i = 0; i < 40; ++i) records += UrlLink(0, 65535, 0, 0, u"d", u"u");
  auto wb = MustOpen(Xls(Workbook("", {{u"S", records}})));
  ASSERT_NE(wb, nullptr);
  const Rows rows = wb->ReadAllCells(999999);
  size_t linked = 0;
  for (const auto& r : rows) linked += !r.empty();
  EXPECT_EQ(rows.size(), 65536u);
  EXPECT_EQ(linked, 2u);
  std::vector<std::string> first = {"1"};
  first.resize(41, "d(u)");
  EXPECT_EQ(rows[0], first);
  EXPECT_EQ(rows[65535], std::vector<std::string>{"2"});
}

// ---- Shared strings across CONTINUE records ----

TEST(XlsSstTest, StringsSplitAcrossContinueRecords) {
  // Count 3: "first", "second", then 15 characters split 10 + 5, the second part 16-bit.
  const std::string head = U32(3) + U32(3) + Str16(u"first") + Str16(u"second");
  const std::string third = U16(15) + std::string(1, '\0') + "abcdefghij";
  const std::string cont =
      std::string(1, '\x01') + U16(u'k') + U16(u'l') + U16(u'm') + U16(u'n') + U16(0x4E2D);
  const std::string globals = Rec(0x00FC, head + third) + Rec(0x003C, cont);
  const std::string cells = LabelSst(0, 0, 0) + LabelSst(0, 1, 1) + LabelSst(0, 2, 2);
  EXPECT_EQ(AllCells(globals, {{u"S", cells}}), (Rows{{"first", "second", "abcdefghijklmn中"}}));

  // The SST ends right after its second string; the third starts the CONTINUE record.
  const std::string g2 = Rec(0x00FC, head) + Rec(0x003C, Str16(u"third"));
  EXPECT_EQ(AllCells(g2, {{u"S", cells}}), (Rows{{"first", "second", "third"}}));

  // A CONTINUE after another record does not belong to the SST.
  const std::string g3 = Rec(0x00FC, head) + Xf(0) + Rec(0x003C, Str16(u"third"));
  EXPECT_EQ(AllCells(g3, {{u"S", cells}}), (Rows{{"first", "second", ""}}));
}

TEST(XlsSstTest, RichRunsAndPhoneticBlocksAreSkipped) {
  // Flags 0x0C: 2 runs (8 bytes) and a 6-byte phonetic block after the characters.
  const std::string rich = U16(3) + std::string(1, '\x0C') + U16(2) + U32(6) + "abc" +
                           std::string(8, 'R') + std::string(6, 'P');
  const std::string sst = Rec(0x00FC, U32(2) + U32(2) + rich + Str16(u"next"));
  EXPECT_EQ(AllCells(sst, {{u"S", LabelSst(0, 0, 0) + LabelSst(0, 1, 1)}}),
            (Rows{{"abc", "next"}}));
  // The runs cut by the record's end are skipped at the start of the CONTINUE record.
  const std::string cut = U16(3) + std::string(1, '\x0C') + U16(2) + U32(6) + "abc" + "RRR";
  const std::string g = Rec(0x00FC, U32(2) + U32(2) + cut) +
                        Rec(0x003C, std::string(5, 'R') + std::string(6, 'P') + Str16(u"next"));
  EXPECT_EQ(AllCells(g, {{u"S", LabelSst(0, 0, 0) + LabelSst(0, 1, 1)}}), (Rows{{"abc", "next"}}));
}

TEST(XlsSstTest, LargeTablesAreUsed) {
  // A table that declares 70000 strings and more references than 65535 is still read.
  std::string body = U32(100000) + U32(70000);
  for (int i = 0; i < 3; ++i)
    body += Str16(u"s" + std::u16string(1, static_cast<char16_t>(u'0' + i)));
  EXPECT_EQ(AllCells(Rec(0x00FC, body), {{u"S", LabelSst(0, 0, 2) + LabelSst(0, 1, 69999)}}),
            (Rows{{"s2", ""}}));
}

// ---- Workbook records ----

TEST(XlsWorkbookTest, WorkbookLevelRecords) {
  const std::string globals = Rec(0x0042, U16(936)) + DateMode(1) + FormatRec(170, u"0.0") +
                              FormatRec(170, u"yyyy") + Xf(0) + Xf(170);
  auto wb = MustOpen(Xls(Workbook(globals, {{u"第一", ""}, {u"Two", ""}})));
  ASSERT_NE(wb, nullptr);
  EXPECT_FALSE(wb->Is5ver());
  EXPECT_EQ(wb->Codepage(), 936);
  EXPECT_EQ(wb->dateMode(), 1);
  EXPECT_EQ(wb->Formats().at(170).str, "yyyy");
  EXPECT_EQ(wb->Xfs(), (std::vector<uint16_t>{0, 170}));
  ASSERT_EQ(wb->NumSheets(), 2);
  EXPECT_EQ(wb->GetSheet(0)->Name(), "第一");
  EXPECT_EQ(wb->GetSheet(1)->Name(), "Two");
  EXPECT_EQ(wb->GetSheet(2), nullptr);
}

// A FILEPASS record among the globals makes the workbook an encrypted one: it fails to open,
// whatever records follow it. The record id met inside a sheet is no encryption.
TEST(XlsWorkbookTest, EncryptedWorkbooksFailToOpen) {
  const std::string stream = Bof() + Rec(0x002F, U16(1) + std::string(52, 'x')) +
                             Rec(0x0085, U32(0) + std::string("\0\0\x01\0A", 5)) + Sst({u"a"}) +
                             Eof();
  const struct {
    const char* what;
    std::string file;
  } cases[] = {
      {"FILEPASS before the sheets", Xls(stream)},
      {"RC4 FILEPASS after the BOF", EncryptedWorkbook(u"secret")},
      {"FILEPASS after the shared strings",
       Xls(Workbook(Sst({u"secret"}) + FilePass(), {{u"S", LabelSst(0, 0, 0)}}))},
  };
  for (const auto& c : cases) {
    auto wb = WorkBook::OpenReader(ole2::OwnedMemorySource(c.file), "utf-8");
    ASSERT_FALSE(wb.has_value()) << c.what;
    EXPECT_EQ(wb.error().message, kEncrypted) << c.what;
  }
  EXPECT_EQ(
      AllCells(Sst({u"a", u"b"}),
               {{u"S", LabelSst(0, 0, 0) + Rec(0x002F, std::string(6, 'x')) + LabelSst(1, 0, 1)}}),
      (Rows{{"a"}, {"b"}}));
}

TEST(XlsWorkbookTest, WhichStreamIsTheWorkbook) {
  const std::string book_a = Workbook(Sst({u"A"}), {{u"S", LabelSst(0, 0, 0)}});
  const std::string book_b = Workbook(Sst({u"B"}), {{u"S", LabelSst(0, 0, 0)}});
  auto first = [](const std::string& file) {
    auto wb = MustOpen(file);
    return wb ? wb->ReadAllCells(10) : Rows{{"no workbook"}};
  };
  // "Workbook" is taken before "Book" (a file saved for Excel 5 as well holds both), wherever
  // they lie in the directory.
  EXPECT_EQ(first(cfb_testing::BuildStreams({{u"Book", book_a}, {u"Workbook", book_b}})),
            (Rows{{"B"}}));
  EXPECT_EQ(first(cfb_testing::BuildStreams({{u"Workbook", book_b}, {u"Book", book_a}})),
            (Rows{{"B"}}));
  EXPECT_EQ(first(cfb_testing::BuildStreams({{u"Book", book_a}})), (Rows{{"A"}}));
  // Names compare without case, as in the compound-file format.
  EXPECT_EQ(first(cfb_testing::BuildStreams({{u"WORKBOOK", book_a}})), (Rows{{"A"}}));
  EXPECT_EQ(first(cfb_testing::BuildStreams({{u"BOOK", book_b}})), (Rows{{"B"}}));
  EXPECT_EQ(first(cfb_testing::BuildStreams({{u"workbook", book_a}})), (Rows{{"A"}}));
  // The stream of an embedded workbook, in a storage below the root, is never the workbook's,
  // wherever it lies in the directory.
  for (const bool embedded_first : {false, true}) {
    EXPECT_EQ(first(cfb_testing::BuildEmbedded({{u"Workbook", book_a}}, {u"MBD0001A2B3"},
                                               {{u"Workbook", book_b}}, embedded_first)),
              (Rows{{"A"}}))
        << embedded_first;
  }
  auto embedded_only =
      WorkBook::OpenReader(ole2::OwnedMemorySource(cfb_testing::BuildEmbedded(
                               {{u"Data", "x"}}, {u"MBD0001A2B3"}, {{u"Workbook", book_b}})),
                           "");
  ASSERT_TRUE(embedded_only.has_value());
  EXPECT_EQ(*embedded_only, nullptr);
  // A storage of that name is no workbook stream.
  auto storage = WorkBook::OpenReader(
      ole2::OwnedMemorySource(cfb_testing::BuildEmbedded({}, {u"Workbook"}, {{u"x", book_b}})), "");
  ASSERT_TRUE(storage.has_value());
  EXPECT_EQ(*storage, nullptr);
  auto word = WorkBook::OpenReader(
      ole2::OwnedMemorySource(cfb_testing::BuildStreams({{u"WordDocument", book_a}})), "");
  ASSERT_TRUE(word.has_value());
  EXPECT_EQ(*word, nullptr);
}

TEST(XlsWorkbookTest, OpeningFailures) {
  auto not_ole = WorkBook::OpenReader(ole2::OwnedMemorySource("plain text"), "");
  ASSERT_FALSE(not_ole.has_value());
  EXPECT_EQ(not_ole.error().message, "not an excel file");
  auto missing = WorkBook::Open("/nonexistent/book.xls", "");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "open /nonexistent/book.xls: no such file or directory");
  // The streams are looked up from the root entry, the directory's first: its name does not
  // matter, but a first entry of another type leaves no root storage and so no workbook.
  std::string file = Xls(Workbook(Sst({u"a"}), {{u"S", LabelSst(0, 0, 0)}}));
  auto ole = ole2::Ole::Open(ole2::OwnedMemorySource(file)).value();
  const uint32_t dir = ole.header().Dirstart;
  for (const uint8_t type : {5, 1}) {
    std::string changed = file;
    const std::string renamed = cfb_testing::DirEntry(
        u"Other", type, cfb_testing::Get32(file, 512 * (dir + 1) + 116),
        cfb_testing::Get32(file, 512 * (dir + 1) + 120), cfb_testing::kFree, cfb_testing::kFree, 1);
    changed.replace(512 * (dir + 1), 128, renamed);
    auto wb = WorkBook::OpenReader(ole2::OwnedMemorySource(changed), "");
    ASSERT_TRUE(wb.has_value()) << wb.error().message;
    EXPECT_EQ(*wb != nullptr, type == 5);
  }
  // A directory cut inside the workbook's entry fails.
  const std::string cut = file.substr(0, 512 * (dir + 1) + 128 + 60);
  auto cut_book = WorkBook::OpenReader(ole2::OwnedMemorySource(cut), "");
  ASSERT_FALSE(cut_book.has_value());
  EXPECT_EQ(cut_book.error().message, "unexpected EOF");
}

TEST(XlsWorkbookTest, Biff5Workbooks) {
  const std::string globals = Xf(0, true) + Xf(14, true) +
                              Rec(0x041E, U16(164) + std::string("\x04yyyy", 5)) + Xf(164, true);
  const uint32_t rk800 = (800u << 2) | 2;
  const std::string stream = Workbook(
      globals, {{u"Feuil1", Label5(0, 0, "caf\xE9") + Rk(0, 1, rk800, 1) + Number(1, 0, 2.5)}},
      0x0500);
  auto wb = MustOpen(Xls(stream, u"Book"));
  ASSERT_NE(wb, nullptr);
  EXPECT_TRUE(wb->Is5ver());
  EXPECT_EQ(wb->Xfs(), (std::vector<uint16_t>{0, 14, 164}));
  EXPECT_EQ(wb->Formats().at(164).str, "yyyy");
  EXPECT_EQ(wb->GetSheet(0)->Name(), "Feuil1");
  // BIFF5 text is decoded from the workbook's code page, Windows-1252 when it names none.
  EXPECT_EQ(wb->ReadAllCells(10), (Rows{{"caf\xC3\xA9", "1902.03"}, {"2.5"}}));
}

// The strings of a BIFF5 workbook are in the code page that its CODEPAGE record names: labels,
// string results of formulas and sheet names alike.
TEST(XlsWorkbookTest, Biff5StringsInTheWorkbooksCodePage) {
  struct Case {
    const char* name;
    std::string globals;  // before the XF records
    std::string label;    // the bytes of A1
    std::string want;     // its text
  } cases[] = {
      {"1251", Rec(0x0042, U16(1251)), "\xCF\xF0\xE8\xE2\xE5\xF2 \xEC\xE8\xF0", "Привет мир"},
      {"none: Windows-1252", "",
       "\x93"
       "caf\xE9\x94 \x96 \x80",
       "“café” – €"},
      {"1252", Rec(0x0042, U16(1252)),
       "\xE7"
       "a",
       "ça"},
      {"32769: Windows-1252", Rec(0x0042, U16(32769)), "\xE7", "ç"},
      {"1250", Rec(0x0042, U16(1250)), "\x8A\xE8", "Šč"},
      {"936", Rec(0x0042, U16(936)),
       "\xD6\xD0\xCE\xC4"
       "abc",
       "中文abc"},
      {"932", Rec(0x0042, U16(932)), "\x93\xFA\x96\x7B", "日本"},
      {"10000: Mac Roman", Rec(0x0042, U16(10000)), "\x8E", "é"},
      {"unknown: Windows-1252", Rec(0x0042, U16(4242)), "\xE9", "é"},
  };
  for (const auto& c : cases) {
    const std::string globals = c.globals + Xf(0, true);
    // The sheet name's bytes: "Лист" in code page 1251.
    std::string stream =
        Workbook(globals,
                 {{u"\u00CB\u00E8\u00F1\u00F2",
                   Label5(0, 0, c.label) + FormulaOf(0, 1, 0) +
                       Rec(0x0207, U16(static_cast<uint16_t>(c.label.size())) + c.label)}},
                 0x0500);
    auto wb = MustOpen(Xls(stream, u"Book"));
    ASSERT_NE(wb, nullptr) << c.name;
    EXPECT_EQ(wb->ReadAllCells(10), (Rows{{c.want, c.want}})) << c.name;
    if (std::string(c.name) == "1251") {
      EXPECT_EQ(wb->GetSheet(0)->Name(), "Лист");
    }
  }
}

// ---- Rows and sheets ----

Sheet Numbered(std::u16string name, int rows) {
  std::string r;
  for (int i = 0; i < rows; ++i) r += Number(static_cast<uint16_t>(i), 0, i);
  return {std::move(name), r};
}

TEST(XlsRowsTest, RowLimitIsTakenPerSheetFromWhatIsLeft) {
  const std::vector<Sheet> two = {Numbered(u"A", 10), Numbered(u"B", 5)};
  EXPECT_EQ(AllCells("", two).size(), 15u);
  const Rows twelve = AllCells("", two, 12);
  ASSERT_EQ(twelve.size(), 12u);
  EXPECT_EQ(twelve[10], std::vector<std::string>{"0"});
  EXPECT_EQ(twelve[11], std::vector<std::string>{"1"});
  // Three sheets of 10, 1 and 5 rows under a limit of 13 give 10 + 1 + 2 rows.
  const Rows thirteen =
      AllCells("", {Numbered(u"A", 10), Numbered(u"B", 1), Numbered(u"C", 5)}, 13);
  ASSERT_EQ(thirteen.size(), 13u);
  EXPECT_EQ(thirteen[12], std::vector<std::string>{"1"});
  EXPECT_EQ(AllCells("", two, 10).size(), 10u);
  EXPECT_EQ(AllCells("", two, 0).size(), 0u);
}

TEST(XlsRowsTest, EmptySheetsGiveNoRows) {
  const Rows rows = AllCells(Sst({u"one", u"three"}),
                             {{u"1", LabelSst(0, 0, 0)}, {u"2", ""}, {u"3", LabelSst(1, 0, 1)}});
  EXPECT_EQ(rows, (Rows{{"one"}, {}, {"three"}}));
}

TEST(XlsRowsTest, SheetsThatEndEarly) {
  // The second sheet's records stop before its EOF: the cells read stay, "EOF" is written.
  std::string stream =
      Workbook(Sst({u"a", u"b"}), {{u"1", LabelSst(0, 0, 0)}, {u"2", LabelSst(0, 0, 1)}});
  stream.resize(stream.size() - 4);  // drop the last EOF record
  // The chain's unused tail reads as empty records of id 0: the walk ends at the chain's end,
  // with "EOF" when the tail holds whole headers, else "unexpected EOF".
  for (size_t tail : {0, 2}) {
    // An unknown record fills the stream up to `tail` bytes before a 64-byte boundary.
    const size_t target = (stream.size() + 4 + tail + 63) / 64 * 64 - tail;
    const std::string padded = stream + Rec(0x1234, std::string(target - stream.size() - 4, 'p'));
    std::vector<std::string> diag;
    auto wb = MustOpen(Xls(padded), &diag);
    ASSERT_NE(wb, nullptr);
    EXPECT_EQ(wb->ReadAllCells(10), (Rows{{"a"}, {"b"}}));
    EXPECT_EQ(diag, std::vector<std::string>{tail ? "unexpected EOF" : "EOF"});
  }
  std::vector<std::string> diag;

  // A sheet whose position lies past the stream gives an empty sheet and the same line.
  std::string far = Workbook("", {{u"1", Number(0, 0, 1)}});
  const size_t pos = far.find(std::string("\x85\x00", 2)) + 4;
  far.replace(pos, 4, U32(0x00FFFFFF));
  diag.clear();
  auto wb2 = MustOpen(Xls(far), &diag);
  ASSERT_NE(wb2, nullptr);
  EXPECT_TRUE(wb2->ReadAllCells(10).empty());
  EXPECT_EQ(diag, std::vector<std::string>{"EOF"});
}

// ---- Damaged streams ----

TEST(XlsDamageTest, CutAndFlippedStreamsNeverFail) {
  const std::string xfs = Xf(0) + Xf(14) + FormatRec(164, u"yyyy") + Xf(164);
  const std::string globals = xfs + Sst({u"alpha", u"身份证", u"gamma"});
  const std::string sheet = LabelSst(0, 0, 0) + LabelSst(0, 1, 1) + MulRk(1, 0, {6, 10, 14}, 2, 1) +
                            MulBlank(2, 0, 5) + UrlLink(3, 4, 0, 2, u"d", u"u") +
                            FileLink(5, 0, "x", u"y") + Label(6, 0, u"lab") + Formula(7, 0) +
                            RowRec(8) + Number(9, 9, 1.5) + Rk(10, 0, 0x3FF00000, 2);
  const std::string stream = Workbook(globals, {{u"S", sheet}, {u"T", sheet}});
  std::vector<std::string> variants;
  for (size_t n = 0; n < stream.size(); n += 7) variants.push_back(stream.substr(0, n));
  uint32_t x = 12345;
  for (int i = 0; i < 150; ++i) {
    std::string v = stream;
    for (int k = 0; k < 4; ++k) {
      x = x * 1103515245u + 12345u;
      v[(x >> 8) % v.size()] = static_cast<char>(x >> 24);
    }
    variants.push_back(v);
  }
  for (const std::string& v : variants) {
    const std::string file = Xls(v);
    auto wb = WorkBook::OpenReader(ole2::OwnedMemorySource(file), "");
    if (!wb || !*wb) continue;
    (*wb)->SetDiagnostics([](std::string_view) {});
    const Rows rows = (*wb)->ReadAllCells(999999);
    EXPECT_LE(rows.size(), 2u * 65536);
    for (int s = 0; s < (*wb)->NumSheets(); ++s) (*wb)->GetSheet(s);
  }
}

TEST(XlsDamageTest, OverlappingSheetsAreBounded) {
  // 20000 sheets that all start at the first record and have no EOF of their own: each walk
  // would read the whole stream. Together the walks read at most twice the stream and 1 MiB.
  std::string stream = Bof();
  for (int i = 0; i < 20000; ++i) stream += Rec(0x0085, U32(0) + std::string("\0\0\x01\0S", 5));
  stream += Number(0, 0, 1) + Eof();
  auto wb = MustOpen(Xls(stream));
  ASSERT_NE(wb, nullptr);
  EXPECT_EQ(wb->NumSheets(), 20000);
  const Rows rows = wb->ReadAllCells(999999);
  EXPECT_LE(rows.size(), 20000u);
  EXPECT_GT(rows.size(), 0u);
  EXPECT_EQ(rows[0], std::vector<std::string>{"1"});
}

// ---- Differential test against python3-xlrd ----

namespace fs = std::filesystem;

std::string FromHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

using CellKey = std::tuple<size_t, uint32_t, uint32_t>;

struct PeerBook {
  bool encrypted = false;
  bool error = false;
  std::map<CellKey, std::string> cells;
  // Per sheet: the texts of its URL links, and how many links it has of other kinds.
  std::map<size_t, std::multiset<std::string>> url_links;
  std::map<size_t, size_t> other_links;
};

TEST(XlsPeerTest, CellTextsMatchXlrd) {
  std::vector<std::string> files = {SARVO_SOURCE_DIR
                                    "/office-parse/xls-parse/testdata/lo_biff8.xls"};
  const fs::path corpus = fs::path(cfb_testing::SharedDir()) / "corpus" / "xls";
  if (fs::exists(corpus)) {
    for (const auto& e : fs::directory_iterator(corpus)) {
      if (e.path().extension() == ".xls") files.push_back(e.path().string());
    }
  }
  std::sort(files.begin() + 1, files.end());
  const bool with_corpus = files.size() > 1;
  const std::string python = cfb_testing::PeerPython("olefile, xlrd");
  if (python.empty()) GTEST_SKIP() << "python3-xlrd or python3-olefile is not installed";
  // A generated workbook with what the committed one lacks: a chart's substream between a
  // sheet's cells, and BOOLERR cells.
  const fs::path made =
      fs::temp_directory_path() / ("sarvo-xls-peer-" + std::to_string(::getpid()) + ".xls");
  std::ofstream(made, std::ios::binary) << Xls(Workbook(
      Xf(0) + Sst({u"before", u"after"}),
      {{u"S", MulRk(0, 0, {0x6, 0xA}, 1) + ChartSubstream(Number(0, 0, 99) + Number(1, 0, 98)) +
                  LabelSst(1, 0, 1) + BoolErr(2, 0, 1) + BoolErr(2, 1, 0) +
                  BoolErr(2, 2, 0x07, true) + Number(2, 3, 5)},
       {u"T", LabelSst(0, 0, 0)}}));
  files.push_back(made.string());
  const struct Remove {
    fs::path path;
    ~Remove() { fs::remove(path); }
  } remove_made{made};
  std::string cmd = python + " '" SARVO_SOURCE_DIR "/office-parse/xls/testdata/xlrd_peer.py'";
  for (const auto& f : files) cmd += " '" + f + "'";
  std::map<std::string, PeerBook> peer;
  PeerBook* cur = nullptr;
  for (const std::string& line : cfb_testing::Lines(cfb_testing::Capture(cmd))) {
    std::vector<std::string> cols;
    std::stringstream ss(line);
    for (std::string c; std::getline(ss, c, '\t');) cols.push_back(c);
    if (cols.empty()) continue;
    if (cols[0] == "FILE") {
      cur = &peer[cols.at(1)];
    } else if (cols[0] == "ENCRYPTED" && cur) {
      cur->encrypted = true;
    } else if (cols[0] == "ERROR" && cur) {
      cur->error = true;
    } else if (cols[0] == "CELL" && cur) {
      const CellKey key{std::stoul(cols.at(1)), std::stoul(cols.at(2)), std::stoul(cols.at(3))};
      cur->cells[key] = FromHex(cols.size() > 4 ? cols[4] : "");
    } else if (cols[0] == "LINK" && cur) {
      const size_t sheet = std::stoul(cols.at(1));
      if (cols.size() > 2) {
        cur->url_links[sheet].insert(FromHex(cols[2]));
      } else {
        ++cur->other_links[sheet];
      }
    }
  }
  size_t compared = 0;
  for (const std::string& f : files) {
    SCOPED_TRACE(f);
    ASSERT_TRUE(peer.count(f));
    const PeerBook& p = peer.at(f);
    ASSERT_FALSE(p.error);
    auto wb = WorkBook::Open(f, "utf-8");
    // A workbook that xlrd refuses as encrypted fails to open: none of its text is read.
    if (p.encrypted) {
      ASSERT_FALSE(wb.has_value());
      EXPECT_EQ(wb.error().message, kEncrypted);
      continue;
    }
    ASSERT_TRUE(wb.has_value()) << wb.error().message;
    ASSERT_NE(*wb, nullptr);
    (*wb)->SetDiagnostics([](std::string_view) {});
    std::map<CellKey, std::string> ours;
    std::map<size_t, std::multiset<std::string>> our_links;
    (*wb)->ForEachRow(999999, [&](const RowView& row) {
      for (const RowText& t : row.cells) {
        if (t.link) {
          our_links[row.sheet].insert(std::string(t.text));
        } else {
          ours[{row.sheet, row.row, t.col}] = std::string(t.text);
        }
      }
      return true;
    });
    // Every URL link gives its text once; other links at most one text each, not compared.
    for (const auto& [sheet, texts] : our_links) {
      std::multiset<std::string> urls;
      const auto want = p.url_links.find(sheet);
      const size_t others = p.other_links.count(sheet) ? p.other_links.at(sheet) : 0;
      for (const std::string& t : texts) {
        if (want != p.url_links.end() && want->second.count(t) > urls.count(t)) urls.insert(t);
      }
      EXPECT_EQ(urls, want == p.url_links.end() ? std::multiset<std::string>{} : want->second)
          << "sheet " << sheet;
      EXPECT_LE(texts.size() - urls.size(), others)
          << "sheet " << sheet;  // an empty one shows none
      compared += texts.size();
    }
    for (const auto& [sheet, texts] : p.url_links) {
      EXPECT_TRUE(our_links.count(sheet)) << "sheet " << sheet << ": no link of ours";
    }
    for (const auto& [key, want] : p.cells) {
      const auto& [s, r, c] = key;
      auto it = ours.find(key);
      EXPECT_TRUE(it != ours.end() && it->second == want)
          << "sheet " << s << " row " << r << " col " << c << ": ours \""
          << (it == ours.end() ? "(none)" : it->second) << "\", xlrd \"" << want << "\"";
      ++compared;
    }
    for (const auto& [key, text] : ours) {
      const auto& [s, r, c] = key;
      EXPECT_TRUE(p.cells.count(key))
          << "sheet " << s << " row " << r << " col " << c << ": only ours has \"" << text << "\"";
    }
  }
  // The committed workbook alone holds a few dozen cells; the corpus adds hundreds.
  EXPECT_GT(compared, with_corpus ? 100u : 20u);
}

}  // namespace
}  // namespace sarvo::xls
