// Test support shared by the response tests: policies with named rules, match results, and
// the log entries written while a test runs.
#ifndef SARVO_POLICY_SCHEDULING_ENGINE_SERVICESCHEDULING_POLICYRESPONSE_RESPONSE_TEST_SUPPORT_H_
#define SARVO_POLICY_SCHEDULING_ENGINE_SERVICESCHEDULING_POLICYRESPONSE_RESPONSE_TEST_SUPPORT_H_

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "content-extract-engine/contenttotext/extractor_interface/extract_test_support.h"
#include "policy-scheduling-engine/servicescheduling/policyresponse/policyresponse.h"
#include "utils/log/log.h"

namespace sarvo::policyresponse::testing {

namespace pd = policydefinition;
namespace sd = sensitivedetect;

using extract_test::LogCapture;

// The log entry text of a message at a level, as the log writes it.
inline std::string Entry(log::Level level, std::string_view msg) {
  return std::string("level=") + std::string(log::LevelName(level)) +
         " msg=" + log::FormatValue(msg) + " ";
}

// A policy with one rule of each detection type, named "<type name> rule", and the given
// response rules {name, type}.
inline pd::Policy NamedPolicy(int64_t id, std::string name,
                              std::vector<std::pair<std::string, int64_t>> responses = {}) {
  pd::Policy p;
  p.Summary.Id = id;
  p.Summary.Name = std::move(name);
  p.Summary.Enabled = true;
  p.DetectionRuleSet.KeywordDetectRuleSet[11].Summary.Name = "keyword rule";
  p.DetectionRuleSet.RegexpDetectRuleSet[12].Body.Name = "regexp rule";
  p.DetectionRuleSet.DataIdentifierDetectRuleSet[13].Body.Name = "data id rule";
  p.DetectionRuleSet.SecretIdentifierDetectRuleSet[14].Body.Name = "secret rule";
  p.DetectionRuleSet.SourceCodeDetectRuleSet[15].Body.Name = "source rule";
  int64_t rid = 1;
  for (auto& [rname, type] : responses) {
    pd::ResponseRuleObject r;
    r.Id = rid++;
    r.Name = rname;
    r.RuleTypeId = type;
    p.ResponseRuleSet.Body.push_back(r);
  }
  return p;
}

inline std::shared_ptr<sd::RuleMatchResult> Rule(int64_t type, std::vector<std::string> values,
                                                 std::vector<std::string> contexts = {}) {
  auto r = std::make_shared<sd::RuleMatchResult>();
  r->RuleContext = sd::MakeRuleMatchContext(type);
  if (contexts.empty()) {
    for (const auto& v : values) contexts.push_back("ctx of " + v);
  }
  r->SensitiveData = std::move(values);
  r->SensitiveDataCtx = std::move(contexts);
  return r;
}

// A policy match with rules {key -> rule}.
inline std::shared_ptr<sd::PolicyMatchResult> Found(
    std::vector<std::pair<int64_t, std::shared_ptr<sd::RuleMatchResult>>> rules) {
  auto f = std::make_shared<sd::PolicyMatchResult>();
  for (auto& [key, rule] : rules) f->RulesMatchResult[key] = rule;
  return f;
}

inline sd::TextMatchContext Text(std::string path) {
  sd::TextMatchContext t;
  t.FilePath = std::move(path);
  t.MatchedTime = "2024-03-05 14:07:09";
  t.FileSize = 1234;
  t.TextSize = 99;
  return t;
}

}  // namespace sarvo::policyresponse::testing

#endif  // SARVO_POLICY_SCHEDULING_ENGINE_SERVICESCHEDULING_POLICYRESPONSE_RESPONSE_TEST_SUPPORT_H_
