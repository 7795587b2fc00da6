// The progress display, its bars and the line layout.
#include "utils/progressbar/progressbar.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "utils/ctrlledprint/ctrlledprint.h"
#include "utils/utilfunc/duration.h"
#include "utils/utilfunc/errnotext.h"
#include "utils/utilfunc/faultpoint.h"
#include "utils/utilfunc/limits.h"
#include "utils/utilfunc/threadfault.h"

namespace sarvo::progressbar {

class DisplayBar {
 public:
  DisplayBar(int64_t total, int width) : total_(total), width_(width) {}

  bool Increment() {
    std::unique_lock lock(mu_);
    if (count_ + 1 > total_) return false;
    const auto now = std::chrono::steady_clock::now();
    if (!start_) start_ = now;
    elapsed_ = now - *start_;
    ++count_;
    return true;
  }

  void SetCount(int64_t count) {
    std::unique_lock lock(mu_);
    if (count <= total_ && count >= 0) count_ = count;
  }

  std::string Line() const {
    std::shared_lock lock(mu_);
    std::optional<std::chrono::nanoseconds> elapsed;
    if (start_) elapsed = elapsed_;
    return RenderLine(count_, total_, width_, elapsed);
  }

 private:
  mutable std::shared_mutex mu_;
  const int64_t total_;
  int64_t count_ = 0;
  int width_;
  std::optional<std::chrono::steady_clock::time_point> start_;
  std::chrono::nanoseconds elapsed_{0};
};

namespace {

// The process-wide display: its bars in creation order and the refresher.
class Display {
 public:
  void Add(std::shared_ptr<DisplayBar> bar) {
    std::lock_guard lock(mu_);
    bars_.push_back(std::move(bar));
  }

  void Start() {
    std::lock_guard lock(mu_);
    if (running_) return;
    stop_ = false;
    // Running only once the refresher exists: a thread that cannot be started leaves the
    // display stopped (and the exception goes on).
    utilfunc::ProbeFault(utilfunc::FaultPoint::kThread, "");
    refresher_ =
        std::thread([this] { utilfunc::RunThreadBody("progress bar", [this] { Run(); }); });
    running_ = true;
  }

  void Stop() {
    std::thread t;
    {
      std::lock_guard lock(mu_);
      if (!running_) return;
      stop_ = true;
      running_ = false;
      t = std::move(refresher_);
    }
    cv_.notify_all();
    t.join();
    Redraw();
    Release();
  }

  // Draws the bars as they stand and leaves them on the screen: text printed from now on
  // goes below them, and they are drawn again only when a line changes.
  void Settle() {
    {
      std::lock_guard lock(mu_);
      if (!running_) return;
    }
    std::lock_guard draw(draw_mu_);
    RedrawLocked();
    ctrlledprint::ReleaseFooter();
  }

 private:
  void Run() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      lock.unlock();
      Redraw();
      lock.lock();
      cv_.wait_for(lock, limits::kProgressRedraw, [this] { return stop_; });
    }
  }

  // Hands the bars' lines to the console when any changed; the console draws them at the
  // foot of a terminal, below every line printed since, or writes them plainly elsewhere.
  void Redraw() {
    std::lock_guard draw(draw_mu_);
    RedrawLocked();
  }

  // REQUIRES: draw_mu_ held.
  void RedrawLocked() {
    std::vector<std::string> lines;
    {
      std::lock_guard lock(mu_);
      for (const auto& bar : bars_) lines.push_back(bar->Line());
    }
    if (lines.empty() || lines == drawn_) return;
    ctrlledprint::SetFooter(lines);
    drawn_ = std::move(lines);
  }

  // The last drawing stays on the screen; text printed later goes below it.
  void Release() {
    std::lock_guard draw(draw_mu_);
    ctrlledprint::ReleaseFooter();
    drawn_.clear();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<DisplayBar>> bars_;  // guarded by mu_
  bool running_ = false;                           // guarded by mu_
  bool stop_ = false;                              // guarded by mu_
  std::thread refresher_;
  std::mutex draw_mu_;
  std::vector<std::string> drawn_;  // guarded by draw_mu_
};

Display& TheDisplay() {
  static Display* display = new Display();  // lives until the process ends
  return *display;
}

}  // namespace

void ProgressBar::StepTo(int64_t count) const {
  if (Bar) Bar->SetCount(count);
}

bool ProgressBar::StepIncrease() const { return Bar && Bar->Increment(); }

void ProgressBar::StepRemainingDone() const {
  while (StepIncrease()) std::this_thread::sleep_for(limits::kProgressRefresh);
  // The run is over: its last line, the completion line, must come below the bar, and the
  // full bar is not drawn again under it.
  if (Bar) TheDisplay().Settle();
}

std::string ProgressBar::Line() const { return Bar ? Bar->Line() : std::string(); }

// The bars are drawn on standard output, so its terminal gives their width: standard input
// may be redirected (a run started with `< /dev/null`) while the bars still go to a terminal.
Result<std::pair<int, int>> getTerminalWidth() {
  if (!isatty(STDOUT_FILENO)) {
    const std::string text =
        "标准输入或标准输出被重定向到非终端设备（例如文件、管道或重定向到其他程序），请检查!";
    ctrlledprint::Println(text);
    return Fail(text);
  }
  winsize ws{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0) {
    const std::string err = utilfunc::ErrnoText(errno);
    ctrlledprint::Println("Error getting terminal size:", err);
    return Fail(err);
  }
  return std::pair<int, int>{ws.ws_col, ws.ws_row};
}

int DrawingWidth(const Result<std::pair<int, int>>& size) {
  if (!size.has_value() || size->first <= 0) return limits::kProgressDefaultWidth;
  const int columns = size->first;
  return columns > limits::kProgressReservedColumns ? columns - limits::kProgressReservedColumns
                                                    : columns;
}

std::optional<ProgressBar> CreateTotal(int64_t total) {
  if (total <= 0) return std::nullopt;
  auto bar = std::make_shared<DisplayBar>(total, DrawingWidth(getTerminalWidth()));
  TheDisplay().Add(bar);
  return ProgressBar{std::move(bar)};
}

std::string RenderLine(int64_t count, int64_t total, int width,
                       std::optional<std::chrono::nanoseconds> elapsed) {
  if (width < 1) width = 1;
  const double percent = static_cast<double>(count) / static_cast<double>(total) * 100;
  const auto done = static_cast<int64_t>(static_cast<double>(width) * (percent / 100));
  std::string drawing(static_cast<size_t>(width), '-');
  std::fill_n(drawing.begin(), std::clamp<int64_t>(done, 0, width), '=');
  if (done >= 1 && done < width) drawing[static_cast<size_t>(done - 1)] = '>';
  drawing.front() = '[';
  drawing.back() = ']';

  std::string time_text = "---";
  if (elapsed) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(*elapsed);
    time_text =
        utilfunc::FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(secs));
  }
  if (time_text.size() < 5) time_text.insert(0, 5 - time_text.size(), ' ');

  char head[64];
  std::snprintf(head, sizeof head, "Task (%lld/%lld) ", static_cast<long long>(count),
                static_cast<long long>(total));
  char pct[16];
  std::snprintf(pct, sizeof pct, " %3d%%", static_cast<int>(std::nearbyint(percent)));

  std::string line = head;
  line += time_text;
  line += ' ';
  line += drawing;
  line += pct;
  return line;
}

void Start() { TheDisplay().Start(); }
void Stop() { TheDisplay().Stop(); }

}  // namespace sarvo::progressbar
