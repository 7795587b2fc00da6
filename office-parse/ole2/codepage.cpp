// Code-page text to UTF-8: a table per single-byte code page, an ICU converter otherwise.
#include "office-parse/ole2/codepage.h"

#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "office-parse/ole2/icustatus.h"
#include "utils/utilfunc/utf8.h"

namespace sarvo::ole2 {
namespace {

constexpr uint32_t kWindows1252 = 1252;

// Where ASCII runs end: the first byte at or above 0x80. Words of eight bytes are tested at
// once, four at a time, since most office text is ASCII throughout.
size_t AsciiPrefix(std::string_view s) {
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  const char* p = s.data();
  const size_t n = s.size();
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    uint64_t w[4];
    std::memcpy(w, p + i, sizeof w);
    if (((w[0] | w[1] | w[2] | w[3]) & kHigh) != 0) break;
  }
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, sizeof w);
    if ((w & kHigh) != 0) break;
  }
  while (i < n && static_cast<unsigned char>(p[i]) < 0x80) ++i;
  return i;
}

}  // namespace

void CodePage::Closer::operator()(UConverter* c) const { ucnv_close(c); }

CodePage::CodePage(uint32_t codepage) : codepage_(codepage) {
  std::vector<std::string> names;
  switch (codepage) {
    case 367:
      names = {"US-ASCII"};
      break;
    case 10000:
    case 32768:
      names = {"macintosh"};
      break;
    case 32769:
      names = {"windows-1252"};
      break;
    case 0:
    case 1200:  // UTF-16: no code page of 8-bit text
      break;
    default: {
      const std::string n = std::to_string(codepage);
      names = {"windows-" + n, "cp" + n, "ibm-" + n};
      break;
    }
  }
  for (const std::string& name : names) {
    if (Open(name.c_str())) {
      known_ = true;
      return;
    }
  }
  Open("windows-1252");
}

CodePage::~CodePage() = default;

const CodePage& CodePage::Windows1252() {
  static const CodePage page(kWindows1252);
  return page;
}

bool CodePage::Open(const char* name) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, Closer> cnv(ucnv_open(name, &status));
  ThrowIfOutOfMemory(status);
  if (U_FAILURE(status) || !cnv) return false;
  single_byte_ = ucnv_getMinCharSize(cnv.get()) == 1 && ucnv_getMaxCharSize(cnv.get()) == 1;
  if (!single_byte_) {
    converter_ = std::move(cnv);
    return true;
  }
  for (int b = 0; b < 256; ++b) {
    const char byte = static_cast<char>(b);
    UChar units[4];
    status = U_ZERO_ERROR;
    const int32_t n = ucnv_toUChars(cnv.get(), units, 4, &byte, 1, &status);
    ThrowIfOutOfMemory(status);
    char32_t c = utilfunc::kReplacementChar;
    if (U_SUCCESS(status) && n == 1 && !U16_IS_SURROGATE(units[0])) c = units[0];
    // ICU gives the control character SUB for a byte that a single-byte table leaves out.
    if (c == 0x1A && b != 0x1A) c = utilfunc::kReplacementChar;
    std::string utf8;
    utilfunc::AppendRune(utf8, c);
    utf8_len_[b] = static_cast<uint8_t>(utf8.size());
    std::copy(utf8.begin(), utf8.end(), utf8_[b].begin());
  }
  return true;
}

void CodePage::Append(std::string_view bytes, std::string& out) const {
  if (!single_byte_) {
    AppendMultiByte(bytes, out);
    return;
  }
  while (!bytes.empty()) {
    const size_t ascii = AsciiPrefix(bytes);
    out.append(bytes.data(), ascii);
    bytes.remove_prefix(ascii);
    // The bytes above 0x7F, until the next ASCII one.
    size_t i = 0;
    for (; i < bytes.size() && static_cast<unsigned char>(bytes[i]) >= 0x80; ++i) {
      const auto b = static_cast<unsigned char>(bytes[i]);
      out.append(utf8_[b].data(), utf8_len_[b]);
    }
    bytes.remove_prefix(i);
  }
}

void CodePage::AppendMultiByte(std::string_view bytes, std::string& out) const {
  // A trail byte may lie in the ASCII range: only a text that is ASCII throughout is copied.
  if (AsciiPrefix(bytes) == bytes.size()) {
    out.append(bytes);
    return;
  }
  // A character takes at least one byte and at most two UTF-16 units.
  std::vector<UChar> units(2 * bytes.size() + 1);
  UErrorCode status = U_ZERO_ERROR;
  const int32_t n =
      ucnv_toUChars(converter_.get(), units.data(), static_cast<int32_t>(units.size()),
                    bytes.data(), static_cast<int32_t>(bytes.size()), &status);
  ThrowIfOutOfMemory(status);
  if (U_FAILURE(status)) return;
  const size_t start = out.size();
  out.resize(start + 3 * static_cast<size_t>(n));
  int32_t written = 0;
  int32_t subs = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data() + start, static_cast<int32_t>(out.size() - start), &written,
                     units.data(), n, 0xFFFD, &subs, &status);
  ThrowIfOutOfMemory(status);
  out.resize(U_SUCCESS(status) ? start + static_cast<size_t>(written) : start);
}

}  // namespace sarvo::ole2
