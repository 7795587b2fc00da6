// Identifications per second over a mixed set of small files (the shared corpus when it is
// there, else samples made in memory), and the bytes per second of the text checks on whole
// identification windows of the common kinds.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "file-identify-engine/fileidentify/detect.h"
#include "file-identify-engine/fileidentify/fileidentify.h"
#include "utils/utilfunc/limits.h"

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

// One full window of text made of the words, separated by blanks, in lines of about 70 bytes;
// the last word is cut where the window ends, as it is in a longer file.
std::string TextWindow(const std::vector<std::string>& words) {
  std::mt19937 rng(7);
  std::string w;
  size_t line = 0;
  while (w.size() < sarvo::limits::kIdentifyWindow) {
    const std::string& word = words[rng() % words.size()];
    w += word;
    line += word.size();
    if (line > 70) {
      w += '\n';
      line = 0;
    } else {
      w += ' ';
      ++line;
    }
  }
  w.resize(sarvo::limits::kIdentifyWindow);
  return w;
}

// The window of each kind: English text; Chinese text (three-byte characters with ASCII
// punctuation); the mix of English and Chinese words and numbers that archive members of
// office exports hold; and random bytes, as compressed or encrypted data without a known
// magic shows.
std::string KindWindow(int kind) {
  switch (kind) {
    case 0:
      return TextWindow({"the", "quarterly", "report", "shows", "that", "delivery", "of", "each",
                         "order", "was", "on", "time,", "and", "the", "team", "met", "its",
                         "plan."});
    case 1:
      return TextWindow({"客户的合同", "已经签订，", "项目预算", "会议记录。", "北京分公司",
                         "交付计划", "数据审核", "团队成员：", "发票金额", "状态正常"});
    case 2:
      return TextWindow({"report", "quarterly", "客户", "合同", "amount", "北京", "delivery",
                         "项目", "invoice", "13800138000", "会议", "summary", "预算", "42"});
    default: {
      std::mt19937 rng(11);
      std::string w(sarvo::limits::kIdentifyWindow, '\0');
      for (char& c : w) c = static_cast<char>(rng() & 0xFF);
      w[0] = '\x03';  // no magic number
      return w;
    }
  }
}

// Bytes per second of naming one window: the signature table finds no magic, so the text
// checks decide.
void BM_DetectTextWindow(benchmark::State& state) {
  const std::string window = KindWindow(static_cast<int>(state.range(0)));
  static const char* const kNames[] = {"ascii text", "utf-8 chinese text", "mixed text", "binary"};
  for (auto _ : state) {
    benchmark::DoNotOptimize(sarvo::fileidentify::detail::Detect(window, false, nullptr));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * window.size()));
  state.SetLabel(std::string(kNames[state.range(0)]) + ": " +
                 sarvo::fileidentify::detail::Detect(window, false, nullptr).mime);
}
BENCHMARK(BM_DetectTextWindow)->DenseRange(0, 3);

}  // namespace

BENCHMARK_MAIN();
