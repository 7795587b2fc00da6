// Test support for console output: a small terminal model that applies what a program wrote
// to a screen, and a way to run a child on a pseudo-terminal or a pipe and keep its output.
#ifndef SARVO_UTILS_CTRLLEDPRINT_CTRLLEDPRINT_TESTING_H_
#define SARVO_UTILS_CTRLLEDPRINT_CTRLLEDPRINT_TESTING_H_

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "utils/utilfunc/result.h"

namespace sarvo::ctrlledprint::testing {

// A terminal of `columns` x `rows` that keeps the rows scrolled off its top. It knows
// printable UTF-8 text (CJK wide characters take two cells), carriage return, line feed,
// backspace, tab, and the control sequences cursor up/down/forward/back (A, B, C, D),
// column (G), erase in line (K) and erase in display (J); colours (m) are ignored. Lines
// wrap at the last column the way xterm wraps them (a row filled exactly wraps only with
// the next character). Any other sequence is kept in Unknown() for the test to fail on.
class Screen {
 public:
  Screen(int columns, int rows);

  void Feed(std::string_view bytes);

  // Every row, the scrolled-off ones first, with trailing blanks removed and the empty rows
  // at the bottom dropped.
  std::vector<std::string> Lines() const;
  const std::vector<std::string>& Unknown() const { return unknown_; }

 private:
  void LineFeed();
  void Put(std::string cell, int width);
  void ControlSequence(std::string_view params, char final_byte);
  int Top() const;

  int columns_;
  int rows_;
  std::vector<std::vector<std::string>> cells_;  // every row, each `columns_` cells
  int row_ = 0;
  int col_ = 0;
  std::vector<std::string> unknown_;
};

struct ChildOutput {
  std::string out;  // everything the child wrote on standard output
  int status = -1;  // its exit status, or 128 + the signal that ended it
};

// Runs argv[0] with the arguments, this process's environment plus `env` ("NAME=value"
// entries), standard output and standard error on a new pseudo-terminal of `columns` x
// `rows` that is also its standard input and controlling terminal. Reads the terminal until
// the child has closed it, at most `limit` (then the child is killed). With
// Input::kDevNull its standard input is /dev/null instead, as with `< /dev/null`.
enum class Input { kTerminal, kDevNull };
Result<ChildOutput> RunOnTerminal(const std::vector<std::string>& argv,
                                  const std::vector<std::string>& env, int columns, int rows,
                                  std::chrono::milliseconds limit, Input input = Input::kTerminal);

// The same with standard output on a pipe, standard input from /dev/null and standard
// error to /dev/null.
Result<ChildOutput> RunOnPipe(const std::vector<std::string>& argv,
                              const std::vector<std::string>& env, std::chrono::milliseconds limit);

}  // namespace sarvo::ctrlledprint::testing

#endif  // SARVO_UTILS_CTRLLEDPRINT_CTRLLEDPRINT_TESTING_H_
