// Identifications per second over a mixed set of small files: the shared corpus when it is
// there, else samples made in memory.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "file-identify-engine/fileidentify/fileidentify.h"

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> CorpusFiles() {
  std::vector<fs::path> files;
  const fs::path corpus = fs::path(SARVO_SHARED_DIR) / "corpus";
  std::error_code ec;
  for (fs::recursive_directory_iterator it(corpus, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file() && it->path().parent_path() != corpus / "LICENSES" &&
        !it->path().string().ends_with(".expected.txt")) {
      files.push_back(it->path());
    }
  }
  return files;
}

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Small samples of the common kinds, for a machine without the corpus.
std::vector<std::string> MadeSamples() {
  std::string text;
  while (text.size() < 4000) text += "Plain text line with some words in it.\n";
  std::string ole(4096, '\0');
  ole.replace(0, 8, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1");
  return {
      text,
      "<!DOCTYPE html><html><body><p>hello</p></body></html>",
      "{\"a\": [1, 2, 3], \"b\": {\"c\": \"d\"}}",
      "%PDF-1.4\n1 0 obj\n<<>>\nendobj\n",
      std::string("PK\x03\x04\x14\x00\x00\x00\x08\x00", 10) + std::string(20, '\0') + "word/",
      ole,
      std::string("\x89PNG\r\n\x1A\n", 8) + std::string(100, '\x01'),
      "\xEF\xBB\xBF"
      "caf\xC3\xA9 \xE4\xB8\xAD\xE6\x96\x87 text\n",
  };
}

void BM_IdentifyFromFile(benchmark::State& state) {
  const std::vector<fs::path> files = CorpusFiles();
  if (files.empty()) {
    state.SkipWithError("no corpus");
    return;
  }
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(sarvo::fileidentify::IdentifyFromFile(files[i].string()));
    i = (i + 1) % files.size();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_IdentifyFromFile);

void BM_IdentifyFromBuffer(benchmark::State& state) {
  std::vector<std::string> buffers;
  for (const fs::path& p : CorpusFiles()) buffers.push_back(ReadAll(p));
  if (buffers.empty()) buffers = MadeSamples();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(sarvo::fileidentify::IdentifyFromBuffer(buffers[i]));
    i = (i + 1) % buffers.size();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_IdentifyFromBuffer);

}  // namespace

BENCHMARK_MAIN();
