// A small RTF reader: control words, groups, skipped destinations, \uN with its fallback and
// \'hh bytes decoded through the document's (or the current font's) code page with iconv.
#include <iconv.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "content-extract-engine/contenttotext/docreaders/docreaders.h"
#include "utils/utilfunc/limits.h"

namespace sarvo::docreaders {
namespace {

// The code page used until an \ansicpg, \mac, \pc or \pca word sets another, and the converter
// Decoder falls back to when one for the requested code page cannot be opened.
constexpr int kDefaultCodePage = 1252;

// Encodes one code point as UTF-8 in one to four bytes. For example 0xE9 takes the two-byte
// branch: 0xC0|(0xE9>>6) gives 0xC3, and 0x80|(0xE9&0x3F) gives 0xA9.
void AppendUtf8(std::string& out, uint32_t cp) {
  // Values past the Unicode range and lone surrogate values become U+FFFD, so every output is
  // valid UTF-8.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The code page that an \fcharset value stands for; 0 when it names none or, for ANSI (0)
// and DEFAULT (1), the document's own code page.
int CharsetCodePage(int charset) {
  // A charset that is not listed gives 0. Decoding then uses ansi_cpg_, because the font table
  // records no entry for a 0 result.
  switch (charset) {
    case 77:
      return 10000;
    case 128:
      return 932;
    case 129:
      return 949;
    case 130:
      return 1361;
    case 134:
      return 936;
    case 136:
      return 950;
    case 161:
      return 1253;
    case 162:
      return 1254;
    case 163:
      return 1258;
    case 177:
      return 1255;
    case 178:
      return 1256;
    case 186:
      return 1257;
    case 204:
      return 1251;
    case 222:
      return 874;
    case 238:
      return 1250;
    case 254:
      return 437;
    case 255:
      return 850;
    default:
      return 0;
  }
}

std::string IconvName(int code_page) {
  // The listed code pages get explicit iconv names. Every other one is named "CP" plus its number,
  // so 1252 gives "CP1252".
  switch (code_page) {
    case 10000:
      return "MACINTOSH";
    case 65001:
      return "UTF-8";
    case 20936:
      return "GB2312";
    case 54936:
      return "GB18030";
    case 949:
      return "UHC";
    case 950:
      return "BIG5";
    case 1361:
      return "JOHAB";
    default:
      return "CP" + std::to_string(code_page);
  }
}

// Converts byte runs to UTF-8, one converter per code page, opened on first use.
class Decoder {
 public:
  // Converters that failed to open are cached as (iconv_t)-1 and must not be closed.
  ~Decoder() {
    for (auto& [cp, cd] : converters_) {
      if (cd != reinterpret_cast<iconv_t>(-1)) iconv_close(cd);
    }
  }
  // Appends the UTF-8 form of `bytes` to `out`. An unopenable code page falls back to the default
  // one. If that also fails, each byte becomes the code point of the same value.
  void Decode(int code_page, std::string_view bytes, std::string& out) {
    iconv_t cd = Converter(code_page);
    if (cd == reinterpret_cast<iconv_t>(-1)) cd = Converter(kDefaultCodePage);
    if (cd == reinterpret_cast<iconv_t>(-1)) {
      for (unsigned char c : bytes) AppendUtf8(out, c);
      return;
    }
    // Resets the shift state, since the cached converter is reused across runs and an earlier run
    // may have left it mid-sequence.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    std::array<char, 4096> buf;
    char* in = const_cast<char*>(bytes.data());
    size_t in_left = bytes.size();
    while (in_left > 0) {
      char* o = buf.data();
      size_t o_left = buf.size();
      // Converts through a 4096-byte buffer. E2BIG only means the buffer filled: its contents are
      // appended and the loop continues with the remaining input.
      const size_t r = iconv(cd, &in, &in_left, &o, &o_left);
      out.append(buf.data(), buf.size() - o_left);
      if (r == static_cast<size_t>(-1)) {
        if (errno == E2BIG) continue;
        // An invalid or cut-off sequence: one replacement character for its first byte.
        AppendUtf8(out, 0xFFFD);
        ++in;
        --in_left;
        // Resets the converter after skipping the bad byte, so the next byte is read from a clean
        // state.
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
      }
    }
  }

 private:
  // Opens each code page at most once. A failed iconv_open is cached too, so it is not retried for
  // every run.
  iconv_t Converter(int code_page) {
    auto it = converters_.find(code_page);
    if (it != converters_.end()) return it->second;
    iconv_t cd = iconv_open("UTF-8", IconvName(code_page).c_str());
    converters_[code_page] = cd;
    return cd;
  }
  std::map<int, iconv_t> converters_;
};

// Destinations whose content is not document text.
const std::unordered_set<std::string_view>& SkippedDestinations() {
  // Built once on first use. Membership is checked only outside the font table, after \bin and
  // \fonttbl have been handled.
  static const std::unordered_set<std::string_view> names = {
      "colortbl",
      "stylesheet",
      "info",
      "pict",
      "object",
      "objdata",
      "themedata",
      "colorschememapping",
      "latentstyles",
      "datastore",
      "xmlnstbl",
      "listtable",
      "listoverridetable",
      "rsidtbl",
      "generator",
      "filetbl",
      "revtbl",
      "pgdsctbl",
      "mmathPr",
      "fldinst",
      "datafield",
      "template",
      "operator",
      "author",
      "title",
      "subject",
      "keywords",
      "comment",
      "company",
      "userprops",
      "falt",
      "panose",
      "bkmkstart",
      "bkmkend",
      "nonshppict",
      "shppict",
      "blipuid",
      "protusertbl",
      "wgrffmtfilter",
      "fchars",
      "lchars",
      "docvar",
      "xmlopen",
      "xmlclose",
  };
  return names;
}

// Per-group settings. '{' pushes a copy and '}' restores it, so a change made inside a group ends
// with that group.
struct GroupState {
  bool skip = false;
  bool in_font_table = false;
  int uc = 1;         // fallback characters after \uN
  int code_page = 0;  // 0: the document's code page
};

class RtfParser {
 public:
  explicit RtfParser(std::string_view in) : in_(in) {}

  Result<std::string> Run() {
    // The loop below starts again at position 0. The first '{' is pushed as a group, and \rtf1 is
    // read as a control word that does nothing.
    if (in_.substr(0, 5) != "{\\rtf") return Fail("rtf: not an RTF document");
    std::vector<GroupState> stack;
    stack.reserve(64);
    GroupState state;
    while (pos_ < in_.size()) {
      const char c = in_[pos_++];
      if (c == '{') {
        // Nesting is capped so that hostile input cannot grow the state stack without bound.
        if (stack.size() >= static_cast<size_t>(limits::kRtfDepthLimit)) {
          return Fail("rtf: groups nested too deeply");
        }
        stack.push_back(state);
        continue;
      }
      if (c == '}') {
        // Flushing here keeps a multi-byte sequence from spanning a group boundary. A '}' with no
        // open group keeps the current state.
        Flush();
        if (!stack.empty()) {
          state = stack.back();
          stack.pop_back();
        }
        fallback_left_ = 0;
        continue;
      }
      if (c == '\\') {
        ControlSymbolOrWord(state);
        continue;
      }
      if (c == '\r' || c == '\n') continue;
      // Font names and skipped destinations contribute no text. Line breaks in the source are
      // never text.
      if (state.skip || state.in_font_table) continue;
      if (fallback_left_ > 0) {
        --fallback_left_;
        continue;
      }
      AddByte(state, c);
    }
    Flush();
    return std::move(out_);
  }

 private:
  int CodePage(const GroupState& s) const { return s.code_page != 0 ? s.code_page : ansi_cpg_; }

  // Bytes are collected in runs that share one code page. A change of code page flushes the
  // previous run so that each run is decoded by its own converter.
  void AddByte(const GroupState& s, char c) {
    const int cp = CodePage(s);
    if (!pending_.empty() && pending_cp_ != cp) Flush();
    pending_cp_ = cp;
    pending_ += c;
  }

  void Flush() {
    if (pending_.empty()) return;
    decoder_.Decode(pending_cp_, pending_, out_);
    pending_.clear();
  }

  // Emit and EmitCodePoint flush first, so pending bytes land in out_ before the emitted text.
  void Emit(std::string_view utf8) {
    Flush();
    out_.append(utf8);
  }

  void EmitCodePoint(uint32_t cp) {
    Flush();
    AppendUtf8(out_, cp);
  }

  static int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  void ControlSymbolOrWord(GroupState& state) {
    // A backslash at the very end of the input is ignored.
    if (pos_ >= in_.size()) return;
    const char c = in_[pos_];
    const bool is_letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!is_letter) {
      ++pos_;
      ControlSymbol(state, c);
      return;
    }
    const size_t start = pos_;
    // A control word is a run of at most 32 ASCII letters.
    while (pos_ < in_.size() && pos_ - start < 32 &&
           ((in_[pos_] >= 'a' && in_[pos_] <= 'z') || (in_[pos_] >= 'A' && in_[pos_] <= 'Z'))) {
      ++pos_;
    }
    const std::string_view word = in_.substr(start, pos_ - start);
    bool has_param = false;
    int64_t param = 0;
    const size_t num_start = pos_;
    if (pos_ < in_.size() && in_[pos_] == '-') ++pos_;
    // At most 11 characters, counting a leading '-', are read as the parameter. The value
    // therefore always fits in int64_t.
    while (pos_ < in_.size() && pos_ - num_start < 11 && in_[pos_] >= '0' && in_[pos_] <= '9') {
      ++pos_;
    }
    // A lone '-' is no parameter: pos_ goes back so the '-' is read as text.
    if (pos_ > num_start && !(pos_ == num_start + 1 && in_[num_start] == '-')) {
      has_param = true;
      std::from_chars(in_.data() + num_start, in_.data() + pos_, param);
    } else {
      pos_ = num_start;
    }
    // One space after a control word is its delimiter and is consumed with it.
    if (pos_ < in_.size() && in_[pos_] == ' ') ++pos_;
    ControlWord(state, word, has_param, param);
  }

  void ControlSymbol(GroupState& state, char c) {
    switch (c) {
      case '\'': {
        // \' needs two hex digits. For example "\'e9" gives 14*16+9 = 233. If a digit is missing
        // or not hex, the digits stay in the input as text.
        if (pos_ + 2 > in_.size()) return;
        const int hi = HexValue(in_[pos_]), lo = HexValue(in_[pos_ + 1]);
        if (hi < 0 || lo < 0) return;
        pos_ += 2;
        // The digits are consumed even in a skipped group, so they are never read as text there.
        if (state.skip || state.in_font_table) return;
        if (fallback_left_ > 0) {
          --fallback_left_;
          return;
        }
        AddByte(state, static_cast<char>(hi * 16 + lo));
        return;
      }
      case '*':
        // An ignorable destination that this reader does not know: its group is skipped.
        state.skip = true;
        return;
      // Escaped backslash and braces are literal bytes. They join the current code-page run like
      // ordinary text.
      case '\\':
      case '{':
      case '}':
        if (!state.skip && !state.in_font_table) {
          if (fallback_left_ > 0) {
            --fallback_left_;
          } else {
            AddByte(state, c);
          }
        }
        return;
      case '~':
        if (!state.skip && !state.in_font_table) EmitCodePoint(0xA0);
        return;
      case '_':
        if (!state.skip && !state.in_font_table) Emit("-");
        return;
      // A backslash before a line break acts as a paragraph break.
      case '\n':
      case '\r':
        if (!state.skip && !state.in_font_table) Emit("\n");
        return;
      case '\t':
        if (!state.skip && !state.in_font_table) Emit("\t");
        return;
      default:
        return;  // \- optional hyphen, \| and others give nothing
    }
  }

  void ControlWord(GroupState& state, std::string_view word, bool has_param, int64_t param) {
    // Clamped before narrowing, so \f99999999999 selects font INT32_MAX.
    const int iparam = static_cast<int>(std::clamp<int64_t>(param, INT32_MIN, INT32_MAX));
    // Words that matter inside and outside skipped groups.
    if (word == "bin") {
      // Binary data: skip its bytes (bounded by what is left).
      const uint64_t n = has_param && param > 0 ? static_cast<uint64_t>(param) : 0;
      // \bin is handled before every state check. Its raw bytes could hold braces or backslashes
      // that would otherwise be parsed. The skip never moves past the end of the input.
      pos_ += static_cast<size_t>(std::min<uint64_t>(n, in_.size() - pos_));
      return;
    }
    if (word == "fonttbl") {
      state.in_font_table = true;
      return;
    }
    // Inside the font table only \f, \fcharset and \cpg matter. A later \cpg or \fcharset for the
    // same font overwrites the earlier value.
    if (state.in_font_table) {
      if (word == "f" && has_param) {
        font_being_defined_ = iparam;
      } else if (word == "fcharset" && has_param) {
        const int cp = CharsetCodePage(iparam);
        if (cp != 0) font_code_pages_[font_being_defined_] = cp;
      } else if (word == "cpg" && has_param && iparam > 0) {
        font_code_pages_[font_being_defined_] = iparam;
      }
      return;
    }
    // Checked before the code-page words, so a skipped destination's name never changes the
    // decoding.
    if (SkippedDestinations().count(word) != 0) {
      state.skip = true;
      return;
    }
    if (word == "ansicpg" && has_param && iparam > 0) {
      ansi_cpg_ = iparam;
      return;
    }
    if (word == "mac") {
      ansi_cpg_ = 10000;
      return;
    }
    if (word == "pc") {
      ansi_cpg_ = 437;
      return;
    }
    if (word == "pca") {
      ansi_cpg_ = 850;
      return;
    }
    // Outside the font table \f selects a font. A font with no recorded code page gives 0, which
    // means the document's code page.
    if (word == "f" && has_param) {
      auto it = font_code_pages_.find(iparam);
      state.code_page = it != font_code_pages_.end() ? it->second : 0;
      return;
    }
    if (word == "uc" && has_param) {
      state.uc = static_cast<int>(std::clamp<int64_t>(param, 0, 16));
      return;
    }
    if (state.skip) return;
    if (word == "u" && has_param) {
      int64_t v = param;
      if (v < 0) v += 65536;
      EmitUnit(static_cast<uint32_t>(v & 0xFFFF));
      // The next `uc` characters, \'hh bytes or control words are the non-Unicode fallback and are
      // dropped.
      fallback_left_ = state.uc;
      return;
    }
    if (fallback_left_ > 0) {
      // A control word inside a fallback counts as one fallback character.
      --fallback_left_;
      return;
    }
    if (word == "par" || word == "line" || word == "row" || word == "sect" || word == "page") {
      Emit("\n");
    } else if (word == "tab" || word == "cell") {
      Emit("\t");
    } else if (word == "emdash") {
      EmitCodePoint(0x2014);
    } else if (word == "endash") {
      EmitCodePoint(0x2013);
    } else if (word == "bullet") {
      EmitCodePoint(0x2022);
    } else if (word == "lquote") {
      EmitCodePoint(0x2018);
    } else if (word == "rquote") {
      EmitCodePoint(0x2019);
    } else if (word == "ldblquote") {
      EmitCodePoint(0x201C);
    } else if (word == "rdblquote") {
      EmitCodePoint(0x201D);
    } else if (word == "emspace" || word == "enspace" || word == "qmspace") {
      Emit(" ");
    }
  }

  // One UTF-16 unit of a \u word; surrogate pairs arrive as two words.
  void EmitUnit(uint32_t unit) {
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      high_surrogate_ = unit;
      return;
    }
    if (unit >= 0xDC00 && unit <= 0xDFFF && high_surrogate_ != 0) {
      EmitCodePoint(0x10000 + ((high_surrogate_ - 0xD800) << 10) + (unit - 0xDC00));
      high_surrogate_ = 0;
      return;
    }
    // A waiting high surrogate that is not followed by a low one is dropped. A lone low surrogate
    // reaches AppendUtf8, which writes U+FFFD.
    high_surrogate_ = 0;
    EmitCodePoint(unit);
  }

  std::string_view in_;
  size_t pos_ = 0;
  std::string out_;
  // Undecoded bytes of the current run. pending_cp_ is their code page.
  std::string pending_;
  int pending_cp_ = kDefaultCodePage;
  int ansi_cpg_ = kDefaultCodePage;
  int fallback_left_ = 0;
  uint32_t high_surrogate_ = 0;
  // The font whose \fcharset or \cpg is being read in the font table.
  int font_being_defined_ = 0;
  std::map<int, int> font_code_pages_;
  Decoder decoder_;
};

}  // namespace

// A fresh parser for each call. It fails only on a missing {\rtf header or on nesting past the
// depth limit.
Result<std::string> RtfText(std::string_view rtf) { return RtfParser(rtf).Run(); }

}  // namespace sarvo::docreaders
