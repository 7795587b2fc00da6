// Extraction speed in MB of text per second for PDF, DOCX and XLSX documents and for a
// 100 MiB plain-text file, the cost of one small plain-text file, and the peak memory of the
// plain-text road at two file sizes.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "content-extract-engine/contenttotext/docextractor/docextractor.h"

namespace sarvo::docextractor {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPdf = "application/pdf";
constexpr const char* kDocx =
    "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
constexpr const char* kXlsx = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
constexpr const char* kText = "text/plain; charset=utf-8";

// Returns one scratch directory per process, named with the process id and created on the first
// call. The generators below check for existing files by name, so a file made for one benchmark is
// reused by later ones in the same run.
const fs::path& Dir() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("sarvo-extract-bench-" + std::to_string(getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

// Builds one newline-terminated line that differs from the others only in its index. The
// plain-text and DOCX generators both use it, so their text has the same mix of multibyte and
// ASCII characters.
std::string Line(int i) {
  return "客户 " + std::to_string(i) +
         " 身份证号码 11010519491231002X, card 6222021234567890123, " +
         "the quick brown fox jumps over the lazy dog\n";
}

// A plain-text file of about `mib` MiB.
std::string TextFile(int mib) {
  // Builds a block of whole lines of at least 1 MiB, then writes exactly its first 1 << 20 bytes
  // `mib` times. For mib = 100 the file is 104857600 bytes, and a line may be cut where one block
  // meets the next.
  const fs::path p = Dir() / ("text-" + std::to_string(mib) + ".txt");
  if (!fs::exists(p)) {
    std::ofstream out(p, std::ios::binary);
    std::string block;
    // The loop stops only once the block reaches 1 MiB, so the write of 1 << 20 bytes never reads
    // past the block's end.
    for (int i = 0; block.size() < (1 << 20); ++i) block += Line(i);
    for (int i = 0; i < mib; ++i) out.write(block.data(), 1 << 20);
  }
  return p.string();
}

// A PDF of `pages` pages, each holding 60 lines of text.
std::string PdfFile(int pages) {
  // Objects are numbered in call order from 1: catalog 1, page tree 2, font 3, then page object 4
  // + 2i and content stream 5 + 2i for page i. For 200 pages the last page is 402 and its stream
  // is 403, which is why the Kids list can be built ahead of the objects.
  const fs::path p = Dir() / ("doc-" + std::to_string(pages) + ".pdf");
  if (fs::exists(p)) return p.string();
  std::string out = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  // Records each object's byte offset before appending it, for the xref table. The object number
  // is the vector's size after the push.
  auto obj = [&](const std::string& body) {
    offsets.push_back(out.size());
    out += std::to_string(offsets.size()) + " 0 obj\n" + body + "\nendobj\n";
  };
  std::string kids;
  for (int i = 0; i < pages; ++i) kids += std::to_string(4 + 2 * i) + " 0 R ";
  obj("<< /Type /Catalog /Pages 2 0 R >>");
  obj("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>");
  obj("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  for (int i = 0; i < pages; ++i) {
    obj("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents " +
        std::to_string(5 + 2 * i) + " 0 R /Resources << /Font << /F1 3 0 R >> >> >>");
    // Sets 9-point text, starts at y = 770 and uses a leading of 11. Each ' operator moves to the
    // next line before showing its string, so 60 lines take 660 units and stay on the 792-unit
    // page.
    std::string content = "BT /F1 9 Tf 20 770 Td 11 TL\n";
    for (int l = 0; l < 60; ++l) {
      content += "(Line " + std::to_string(l) +
                 " account 6222021234567890123 the quick brown fox jumps over) '\n";
    }
    content += "ET";
    // /Length counts only the content bytes, not the newlines around the stream and endstream
    // keywords.
    obj("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream");
  }
  const size_t xref = out.size();
  // Entry 0 is the head of the free list. Each in-use entry printed below is exactly 20 bytes (10
  // digits, space, 5 digits, space, "n", space, newline), as the xref table requires. startxref
  // then gives the table's own offset.
  out += "xref\n0 " + std::to_string(offsets.size() + 1) + "\n0000000000 65535 f \n";
  char entry[32];
  for (size_t off : offsets) {
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", off);
    out += entry;
  }
  out += "trailer\n<< /Size " + std::to_string(offsets.size() + 1) +
         " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  std::ofstream(p, std::ios::binary) << out;
  return p.string();
}

// Writes the named parts into a zip package, replacing any file at p. zip_source_buffer with freep
// 0 leaves the strings owned by the caller, and libzip reads them at zip_close, so `parts` must
// stay alive until then.
void WritePackage(const fs::path& p,
                  const std::vector<std::pair<std::string, std::string>>& parts) {
  int err = 0;
  zip_t* z = zip_open(p.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  for (const auto& [name, data] : parts) {
    zip_source_t* s = zip_source_buffer(z, data.data(), data.size(), 0);
    zip_file_add(z, name.c_str(), s, ZIP_FL_OVERWRITE);
  }
  zip_close(z);
}

// Declares only the main document part's content type, which is enough for the word-processing
// reader to find word/document.xml.
const std::string kCt =
    "<?xml version=\"1.0\"?><Types "
    "xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"><Override "
    "PartName=\"/word/document.xml\" "
    "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+"
    "xml\"/></Types>";

std::string DocxFile(int paragraphs) {
  const fs::path p = Dir() / ("doc-" + std::to_string(paragraphs) + ".docx");
  if (fs::exists(p)) return p.string();
  std::string body =
      "<?xml version=\"1.0\"?><w:document "
      "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>";
  // Each paragraph is one bold, left-aligned run holding Line(i) without its trailing newline.
  for (int i = 0; i < paragraphs; ++i) {
    body += "<w:p><w:pPr><w:jc w:val=\"left\"/></w:pPr><w:r><w:rPr><w:b/></w:rPr><w:t>" +
            Line(i).substr(0, Line(i).size() - 1) + "</w:t></w:r></w:p>";
  }
  body += "</w:body></w:document>";
  WritePackage(p, {{"[Content_Types].xml", kCt}, {"word/document.xml", body}});
  return p.string();
}

std::string XlsxFile(int rows) {
  const fs::path p = Dir() / ("book-" + std::to_string(rows) + ".xlsx");
  if (fs::exists(p)) return p.string();
  const std::string ns = "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"";
  std::string shared = "<?xml version=\"1.0\"?><sst " + ns + ">";
  // 1000 shared strings. Column A of row r points at shared string r % 1000, so row 1234 shows
  // string 234.
  for (int i = 0; i < 1000; ++i) shared += "<si><t>客户姓名 " + std::to_string(i) + "</t></si>";
  shared += "</sst>";
  std::string sheet = "<?xml version=\"1.0\"?><worksheet " + ns + "><sheetData>";
  // Each row mixes the three cell kinds: a shared-string cell, a plain numeric cell whose digits
  // end in the row number, and an inline-string cell.
  for (int r = 1; r <= rows; ++r) {
    const std::string n = std::to_string(r);
    sheet += "<row r=\"" + n + "\"><c r=\"A" + n + "\" t=\"s\"><v>" + std::to_string(r % 1000) +
             "</v></c><c r=\"B" + n + "\"><v>6222021234567" + n + "</v></c><c r=\"C" + n +
             "\" t=\"inlineStr\"><is><t>the quick brown fox " + n + "</t></is></c></row>";
  }
  sheet += "</sheetData></worksheet>";
  const std::string wb =
      "<?xml version=\"1.0\"?><workbook " + ns +
      " xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><sheets>"
      "<sheet name=\"S\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>";
  // Relationship rId1 leads the workbook's single sheet to sheet1.xml, and rId2 leads to the
  // shared strings part.
  const std::string rels =
      "<?xml version=\"1.0\"?><Relationships "
      "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship "
      "Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
      "worksheet\" Target=\"worksheets/sheet1.xml\"/><Relationship Id=\"rId2\" "
      "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
      "sharedStrings\" Target=\"sharedStrings.xml\"/></Relationships>";
  WritePackage(p, {{"xl/workbook.xml", wb},
                   {"xl/_rels/workbook.xml.rels", rels},
                   {"xl/sharedStrings.xml", shared},
                   {"xl/worksheets/sheet1.xml", sheet}});
  return p.string();
}

// Extracts a document through the in-process callback road; bytes processed are the bytes of
// text extracted.
void ExtractDocument(benchmark::State& state, const std::string& path, const char* type) {
  const TextExtractor& x = TextExtractorFactory(type);
  int64_t text_bytes = 0;
  for (auto _ : state) {
    // Passes file size 0, depth 1, no handler and a default Context. The measured text is the
    // returned text.
    const auto r = x.GetTextFromFileWithCallback(path, 0, type, 1, nullptr, {});
    text_bytes = static_cast<int64_t>(r.text.size());
    benchmark::DoNotOptimize(r.text.data());
  }
  // Multiplies the last iteration's text size by the iteration count, which holds only if every
  // pass yields the same text. Throughput is therefore text bytes per second, not file bytes.
  state.SetBytesProcessed(state.iterations() * text_bytes);
  state.counters["text_MiB"] = static_cast<double>(text_bytes) / (1 << 20);
  state.counters["file_KiB"] = static_cast<double>(fs::file_size(path)) / 1024;
}

// Fixed sizes: 200 pages of 60 lines, 50000 paragraphs, 50000 rows.
void BM_Pdf(benchmark::State& state) { ExtractDocument(state, PdfFile(200), kPdf); }
void BM_Docx(benchmark::State& state) { ExtractDocument(state, DocxFile(50000), kDocx); }
void BM_Xlsx(benchmark::State& state) { ExtractDocument(state, XlsxFile(50000), kXlsx); }

void BM_CorpusDocument(benchmark::State& state, const char* file, const char* type) {
  // SARVO_SHARED_DIR comes from the build. A missing corpus file marks this benchmark as skipped
  // with an error and does not stop the others.
  const fs::path p = fs::path(SARVO_SHARED_DIR) / "corpus" / file;
  if (!fs::exists(p)) {
    state.SkipWithError("corpus file absent");
    return;
  }
  ExtractDocument(state, p.string(), type);
}

// The plain-text road over a file: chunks reach a handler that only counts them.
int64_t DeliverText(const std::string& path) {
  // Uses DocText directly rather than going through the factory. Its returned text is ignored,
  // because the text arrives only through the handler.
  const DocText x;
  int64_t delivered = 0;
  auto handler = [&delivered](const std::string&, int64_t, const std::string&,
                              std::string_view text, int64_t, const Context&) {
    delivered += static_cast<int64_t>(text.size());
    return extractor_interface::HandlerResult{};
  };
  x.GetTextFromFileWithCallback(path, 0, kText, 1, handler, {});
  return delivered;
}

void BM_PlainText100MiB(benchmark::State& state) {
  const std::string path = TextFile(100);
  int64_t delivered = 0;
  for (auto _ : state) delivered = DeliverText(path);
  state.SetBytesProcessed(state.iterations() * delivered);
}

// The plain-text road over one small file (state.range(0) bytes of short lines), as the scan
// meets thousands of them: opening, reading and delivering, in processor time per file.
void BM_PlainTextSmallFile(benchmark::State& state) {
  // Rewritten on every run at exactly state.range(0) bytes, for example 1024. The resize can end
  // the file partway through a line.
  const fs::path path = Dir() / ("small-" + std::to_string(state.range(0)) + ".txt");
  std::string text;
  while (text.size() < static_cast<size_t>(state.range(0))) text += "quarterly report 客户 合同\n";
  text.resize(static_cast<size_t>(state.range(0)));
  std::ofstream(path, std::ios::binary) << text;
  int64_t delivered = 0;
  for (auto _ : state) delivered = DeliverText(path.string());
  state.SetBytesProcessed(state.iterations() * delivered);
}

// Peak resident memory of a child process that runs the plain-text road over a file of
// state.range(0) MiB: it stays flat as the file grows.
void BM_PlainTextPeakMemory(benchmark::State& state) {
  const std::string path = TextFile(static_cast<int>(state.range(0)));
  double peak_mib = 0, baseline_mib = 0;
  for (auto _ : state) {
    // Each iteration forks twice. The first child exits at once and gives the baseline memory
    // inherited from the parent; the second runs the road. The difference is reported as the
    // road's own cost.
    for (bool run : {false, true}) {
      const pid_t pid = fork();
      if (pid == 0) {
        if (run) DeliverText(path);
        // _exit skips atexit handlers and stdio flushing, so the child never flushes buffers it
        // copied from the parent.
        _exit(0);
      }
      int status = 0;
      struct rusage usage {};
      // ru_maxrss is in kilobytes on Linux, so dividing by 1024 gives MiB.
      wait4(pid, &status, 0, &usage);
      (run ? peak_mib : baseline_mib) = static_cast<double>(usage.ru_maxrss) / 1024;
    }
  }
  state.counters["peak_rss_MiB"] = peak_mib;
  state.counters["road_MiB"] = peak_mib - baseline_mib;
}

BENCHMARK(BM_Pdf)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Docx)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Xlsx)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CorpusDocument, pdf_tika4444, "pdf/testPDF-TIKA-4444.pdf", kPdf)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CorpusDocument, docx_raw_text, "docx/raw_text.docx", kDocx)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CorpusDocument, xlsx_raw_text, "xlsx/raw_text.xlsx", kXlsx)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainText100MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainTextSmallFile)->Arg(1024)->Arg(4096)->Unit(benchmark::kMicrosecond);
// One iteration only, since each one forks twice and reads the whole file.
BENCHMARK(BM_PlainTextPeakMemory)->Arg(10)->Arg(100)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace sarvo::docextractor

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Deletes the scratch directory and every generated file. If no benchmark ran, Dir() creates the
  // directory here just before it is removed.
  std::filesystem::remove_all(sarvo::docextractor::Dir());
  return 0;
}
