// Documents per second through the worker road (one worker process per document, file mode
// and buffer mode over the engine's document socket) against the engine's in-process
// readers, on the same corpus documents, so the cost of the extra process is known.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "content-extract-engine/contenttotext/docextractor/docextractor.h"
#include "office-parse/xls-parse/xlsparse.h"
#include "utils/log/log.h"
#include "utils/utilfunc/installroot.h"

namespace {

namespace fs = std::filesystem;
using sarvo::docextractor::TextExtractor;
using sarvo::docextractor::TextExtractorFactory;

// One corpus document. The label starts the benchmark names, and the type is given to
// TextExtractorFactory and to every extraction call.
struct Document {
  const char* label;
  const char* file;  // below the shared corpus
  const char* type;
};

// Register crosses each document with the four roads, which gives twelve benchmarks, plus the XLS
// reader run on its own.
constexpr Document kDocuments[] = {
    {"PDF", "pdf/testPDF.pdf", "application/pdf"},
    {"DOCX", "docx/testWORD.docx",
     "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"XLS", "xls/testEXCEL.xls", "application/vnd.ms-excel"},
};

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A temporary install root whose worker is the built one, with the document socket served.
class Root {
 public:
  // The directory is named after the process id and cleared first, so leftovers of an earlier run
  // are gone. The install-root variable is set before log::Init and docextractor::Init are called.
  Root() {
    dir_ = fs::temp_directory_path() / ("sarvo-worker-bench-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    for (const char* d : {"bin", "log", "sock"}) fs::create_directories(dir_ / d);
    fs::permissions(dir_ / "sock", fs::perms::owner_all);
    fs::create_symlink(SARVO_WORKER, dir_ / "bin" / "sarvo-tasktransfer");
    setenv(sarvo::utilfunc::kInstallRootEnv, dir_.c_str(), 1);
    unsetenv("USE_MULTIPROCESS_MODE");
    sarvo::log::Init();
    (void)sarvo::docextractor::Init();
  }
  // Stops the extractor and the log in the reverse order of their start, then removes the whole
  // temporary root.
  ~Root() {
    sarvo::docextractor::Destroy();
    sarvo::log::Destroy();
    fs::remove_all(dir_);
  }

 private:
  fs::path dir_;
};

enum class Road { kInProcessFile, kInProcessBuffer, kWorkerFile, kWorkerBuffer };

// The static Root is built by the first benchmark that runs, shared by all of them, and destroyed
// at program exit. A missing corpus file skips the benchmark with an error instead of timing an
// empty read.
void BM_Document(benchmark::State& state, const Document& doc, Road road) {
  static Root root;
  const fs::path path = fs::path(SARVO_SHARED_DIR) / "corpus" / doc.file;
  if (!fs::exists(path)) {
    state.SkipWithError("no shared corpus");
    return;
  }
  const std::string bytes = ReadAll(path);
  const auto size = static_cast<int64_t>(bytes.size());
  const TextExtractor& ex = TextExtractorFactory(doc.type);
  size_t text_bytes = 0;
  // The document bytes and the extractor are prepared above, outside the loop, so each iteration
  // times only one extraction by the chosen road.
  for (auto _ : state) {
    std::string text;
    switch (road) {
      case Road::kInProcessFile:
        text = ex.GetTextFromFile(path, size, doc.type, 1).text;
        break;
      case Road::kInProcessBuffer:
        text = ex.GetTextFromBuffer(path, bytes, size, doc.type, 1).text;
        break;
      case Road::kWorkerFile:
        text = ex.GetTextFromFileWithCallback(path, size, doc.type, 1, {}, {}).text;
        break;
      case Road::kWorkerBuffer:
        text = ex.GetTextFromBufferWithCallback(path, bytes, size, doc.type, 1, {}, {}).text;
        break;
    }
    text_bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  // A rate counter divides the iteration count by the measured time: for example, 200 iterations
  // in 4 s give 50 docs/s.
  state.counters["docs/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  // The text size of the last iteration. A zero shows that a road gave no text, so its speed would
  // mean nothing.
  state.counters["text_bytes"] = static_cast<double>(text_bytes);
}

// The XLS reader itself, in process, on the same workbook.
void BM_XlsReader(benchmark::State& state) {
  // Calls xlsparse directly with no install root or extractor, giving the reader's own cost beside
  // the roads above.
  const fs::path path = fs::path(SARVO_SHARED_DIR) / "corpus" / "xls/testEXCEL.xls";
  if (!fs::exists(path)) {
    state.SkipWithError("no shared corpus");
    return;
  }
  const std::string bytes = ReadAll(path);
  for (auto _ : state) {
    auto text = sarvo::xlsparse::ProcessBuffer(bytes);
    benchmark::DoNotOptimize(text);
  }
  state.counters["docs/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void Register() {
  const struct {
    const char* name;
    Road road;
  } roads[] = {
      {"in_process_file", Road::kInProcessFile},
      {"in_process_buffer", Road::kInProcessBuffer},
      {"worker_file", Road::kWorkerFile},
      {"worker_buffer", Road::kWorkerBuffer},
  };
  for (const Document& doc : kDocuments) {
    for (const auto& r : roads) {
      // Wall-clock time is used because the worker roads spend their time in a child process,
      // which this process's CPU time would not count.
      benchmark::RegisterBenchmark((std::string(doc.label) + "/" + r.name).c_str(), BM_Document,
                                   doc, r.road)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    }
  }
  benchmark::RegisterBenchmark("XLS/reader_in_process", BM_XlsReader)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
}

}  // namespace

// Initialize consumes the benchmark flags before Register and the run.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Register();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
