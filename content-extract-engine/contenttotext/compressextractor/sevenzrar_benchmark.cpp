// Throughput of the 7z walk against libarchive reading the same archive raw, and the peak
// memory of a walk over a large archive (it must stay near one member block, not the size).
#include <archive.h>
#include <archive_entry.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "content-extract-engine/contenttotext/compressextractor/compressextractor.h"
#include "content-extract-engine/contenttotext/contenttotext.h"
#include "utils/log/log.h"

namespace {

namespace fs = std::filesystem;
using sarvo::compressextractor::Compress7z;

// A 7z of `members` text files of `member_mib` MiB each, made once per process.
std::string MakeArchive(int members, int member_mib) {
  // The name carries the process id and the shape, so processes running at once never share a
  // tree; with pid 4242, 8 members and 8 MiB it is "sarvo-7z-bench-4242-8x8", packed to
  // "sarvo-7z-bench-4242-8x8.7z".
  const fs::path dir =
      fs::temp_directory_path() / ("sarvo-7z-bench-" + std::to_string(getpid()) + "-" +
                                   std::to_string(members) + "x" + std::to_string(member_mib));
  const fs::path out = dir.string() + ".7z";
  // Only the packed file survives the build, since its text tree is removed afterwards, so a
  // second call with the same shape returns it unchanged.
  if (fs::exists(out)) return out.string();
  fs::create_directories(dir);
  std::string line = "客户 110101199003077777 银行卡 6222020200112233445 lorem ipsum dolor\n";
  for (int m = 0; m < members; ++m) {
    std::ofstream f(dir / ("m" + std::to_string(m) + ".txt"), std::ios::binary);
    // 8 MiB gives 8388608 bytes; whole lines are written until the count reaches it, so a member
    // may pass it by less than one line.
    const size_t want = static_cast<size_t>(member_mib) << 20;
    for (size_t n = 0; n < want; n += line.size()) f << line;
  }
  // The 7z program packs at its fastest level (-mx=1) with no progress output; every benchmark
  // needs the archive, so a failed pack aborts.
  const std::string cmd =
      "cd '" + dir.string() + "' && 7z a -bd -y -mx=1 '" + out.string() + "' . >/dev/null";
  if (std::system(cmd.c_str()) != 0) std::abort();
  fs::remove_all(dir);
  return out.string();
}

// Sums the sizes the entry headers declare without reading their data, so throughput is counted in
// unpacked bytes on both sides.
int64_t UnpackedSize(const std::string& path) {
  archive* a = archive_read_new();
  archive_read_support_format_7zip(a);
  archive_read_open_filename(a, path.c_str(), 1 << 16);
  archive_entry* e;
  int64_t total = 0;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) total += archive_entry_size(e);
  archive_read_free(a);
  return total;
}

// The floor for the walk: each member's data is read in 32 KiB pieces and dropped, with no text
// handling.
void BM_RawLibarchive(benchmark::State& state) {
  const std::string path = MakeArchive(static_cast<int>(state.range(0)), 8);
  char buf[32768];
  for (auto _ : state) {
    archive* a = archive_read_new();
    archive_read_support_format_7zip(a);
    archive_read_open_filename(a, path.c_str(), 1 << 16);
    archive_entry* e;
    while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
      while (archive_read_data(a, buf, sizeof buf) > 0) {
      }
    }
    archive_read_free(a);
  }
  state.SetBytesProcessed(state.iterations() * UnpackedSize(path));
}

// The same archives as the raw run (1 or 8 members of 8 MiB), so the two rates compare directly.
void BM_SevenZipWalk(benchmark::State& state) {
  const std::string path = MakeArchive(static_cast<int>(state.range(0)), 8);
  sarvo::compressextractor::SetEnvironment(sarvo::contenttotext::MakeArchiveEnvironment(3));
  const Compress7z x;
  int64_t delivered = 0;
  const sarvo::compressextractor::OnTextDetectHandler handler =
      [&](const std::string&, int64_t, const std::string&, std::string_view text, int64_t,
          const sarvo::compressextractor::Context&) {
        delivered += static_cast<int64_t>(text.size());
        return sarvo::extractor_interface::HandlerResult{};
      };
  for (auto _ : state) {
    // The file road at depth 1 with an empty context; keeping the result live stops the call being
    // optimized away.
    auto r = x.GetTextFromFileWithCallback(path, 0, "application/x-7z-compressed", 1, handler, {});
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * UnpackedSize(path));
}

// One walk over a 256 MiB archive; the counter is the process's peak resident memory.
void BM_SevenZipPeakMemory(benchmark::State& state) {
  // Four members of 64 MiB, 256 MiB unpacked in all.
  const std::string path = MakeArchive(4, 64);
  sarvo::compressextractor::SetEnvironment(sarvo::contenttotext::MakeArchiveEnvironment(3));
  const Compress7z x;
  const sarvo::compressextractor::OnTextDetectHandler handler =
      [](const std::string&, int64_t, const std::string&, std::string_view, int64_t,
         const sarvo::compressextractor::Context&) {
        return sarvo::extractor_interface::HandlerResult{};
      };
  for (auto _ : state) {
    auto r = x.GetTextFromFileWithCallback(path, 0, "application/x-7z-compressed", 1, handler, {});
    benchmark::DoNotOptimize(r);
  }
  // ru_maxrss is the peak for the whole process so far, in KiB, so earlier benchmarks in the same
  // run count toward it.
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  state.counters["peak_rss_MiB"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
  // The unpacked total in MiB, about 256 here, to set beside the peak.
  state.counters["archive_MiB"] = static_cast<double>(UnpackedSize(path)) / (1 << 20);
  state.SetBytesProcessed(state.iterations() * UnpackedSize(path));
}

}  // namespace

// The argument is the member count; both runs use 8 MiB members.
BENCHMARK(BM_RawLibarchive)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SevenZipWalk)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond);
// One iteration, since the counter is a peak, not a rate.
BENCHMARK(BM_SevenZipPeakMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  // Only errors are logged, so the per-member info lines stay out of the timings.
  sarvo::log::SetLevel("error");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
