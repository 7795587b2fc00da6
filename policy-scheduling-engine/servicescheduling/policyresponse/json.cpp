// The JSON writer of the incident record.
#include "policy-scheduling-engine/servicescheduling/policyresponse/json.h"

#include "utils/utilfunc/utf8.h"

namespace sarvo::policyresponse::json {

// ASCII bytes are escaped one at a time. Any byte from 0x80 up is decoded as UTF-8, and the width
// it reports decides how far to advance.
void AppendString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Reserves room for the text and its two quotes. Escapes can still grow the string beyond that.
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
        case '>':
        case '&':
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
          break;
        default:
          // Only bytes below 0x20 are escaped here. 0x7F is copied as it is.
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    const utilfunc::DecodedRune r = utilfunc::DecodeRune(text, i);
    if (r.rune == 0x2028) {
      out += "\\u2028";
    } else if (r.rune == 0x2029) {
      out += "\\u2029";
    } else if (r.rune == utilfunc::kReplacementChar && r.width == 1) {
      utilfunc::AppendRune(out, utilfunc::kReplacementChar);
    } else {
      // A valid sequence is copied byte for byte, unchanged.
      out.append(text.substr(i, r.width));
    }
    // Advancing by the width gives one U+FFFD per bad byte: "\xE4\xB8" becomes two.
    i += r.width;
  }
  out += '"';
}

// out_ is just "{" until the first member is added, so a size above 1 means a comma is needed
// first.
void ObjectWriter::Key(std::string_view key) {
  if (out_.size() > 1) out_ += ',';
  AppendString(out_, key);
  out_ += ':';
}

ObjectWriter& ObjectWriter::Add(std::string_view key, std::string_view value) {
  Key(key);
  AppendString(out_, value);
  return *this;
}

ObjectWriter& ObjectWriter::AddFlag(std::string_view key, bool value) {
  Key(key);
  // A flag is written as a bare literal, without quotes.
  out_ += value ? "true" : "false";
  return *this;
}

}  // namespace sarvo::policyresponse::json
