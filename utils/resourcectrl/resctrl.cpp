// The resource throttle and the whole-system memory and processor readings behind it.
#include "utils/resourcectrl/resctrl.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "utils/ctrlledprint/ctrlledprint.h"
#include "utils/utilfunc/limits.h"
#include "utils/utilfunc/strings.h"

namespace sarvo::resourcectrl {
namespace {

// /proc/meminfo and /proc/stat's first lines are a few KiB; the throttle reads them before
// every file and archive member, so the read goes to one stack buffer with no stream.
constexpr size_t kProcReadLimit = 16 * 1024;

template <typename Parse>
auto ReadProcFile(const char* path, Parse parse) -> decltype(parse(std::string_view())) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(std::string("open ") + path + ": no such file or not readable");
  char buf[kProcReadLimit];
  size_t len = 0;
  while (len < sizeof buf) {
    const ssize_t n = ::read(fd, buf + len, sizeof buf - len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    len += static_cast<size_t>(n);
  }
  ::close(fd);
  return parse(std::string_view(buf, len));
}

Result<detail::CpuTimes> ReadCpuTimes() {
  return ReadProcFile("/proc/stat", detail::CpuTimesFromStat);
}

// The process's one processor reference point, taken when the program starts.
struct CpuReference {
  std::mutex mu;
  detail::CpuTimes last;
  bool valid = false;
  CpuReference() {
    if (auto t = ReadCpuTimes()) {
      last = *t;
      valid = true;
    }
  }
};

CpuReference& Reference() {
  static CpuReference* ref = new CpuReference();
  return *ref;
}
// Take the reference point at start-up, not at the first reading.
[[maybe_unused]] const bool kReferenceTaken = (Reference(), true);

}  // namespace

namespace detail {

void Throttle(const ThrottleEnv& env) {
  while (env.mem_used() > limits::kResourceUsageThreshold) {
    ctrlledprint::EchoInfo("Memory usage is above 75%, invoking GC...");
    env.release_memory();
    env.pause(std::chrono::duration_cast<std::chrono::milliseconds>(limits::kThrottlePause));
    if (env.cpu_used() <= limits::kResourceUsageThreshold) return;
    ctrlledprint::EchoInfo("CPU usage is above 75%, sleeping...");
    env.pause(std::chrono::duration_cast<std::chrono::milliseconds>(limits::kThrottlePause));
  }
}

Result<double> MemUsedFromMeminfo(std::string_view meminfo) {
  uint64_t total = 0, available = 0, free = 0, buffers = 0, cached = 0;
  bool have_total = false, have_available = false;
  while (!meminfo.empty()) {
    const size_t end = meminfo.find('\n');
    const std::string_view line = meminfo.substr(0, end);
    meminfo.remove_prefix(end == std::string_view::npos ? meminfo.size() : end + 1);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, colon);
    const std::string_view rest = utilfunc::Trim(line.substr(colon + 1));
    uint64_t value = 0;
    if (std::from_chars(rest.data(), rest.data() + rest.size(), value).ec != std::errc()) continue;
    if (key == "MemTotal") {
      total = value;
      have_total = true;
    } else if (key == "MemAvailable") {
      available = value;
      have_available = true;
    } else if (key == "MemFree") {
      free = value;
    } else if (key == "Buffers") {
      buffers = value;
    } else if (key == "Cached") {
      cached = value;
    }
  }
  if (!have_total || total == 0) return Fail("MemTotal missing from /proc/meminfo");
  if (!have_available) available = free + buffers + cached;
  if (available > total) available = total;
  return static_cast<double>(total - available) / static_cast<double>(total);
}

Result<CpuTimes> CpuTimesFromStat(std::string_view stat) {
  const std::string_view first = stat.substr(0, stat.find('\n'));
  if (first.substr(0, 4) != "cpu ") return Fail("no cpu line in /proc/stat");
  std::vector<uint64_t> fields;
  std::istringstream in{std::string(first.substr(4))};
  uint64_t v;
  while (in >> v) fields.push_back(v);
  if (fields.size() < 4) return Fail("short cpu line in /proc/stat");
  // user nice system idle iowait irq softirq steal guest guest_nice; guest time is
  // already counted in user and nice.
  CpuTimes t;
  for (size_t i = 0; i < fields.size() && i < 8; ++i) t.total += fields[i];
  const uint64_t idle = fields[3] + (fields.size() > 4 ? fields[4] : 0);
  t.busy = t.total - idle;
  return t;
}

double CpuShare(const CpuTimes& before, const CpuTimes& after) {
  if (after.total <= before.total) return 0;
  const double total = static_cast<double>(after.total - before.total);
  const double busy = after.busy >= before.busy ? static_cast<double>(after.busy - before.busy) : 0;
  const double share = busy / total;
  return share > 1 ? 1 : share;
}

}  // namespace detail

bool isPerformanceFirstEnabled() { return utilfunc::EnvIsTrue("ENABLE_PERFORMANCE_FIRST"); }

double getMemUsedPercent() {
  Result<double> used = ReadProcFile("/proc/meminfo", detail::MemUsedFromMeminfo);
  if (!used) {
    ctrlledprint::EchoError(
        ctrlledprint::Join("Error getting memory total percentage:", used.error()));
    return 0;
  }
  return *used;
}

double getCpuUsedPercent() {
  auto now = ReadCpuTimes();
  if (!now) {
    ctrlledprint::EchoError(ctrlledprint::Join("Error getting CPU total percentage:", now.error()));
    return 0;
  }
  CpuReference& ref = Reference();
  std::lock_guard lock(ref.mu);
  const double share = ref.valid ? detail::CpuShare(ref.last, *now) : 0;
  ref.last = *now;
  ref.valid = true;
  return share;
}

namespace {

// The kernel takes some 15 us to make /proc/meminfo, and the throttle asks before every file
// and archive member, from every scan thread: one reading serves all calls for a few
// milliseconds, far below the throttle's 1 s pauses.
constexpr std::chrono::milliseconds kMemReadingReuse{5};

double RecentMemUsed() {
  static std::mutex mu;
  static std::chrono::steady_clock::time_point taken;
  static double used = 0;
  static bool have = false;
  std::lock_guard lock(mu);
  const auto now = std::chrono::steady_clock::now();
  if (!have || now - taken >= kMemReadingReuse) {
    used = getMemUsedPercent();
    taken = now;
    have = true;
  }
  return used;
}

}  // namespace

void ControlResourcesUsageRate() {
  if (isPerformanceFirstEnabled()) return;
  static const detail::ThrottleEnv kSystem{
      RecentMemUsed, getCpuUsedPercent, [] { malloc_trim(0); },
      [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }};
  detail::Throttle(kSystem);
}

}  // namespace sarvo::resourcectrl
