// Files per second through the candidate walk and the scan loops on a tree of small files,
// with the per-file work measured apart from the designed pause after each file, and the
// memory the scan holds as the number of files grows. The walk is set against the standard
// library's recursive directory iterator on the same tree.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "discovery/candidates.h"
#include "discovery/filetask.h"
#include "discovery/scanloop.h"
#include "discovery/state.h"
#include "policy-scheduling-engine/servicescheduling/policydb/policydb_testing.h"

namespace {

namespace fs = std::filesystem;
using namespace sarvo;

// Files spread over 100 directories, each holding one line of text.
std::string MakeTree(const std::string& base, int files) {
  const std::string root = base + "/tree";
  for (int i = 0; i < files; ++i) {
    const std::string dir = root + "/d" + std::to_string(i % 100);
    if (i < 100) fs::create_directories(dir);
    std::ofstream(dir + "/f" + std::to_string(i) + ".txt") << "line " << i << " of the tree\n";
  }
  return root;
}

long RssKb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

void BM_WalkOurs(benchmark::State& state) {
  policydb::testing::TempInstallRoot root;
  const std::string tree = MakeTree(root.path(), static_cast<int>(state.range(0)));
  for (auto _ : state) {
    int64_t n = 0;
    (void)discovery::detail::WalkRecursively(tree,
                                             [&](const discovery::detail::WalkVisit&) { ++n; });
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_WalkStdFilesystem(benchmark::State& state) {
  policydb::testing::TempInstallRoot root;
  const std::string tree = MakeTree(root.path(), static_cast<int>(state.range(0)));
  for (auto _ : state) {
    int64_t n = 0;
    for (const auto& e : fs::recursive_directory_iterator(tree)) {
      benchmark::DoNotOptimize(e.symlink_status());
      ++n;
    }
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// One whole new scan of the tree per iteration: walk, store, every batch through the file
// tasks and recorded. range(1) is the pause after each file in milliseconds.
void BM_NewScan(benchmark::State& state) {
  const int files = static_cast<int>(state.range(0));
  long rss_growth = 0;
  int64_t workers = 0;
  for (auto _ : state) {
    state.PauseTiming();
    policydb::testing::TempInstallRoot root;
    const std::string tree = MakeTree(root.path(), files);
    policydb::testing::ScopedStore store;
    {
      // One run per scan: the counts start from zero.
      discovery::ScanRun run;
      run.workerCount = discovery::cpuCoreCount;
      run.file_pause = std::chrono::milliseconds(state.range(1));
      workers = run.workerCount;
      std::fflush(stderr);
      const long before = RssKb();
      state.ResumeTiming();
      Status done = discovery::normalScan(run, {tree}, {}, 1, 1, 1.0, "", "", "{}", "1");
      state.PauseTiming();
      rss_growth = RssKb() - before;
      if (!done) {
        state.SkipWithError(done.error().message.c_str());
        break;
      }
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * files);
  state.counters["workers"] = static_cast<double>(workers);
  state.counters["rss_growth_kb"] = static_cast<double>(rss_growth);
}

BENCHMARK(BM_WalkOurs)->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WalkStdFilesystem)->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond);
// The per-file work without the pause, at two tree sizes for the memory figure.
BENCHMARK(BM_NewScan)
    ->Args({1000, 0})
    ->Args({10000, 0})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
// The designed 100 ms pause on a smaller tree: it sets the pace of a real scan.
BENCHMARK(BM_NewScan)
    ->Args({200, 100})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
