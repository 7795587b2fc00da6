// Test support: builds BIFF8 and BIFF5 workbook streams record by record and wraps them in a
// compound file.
#ifndef SARVO_OFFICE_PARSE_XLS_TESTDATA_BIFF_BUILDER_H_
#define SARVO_OFFICE_PARSE_XLS_TESTDATA_BIFF_BUILDER_H_

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "office-parse/ole2/testdata/cfb_builder.h"

namespace sarvo::biff_testing {

inline std::string U16(uint16_t v) {
  return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
}
inline std::string U32(uint32_t v) { return U16(v & 0xFFFF) + U16(static_cast<uint16_t>(v >> 16)); }
inline std::string F64(double d) {
  std::string s(8, '\0');
  std::memcpy(s.data(), &d, 8);
  return s;
}
inline std::string Rec(uint16_t id, const std::string& body) {
  return U16(id) + U16(static_cast<uint16_t>(body.size())) + body;
}

// A BIFF8 string body without its length: flags byte and characters (8-bit when every
// character is below 256, else 16-bit).
inline std::string Chars(std::u16string_view s, bool force_wide = false) {
  bool wide = force_wide;
  for (char16_t c : s) wide = wide || c > 0xFF;
  std::string out(1, static_cast<char>(wide ? 1 : 0));
  for (char16_t c : s) out += wide ? U16(c) : std::string(1, static_cast<char>(c));
  return out;
}
// Length (u16) then the string.
inline std::string Str16(std::u16string_view s) {
  return U16(static_cast<uint16_t>(s.size())) + Chars(s);
}

inline std::string Bof(uint16_t ver = 0x0600, uint16_t type = 0x0005) {
  std::string b = U16(ver) + U16(type);
  if (ver == 0x0600)
    b += U16(0) + U16(1997) + U32(0) + U32(6);
  else
    b += U16(0) + U16(1993);
  return Rec(0x0809, b);
}
inline std::string Eof() { return Rec(0x000A, ""); }
inline std::string Sst(const std::vector<std::u16string>& strings) {
  std::string b =
      U32(static_cast<uint32_t>(strings.size())) + U32(static_cast<uint32_t>(strings.size()));
  for (const auto& s : strings) b += Str16(s);
  return Rec(0x00FC, b);
}
inline std::string Xf(uint16_t format, bool biff5 = false) {
  std::string b = U16(0) + U16(format);
  b.resize(biff5 ? 16 : 20, '\0');
  return Rec(0x00E0, b);
}
inline std::string FormatRec(uint16_t index, std::u16string_view s) {
  return Rec(0x041E, U16(index) + Str16(s));
}
inline std::string DateMode(uint16_t m) { return Rec(0x0022, U16(m)); }
inline std::string LabelSst(uint16_t r, uint16_t c, uint32_t i) {
  return Rec(0x00FD, U16(r) + U16(c) + U16(0) + U32(i));
}
inline std::string Label(uint16_t r, uint16_t c, std::u16string_view s) {
  return Rec(0x0204, U16(r) + U16(c) + U16(0) + Str16(s));
}
// A BIFF5 label: length, then raw bytes.
inline std::string Label5(uint16_t r, uint16_t c, std::string_view bytes) {
  return Rec(0x0204, U16(r) + U16(c) + U16(0) + U16(static_cast<uint16_t>(bytes.size())) +
                         std::string(bytes));
}
inline std::string Number(uint16_t r, uint16_t c, double v, uint16_t xf = 0) {
  return Rec(0x0203, U16(r) + U16(c) + U16(xf) + F64(v));
}
inline std::string Rk(uint16_t r, uint16_t c, uint32_t rk, uint16_t xf = 0) {
  return Rec(0x027E, U16(r) + U16(c) + U16(xf) + U32(rk));
}
inline std::string MulRk(uint16_t r, uint16_t first, const std::vector<uint32_t>& rks,
                         uint16_t last, uint16_t xf = 0) {
  std::string b = U16(r) + U16(first);
  for (uint32_t rk : rks) b += U16(xf) + U32(rk);
  return Rec(0x00BD, b + U16(last));
}
inline std::string MulBlank(uint16_t r, uint16_t first, uint16_t last) {
  std::string b = U16(r) + U16(first);
  for (uint32_t c = first; c <= last; ++c) b += U16(0);
  return Rec(0x00BE, b + U16(last));
}
inline std::string Blank(uint16_t r, uint16_t c) { return Rec(0x0201, U16(r) + U16(c) + U16(0)); }
// A FORMULA record whose cached result is the 8 bytes `result`, under XF index xf.
inline std::string FormulaResult(uint16_t r, uint16_t c, const std::string& result,
                                 uint16_t xf = 0) {
  return Rec(0x0006, U16(r) + U16(c) + U16(xf) + result + U16(0) + U32(0) + U16(3) + "\x1e\x2a");
}
// A formula whose cached result is the number v.
inline std::string Formula(uint16_t r, uint16_t c, double v = 42, uint16_t xf = 0) {
  return FormulaResult(r, c, F64(v), xf);
}
// A formula whose cached result is not a number: type 0 a string (in the STRING record that
// follows), 1 a boolean, 2 an error, 3 an empty string; value is the boolean or error code.
inline std::string FormulaOf(uint16_t r, uint16_t c, uint8_t type, uint8_t value = 0) {
  std::string result(8, '\0');
  result[0] = static_cast<char>(type);
  result[2] = static_cast<char>(value);
  result[6] = result[7] = '\xFF';
  return FormulaResult(r, c, result);
}
// A BOOLERR cell: a boolean (value 0 or 1) or, when `error`, the error code `value`.
inline std::string BoolErr(uint16_t r, uint16_t c, uint8_t value, bool error = false) {
  return Rec(0x0205, U16(r) + U16(c) + U16(0) + std::string(1, static_cast<char>(value)) +
                         std::string(1, error ? '\x01' : '\0'));
}
// An embedded chart's substream as a sheet holds it: its BOF (type 0x20), `records` and its
// EOF.
inline std::string ChartSubstream(const std::string& records) {
  return Bof(0x0600, 0x0020) + records + Eof();
}
// The FILEPASS record of RC4 encryption (type 1, version 1.1, salt, verifier and its hash).
inline std::string FilePass() {
  return Rec(0x002F, U16(1) + U16(1) + U16(1) + std::string(48, '\x5A'));
}
// The STRING record with a string formula's result.
inline std::string StringRec(std::u16string_view s) { return Rec(0x0207, Str16(s)); }
inline std::string RowRec(uint16_t r) {
  return Rec(0x0208, U16(r) + U16(0) + U16(1) + U16(255) + U16(0) + U16(0) + U32(0x100));
}
inline std::string Utf16Z(std::u16string_view s) {
  std::string out;
  for (char16_t c : s) out += U16(c);
  return out + U16(0);
}
// The class id that opens every HLINK record (the standard hyperlink object).
inline std::string HlinkClassId() {
  return std::string("\xD0\xC9\xEA\x79\xF9\xBA\xCE\x11\x8C\x82\x00\xAA\x00\x4B\xA9\x0B", 16);
}
// A URL hyperlink over rows r1..r2, columns c1..c2.
inline std::string UrlLink(uint16_t r1, uint16_t r2, uint16_t c1, uint16_t c2,
                           std::u16string_view desc, std::u16string_view url) {
  std::string b = U16(r1) + U16(r2) + U16(c1) + U16(c2) + HlinkClassId() + U32(2) + U32(0x17);
  b += U32(static_cast<uint32_t>(desc.size() + 1)) + Utf16Z(desc);
  b += std::string("\xE0\xC9\xEA\x79\xF9\xBA\xCE\x11\x8C\x82\x00\xAA\x00\x4B\xA9\x0B", 16);
  b += U32(static_cast<uint32_t>(2 * (url.size() + 1))) + Utf16Z(url);
  return Rec(0x01B8, b);
}
// A file hyperlink with a short 8-bit path and a Unicode path.
inline std::string FileLink(uint16_t r, uint16_t c, std::string_view shortpath,
                            std::u16string_view path) {
  std::string b = U16(r) + U16(r) + U16(c) + U16(c) + HlinkClassId() + U32(2) + U32(0x01);
  b += std::string("\x03\x03\x00\x00\x00\x00\x00\x00\xC0\x00\x00\x00\x00\x00\x00\x46", 16);
  b += U16(0) + U32(static_cast<uint32_t>(shortpath.size() + 1)) + std::string(shortpath) +
       std::string(1, '\0');
  b += std::string(24, '\0');
  std::string unicode;
  for (char16_t ch : path) unicode += U16(ch);
  b += U32(static_cast<uint32_t>(unicode.size() + 6)) + U32(static_cast<uint32_t>(unicode.size())) +
       U16(3) + unicode;
  return Rec(0x01B8, b);
}

// One sheet: its name and its cell records (BOF and EOF are added).
struct Sheet {
  std::u16string name;
  std::string records;
};

// A workbook stream: a globals BOF, `globals` records, one BOUNDSHEET per sheet, EOF, then
// each sheet's substream. BIFF5 sheet names are raw bytes.
inline std::string Workbook(const std::string& globals, const std::vector<Sheet>& sheets,
                            uint16_t ver = 0x0600) {
  const bool biff5 = ver != 0x0600;
  std::vector<size_t> patch;
  std::string s = Bof(ver, 0x0005) + globals;
  for (const auto& sh : sheets) {
    patch.push_back(s.size() + 4);
    std::string name_body;
    if (biff5) {
      for (char16_t c : sh.name) name_body += static_cast<char>(c);
    } else {
      name_body = Chars(sh.name);
    }
    s += Rec(0x0085, U32(0) + std::string("\0\0", 2) +
                         std::string(1, static_cast<char>(sh.name.size())) + name_body);
  }
  s += Eof();
  for (size_t i = 0; i < sheets.size(); ++i) {
    const std::string pos = U32(static_cast<uint32_t>(s.size()));
    s.replace(patch[i], 4, pos);
    s += Bof(ver, 0x0010) + sheets[i].records + Eof();
  }
  return s;
}

// The workbook stream in a compound file under `name` ("Workbook" or "Book").
inline std::string Xls(const std::string& stream, std::u16string name = u"Workbook") {
  return cfb_testing::BuildStreams({{name, stream}});
}

// A two-cell workbook cut inside its compound-file directory: its reader fails.
inline std::string CutWorkbook() {
  const std::string book =
      Xls(Workbook(Sst({u"ab", u"cd"}), {{u"S", LabelSst(0, 0, 0) + LabelSst(1, 0, 1)}}));
  return book.substr(0, 1100);
}

// A workbook encrypted with RC4 whose only cell holds `text`: its FILEPASS record follows the
// globals BOF (the records after it are left plain, so only the FILEPASS stands between the
// reader and the text).
inline std::string EncryptedWorkbook(std::u16string_view text) {
  return Xls(Workbook(FilePass() + Sst({std::u16string(text)}), {{u"S", LabelSst(0, 0, 0)}}));
}

// A compound file with no workbook stream: the workbook reader gives an empty text.
inline std::string CompoundFileWithoutAWorkbook() {
  return cfb_testing::BuildStreams({{u"WordDocument", std::string(600, 'w')}});
}

}  // namespace sarvo::biff_testing

#endif  // SARVO_OFFICE_PARSE_XLS_TESTDATA_BIFF_BUILDER_H_
