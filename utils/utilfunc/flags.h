// Command-line flags of the engine and the worker: -name or --name, a value after "=" or as
// the next argument, switches with an optional "=true"/"=false", and a flag list that names
// every flag in alphabetical order with its type word, help text and non-zero default.
#ifndef SARVO_UTILS_UTILFUNC_FLAGS_H_
#define SARVO_UTILS_UTILFUNC_FLAGS_H_

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace sarvo::utilfunc {

// A set of defined flags and the values that parsing gave them. Define every flag, then
// call Parse once. The pointers that the defining calls return stay valid for the life of
// the set.
class FlagSet {
 public:
  // `program` names the program in the usage line ("Usage of <program>:").
  explicit FlagSet(std::string program);

  // Each defines a flag with its default and help text and returns where its value lives.
  // REQUIRES: the name is not empty, does not start with "-", holds no "=" and was not
  // defined before.
  std::string* String(const std::string& name, std::string default_value, std::string help);
  bool* Bool(const std::string& name, bool default_value, std::string help);
  int64_t* Int(const std::string& name, int64_t default_value, std::string help);
  double* Float(const std::string& name, double default_value, std::string help);

  enum class Outcome {
    kOk,     // every flag parsed; rest() holds the arguments after the flags
    kHelp,   // "-h" or "--h" was given and no flag of that name exists
    kError,  // the command line does not parse; error() says why
  };

  // Parses the arguments that follow the program name. Parsing stops at the first argument
  // that is not a flag ("-" alone included) or after "--". A valued flag without "=" takes
  // the next argument whatever it starts with. Switches accept 1 0 t f T F true false TRUE
  // FALSE True False after "="; integers are decimal with an optional sign and fit 64 bits;
  // floating-point values are read without regard to the locale.
  Outcome Parse(const std::vector<std::string>& args);

  // Why the last Parse failed, one line without its line end (for example
  // "flag provided but not defined: -x").
  const std::string& error() const { return error_; }
  // The arguments left after the flags.
  const std::vector<std::string>& rest() const { return rest_; }

  // The flag list: for each flag, by name, "  -name" with " <type word>" for a valued flag
  // ("string", "int", "float"), a line end, four blanks and a tab, the help text (each line
  // end inside it followed by the same indent), then " (default ...)" when the default is
  // not empty, zero or off (a text in double quotes), and a line end.
  std::string Defaults() const;
  // "Usage of <program>:" and a line end, then the flag list.
  std::string Usage() const;

 private:
  using Value = std::variant<std::string, bool, int64_t, double>;
  struct Flag {
    Value value;
    Value default_value;
    std::string help;
  };
  Flag& Define(const std::string& name, Value default_value, std::string help);
  // Sets the flag from its text; false with error_ set when the text does not fit its kind.
  bool Set(const std::string& name, Flag& flag, const std::string& text);

  std::string program_;
  std::map<std::string, Flag> flags_;  // nodes never move: the value pointers stay valid
  std::string error_;
  std::vector<std::string> rest_;
};

// Parses argv[1..argc) into `flags` the way both programs end on a bad command line: on an
// error, writes the message, the usage line and the flag list on standard error and returns
// 2; on "-h", writes the usage line and the flag list there and returns 0; otherwise returns
// -1 and the program goes on.
int ParseCommandLine(FlagSet& flags, int argc, const char* const* argv);

}  // namespace sarvo::utilfunc

#endif  // SARVO_UTILS_UTILFUNC_FLAGS_H_
