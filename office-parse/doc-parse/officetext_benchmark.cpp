// Throughput of the DOC and PPT text readers in process on generated documents of a few MiB
// (bytes of document per second), next to the bare compound-file reader copying the same
// streams out: the difference is what the FIB, piece-table and record walks cost.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "office-parse/doc-parse/docparse.h"
#include "office-parse/doc-parse/testing/office_builder.h"
#include "office-parse/ole2/ole2.h"
#include "office-parse/ppt-parse/pptparse.h"

namespace {

using namespace sarvo;

// A fast-saved-like document: many pieces, 8-bit and 16-bit in turn, Chinese and ASCII.
const std::string& Doc() {
  static const std::string doc = [] {
    std::vector<office_testing::DocPiece> pieces;
    for (int i = 0; i < 400; ++i) {
      std::string text;
      if (i % 2 == 0) {
        while (text.size() < 6000) text += "Customer 110101199003077777 paid 6222020200112233445. ";
        pieces.push_back({text, true});
      } else {
        while (text.size() < 6000) text += "客户身份证号码与银行卡号记录\r";
        pieces.push_back({text, false});
      }
    }
    return office_testing::MakeDoc(pieces);
  }();
  return doc;
}

const std::string& Ppt() {
  static const std::string ppt = [] {
    std::string stream;
    for (int i = 0; i < 3000; ++i) {
      stream += office_testing::Slide(
          office_testing::TextShape(
              office_testing::CharsAtom("第" + std::to_string(i) + "页 客户资料") +
              office_testing::BytesAtom("ID 110101199003077777 card 6222020200112233445")) +
          office_testing::TextShape(
              office_testing::CharsAtom("电话 13800138000\r邮箱 a@example.com")));
    }
    return office_testing::PptFile(stream + office_testing::SaveRecords());
  }();
  return ppt;
}

void BM_DocText(benchmark::State& state) {
  const std::string& doc = Doc();
  size_t text = 0;
  for (auto _ : state) {
    auto r = docparse::ProcessBuffer(doc);
    text = r ? r->size() : 0;
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
  state.counters["text_bytes"] = static_cast<double>(text);
}

void BM_PptText(benchmark::State& state) {
  const std::string& ppt = Ppt();
  size_t text = 0;
  for (auto _ : state) {
    auto r = pptparse::ProcessBuffer(ppt);
    text = r ? r->size() : 0;
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * ppt.size()));
  state.counters["text_bytes"] = static_cast<double>(text);
}

// The compound-file reader alone: open the file and copy the named streams out whole.
void RawStreams(benchmark::State& state, const std::string& file,
                const std::vector<std::string>& names) {
  for (auto _ : state) {
    auto ole = ole2::Ole::Open(ole2::MemorySource(file));
    size_t total = 0;
    for (const auto& name : names) {
      auto entry = ole->FindStream(name);
      if (!entry) continue;
      auto bytes = ole->ReadStream(*entry, 1u << 30);
      if (bytes) total += bytes->size();
    }
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file.size()));
}

void BM_DocRawStreams(benchmark::State& state) {
  RawStreams(state, Doc(), {"WordDocument", "1Table"});
}
void BM_PptRawStreams(benchmark::State& state) {
  RawStreams(state, Ppt(), {"PowerPoint Document"});
}

BENCHMARK(BM_DocText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DocRawStreams)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PptText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PptRawStreams)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
