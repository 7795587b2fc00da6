// The terminal progress display and the run's progress bar (files done, elapsed time,
// drawing, percentage), redrawn in place by a background refresher.
#ifndef SARVO_UTILS_PROGRESSBAR_PROGRESSBAR_H_
#define SARVO_UTILS_PROGRESSBAR_PROGRESSBAR_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "utils/utilfunc/result.h"

namespace sarvo::progressbar {

// One bar of the progress display. Thread-safe: its count, clock and width sit behind
// its own reader-writer lock.
class DisplayBar;

// A handle on one bar of the display; copies drive the same bar.
struct ProgressBar {
  std::shared_ptr<DisplayBar> Bar;

  // Sets the count when it is at most the total; a larger value changes nothing. Neither
  // starts the clock nor updates the elapsed time.
  void StepTo(int64_t count) const;
  // Adds one step unless the bar is full; true when it added.
  bool StepIncrease() const;
  // The same as StepIncrease, named after the pipeline stage that they mark.
  bool StepIdentifyingFiletypeDone() const { return StepIncrease(); }
  bool StepFilteringFiletypeDone() const { return StepIncrease(); }
  bool StepParsingContentDone() const { return StepIncrease(); }
  bool StepDetectingSensitiveDone() const { return StepIncrease(); }
  bool StepRespondingDone() const { return StepIncrease(); }
  bool StepSchedulingDone() const { return StepIncrease(); }
  // Adds one step every 10 ms until the bar is full; returns at once on a full bar. Then,
  // while the display runs, draws its bars a last time and leaves them where they stand:
  // what is printed afterwards goes below them, and an unchanged bar is not drawn again,
  // by the refresher or by Stop.
  void StepRemainingDone() const;
  // The bar's current line.
  std::string Line() const;
};

// Adds a bar of `total` steps to the display, its width taken from the terminal on
// standard output, where the display draws. None when total is 0 or less.
std::optional<ProgressBar> CreateTotal(int64_t total);

// The size of the terminal on standard output: {columns, rows}, or the error text (echoed
// on standard output in debug mode only, never logged).
Result<std::pair<int, int>> getTerminalWidth();

// The drawing width for a terminal of `columns` (columns - 42 above 42 columns, else the
// columns), or 80 when the size is unknown or zero.
int DrawingWidth(const Result<std::pair<int, int>>& size);

// The line of a bar: "Task (count/total) " + elapsed padded to 5 + " " + drawing + " " +
// percentage in 3 + "%". `elapsed` is empty before the first increment ("---").
std::string RenderLine(int64_t count, int64_t total, int width,
                       std::optional<std::chrono::nanoseconds> elapsed);

// Starts the display's refresher (a redraw every 10 ms, only when a line changed).
// Idempotent. Throws std::system_error when its thread cannot be started (the display then
// stays stopped).
void Start();
// Draws the bars a last time and stops the refresher; returns once it has ended.
void Stop();

}  // namespace sarvo::progressbar

#endif  // SARVO_UTILS_PROGRESSBAR_PROGRESSBAR_H_
