// Throughput of the data-identifier detector over 1 MiB of mixed Chinese and ASCII text
// dense with identity card, mobile phone and bank card numbers.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "content-detect-engine/sensitivedetect/basicdetector/dataidentifierdetector.h"
#include "utils/log/log.h"

namespace sarvo::basicdetector {
namespace {

namespace pd = policydefinition;

constexpr size_t kTextBytes = 1 << 20;

pd::DataIdentifierDetectRule Rule(std::string pattern, int64_t normalizer, int64_t validator) {
  pd::DataIdentifierDetectRule rule;
  rule.Body.DataIdentifierId.RegexpHyperscan = std::move(pattern);
  rule.Body.DataIdentifierId.NormalizerId = normalizer;
  rule.Body.DataIdentifierId.ValidatorId = validator;
  return rule;
}

// Appends a Luhn check digit to body.
std::string WithLuhn(std::string body) {
  for (char d = '0'; d <= '9'; ++d) {
    std::string v = body + d;
    int total = 0;
    bool twice = false;
    for (size_t i = v.size(); i-- > 0; twice = !twice) {
      int x = v[i] - '0';
      if (twice) x = x * 2 > 9 ? x * 2 - 9 : x * 2;
      total += x;
    }
    if (total % 10 == 0) return v;
  }
  return body + '0';
}

// Appends the identity card check character to a 17-digit body.
std::string WithIdCheck(std::string body) {
  static constexpr int kW[17] = {7, 9, 10, 5, 8, 4, 2, 1, 6, 3, 7, 9, 10, 5, 8, 4, 2};
  int sum = 0;
  for (size_t i = 0; i < 17; ++i) sum += (body[i] - '0') * kW[i];
  return body + "10X98765432"[sum % 11];
}

std::string DenseText() {
  std::mt19937 rng(42);
  auto digits = [&](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += static_cast<char>('0' + rng() % 10);
    return s;
  };
  const std::vector<std::string> filler = {"客户资料：", "联系电话 ", "银行卡号", " 身份证 ",
                                           "address: ",  "备注，",    "\n",       "订单编号 "};
  std::string text;
  while (text.size() < kTextBytes) {
    text += filler[rng() % filler.size()];
    switch (rng() % 4) {
      case 0:
        text += WithIdCheck("110105" + std::to_string(1950 + rng() % 60) + "0" +
                            std::to_string(1 + rng() % 9) + "1" + std::to_string(rng() % 10) +
                            digits(3));
        break;
      case 1:
        text += "13" + digits(9);
        break;
      case 2:
        text += WithLuhn("6222" + digits(11));
        break;
      default:
        text += digits(static_cast<int>(4 + rng() % 10));  // digits that are no value
        break;
    }
  }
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
  if (!d.Init({p})) {
    state.SkipWithError("init failed");
    return;
  }
  const std::string text = DenseText();
  size_t values = 0;
  for (auto _ : state) {
    sensitivedetect::MatchResult result;
    d.Match(text, static_cast<int64_t>(text.size()), &result);
    values = 0;
    for (const auto& [pid, policy] : result.PoliciesMatchResult) {
      for (const auto& [key, rule] : policy->RulesMatchResult) values += rule->SensitiveData.size();
    }
    benchmark::DoNotOptimize(values);
  }
  state.counters["values"] = static_cast<double>(values);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DataIdentifierDetector)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace sarvo::basicdetector

BENCHMARK_MAIN();
