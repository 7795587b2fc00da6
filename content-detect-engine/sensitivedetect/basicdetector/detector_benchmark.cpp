// Throughput of the detectors over 1 MiB of mixed Chinese and ASCII text: 500 keywords,
// 20 regular expressions, a few secret-identifier and source-code rules, and a case with
// about 9,000 matches.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "content-detect-engine/sensitivedetect/advanceddetector/sourcecodedetector.h"
#include "content-detect-engine/sensitivedetect/basicdetector/patternrule.h"
#include "content-detect-engine/sensitivedetect/basicdetector/regexpdetector.h"
#include "content-detect-engine/sensitivedetect/basicdetector/testpolicies.h"
#include "content-detect-engine/sensitivedetect/basicdetector/testvalues.h"
#include "content-detect-engine/sensitivedetect/detectresult.h"
#include "content-detect-engine/sensitivedetect/sensitivedetect.h"
#include "utils/log/log.h"

namespace sarvo::basicdetector {
namespace {

using namespace testing;  // NOLINT: the policy builders
namespace sd = sensitivedetect;

constexpr size_t kTextBytes = 1 << 20;

// Chinese words, ASCII words, numbers and an occasional marker, in lines of about 80
// bytes. dense_every > 0 puts "ID-1234" at every that many pieces (for the dense cases).
std::string MakeText(int dense_every) {
  // The fixed seed makes every run build the same text, so the findings counters can be compared
  // from one run to the next. Each marker is "ID-" and a number from 1000 to 9999 (rng() % 9000
  // plus 1000), so it is always seven bytes and always matches "ID-[0-9]{4}".
  std::mt19937 rng(7);
  return MakeProse(kTextBytes, dense_every,
                   [&] { return "ID-" + std::to_string(1000 + rng() % 9000); });
}

std::vector<std::string> Keywords(size_t n) {
  // This generator is separate from the text's, but it uses the same seed and draws the same way
  // for each keyword. Keywords(499) is therefore the first 499 of Keywords(500). Each keyword has
  // 2 to 4 characters from the Han pool.
  std::mt19937 rng(7);
  const auto& han = HanPool();
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) {
    std::string k;
    for (int c = 0, len = 2 + static_cast<int>(rng() % 3); c < len; ++c) {
      k += han[rng() % han.size()];
    }
    out.push_back(k);
  }
  return out;
}

template <typename D>
std::shared_ptr<D> Build(const std::vector<policydefinition::Policy>& policies) {
  log::SetLevel("warning");
  auto d = std::make_shared<D>();
  // The engines print their compile lines on standard output: keep them out of the report.
  std::fflush(stdout);
  // The original descriptor 1 is saved so it can be restored once Init returns. It must be
  // restored before the saved copy is closed.
  const int saved = dup(1);
  const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  dup2(null_fd, 1);
  const Status s = d->Init(policies);
  dup2(saved, 1);
  close(saved);
  close(null_fd);
  // A failed Init is only reported. The detector is still returned and benchmarked.
  if (!s) std::fprintf(stderr, "init failed: %s\n", s.error().message.c_str());
  return d;
}

void Run(benchmark::State& state, const sd::SensitiveDetector& d, const std::string& text) {
  size_t findings = 0;
  for (auto _ : state) {
    // A fresh result for each iteration keeps merged results from piling up across iterations.
    sd::MatchResult result;
    // PatternRuleDetector::Match ignores the size argument.
    d.Match(text, static_cast<int64_t>(text.size()), &result);
    // Resetting here makes the counter report the held values of the last iteration only.
    // Counted-but-not-held matches are left out.
    findings = 0;
    for (const auto& [pid, p] : result.PoliciesMatchResult) {
      for (const auto& [key, r] : p->RulesMatchResult) findings += r->SensitiveData.size();
    }
    benchmark::DoNotOptimize(result);
  }
  // Bytes per iteration times iterations gives the reported throughput.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["findings"] = static_cast<double>(findings);
}

const std::string& SparseText() {
  // Function-local statics build each 1 MiB text once, on first use. Every benchmark and thread
  // then shares it.
  static const std::string t = MakeText(0);
  return t;
}
const std::string& DenseText() {
  static const std::string t = MakeText(8);
  return t;
}

void BM_Keyword500(benchmark::State& state) {
  // The detector is built the first time the benchmark function runs, before the timed loop. It is
  // shared by all repetitions and thread counts.
  static auto d = [] {
    auto p = MakePolicy(1);
    const auto kws = Keywords(500);
    for (size_t i = 0; i < kws.size(); ++i) {
      AddKeywordRule(p, static_cast<int64_t>(i + 1), {{static_cast<int64_t>(i + 1), kws[i]}});
    }
    return Build<KeywordDetector>({p});
  }();
  Run(state, *d, SparseText());
}

void BM_Regexp20(benchmark::State& state) {
  static auto d = [] {
    auto p = MakePolicy(1);
    for (size_t i = 0; i < SampleRegexps().size(); ++i) {
      AddRegexpRule(p, static_cast<int64_t>(i + 1), SampleRegexps()[i]);
    }
    return Build<RegexpDetector>({p});
  }();
  Run(state, *d, SparseText());
}

void BM_SecretIdentifier5(benchmark::State& state) {
  static auto d = [] {
    auto p = MakePolicy(1);
    // Three of these marks are plain text and go to the literal matcher. The alternation and the
    // (?i) mark are compiled, and with two such patterns the filter set is built.
    const std::vector<std::string> marks = {"(绝密|机密|秘密)★", "内部资料", "仅限内部使用",
                                            "(?i)confidential", "商业秘密"};
    for (size_t i = 0; i < marks.size(); ++i) {
      AddSecretRule(p, static_cast<int64_t>(i + 1), marks[i]);
    }
    return Build<SecretIdentifierDetector>({p});
  }();
  Run(state, *d, SparseText());
}

void BM_SourceCode5(benchmark::State& state) {
  static auto d = [] {
    auto p = MakePolicy(1);
    // (?m) lets ^ match at the start of each line, not just the text's.
    const std::vector<std::string> langs = {
        "#include\\s*[<\"][\\w./]+[>\"]", "(?m)^\\s*(public|private)\\s+class\\s+\\w+",
        "(?m)^\\s*def\\s+\\w+\\(.*\\):", "(?m)^\\s*func\\s+\\w+\\(", "(?m)^package\\s+[\\w.]+;"};
    for (size_t i = 0; i < langs.size(); ++i) {
      AddSourceCodeRule(p, static_cast<int64_t>(i + 1), langs[i]);
    }
    return Build<advanceddetector::SourceCodeDetector>({p});
  }();
  Run(state, *d, SparseText());
}

// About 9,000 matches of one keyword / one expression in the text.
void BM_KeywordDense(benchmark::State& state) {
  static auto d = [] {
    auto p = MakePolicy(1);
    // The brackets and braces make this a compiled expression searched on its own. With only one
    // such pattern, no filter set is built.
    AddKeywordRule(p, 1, {{1, "ID-[0-9]{4}"}});
    return Build<KeywordDetector>({p});
  }();
  Run(state, *d, DenseText());
}

void BM_KeywordDenseLiteral(benchmark::State& state) {
  static auto d = [] {
    auto p = MakePolicy(1);
    // "ID-" is plain text, so it is found together with the 499 keywords in the literal matcher's
    // single pass. The keywords take ids from 2 so that 1 stays with "ID-".
    AddKeywordRule(p, 1, {{1, "ID-"}});
    const auto kws = Keywords(499);
    for (size_t i = 0; i < kws.size(); ++i) {
      AddKeywordRule(p, static_cast<int64_t>(i + 2), {{static_cast<int64_t>(i + 2), kws[i]}});
    }
    return Build<KeywordDetector>({p});
  }();
  Run(state, *d, DenseText());
}

void BM_RegexpDense(benchmark::State& state) {
  static auto d = [] {
    auto p = MakePolicy(1);
    // The dense expression takes id 1 and the sample expressions ids from 2.
    AddRegexpRule(p, 1, "ID-[0-9]{4}");
    for (size_t i = 0; i < SampleRegexps().size(); ++i) {
      AddRegexpRule(p, static_cast<int64_t>(i + 2), SampleRegexps()[i]);
    }
    return Build<RegexpDetector>({p});
  }();
  Run(state, *d, DenseText());
}

void BM_ContextDense(benchmark::State& state) {
  const std::string& text = DenseText();
  std::vector<std::pair<int64_t, int64_t>> matches;
  // Searching again from at + 1 lists every "ID-" occurrence. Each range ends seven bytes on, the
  // length of a marker. The list is built outside the timed loop, so only the context extraction
  // is measured.
  for (size_t at = text.find("ID-"); at != std::string::npos; at = text.find("ID-", at + 1)) {
    matches.emplace_back(at, at + 7);
  }
  for (auto _ : state) benchmark::DoNotOptimize(sd::GetSurroundingCharsV2(text, matches));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["matches"] = static_cast<double>(matches.size());
}

// ThreadRange(1, 4) runs with 1, 2 and 4 threads calling the one shared detector. Real time is
// reported so that throughput across threads reflects wall-clock time.
BENCHMARK(BM_Keyword500)->Unit(benchmark::kMillisecond)->UseRealTime()->ThreadRange(1, 4);
BENCHMARK(BM_Regexp20)->Unit(benchmark::kMillisecond)->UseRealTime()->ThreadRange(1, 4);
BENCHMARK(BM_SecretIdentifier5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SourceCode5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KeywordDense)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KeywordDenseLiteral)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RegexpDense)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ContextDense)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace sarvo::basicdetector

BENCHMARK_MAIN();
