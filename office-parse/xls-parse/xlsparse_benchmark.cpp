// XLS text speed in MB of text per second from a generated workbook of 100000 cells (shared
// strings, Chinese and ASCII, RK and NUMBER values, dates), and from the same workbook with
// hyperlinks over its cells, next to python3-xlrd reading the same files, and the peak memory
// of the process.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "office-parse/ole2/testdata/peer.h"
#include "office-parse/xls-parse/xlsparse.h"
#include "office-parse/xls/testdata/biff_builder.h"

namespace sarvo::xlsparse {
namespace {

namespace fs = std::filesystem;
using namespace biff_testing;  // NOLINT: the record helpers

constexpr int kRows = 10000;
constexpr int kCols = 10;  // 100000 cells

// The workbook: 10000 rows of 10 cells over two sheets; SST strings (with CONTINUE records
// as the table grows past one record), RK integers, NUMBER values and dates. With links, each
// row's first cell has a hyperlink of its own and 20 hyperlinks of 500 rows by 10 columns
// overlap on each sheet.
std::string MakeWorkbook(bool links) {
  std::vector<std::u16string> strings;
  for (int i = 0; i < 5000; ++i) {
    const std::u16string n(u"0123456789");
    strings.push_back(u"客户" + std::u16string(1, n[static_cast<size_t>(i % 10)]) +
                      u" 身份证号码 11010519491231002X");
    strings.push_back(u"customer card 6222021234567890123 row " +
                      std::u16string(1, n[static_cast<size_t>(i % 10)]));
  }
  // The SST split into records of at most 8224 bytes, continued whole strings.
  std::string sst_records;
  std::string body = U32(kRows * 4) + U32(static_cast<uint32_t>(strings.size()));
  bool first = true;
  for (const auto& s : strings) {
    const std::string one = Str16(s);
    if (body.size() + one.size() > 8224) {
      sst_records += Rec(first ? 0x00FC : 0x003C, body);
      first = false;
      body.clear();
    }
    body += one;
  }
  sst_records += Rec(first ? 0x00FC : 0x003C, body);
  const std::string globals = Xf(0) + Xf(14) + sst_records;
  // Each row: 4 shared strings, a MULRK of 3 values and 3 numbers.
  static_assert(4 + 3 + 3 == kCols);
  std::string sheets[2];
  for (int r = 0; r < kRows; ++r) {
    std::string& out = sheets[r % 2];
    const uint16_t row = static_cast<uint16_t>(r / 2);
    out += RowRec(row);
    for (int c = 0; c < 4; ++c) {
      out += LabelSst(row, static_cast<uint16_t>(c), static_cast<uint32_t>((r * 4 + c) % 10000));
    }
    out += MulRk(row, 4, {static_cast<uint32_t>(r) << 2 | 2, 0x3FF00000, 0x0000000F}, 6);
    out += Number(row, 7, r * 1.25 + 0.1) + Rk(row, 8, (43363u << 2) | 2, 1) +
           Number(row, 9, 1e15 + r);
    if (links) {
      out += UrlLink(row, row, 0, 0, u"邮箱 li.si@example.com", u"mailto:li.si@example.com");
    }
  }
  for (int k = 0; links && k < 20; ++k) {
    const uint16_t top = static_cast<uint16_t>(k * 230);
    for (std::string& out : sheets) {
      out += UrlLink(top, static_cast<uint16_t>(top + 499), 2, 11, u"主页", u"http://example.com/");
    }
  }
  return Xls(biff_testing::Workbook(globals, {{u"一", sheets[0]}, {u"二", sheets[1]}}));
}

const std::string& Workbook100k() {
  static const std::string file = MakeWorkbook(false);
  return file;
}

const std::string& LinkedWorkbook() {
  static const std::string file = MakeWorkbook(true);
  return file;
}

std::string WriteTemp(const std::string& name, const std::string& file) {
  const fs::path p =
      fs::temp_directory_path() / ("sarvo-xls-bench-" + std::to_string(getpid()) + name);
  std::ofstream(p, std::ios::binary) << file;
  return p.string();
}

const std::string& WorkbookPath() {
  static const std::string path = WriteTemp(".xls", Workbook100k());
  return path;
}

const std::string& LinkedWorkbookPath() {
  static const std::string path = WriteTemp("-links.xls", LinkedWorkbook());
  return path;
}

double PeakRssMb() {
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

void BM_XlsTextFromBuffer(benchmark::State& state, const std::string& (*workbook)()) {
  const std::string& file = workbook();
  size_t text = 0;
  for (auto _ : state) {
    auto r = ProcessBuffer(file);
    text = r ? r->size() : 0;
    benchmark::DoNotOptimize(text);
  }
  state.counters["text_MB/s"] = benchmark::Counter(
      static_cast<double>(text) / 1e6 * state.iterations(), benchmark::Counter::kIsRate);
  state.counters["file_MB/s"] = benchmark::Counter(
      static_cast<double>(file.size()) / 1e6 * state.iterations(), benchmark::Counter::kIsRate);
  state.counters["text_MB"] = static_cast<double>(text) / 1e6;
  state.counters["file_MB"] = static_cast<double>(file.size()) / 1e6;
  state.counters["peak_rss_MB"] = PeakRssMb();
}
BENCHMARK_CAPTURE(BM_XlsTextFromBuffer, cells, Workbook100k)->Unit(benchmark::kMillisecond);

void BM_XlsTextFromFile(benchmark::State& state) {
  const std::string& path = WorkbookPath();
  size_t text = 0;
  for (auto _ : state) {
    auto r = ProcessFile(path);
    text = r ? r->size() : 0;
    benchmark::DoNotOptimize(text);
  }
  state.counters["text_MB/s"] = benchmark::Counter(
      static_cast<double>(text) / 1e6 * state.iterations(), benchmark::Counter::kIsRate);
  state.counters["peak_rss_MB"] = PeakRssMb();
}
BENCHMARK(BM_XlsTextFromFile)->Unit(benchmark::kMillisecond);

// The peer: python3-xlrd opening the same file and reading every cell value (the interpreter's
// start-up included, measured once apart and subtracted).
void BM_XlrdPeer(benchmark::State& state, const std::string& (*workbook_path)()) {
  const std::string python = cfb_testing::PeerPython("xlrd");
  if (python.empty()) {
    state.SkipWithError("python3-xlrd is not installed");
    return;
  }
  const std::string path = workbook_path();
  const std::string read = python +
                           " -c 'import sys, xlrd\nb = xlrd.open_workbook(sys.argv[1])\nn = 0\n"
                           "for s in b.sheets():\n for r in range(s.nrows):\n  n += "
                           "len(\"\\t\".join(str(v) for v in s.row_values(r)))\n"
                           "print(n)' '" +
                           path + "'";
  const std::string start = python + " -c 'import xlrd'";
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    const std::string out = cfb_testing::Capture(start);
    auto t1 = std::chrono::steady_clock::now();
    const std::string n = cfb_testing::Capture(read);
    auto t2 = std::chrono::steady_clock::now();
    const double secs = std::chrono::duration<double>((t2 - t1) - (t1 - t0)).count();
    state.SetIterationTime(secs > 0 ? secs : 1e-9);
    state.counters["text_MB"] = std::stod(n.empty() ? "0" : n) / 1e6;
  }
}
BENCHMARK_CAPTURE(BM_XlrdPeer, cells, WorkbookPath)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
// The same with the hyperlinks, which both read (xlrd places each link on every cell of its
// range; ours gives each link's text once, after the first cell of its range).
BENCHMARK_CAPTURE(BM_XlsTextFromBuffer, links, LinkedWorkbook)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_XlrdPeer, links, LinkedWorkbookPath)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace sarvo::xlsparse

BENCHMARK_MAIN();
