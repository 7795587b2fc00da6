// Throughput of the archive walks (member text delivered per second) next to the raw reading
// libraries on the same input: zip with many small and with a few big members against libzip,
// tar and tar.gz against libarchive, tar against GNU tar, plain gzip against zlib; and the peak
// memory of a walk over a gzip bomb.
#include <archive.h>
#include <archive_entry.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "content-extract-engine/contenttotext/compressextractor/compressextractor.h"
#include "content-extract-engine/contenttotext/contenttotext.h"
#include "utils/log/log.h"

namespace {

namespace ce = sarvo::compressextractor;
namespace fs = std::filesystem;

// The inputs, written once by python into a temporary directory.
const fs::path& Inputs() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("sarvo-archive-bench-" + std::to_string(getpid()));
    fs::create_directories(d);
    const std::string script = R"PY(
import gzip, io, os, sys, tarfile, zipfile, zlib
out = sys.argv[1]
def text(n, seed):
    line = b"customer %06d phone 13800138000 id 110101199003077777 card 6222020200000000000\n"
    return b"".join(line.replace(b"%06d", b"%06d" % (seed * 1000 + i % 1000)) for i in range(n // len(line) + 1))[:n]
small = [("s%05d.txt" % i, text(2048, i)) for i in range(2000)]
big = [("b%d.txt" % i, text(8 << 20, i)) for i in range(4)]
for name, members in (("small", small), ("big", big)):
    with zipfile.ZipFile(os.path.join(out, name + ".zip"), "w", zipfile.ZIP_DEFLATED) as z:
        for n, d in members:
            z.writestr(n, d)
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w") as t:
        for n, d in members:
            info = tarfile.TarInfo(n); info.size = len(d); t.addfile(info, io.BytesIO(d))
    open(os.path.join(out, name + ".tar"), "wb").write(buf.getvalue())
    open(os.path.join(out, name + ".tgz"), "wb").write(gzip.compress(buf.getvalue(), 6))
open(os.path.join(out, "text.gz"), "wb").write(gzip.compress(text(32 << 20, 7), 6))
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

std::string Path(const char* name) { return (Inputs() / name).string(); }

// Runs a callback walk over a file and counts the text delivered.
void Walk(benchmark::State& state, const char* name, const char* type) {
  sarvo::log::SetLevel("error");
  sarvo::compressextractor::SetEnvironment(sarvo::contenttotext::MakeArchiveEnvironment(3));
  const std::string path = Path(name);
  int64_t bytes = 0;
  const ce::OnTextDetectHandler handler = [&](const std::string&, int64_t, const std::string&,
                                              std::string_view text, int64_t, const ce::Context&) {
    bytes += static_cast<int64_t>(text.size());
    return sarvo::extractor_interface::HandlerResult{};
  };
  for (auto _ : state) {
    const auto r =
        ce::TextExtractorFactory(type).GetTextFromFileWithCallback(path, 0, type, 1, handler, {});
    benchmark::DoNotOptimize(r.result);
  }
  state.SetBytesProcessed(bytes);
}

// libzip alone: every member inflated, nothing done with it.
void RawZip(benchmark::State& state, const char* name) {
  const std::string path = Path(name);
  int64_t bytes = 0;
  std::string buf(32768, '\0');
  for (auto _ : state) {
    int err = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &err);
    for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
      zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
      for (zip_int64_t n; (n = zip_fread(f, buf.data(), buf.size())) > 0;) bytes += n;
      zip_fclose(f);
    }
    zip_discard(z);
  }
  state.SetBytesProcessed(bytes);
}

// libarchive alone over a tar or tar.gz.
void RawArchive(benchmark::State& state, const char* name) {
  const std::string path = Path(name);
  int64_t bytes = 0;
  std::string buf(32768, '\0');
  for (auto _ : state) {
    archive* a = archive_read_new();
    archive_read_support_filter_gzip(a);
    archive_read_support_format_tar(a);
    archive_read_open_filename(a, path.c_str(), 65536);
    archive_entry* e;
    while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
      for (la_ssize_t n; (n = archive_read_data(a, buf.data(), buf.size())) > 0;) bytes += n;
    }
    archive_read_free(a);
  }
  state.SetBytesProcessed(bytes);
}

// zlib alone over a plain gzip file.
void RawGzip(benchmark::State& state, const char* name) {
  const std::string path = Path(name);
  int64_t bytes = 0;
  std::string buf(32768, '\0');
  for (auto _ : state) {
    gzFile g = gzopen(path.c_str(), "rb");
    for (int n; (n = gzread(g, buf.data(), static_cast<unsigned>(buf.size()))) > 0;) bytes += n;
    gzclose(g);
  }
  state.SetBytesProcessed(bytes);
}

// GNU tar extracting every member to standard output (/dev/null), one process per iteration:
// the peer figure of the tar walk (real time; its process start is part of it).
void GnuTar(benchmark::State& state, const char* name) {
  const std::string path = Path(name);
  const int64_t size = static_cast<int64_t>(fs::file_size(path));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::string arg0 = "tar", arg1 = "-xOf";
  char* argv[] = {arg0.data(), arg1.data(), const_cast<char*>(path.c_str()), nullptr};
  for (auto _ : state) {
    pid_t pid = 0;
    if (posix_spawnp(&pid, "tar", &actions, nullptr, argv, environ) != 0) {
      state.SkipWithError("tar cannot be started");
      break;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("tar failed");
  }
  posix_spawn_file_actions_destroy(&actions);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}

void BM_ZipManySmall(benchmark::State& s) { Walk(s, "small.zip", "application/zip"); }
void BM_ZipManySmall_libzip(benchmark::State& s) { RawZip(s, "small.zip"); }
void BM_ZipFewBig(benchmark::State& s) { Walk(s, "big.zip", "application/zip"); }
void BM_ZipFewBig_libzip(benchmark::State& s) { RawZip(s, "big.zip"); }
void BM_TarManySmall(benchmark::State& s) { Walk(s, "small.tar", "application/x-tar"); }
void BM_TarManySmall_libarchive(benchmark::State& s) { RawArchive(s, "small.tar"); }
void BM_TarFewBig(benchmark::State& s) { Walk(s, "big.tar", "application/x-tar"); }
void BM_TarFewBig_libarchive(benchmark::State& s) { RawArchive(s, "big.tar"); }
void BM_TarManySmall_gnutar(benchmark::State& s) { GnuTar(s, "small.tar"); }
void BM_TarFewBig_gnutar(benchmark::State& s) { GnuTar(s, "big.tar"); }
void BM_TarGzFewBig(benchmark::State& s) { Walk(s, "big.tgz", "application/gzip"); }
void BM_TarGzFewBig_libarchive(benchmark::State& s) { RawArchive(s, "big.tgz"); }
void BM_TarGzManySmall(benchmark::State& s) { Walk(s, "small.tgz", "application/gzip"); }
void BM_TarGzManySmall_libarchive(benchmark::State& s) { RawArchive(s, "small.tgz"); }
void BM_GzText(benchmark::State& s) { Walk(s, "text.gz", "application/gzip"); }
void BM_GzText_zlib(benchmark::State& s) { RawGzip(s, "text.gz"); }

// A gzip stream of 1 GiB of zeros: the walk stops at the limit; the counter is the growth of
// the process's peak resident set.
void BM_GzBombPeakMemory(benchmark::State& state) {
  sarvo::log::SetLevel("error");
  sarvo::compressextractor::SetEnvironment(sarvo::contenttotext::MakeArchiveEnvironment(3));
  const std::string path = Path("bomb.gz");
  const ce::OnTextDetectHandler handler = [](const std::string&, int64_t, const std::string&,
                                             std::string_view, int64_t, const ce::Context&) {
    return sarvo::extractor_interface::HandlerResult{};
  };
  struct rusage before {};
  getrusage(RUSAGE_SELF, &before);
  for (auto _ : state) {
    const auto r =
        ce::CompressGz().GetTextFromFileWithCallback(path, 0, "application/gzip", 1, handler, {});
    benchmark::DoNotOptimize(r.result);
  }
  struct rusage after {};
  getrusage(RUSAGE_SELF, &after);
  state.counters["peak_rss_growth_MiB"] =
      static_cast<double>(after.ru_maxrss - before.ru_maxrss) / 1024.0;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 524288000);
}

// A single-file gzip of 256 MiB of text, walked in a child process so that its peak resident
// set is its own: the counters are the text's size and the child's peak growth over what it
// inherited. Held once, the growth is about the text (target: at most 1.2 x text + 32 MiB).
void BM_GzText256PeakMemory(benchmark::State& state) {
  sarvo::log::SetLevel("error");
  sarvo::compressextractor::SetEnvironment(sarvo::contenttotext::MakeArchiveEnvironment(3));
  constexpr size_t kText = 256 << 20;
  const std::string path = (Inputs() / "text256.gz").string();
  if (!fs::exists(path)) {
    const std::string line =
        "customer 000000 phone 13800138000 id 110101199003077777 card 6222020200000000000\n";
    gzFile g = gzopen(path.c_str(), "wb1");
    std::string block;
    while (block.size() < (1 << 20)) block += line;
    block.resize(1 << 20);
    for (size_t done = 0; done < kText; done += block.size()) {
      gzwrite(g, block.data(), static_cast<unsigned>(block.size()));
    }
    gzclose(g);
  }
  const ce::OnTextDetectHandler handler = [](const std::string&, int64_t, const std::string&,
                                             std::string_view, int64_t, const ce::Context&) {
    return sarvo::extractor_interface::HandlerResult{};
  };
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
      const auto r =
          ce::CompressGz().GetTextFromFileWithCallback(path, 0, "application/gzip", 1, handler, {});
      ::_exit(r.result == 0 ? 0 : 1);
    }
    int status = 0;
    struct rusage child {};
    ::wait4(pid, &status, 0, &child);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("walk failed");
    growth_mib = static_cast<double>(child.ru_maxrss - inherited_kib) / 1024.0;
  }
  state.counters["text_MiB"] = static_cast<double>(kText >> 20);
  state.counters["peak_rss_growth_MiB"] = growth_mib;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kText));
}

BENCHMARK(BM_GzText256PeakMemory)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_GzBombPeakMemory)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_ZipManySmall)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZipManySmall_libzip)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZipFewBig)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZipFewBig_libzip)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TarManySmall)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TarManySmall_libarchive)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TarFewBig)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TarFewBig_libarchive)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TarManySmall_gnutar)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TarFewBig_gnutar)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TarGzManySmall)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TarGzManySmall_libarchive)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TarGzFewBig)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TarGzFewBig_libarchive)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GzText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GzText_zlib)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(Inputs());
  return 0;
}
