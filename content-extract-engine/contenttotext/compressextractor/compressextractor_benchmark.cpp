// The archive walks next to the native tools on the same input, extraction only: our walk
// (a handler that counts the text) against `tar -xOf`, `unzip -p` and `tar -xzOf` writing
// every member to /dev/null, over 64 text members of 1 MiB and over 10,000 of 1 to 4 KiB; the
// minor page faults of one tar walk next to GNU tar's and unzip's; the peak memory of a walk
// over single-member gzip text next to the text's size, and over a gzip bomb.
//
// Each time row runs our walk and the peer's process alternately, one of each per iteration,
// and prints the fastest of each (the machine is shared: the fastest run is the one least
// disturbed) with the ratio peer / ours; 1 means as fast as the peer.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "content-extract-engine/contenttotext/compressextractor/compressextractor.h"
#include "content-extract-engine/contenttotext/contenttotext.h"
#include "utils/log/log.h"

namespace {

namespace ce = sarvo::compressextractor;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The inputs, written once by python into a temporary directory: big.* holds 64 text members
// of 1 MiB, small.* 10,000 of 1 to 4 KiB, each as a tar, a zip and a tar.gz.
const fs::path& Inputs() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("sarvo-archive-bench-" + std::to_string(getpid()));
    fs::create_directories(d);
    const std::string script = R"PY(
import gzip, io, os, random, sys, tarfile, zipfile, zlib
out = sys.argv[1]
rng = random.Random(7)
words = [b"report", b"quarterly", "客户".encode(), "合同".encode(), b"amount", "北京".encode(),
         b"delivery", "项目".encode(), b"invoice", b"status", "会议".encode(), b"summary", b"plan",
         "预算".encode(), b"review", b"team", b"data", "记录".encode(), b"order", b"notes"]
lines, size = [], 0
while size < (8 << 20):
    lines.append(b" ".join(rng.choice(words) for _ in range(rng.randint(6, 14))) +
                 b" %d phone 1380013%04d\n" % (rng.randrange(10 ** 6), rng.randrange(10 ** 4)))
    size += len(lines[-1])
pool = b"".join(lines)
# Text of n bytes: whole lines of random words and numbers (deflate makes about a third of
# it), from a line start, the last line padded to the size.
def text(n, seed):
    at = pool.index(b"\n", (seed * 7919) % (len(pool) - 2 * n)) + 1
    piece = pool[at:at + n]
    piece = piece[:piece.rindex(b"\n") + 1]
    return piece + b" " * (n - len(piece) - 1) + b"\n"
big = [("b%02d.txt" % i, text(1 << 20, i)) for i in range(64)]
small = [("s%05d.txt" % i, text(rng.randint(1024, 4096), i)) for i in range(10000)]
for name, members in (("small", small), ("big", big)):
    with zipfile.ZipFile(os.path.join(out, name + ".zip"), "w", zipfile.ZIP_DEFLATED) as z:
        for n, d in members:
            z.writestr(n, d)
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=tarfile.GNU_FORMAT) as t:
        for n, d in members:
            info = tarfile.TarInfo(n); info.size = len(d); t.addfile(info, io.BytesIO(d))
    open(os.path.join(out, name + ".tar"), "wb").write(buf.getvalue())
    open(os.path.join(out, name + ".tgz"), "wb").write(gzip.compress(buf.getvalue(), 6))
co = zlib.compressobj(9, zlib.DEFLATED, -15)
chunk = b"\0" * (1 << 20)
first = co.compress(chunk) + co.flush(zlib.Z_FULL_FLUSH)
again = co.compress(chunk) + co.flush(zlib.Z_FULL_FLUSH)
open(os.path.join(out, "bomb.gz"), "wb").write(b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\xff" + first + again * 1023 + co.flush() + b"\0" * 8)
)PY";
    const fs::path py = d / "make.py";
    std::ofstream(py) << script;
    const std::string cmd = "python3 '" + py.string() + "' '" + d.string() + "'";
    if (std::system(cmd.c_str()) != 0) std::abort();
    return d;
  }();
  return dir;
}

std::string Path(const std::string& name) { return (Inputs() / name).string(); }

void Quiet() {
  sarvo::log::SetLevel("error");
  ce::SetEnvironment(sarvo::contenttotext::MakeArchiveEnvironment(3));
}

// One callback walk over a file; the text delivered.
int64_t WalkOnce(const std::string& path, const char* type) {
  int64_t bytes = 0;
  const ce::OnTextDetectHandler handler = [&](const std::string&, int64_t, const std::string&,
                                              std::string_view text, int64_t, const ce::Context&) {
    bytes += static_cast<int64_t>(text.size());
    return sarvo::extractor_interface::HandlerResult{};
  };
  const auto r =
      ce::TextExtractorFactory(type).GetTextFromFileWithCallback(path, 0, type, 1, handler, {});
  benchmark::DoNotOptimize(r.result);
  return bytes;
}

// Runs `fn` on a thread of its own, as a scan thread runs a walk (its allocations then come
// from a thread arena of the allocator, not the main heap).
template <typename Fn>
void OnThread(Fn fn) {
  std::thread(fn).join();
}

// The minor page faults of the calling thread so far.
long ThreadMinorFaults() {
  struct rusage usage {};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt;
}

// A peer's run: its wall time and minor page faults.
struct PeerRun {
  double seconds = 0;
  long minor_faults = 0;
  bool ok = false;
};

// Runs `argv` with standard output to /dev/null (and standard error dropped).
PeerRun RunPeer(std::vector<std::string> argv) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  PeerRun run;
  const auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) == 0) {
    int status = 0;
    struct rusage usage {};
    ::wait4(pid, &status, 0, &usage);
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    run.minor_faults = usage.ru_minflt;
    run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  posix_spawn_file_actions_destroy(&actions);
  return run;
}

// A time row: our walk of `name` against the peer command, alternately.
void VersusPeer(benchmark::State& state, const std::string& name, const char* type,
                std::vector<std::string> peer) {
  Quiet();
  const std::string path = Path(name);
  peer.push_back(path);
  double ours = std::numeric_limits<double>::max();
  double theirs = std::numeric_limits<double>::max();
  int64_t bytes = 0;
  // The walks run on one thread, as a scan thread walks file after file.
  OnThread([&] {
    WalkOnce(path, type);  // the file in the page cache, the thread's buffers made
    for (auto _ : state) {
      const auto start = Clock::now();
      bytes = WalkOnce(path, type);
      const double s = std::chrono::duration<double>(Clock::now() - start).count();
      state.SetIterationTime(s);
      ours = std::min(ours, s);
      const PeerRun run = RunPeer(peer);
      if (!run.ok) {
        state.SkipWithError((peer[0] + " failed").c_str());
        return;
      }
      theirs = std::min(theirs, run.seconds);
    }
  });
  state.counters["ours_ms"] = ours * 1e3;
  state.counters["peer_ms"] = theirs * 1e3;
  state.counters["peer/ours"] = theirs / ours;
  state.counters["text_MB"] = static_cast<double>(bytes) / 1e6;
  state.SetLabel("peer: " + peer[0] + " " + peer[1] + " (target peer/ours >= 0.8)");
}

void BM_TarFewBig(benchmark::State& s) {
  VersusPeer(s, "big.tar", "application/x-tar", {"tar", "-xOf"});
}
void BM_TarManySmall(benchmark::State& s) {
  VersusPeer(s, "small.tar", "application/x-tar", {"tar", "-xOf"});
}
void BM_ZipFewBig(benchmark::State& s) {
  VersusPeer(s, "big.zip", "application/zip", {"unzip", "-p"});
}
void BM_ZipManySmall(benchmark::State& s) {
  VersusPeer(s, "small.zip", "application/zip", {"unzip", "-p"});
}
void BM_TarGzFewBig(benchmark::State& s) {
  VersusPeer(s, "big.tgz", "application/gzip", {"tar", "-xzOf"});
}
void BM_TarGzManySmall(benchmark::State& s) {
  VersusPeer(s, "small.tgz", "application/gzip", {"tar", "-xzOf"});
}

// The minor page faults of one tar walk over the 64 members of 1 MiB, on a scan thread of its
// own: the first walk of a fresh thread in a fresh process (forked) and a later walk of a
// thread that walked before, next to the faults of GNU tar's and unzip's whole runs over the
// same members.
void BM_TarWalkMinorFaults(benchmark::State& state) {
  Quiet();
  const std::string tar = Path("big.tar");
  long first = 0, later = 0, gnutar = 0, unzip = 0;
  for (auto _ : state) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) std::abort();
    const pid_t pid = ::fork();
    if (pid == 0) {
      long faults = 0;
      OnThread([&] {
        const long before = ThreadMinorFaults();
        WalkOnce(tar, "application/x-tar");
        faults = ThreadMinorFaults() - before;
      });
      if (::write(pipe_fds[1], &faults, sizeof faults) != sizeof faults) ::_exit(1);
      ::_exit(0);
    }
    ::close(pipe_fds[1]);
    if (::read(pipe_fds[0], &first, sizeof first) != sizeof first) state.SkipWithError("child");
    ::close(pipe_fds[0]);
    ::waitpid(pid, nullptr, 0);

    OnThread([&] {
      WalkOnce(tar, "application/x-tar");
      const long before = ThreadMinorFaults();
      WalkOnce(tar, "application/x-tar");
      later = ThreadMinorFaults() - before;
    });
    gnutar = RunPeer({"tar", "-xOf", tar}).minor_faults;
    unzip = RunPeer({"unzip", "-p", Path("big.zip")}).minor_faults;
  }
  state.counters["ours_first_walk"] = static_cast<double>(first);
  state.counters["ours_later_walk"] = static_cast<double>(later);
  state.counters["gnutar"] = static_cast<double>(gnutar);
  state.counters["unzip"] = static_cast<double>(unzip);
  state.SetLabel("minor faults, 64 x 1 MiB members (target ours <= 4000)");
}

// Writes `text_bytes` of text lines as a single-member gzip file (level 1) once.
std::string SingleGzip(size_t text_bytes) {
  const std::string path = Path("text" + std::to_string(text_bytes) + ".gz");
  if (fs::exists(path)) return path;
  const std::string line =
      "customer 000000 phone 13800138000 id 110101199003077777 card 6222020200000000000\n";
  std::string block;
  while (block.size() < (1 << 20)) block += line;
  block.resize(1 << 20);
  gzFile g = gzopen(path.c_str(), "wb1");
  for (size_t done = 0; done < text_bytes;) {
    const size_t n = std::min(block.size(), text_bytes - done);
    gzwrite(g, block.data(), static_cast<unsigned>(n));
    done += n;
  }
  gzclose(g);
  return path;
}

// The walk of a single-member gzip of text in a child process, so that its peak resident set
// is its own: the counters are the text's size, the child's peak growth over what it
// inherited, and the bound it is held to. The text is streamed in blocks, so the growth is
// flat whatever the text's size (600 MiB is past the limit of what is read whole).
void BM_GzTextPeakMemory(benchmark::State& state) {
  Quiet();
  const auto text = static_cast<size_t>(state.range(0));
  const std::string path = SingleGzip(text);
  double growth_mib = 0;
  for (auto _ : state) {
    long inherited_kib = 0;
    if (std::ifstream statm("/proc/self/statm"); statm) {
      long pages = 0, resident = 0;
      statm >> pages >> resident;
      inherited_kib = resident * (sysconf(_SC_PAGESIZE) / 1024);
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int64_t bytes = WalkOnce(path, "application/gzip");
      ::_exit(bytes == static_cast<int64_t>(text) ? 0 : 1);
    }
    int status = 0;
    struct rusage child {};
    ::wait4(pid, &status, 0, &child);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("walk failed");
    growth_mib = static_cast<double>(child.ru_maxrss - inherited_kib) / 1024.0;
  }
  const double text_mib = static_cast<double>(text) / (1 << 20);
  state.counters["text_MiB"] = text_mib;
  state.counters["peak_growth_MiB"] = growth_mib;
  state.counters["growth/text"] = growth_mib / text_mib;
  state.counters["target_MiB"] = 48;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text));
}

// A gzip stream of 1 GiB of zeros: the walk stops at the limit; the counter is the growth of
// the process's peak resident set.
void BM_GzBombPeakMemory(benchmark::State& state) {
  Quiet();
  const std::string path = Path("bomb.gz");
  struct rusage before {};
  getrusage(RUSAGE_SELF, &before);
  for (auto _ : state) WalkOnce(path, "application/gzip");
  struct rusage after {};
  getrusage(RUSAGE_SELF, &after);
  state.counters["peak_rss_growth_MiB"] =
      static_cast<double>(after.ru_maxrss - before.ru_maxrss) / 1024.0;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 524288000);
}

constexpr int64_t kMiB = 1 << 20;

BENCHMARK(BM_TarWalkMinorFaults)->Iterations(1);
BENCHMARK(BM_TarFewBig)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(15);
BENCHMARK(BM_TarManySmall)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(15);
BENCHMARK(BM_ZipFewBig)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(15);
BENCHMARK(BM_ZipManySmall)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(15);
BENCHMARK(BM_TarGzFewBig)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(15);
BENCHMARK(BM_TarGzManySmall)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(15);
BENCHMARK(BM_GzTextPeakMemory)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime()
    ->Arg(256 * kMiB + 9600)
    ->Arg(192 * kMiB)
    ->Arg(256 * kMiB)
    ->Arg(600 * kMiB);
BENCHMARK(BM_GzBombPeakMemory)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(Inputs());
  return 0;
}
