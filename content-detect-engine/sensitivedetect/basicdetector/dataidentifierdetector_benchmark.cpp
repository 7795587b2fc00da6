// Throughput of the data-identifier detector over 1 MiB of mixed Chinese and ASCII text
// dense with identity card, mobile phone and bank card numbers.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "content-detect-engine/sensitivedetect/basicdetector/dataidentifierdetector.h"
#include "content-detect-engine/sensitivedetect/basicdetector/testvalues.h"
#include "utils/log/log.h"

namespace sarvo::basicdetector {
namespace {

namespace pd = policydefinition;
using testing::WithIdCheck;
using testing::WithLuhn;

// 1 << 20 is 1048576 bytes; DenseText cuts its text to exactly this length.
constexpr size_t kTextBytes = 1 << 20;

// Only the pattern, normalizer and validator are set, so the rule's name and include and exclude
// lists keep their defaults.
pd::DataIdentifierDetectRule Rule(std::string pattern, int64_t normalizer, int64_t validator) {
  pd::DataIdentifierDetectRule rule;
  rule.Body.DataIdentifierId.RegexpHyperscan = std::move(pattern);
  rule.Body.DataIdentifierId.NormalizerId = normalizer;
  rule.Body.DataIdentifierId.ValidatorId = validator;
  return rule;
}

std::string DenseText() {
  // A fixed seed gives the same text on every run, so timings from different runs compare.
  std::mt19937 rng(42);
  auto digits = [&](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += static_cast<char>('0' + rng() % 10);
    return s;
  };
  const std::vector<std::string> filler = {"客户资料：", "联系电话 ", "银行卡号", " 身份证 ",
                                           "address: ",  "备注，",    "\n",       "订单编号 "};
  std::string text;
  // Each round appends one filler word and then one value or noise run, until the text reaches the
  // target length.
  while (text.size() < kTextBytes) {
    text += filler[rng() % filler.size()];
    switch (rng() % 4) {
      case 0:
        // The string handed to WithIdCheck is 17 characters: 6 fixed digits, a year from 1950 to
        // 2009, "0", a digit from 1 to 9, "1", one digit and three random digits.
        text += WithIdCheck("110105" + std::to_string(1950 + rng() % 60) + "0" +
                            std::to_string(1 + rng() % 9) + "1" + std::to_string(rng() % 10) +
                            digits(3));
        break;
      case 1:
        // 2 + 9 = 11 characters, the length that rule 2's pattern 1\d{10} asks for.
        text += "13" + digits(9);
        break;
      case 2:
        // 4 + 11 = 15 digits are handed to WithLuhn.
        text += WithLuhn("6222" + digits(11));
        break;
      default:
        // These runs are 4 to 13 digits long.
        text += digits(static_cast<int>(4 + rng() % 10));  // digits that are no value
        break;
    }
  }
  // Cutting the text can split the last value or a multi-byte filler character.
  text.resize(kTextBytes);
  return text;
}

void BM_DataIdentifierDetector(benchmark::State& state) {
  // The production level: match lines are info entries and are not written.
  log::SetLevel("warning");
  DataIdentifierDetector d;
  pd::Policy p;
  p.Summary.Id = 1;
  p.DetectionRuleSet.DataIdentifierDetectRuleSet = {
      {1, Rule(R"(\d{17}[\dXx])", 2, 2)},
      {2, Rule(R"(1\d{10})", 4, 28)},
      {3, Rule(R"(\d{4}[ -]?\d{4}[ -]?\d{4}[ -]?\d{4,7})", 4, 51)},
  };
  // Init returns a failing Status when a pattern does not compile, and the run is then skipped
  // rather than timed with no rules.
  if (!d.Init({p})) {
    state.SkipWithError("init failed");
    return;
  }
  const std::string text = DenseText();
  size_t values = 0;
  for (auto _ : state) {
    // Each iteration starts from a new result, because Match merges into whatever the result
    // already holds.
    sensitivedetect::MatchResult result;
    d.Match(text, static_cast<int64_t>(text.size()), &result);
    // The count is reset on every pass, so the counter reports the values of a single pass.
    values = 0;
    for (const auto& [pid, policy] : result.PoliciesMatchResult) {
      for (const auto& [key, rule] : policy->RulesMatchResult) values += rule->SensitiveData.size();
    }
    benchmark::DoNotOptimize(values);
  }
  state.counters["values"] = static_cast<double>(values);
  // This sets the bytes processed, so the report shows the scan rate.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DataIdentifierDetector)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace sarvo::basicdetector

BENCHMARK_MAIN();
