// The detectors next to the engines they run on: each benchmark times our detector and the
// raw library (Hyperscan, RE2) over the same text and patterns in one run, and ripgrep over
// the same text in a file where ripgrep is installed. Ours and the peer run in alternating
// rounds; the figures are the medians of the rounds. Counters: ours_MBps, the peer's MBps,
// and ratio = ours / peer (the peer's median time over ours). The iteration time is ours.
//
// Keyword rows run sets of 10, 500 and 5,000 keywords (one rule each) over 64 MiB of prose
// and over 4 MiB of dense text (a keyword about every eight words):
//   prose_occur  words taken from the prose itself, so each occurs a few times in it;
//   prose_never  words led by a character the text never holds;
//   dense_occur  the set whose keywords were strewn through the dense text;
//   dense_never  a set that never occurs, over the same dense text.
//
// Start-up rows build the keyword detector over policies of 5,000 and 50,000 keywords and
// report its time and memory per keyword.
//
// SARVO_DETECT_BENCH_FILE_MIB sets the size of the plain-text file road (default 256).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <hs/hs.h>
#include <malloc.h>
#include <re2/re2.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "content-detect-engine/sensitivedetect/basicdetector/dataidentifierdetector.h"
#include "content-detect-engine/sensitivedetect/basicdetector/patternrule.h"
#include "content-detect-engine/sensitivedetect/basicdetector/regexpdetector.h"
#include "content-detect-engine/sensitivedetect/basicdetector/testpolicies.h"
#include "content-detect-engine/sensitivedetect/basicdetector/testvalues.h"
#include "content-detect-engine/sensitivedetect/sensitivedetect.h"
#include "content-extract-engine/contenttotext/docextractor/docextractor.h"
#include "utils/log/log.h"

namespace sarvo::sensitivedetect {
namespace {

namespace bd = basicdetector;
namespace fs = std::filesystem;
namespace pd = policydefinition;
using namespace basicdetector::testing;  // NOLINT: the policy builders

constexpr size_t kMiB = 1 << 20;
constexpr size_t kProseBytes = 64 * kMiB;
constexpr size_t kDenseBytes = 4 * kMiB;

double Seconds(const std::function<void()>& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

const fs::path& Dir() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("sarvo-detect-bench-" + std::to_string(getpid()));
    fs::create_directories(d);
    std::atexit([] {
      fs::remove_all(fs::temp_directory_path() /
                     ("sarvo-detect-bench-" + std::to_string(getpid())));
    });
    return d;
  }();
  return dir;
}

const std::string& Prose() {
  static const std::string t = MakeProse(kProseBytes, 0, {});
  return t;
}

// n distinct keywords: a character from `leads` (none of which the prose's word stock holds)
// followed by one to three characters of the stock.
std::vector<std::string> LedKeywords(size_t n, const std::vector<std::string>& leads,
                                     uint32_t seed) {
  std::mt19937 rng(seed);
  const auto& han = HanPool();
  std::vector<std::string> k;
  std::set<std::string> seen;
  while (k.size() < n) {
    std::string w = leads[rng() % leads.size()];
    for (int c = 0, len = 1 + static_cast<int>(rng() % 3); c < len; ++c) {
      w += han[rng() % han.size()];
    }
    if (seen.insert(w).second) k.push_back(w);
  }
  return k;
}

// n distinct words of three Chinese characters, each taken from a random place of the prose.
std::vector<std::string> ProseWords(size_t n) {
  std::mt19937_64 rng(11);
  const std::string& t = Prose();
  std::vector<std::string> k;
  std::set<std::string> seen;
  while (k.size() < n) {
    size_t at = rng() % (t.size() - 16);
    while (at < t.size() && (static_cast<unsigned char>(t[at]) & 0xC0) == 0x80) ++at;
    bool han = true;
    for (size_t i = 0; i < 3 && han; ++i) {
      const auto b = static_cast<unsigned char>(t[at + 3 * i]);
      // Three-byte characters other than the full-width comma (EF BC 8C).
      han = b >= 0xE4 && b <= 0xE9;
    }
    if (!han) continue;
    std::string w = t.substr(at, 9);
    if (seen.insert(w).second) k.push_back(w);
  }
  return k;
}

enum class KeywordSet { kProseWords, kStrewn, kNever };

const std::vector<std::string>& Keywords(KeywordSet set, size_t n) {
  static std::map<std::pair<KeywordSet, size_t>, std::vector<std::string>> made;
  auto& k = made[{set, n}];
  if (k.empty()) {
    switch (set) {
      case KeywordSet::kProseWords:
        k = ProseWords(n);
        break;
      case KeywordSet::kStrewn:
        k = LedKeywords(n, {"鱻", "麤", "龖", "厵"}, 7);
        break;
      case KeywordSet::kNever:
        k = LedKeywords(n, {"龘", "靐", "齉", "爩"}, 9);
        break;
    }
  }
  return k;
}

// The 500 keywords of the ripgrep rows and the plain-text road, as these rows have always
// had them: two to four characters led by a rare one, a set that never occurs in prose.
const std::vector<std::string>& Keywords() {
  static const std::vector<std::string> out = [] {
    std::mt19937 rng(7);
    const auto& han = HanPool();
    const std::vector<std::string> rare = {"龘", "靐", "齉", "爩", "鱻", "麤", "龖", "厵"};
    std::vector<std::string> k;
    for (size_t i = 0; i < 500; ++i) {
      std::string w = rare[rng() % rare.size()];
      for (int c = 0, len = 1 + static_cast<int>(rng() % 3); c < len; ++c) {
        w += han[rng() % han.size()];
      }
      k.push_back(w);
    }
    return k;
  }();
  return out;
}

// Prose with one of the n strewn keywords about every eight pieces (about 13,000 keyword
// occurrences per MiB).
const std::string& KeywordDense(size_t n) {
  static std::map<size_t, std::string> made;
  std::string& t = made[n];
  if (t.empty()) {
    std::mt19937 rng(3);
    const auto& k = Keywords(KeywordSet::kStrewn, n);
    t = MakeProse(kDenseBytes, 8, [&] { return k[rng() % k.size()]; });
  }
  return t;
}

std::string FileOf(const std::string& name, const std::string& text) {
  const fs::path p = Dir() / name;
  if (!fs::exists(p)) std::ofstream(p, std::ios::binary) << text;
  return p.string();
}

std::string LinesFile(const std::string& name, const std::vector<std::string>& lines) {
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  return FileOf(name, all);
}

bool HaveRipgrep() {
  static const bool have = std::system("rg --version >/dev/null 2>&1") == 0;
  return have;
}

// Seconds ripgrep takes (one thread, counting matching lines) over path.
double RipgrepSeconds(const std::string& args, const std::string& path) {
  const std::string cmd = "rg --no-config -j1 -c " + args + " " + path + " >/dev/null";
  return Seconds([&] {
    if (std::system(cmd.c_str()) < 0) std::abort();
  });
}

template <typename D>
std::shared_ptr<D> Build(const std::vector<pd::Policy>& policies) {
  log::SetLevel("warning");
  auto d = std::make_shared<D>();
  // The engines print their compile lines on standard output: keep them out of the report.
  std::fflush(stdout);
  const int saved = dup(1);
  const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  dup2(null_fd, 1);
  const Status s = d->Init(policies);
  dup2(saved, 1);
  close(saved);
  close(null_fd);
  if (!s) std::fprintf(stderr, "init failed: %s\n", s.error().message.c_str());
  return d;
}

size_t Findings(const MatchResult& result) {
  size_t n = 0;
  for (const auto& [pid, p] : result.PoliciesMatchResult) {
    for (const auto& [key, r] : p->RulesMatchResult) n += r->SensitiveData.size();
  }
  return n;
}

// A raw Hyperscan block database; Scan counts the matches.
class RawHs {
 public:
  RawHs(const std::vector<std::string>& patterns, unsigned flags, bool literal) {
    std::vector<const char*> ptrs;
    std::vector<size_t> lens;
    std::vector<unsigned> fl(patterns.size(), flags);
    std::vector<unsigned> ids;
    for (size_t i = 0; i < patterns.size(); ++i) {
      ptrs.push_back(patterns[i].c_str());
      lens.push_back(patterns[i].size());
      ids.push_back(static_cast<unsigned>(i));
    }
    hs_compile_error_t* err = nullptr;
    const hs_error_t r = literal
                             ? hs_compile_lit_multi(ptrs.data(), fl.data(), ids.data(), lens.data(),
                                                    static_cast<unsigned>(ptrs.size()),
                                                    HS_MODE_BLOCK, nullptr, &db_, &err)
                             : hs_compile_multi(ptrs.data(), fl.data(), ids.data(),
                                                static_cast<unsigned>(ptrs.size()), HS_MODE_BLOCK,
                                                nullptr, &db_, &err);
    if (r != HS_SUCCESS) {
      std::fprintf(stderr, "raw hyperscan: %s\n", err != nullptr ? err->message : "failed");
      std::abort();
    }
    hs_alloc_scratch(db_, &scratch_);
  }
  ~RawHs() {
    hs_free_scratch(scratch_);
    hs_free_database(db_);
  }
  size_t Scan(const std::string& text) const {
    size_t n = 0;
    hs_scan(
        db_, text.data(), static_cast<unsigned>(text.size()), 0, scratch_,
        [](unsigned, unsigned long long, unsigned long long, unsigned, void* c) {
          ++*static_cast<size_t*>(c);
          return 0;
        },
        &n);
    return n;
  }

 private:
  hs_database_t* db_ = nullptr;
  hs_scratch_t* scratch_ = nullptr;
};

// The plain RE2 loop: successive leftmost-first matches of each pattern.
class RawRe2 {
 public:
  explicit RawRe2(const std::vector<std::string>& patterns) {
    RE2::Options o;
    o.set_log_errors(false);
    for (const auto& p : patterns) res_.push_back(std::make_unique<RE2>(p, o));
  }
  size_t Scan(const std::string& text) const {
    size_t n = 0;
    const re2::StringPiece all(text);
    for (const auto& re : res_) {
      re2::StringPiece m;
      size_t pos = 0;
      while (pos <= text.size() && re->Match(all, pos, text.size(), RE2::UNANCHORED, &m, 1)) {
        ++n;
        const size_t end = static_cast<size_t>(m.data() - text.data()) + m.size();
        pos = m.empty() ? end + 1 : end;
      }
    }
    return n;
  }

 private:
  std::vector<std::unique_ptr<RE2>> res_;
};

void Report(benchmark::State& state, const std::string& text, double ours, double peer,
            const char* peer_name, size_t findings, size_t peer_matches) {
  const double mb = static_cast<double>(text.size()) / 1e6;
  state.counters["ours_MBps"] = mb / ours;
  state.counters[std::string(peer_name) + "_MBps"] = mb / peer;
  state.counters["ratio"] = peer / ours;
  state.counters["findings"] = static_cast<double>(findings);
  state.counters["peer_matches"] = static_cast<double>(peer_matches);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n == 0 ? 0 : (n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2);
}

// Times ours and the peer in alternating rounds and reports the median of each.
template <typename Ours, typename Peer>
void Compare(benchmark::State& state, const std::string& text, const char* peer_name, Ours ours,
             Peer peer) {
  std::vector<double> ours_times;
  std::vector<double> peer_times;
  size_t findings = 0;
  size_t matches = 0;
  for (auto _ : state) {
    const double t = Seconds([&] { findings = ours(); });
    state.SetIterationTime(t);
    ours_times.push_back(t);
    peer_times.push_back(Seconds([&] { matches = peer(); }));
  }
  Report(state, text, Median(ours_times), Median(peer_times), peer_name, findings, matches);
}

template <typename D>
size_t RunDetector(const D& d, const std::string& text) {
  MatchResult result;
  d.Match(text, static_cast<int64_t>(text.size()), &result);
  return Findings(result);
}

// One policy with one rule per keyword.
std::shared_ptr<bd::KeywordDetector> KeywordDetectorOf(const std::vector<std::string>& keywords) {
  auto p = MakePolicy(1);
  for (size_t i = 0; i < keywords.size(); ++i) {
    AddKeywordRule(p, static_cast<int64_t>(i + 1), {{static_cast<int64_t>(i + 1), keywords[i]}});
  }
  return Build<bd::KeywordDetector>({p});
}

std::shared_ptr<bd::KeywordDetector> Keyword500() {
  static auto d = KeywordDetectorOf(Keywords());
  return d;
}

// n distinct keywords that the expression syntax reads as patterns: a plain keyword with a
// class in the middle ("鱻一[0-9]丁").
std::vector<std::string> PatternKeywords(size_t n) {
  std::vector<std::string> k = LedKeywords(n, {"鱻", "麤", "龖", "厵"}, 13);
  for (std::string& w : k) w.insert(3, "[0-9]");
  return k;
}

// The bytes the allocator hands out at the moment, in all arenas.
double HeldBytes() {
  const struct mallinfo2 m = mallinfo2();
  return static_cast<double>(m.uordblks + m.hblkhd);
}

// A kernel status line's value of the calling process, in KiB ("VmRSS", "VmHWM").
double StatusKiB(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::strtod(line.c_str() + key.size() + 1, nullptr);
  }
  return 0;
}

// How many MiB a child process that runs `work` grows its peak resident memory: the child
// gives the allocator's free memory back and starts its peak afresh before the work, so
// that neither what this process held nor what it freed counts.
double PeakGrowthMiB(const std::function<void()>& work) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
    const double start = StatusKiB("VmRSS");
    work();
    const double grown = (StatusKiB("VmHWM") - start) / 1024;
    if (write(fds[1], &grown, sizeof grown) != sizeof grown) _exit(1);
    _exit(0);
  }
  close(fds[1]);
  double grown = -1;
  if (read(fds[0], &grown, sizeof grown) != sizeof grown) grown = -1;
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return grown;
}

// Start-up of the keyword detector: Init over one policy of n rules of one keyword each
// (plain keywords, which the literal matcher finds, or patterns). Counters: init_us_per_kw
// (the median Init time per keyword), held_KiB_per_kw (what the built detector holds, per
// keyword), peak_MiB and peak_KiB_per_kw (how far a child that builds the detector grows its
// peak resident memory).
void BM_KeywordStartup(benchmark::State& state, bool plain, size_t n) {
  log::SetLevel("warning");
  const std::vector<std::string> keywords =
      plain ? LedKeywords(n, {"鱻", "麤", "龖", "厵"}, 13) : PatternKeywords(n);
  auto policy = MakePolicy(1);
  for (size_t i = 0; i < n; ++i) {
    AddKeywordRule(policy, static_cast<int64_t>(i + 1),
                   {{static_cast<int64_t>(i + 1), keywords[i]}});
  }
  const std::vector<pd::Policy> policies = {policy};
  // The engines print their compile lines on standard output: keep them out of the report.
  std::fflush(stdout);
  const int saved = dup(1);
  const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  dup2(null_fd, 1);
  std::vector<double> times;
  double held = 0;
  bool built = true;
  for (auto _ : state) {
    auto d = std::make_unique<bd::KeywordDetector>();
    const double before = HeldBytes();
    const double t = Seconds([&] { built = built && d->Init(policies).has_value(); });
    held = HeldBytes() - before;
    state.SetIterationTime(t);
    times.push_back(t);
  }
  const double peak = PeakGrowthMiB([&] {
    bd::KeywordDetector d;
    (void)d.Init(policies);
  });
  dup2(saved, 1);
  close(saved);
  close(null_fd);
  if (!built) return state.SkipWithError("init failed");
  const double kws = static_cast<double>(n);
  state.counters["init_us_per_kw"] = Median(times) * 1e6 / kws;
  state.counters["held_KiB_per_kw"] = held / 1024 / kws;
  state.counters["peak_MiB"] = peak;
  state.counters["peak_KiB_per_kw"] = peak * 1024 / kws;
}

// A keyword row: the detector and raw Hyperscan over the same literals and text.
void BM_Keywords(benchmark::State& state, KeywordSet set, bool dense, size_t n) {
  const std::string& text = dense ? KeywordDense(n) : Prose();
  const std::vector<std::string>& keywords = Keywords(set, n);
  const auto d = KeywordDetectorOf(keywords);
  const RawHs hs(keywords, HS_FLAG_SOM_LEFTMOST, true);
  Compare(
      state, text, "hs", [&] { return RunDetector(*d, text); }, [&] { return hs.Scan(text); });
}

void BM_Keywords500ProseRipgrep(benchmark::State& state) {
  if (!HaveRipgrep()) return state.SkipWithError("ripgrep not installed");
  auto d = Keyword500();
  const std::string file = FileOf("prose.txt", Prose());
  const std::string kws = LinesFile("keywords.txt", Keywords());
  Compare(
      state, Prose(), "rg", [&] { return RunDetector(*d, Prose()); },
      [&] { return static_cast<size_t>(RipgrepSeconds("-F -f " + kws, file) * 0); });
}

std::shared_ptr<bd::RegexpDetector> Regexp20() {
  static auto d = [] {
    auto p = MakePolicy(1);
    for (size_t i = 0; i < SampleRegexps().size(); ++i) {
      AddRegexpRule(p, static_cast<int64_t>(i + 1), SampleRegexps()[i]);
    }
    return Build<bd::RegexpDetector>({p});
  }();
  return d;
}

void BM_Regexps20Prose(benchmark::State& state) {
  auto d = Regexp20();
  // The flags the detector compiles every rule with.
  static const RawHs hs(
      SampleRegexps(),
      HS_FLAG_SOM_LEFTMOST | HS_FLAG_UCP | HS_FLAG_UTF8 | HS_FLAG_ALLOWEMPTY | HS_FLAG_MULTILINE,
      false);
  Compare(
      state, Prose(), "hs", [&] { return RunDetector(*d, Prose()); },
      [&] { return hs.Scan(Prose()); });
}

void BM_Regexps20ProseRipgrep(benchmark::State& state) {
  if (!HaveRipgrep()) return state.SkipWithError("ripgrep not installed");
  auto d = Regexp20();
  const std::string file = FileOf("prose.txt", Prose());
  const std::string pats = LinesFile("regexps.txt", SampleRegexps());
  Compare(
      state, Prose(), "rg", [&] { return RunDetector(*d, Prose()); },
      [&] { return static_cast<size_t>(RipgrepSeconds("-f " + pats, file) * 0); });
}

// An identity card number, a mobile number, a bank card number or a run of digits that is
// none of them.
std::function<std::string()> Values(uint32_t seed) {
  auto rng = std::make_shared<std::mt19937>(seed);
  return [rng] {
    auto digits = [&](int n) {
      std::string s;
      for (int i = 0; i < n; ++i) s += static_cast<char>('0' + (*rng)() % 10);
      return s;
    };
    switch ((*rng)() % 4) {
      case 0:
        return WithIdCheck("110105" + std::to_string(1950 + (*rng)() % 60) + "0" +
                           std::to_string(1 + (*rng)() % 9) + "1" + std::to_string((*rng)() % 10) +
                           digits(3));
      case 1:
        return "13" + digits(9);
      case 2:
        return WithLuhn("6222" + digits(11));
      default:
        return digits(static_cast<int>(4 + (*rng)() % 10));
    }
  };
}

// The catalogue's identity card, mobile and bank card patterns.
const std::vector<std::string>& DiPatterns() {
  static const std::vector<std::string> p = {R"(\b\d{17}[\dXx]\b)", R"(\b1\d{10}\b)",
                                             R"(\b\d{16,19}\b)"};
  return p;
}

std::shared_ptr<bd::DataIdentifierDetector> DataIdentifiers3() {
  static auto d = [] {
    pd::Policy p = MakePolicy(1);
    const int64_t normalizers[] = {2, 4, 4};
    const int64_t validators[] = {2, 28, 51};
    for (size_t i = 0; i < DiPatterns().size(); ++i) {
      pd::DataIdentifierDetectRule rule;
      rule.Body.DataIdentifierId.RegexpHyperscan = DiPatterns()[i];
      rule.Body.DataIdentifierId.NormalizerId = normalizers[i];
      rule.Body.DataIdentifierId.ValidatorId = validators[i];
      p.DetectionRuleSet.DataIdentifierDetectRuleSet[static_cast<int64_t>(i + 1)] = rule;
    }
    return Build<bd::DataIdentifierDetector>({p});
  }();
  return d;
}

// Prose with a value about every 20 KB.
const std::string& DiProse() {
  static const std::string t = MakeProse(kProseBytes, 2000, Values(5));
  return t;
}

// Values among a few words each (about 40,000 per MiB).
const std::string& DiDense() {
  static const std::string t = [] {
    std::mt19937 rng(42);
    auto value = Values(42);
    const std::vector<std::string> filler = {"客户资料：", "联系电话 ", "银行卡号", " 身份证 ",
                                             "address: ",  "备注，",    "\n",       "订单编号 "};
    std::string s;
    while (s.size() < kDenseBytes) s += filler[rng() % filler.size()] + value();
    s.resize(s.rfind('\n', kDenseBytes) + 1);
    return s;
  }();
  return t;
}

void BM_DataIdentifiers3ProseHs(benchmark::State& state) {
  auto d = DataIdentifiers3();
  // The patterns as the one-pass candidate search compiles them.
  static const RawHs hs(DiPatterns(), HS_FLAG_UTF8, false);
  Compare(
      state, DiProse(), "hs", [&] { return RunDetector(*d, DiProse()); },
      [&] { return hs.Scan(DiProse()); });
}

void BM_DataIdentifiers3ProseRe2(benchmark::State& state) {
  auto d = DataIdentifiers3();
  static const RawRe2 re2(DiPatterns());
  Compare(
      state, DiProse(), "re2", [&] { return RunDetector(*d, DiProse()); },
      [&] { return re2.Scan(DiProse()); });
}

void BM_DataIdentifiers3DenseHs(benchmark::State& state) {
  auto d = DataIdentifiers3();
  static const RawHs hs(DiPatterns(), HS_FLAG_UTF8, false);
  Compare(
      state, DiDense(), "hs", [&] { return RunDetector(*d, DiDense()); },
      [&] { return hs.Scan(DiDense()); });
}

void BM_DataIdentifiers3DenseRe2(benchmark::State& state) {
  auto d = DataIdentifiers3();
  static const RawRe2 re2(DiPatterns());
  Compare(
      state, DiDense(), "re2", [&] { return RunDetector(*d, DiDense()); },
      [&] { return re2.Scan(DiDense()); });
}

// The plain-text road: the extractor reads the file in chunks and Detect runs 500 keywords
// over each: a set that never occurs, or words of the prose (a few hundred findings per
// 64 MiB). Peak memory is that of a child process that runs the road once.
void BM_PlainTextFileKeywords500(benchmark::State& state, KeywordSet set) {
  const char* env = std::getenv("SARVO_DETECT_BENCH_FILE_MIB");
  const size_t mib = env != nullptr ? std::strtoul(env, nullptr, 10) : 256;
  const fs::path path = Dir() / "big.txt";
  if (!fs::exists(path)) {
    std::ofstream out(path, std::ios::binary);
    const std::string& block = Prose();
    for (size_t done = 0; done < mib * kMiB; done += block.size()) {
      out.write(block.data(),
                static_cast<std::streamsize>(std::min(block.size(), mib * kMiB - done)));
    }
  }
  const size_t bytes = fs::file_size(path);
  PolicyEngine engine;
  engine.Detectors.push_back(set == KeywordSet::kNever ? Keyword500()
                                                       : KeywordDetectorOf(Keywords(set, 500)));
  const std::string kws =
      LinesFile(set == KeywordSet::kNever ? "keywords.txt" : "words.txt", Keywords(set, 500));

  auto road = [&] {
    const docextractor::DocText x;
    size_t findings = 0;
    auto handler = [&](const std::string&, int64_t, const std::string&, std::string_view text,
                       int64_t size, const docextractor::Context&) {
      auto [result, found] = Detect(engine, text, size);
      findings += Findings(result);
      return extractor_interface::HandlerResult{};
    };
    x.GetTextFromFileWithCallback(path.string(), static_cast<int64_t>(bytes),
                                  "text/plain; charset=utf-8", 1, handler, {});
    return findings;
  };
  std::vector<double> ours_times;
  std::vector<double> rg_times;
  size_t findings = 0;
  for (auto _ : state) {
    const double t = Seconds([&] { findings = road(); });
    state.SetIterationTime(t);
    ours_times.push_back(t);
    if (HaveRipgrep()) rg_times.push_back(RipgrepSeconds("-F -f " + kws, path.string()));
  }
  const double ours = Median(ours_times);
  const double rg = Median(rg_times);
  // Peak memory: a child that runs the road once, against one that does nothing.
  double peak[2] = {0, 0};
  for (int run = 0; run < 2; ++run) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      if (run == 1) road();
      _exit(0);
    }
    int status = 0;
    struct rusage usage {};
    wait4(pid, &status, 0, &usage);
    peak[run] = static_cast<double>(usage.ru_maxrss) / 1024;
  }
  const double mb = static_cast<double>(bytes) / 1e6;
  state.counters["ours_MBps"] = mb / ours;
  if (HaveRipgrep()) {
    state.counters["rg_MBps"] = mb / rg;
    state.counters["ratio"] = rg / ours;
  }
  state.counters["findings"] = static_cast<double>(findings);
  state.counters["road_peak_rss_MiB"] = peak[1] - peak[0];
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

BENCHMARK_CAPTURE(BM_KeywordStartup, plain_5000, true, 5000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK_CAPTURE(BM_KeywordStartup, plain_50000, true, 50000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK_CAPTURE(BM_KeywordStartup, pattern_5000, false, 5000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
#define SARVO_KEYWORD_ROW(name, set, dense, n, iterations) \
  BENCHMARK_CAPTURE(BM_Keywords, name, set, dense, n)      \
      ->UseManualTime()                                    \
      ->Unit(benchmark::kMillisecond)                      \
      ->Iterations(iterations)
SARVO_KEYWORD_ROW(prose_occur_10, KeywordSet::kProseWords, false, 10, 7);
SARVO_KEYWORD_ROW(prose_occur_500, KeywordSet::kProseWords, false, 500, 7);
SARVO_KEYWORD_ROW(prose_occur_5000, KeywordSet::kProseWords, false, 5000, 7);
SARVO_KEYWORD_ROW(prose_never_10, KeywordSet::kNever, false, 10, 7);
SARVO_KEYWORD_ROW(prose_never_500, KeywordSet::kNever, false, 500, 7);
SARVO_KEYWORD_ROW(prose_never_5000, KeywordSet::kNever, false, 5000, 7);
SARVO_KEYWORD_ROW(dense_occur_10, KeywordSet::kStrewn, true, 10, 15);
SARVO_KEYWORD_ROW(dense_occur_500, KeywordSet::kStrewn, true, 500, 15);
SARVO_KEYWORD_ROW(dense_occur_5000, KeywordSet::kStrewn, true, 5000, 15);
SARVO_KEYWORD_ROW(dense_never_10, KeywordSet::kNever, true, 10, 15);
SARVO_KEYWORD_ROW(dense_never_500, KeywordSet::kNever, true, 500, 15);
SARVO_KEYWORD_ROW(dense_never_5000, KeywordSet::kNever, true, 5000, 15);
#undef SARVO_KEYWORD_ROW
BENCHMARK(BM_Keywords500ProseRipgrep)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(BM_Regexps20Prose)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Regexps20ProseRipgrep)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_DataIdentifiers3ProseHs)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(BM_DataIdentifiers3ProseRe2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(BM_DataIdentifiers3DenseHs)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK(BM_DataIdentifiers3DenseRe2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK_CAPTURE(BM_PlainTextFileKeywords500, never, KeywordSet::kNever)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK_CAPTURE(BM_PlainTextFileKeywords500, occur, KeywordSet::kProseWords)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace
}  // namespace sarvo::sensitivedetect

BENCHMARK_MAIN();
