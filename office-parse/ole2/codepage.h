// The 8-bit text of the office binary formats as UTF-8: Word's 8-bit pieces and PowerPoint's
// 8-bit text atoms are Windows-1252, the strings of a BIFF5 workbook are in the code page that
// its CODEPAGE record names. Converted with ICU.
#ifndef SARVO_OFFICE_PARSE_OLE2_CODEPAGE_H_
#define SARVO_OFFICE_PARSE_OLE2_CODEPAGE_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

struct UConverter;

namespace sarvo::ole2 {

// Decodes the text of one Windows code page. A single-byte code page is read through a table
// of its 256 characters made when it is opened, so decoding is a lookup per byte and needs no
// converter state; a multi-byte one (932, 936, 949, 950, ...) keeps an ICU converter, and is
// then used by one task at a time. Bytes that the code page does not define become U+FFFD.
class CodePage {
 public:
  // The decoder of a code page as office files number it: 1250 to 1258, 874, 932, 936, 949,
  // 950, the DOS code pages (437, 850, 866, ...), 367 (ASCII), 10000 and 32768 (Mac Roman),
  // 32769 (Windows-1252) and the other Mac code pages 100xx. A number that names no code page
  // ICU knows (0 among them) gives the Windows-1252 decoder.
  explicit CodePage(uint32_t codepage);
  ~CodePage();
  CodePage(const CodePage&) = delete;
  CodePage& operator=(const CodePage&) = delete;

  // The Windows-1252 decoder, made once and shared: safe to use from any thread.
  static const CodePage& Windows1252();

  // The code page that was asked for, and whether ICU knew it (else Windows-1252 is used).
  uint32_t codepage() const { return codepage_; }
  bool known() const { return known_; }

  // Appends the UTF-8 of `bytes` to out. Runs of ASCII bytes are copied as they are (in every
  // code page read here they stand for themselves).
  void Append(std::string_view bytes, std::string& out) const;
  std::string Decode(std::string_view bytes) const {
    std::string out;
    Append(bytes, out);
    return out;
  }

 private:
  bool Open(const char* name);
  void AppendMultiByte(std::string_view bytes, std::string& out) const;

  uint32_t codepage_ = 0;
  bool known_ = false;
  // Single-byte code pages: the UTF-8 of each byte (at most 4 bytes) and its length.
  bool single_byte_ = true;
  std::array<std::array<char, 4>, 256> utf8_{};
  std::array<uint8_t, 256> utf8_len_{};
  // Multi-byte code pages.
  struct Closer {
    void operator()(UConverter* c) const;
  };
  std::unique_ptr<UConverter, Closer> converter_;
};

}  // namespace sarvo::ole2

#endif  // SARVO_OFFICE_PARSE_OLE2_CODEPAGE_H_
