// The command-line flag parser shared by the engine and the worker.
#include "utils/utilfunc/flags.h"

#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <limits>
#include <optional>
#include <system_error>
#include <utility>

namespace sarvo::utilfunc {
namespace {

// A text in double quotes, control bytes and quotes escaped.
std::string Quote(std::string_view s) {
  // Builds the text from an opening quote, copies each byte, escapes the quote, the backslash and
  // the named controls, and adds the closing quote; for example a"b comes out as "a\"b" with
  // quotes around it. Both error messages and the string defaults in the flag list use it.
  std::string out = "\"";
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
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
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        // Every other control byte, and DEL, becomes \x with two lowercase hex digits. For
        // example, byte 0x01 gives \x01, since u >> 4 is 0 and u & 0xf is 1. Because u is
        // unsigned, bytes from 0x80 up fail the test and are copied unchanged.
        if (u < 0x20 || u == 0x7f) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\x";
          out += kHex[u >> 4];
          out += kHex[u & 0xf];
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

// Only exact matches count: the empty text, "yes" or "on" all give nullopt, which Set reports as a
// parse error.
std::optional<bool> ParseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

// A leading "+" that from_chars does not take; a second sign after it stays and fails.
std::string_view DropPlus(std::string_view s) {
  // "+7" becomes "7". "++1", "+-1" and a lone "+" are left as they are, so from_chars stops at the
  // sign and Set reports a parse error.
  if (s.size() > 1 && s[0] == '+' && s[1] != '-' && s[1] != '+') s.remove_prefix(1);
  return s;
}

std::string FloatText(double v) {
  char buf[64];
  // Without a precision, to_chars gives the shortest text that reads back to the same double, so
  // 0.75 prints as "0.75" rather than with trailing digits.
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general);
  return std::string(buf, r.ptr);
}

void WriteStderr(const std::string& s) {
  size_t off = 0;
  // A write may take fewer bytes than asked, so the loop goes on from off. On an error or a
  // zero-byte write it gives up and drops the rest.
  while (off < s.size()) {
    const ssize_t n = ::write(STDERR_FILENO, s.data() + off, s.size() - off);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

}  // namespace

FlagSet::FlagSet(std::string program) : program_(std::move(program)) {}

FlagSet::Flag& FlagSet::Define(const std::string& name, Value default_value, std::string help) {
  // operator[] creates the entry, and both value and default_value start at the default. Defaults
  // reads default_value, so the flag list still shows the default after Parse has changed value.
  Flag& flag = flags_[name];
  flag.value = default_value;
  flag.default_value = std::move(default_value);
  flag.help = std::move(help);
  return flag;
}

std::string* FlagSet::String(const std::string& name, std::string default_value, std::string help) {
  // std::get cannot throw here, because Define has just stored this alternative. The pointer goes
  // into a std::map node, and such nodes do not move when other flags are added.
  return &std::get<std::string>(Define(name, std::move(default_value), std::move(help)).value);
}

bool* FlagSet::Bool(const std::string& name, bool default_value, std::string help) {
  return &std::get<bool>(Define(name, default_value, std::move(help)).value);
}

int64_t* FlagSet::Int(const std::string& name, int64_t default_value, std::string help) {
  return &std::get<int64_t>(Define(name, default_value, std::move(help)).value);
}

double* FlagSet::Float(const std::string& name, double default_value, std::string help) {
  return &std::get<double>(Define(name, default_value, std::move(help)).value);
}

// Set picks its path from the alternative the flag holds. A string takes the text as it is, and a
// switch must pass ParseBool. Anything else is read with from_chars after DropPlus, first as an
// integer and then as a double. Switch failures say "invalid boolean value", and numeric ones say
// "invalid value ... for flag".
bool FlagSet::Set(const std::string& name, Flag& flag, const std::string& text) {
  auto invalid = [&](std::string_view why) {
    error_ = "invalid value " + Quote(text) + " for flag -" + name + ": " + std::string(why);
    return false;
  };
  if (auto* s = std::get_if<std::string>(&flag.value)) {
    *s = text;
    return true;
  }
  if (auto* b = std::get_if<bool>(&flag.value)) {
    const std::optional<bool> v = ParseBool(text);
    if (!v) {
      error_ = "invalid boolean value " + Quote(text) + " for -" + name + ": parse error";
      return false;
    }
    *b = *v;
    return true;
  }
  const std::string_view digits = DropPlus(text);
  const char* first = digits.data();
  const char* last = digits.data() + digits.size();
  if (auto* i = std::get_if<int64_t>(&flag.value)) {
    int64_t v = 0;
    const auto r = std::from_chars(first, last, v, 10);
    // Range is checked before the other tests, so "9223372036854775808" reports "value out of
    // range" rather than a parse error.
    if (r.ec == std::errc::result_out_of_range) return invalid("value out of range");
    // from_chars accepts a prefix, so r.ptr != last refuses trailing text: "1.5" stops at '.' and
    // "0x10" stops at 'x'. Empty text is refused as well.
    if (r.ec != std::errc() || r.ptr != last || digits.empty()) return invalid("parse error");
    *i = v;
    return true;
  }
  // Getting here means the flag holds a double, the last of the four alternatives.
  auto* d = std::get_if<double>(&flag.value);
  double v = 0;
  // The general format takes fixed and exponent forms and ignores the locale, so "1,5" stops at
  // the comma and fails.
  const auto r = std::from_chars(first, last, v, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) return invalid("value out of range");
  if (r.ec != std::errc() || r.ptr != last || digits.empty()) return invalid("parse error");
  *d = v;
  return true;
}

// i walks args from left to right and ends on the first argument that was not used as a flag or a
// value; everything from there on becomes rest_. error_ and rest_ are cleared first, so a set that
// is parsed again reports only this call.
FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args) {
  error_.clear();
  rest_.clear();
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // An argument such as "file" or "-" stops the loop with i still on it, so it stays in rest_.
    if (arg.size() < 2 || arg[0] != '-') break;  // not a flag; "-" alone ends the flags too
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the flags and is consumed
        ++i;
        break;
      }
    }
    std::string name = arg.substr(dashes);
    // "---x" gives the name "-x" and "-=x" gives "=x"; both are refused as bad syntax.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      error_ = "bad flag syntax: " + arg;
      return Outcome::kError;
    }
    std::string value;
    bool has_value = false;
    // Only the first '=' splits, so "--task=a=b" sets task to "a=b". "-task=" counts as given,
    // with an empty value.
    if (const size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // The help words are tried only after the lookup fails, so a defined flag named help or h is
      // parsed like any other.
      if (name == "help" || name == "h") return Outcome::kHelp;
      error_ = "flag provided but not defined: -" + name;
      return Outcome::kError;
    }
    Flag& flag = it->second;
    // A switch never takes the next argument. Without "=" it is just set to true, so "-buffer
    // file" leaves "file" for rest_.
    if (std::holds_alternative<bool>(flag.value)) {
      if (!has_value) {
        std::get<bool>(flag.value) = true;
        continue;
      }
      if (!Set(name, flag, value)) return Outcome::kError;
      continue;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) {
        error_ = "flag needs an argument: -" + name;
        return Outcome::kError;
      }
      // The next argument is taken whatever it looks like, even "--" or "-buffer", and i moves
      // past it.
      value = args[++i];
    }
    if (!Set(name, flag, value)) return Outcome::kError;
  }
  // rest_ is filled only here. An error returns earlier and leaves it empty.
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::kOk;
}

std::string FlagSet::Defaults() const {
  std::string out;
  // flags_ is a std::map, so the list comes out sorted by name.
  for (const auto& [name, flag] : flags_) {
    out += "  -" + name;
    std::string shown;
    if (const auto* s = std::get_if<std::string>(&flag.default_value)) {
      out += " string";
      if (!s->empty()) shown = Quote(*s);
    } else if (const auto* i = std::get_if<int64_t>(&flag.default_value)) {
      out += " int";
      if (*i != 0) shown = std::to_string(*i);
    } else if (const auto* d = std::get_if<double>(&flag.default_value)) {
      out += " float";
      if (*d != 0) shown = FloatText(*d);
    } else if (std::get<bool>(flag.default_value)) {
      shown = "true";
    }
    // Each line end in the help is followed by the same four blanks and a tab, so "a\nb" becomes "
    // \ta\n    \tb".
    out += "\n    \t";
    for (const char c : flag.help) {
      out += c;
      if (c == '\n') out += "    \t";
    }
    if (!shown.empty()) out += " (default " + shown + ")";
    out += "\n";
  }
  return out;
}

std::string FlagSet::Usage() const { return "Usage of " + program_ + ":\n" + Defaults(); }

int ParseCommandLine(FlagSet& flags, int argc, const char* const* argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  // -1 tells the caller to go on; 0 after help and 2 after an error are exit codes for the caller
  // to return.
  switch (flags.Parse(args)) {
    case FlagSet::Outcome::kOk:
      return -1;
    case FlagSet::Outcome::kHelp:
      WriteStderr(flags.Usage());
      return 0;
    case FlagSet::Outcome::kError:
      break;
  }
  WriteStderr(flags.error() + "\n" + flags.Usage());
  return 2;
}

}  // namespace sarvo::utilfunc
