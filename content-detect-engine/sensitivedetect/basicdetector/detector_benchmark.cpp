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

const std::vector<std::string>& HanPool() {
  static const std::vector<std::string> pool = [] {
    const std::string chars =
        "的一是在不了有和人这中大为上个国我以要他时来用们生到作地于出就分对成会可主发年动同工也能下"
        "过子说产种面而方后多定行学法所民得经十三之进着等部度家电力里如水化高自二理起小物现实加量都"
        "两体制机当使点从业本去把性好应开它合还因由其些然前外天政四日那社义事平形相全表间样与关各重"
        "新线内数正心反你明看原又么利比或但质气第向道命此变条只没结解问意建月公无系军很情者最立代想"
        "已通并提直题党程展五果料象员革位入常文总次品式活设及管特件长求老头基资边流路级少图山统接知"
        "较将组见计别她手角期根论运农指几九区强放决西被干做必战先回则任取据处理府研";
    std::vector<std::string> out;
    for (size_t i = 0; i + 3 <= chars.size(); i += 3) out.push_back(chars.substr(i, 3));
    return out;
  }();
  return pool;
}

// Chinese words, ASCII words, numbers and an occasional marker, in lines of about 80
// bytes. dense_every > 0 puts "ID-1234" at every that many pieces (for the dense cases).
std::string MakeText(int dense_every) {
  std::mt19937 rng(42);
  const auto& han = HanPool();
  const std::vector<std::string> ascii = {"the", "report", "data",   "file",  "user",
                                          "id",  "value",  "system", "total", "config"};
  std::string text;
  text.reserve(kTextBytes + 128);
  size_t line = 0;
  long piece = 0;
  while (text.size() < kTextBytes) {
    const size_t before = text.size();
    ++piece;
    if (dense_every > 0 && piece % dense_every == 0) {
      text += "ID-" + std::to_string(1000 + rng() % 9000) + " ";
    } else {
      switch (rng() % 10) {
        case 0:
        case 1:
        case 2:
          text += ascii[rng() % ascii.size()] + " ";
          break;
        case 3:
          text += std::to_string(rng() % 100000) + " ";
          break;
        default:
          for (int k = 0, n = 2 + static_cast<int>(rng() % 4); k < n; ++k) {
            text += han[rng() % han.size()];
          }
          text += "，";
      }
    }
    line += text.size() - before;
    if (line > 80) {
      text += "\n";
      line = 0;
    }
  }
  text.resize(kTextBytes);
  // Keep the end on a character start.
  while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80) {
    text.pop_back();
  }
  if (!text.empty() && static_cast<unsigned char>(text.back()) >= 0xC0) text.pop_back();
  return text;
}

std::vector<std::string> Keywords(size_t n) {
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

void Run(benchmark::State& state, const sd::SensitiveDetector& d, const std::string& text) {
  size_t findings = 0;
  for (auto _ : state) {
    sd::MatchResult result;
    d.Match(text, static_cast<int64_t>(text.size()), &result);
    findings = 0;
    for (const auto& [pid, p] : result.PoliciesMatchResult) {
      for (const auto& [key, r] : p->RulesMatchResult) findings += r->SensitiveData.size();
    }
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["findings"] = static_cast<double>(findings);
}

const std::string& SparseText() {
  static const std::string t = MakeText(0);
  return t;
}
const std::string& DenseText() {
  static const std::string t = MakeText(8);
  return t;
}

void BM_Keyword500(benchmark::State& state) {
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
    AddKeywordRule(p, 1, {{1, "ID-[0-9]{4}"}});
    return Build<KeywordDetector>({p});
  }();
  Run(state, *d, DenseText());
}

void BM_KeywordDenseLiteral(benchmark::State& state) {
  static auto d = [] {
    auto p = MakePolicy(1);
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
  for (size_t at = text.find("ID-"); at != std::string::npos; at = text.find("ID-", at + 1)) {
    matches.emplace_back(at, at + 7);
  }
  for (auto _ : state) benchmark::DoNotOptimize(sd::GetSurroundingCharsV2(text, matches));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["matches"] = static_cast<double>(matches.size());
}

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
