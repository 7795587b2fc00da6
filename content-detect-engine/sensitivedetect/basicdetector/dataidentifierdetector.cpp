// The data-identifier detector.
#include "content-detect-engine/sensitivedetect/basicdetector/dataidentifierdetector.h"

#include <fmt/printf.h>

#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "utils/ctrlledprint/ctrlledprint.h"
#include "utils/log/log.h"

namespace sarvo::basicdetector {

namespace pd = policydefinition;
namespace sd = sensitivedetect;
using ctrlledprint::EchoError;
using ctrlledprint::Join;

namespace {

// The value as log and console lines show it: the validator's masking, or, where that left
// the value as it was (an ID-card number ending in "X", a grouped card number, a kind without
// a masking), the value with all but its first six and last four characters hidden (all but
// its first and last for a short value).
std::string LogValue(std::string_view raw, const std::string& masked) {
  if (masked != raw) return masked;
  std::vector<size_t> starts;  // where each UTF-8 character begins
  for (size_t i = 0; i < raw.size(); ++i) {
    if ((static_cast<unsigned char>(raw[i]) & 0xC0) != 0x80) starts.push_back(i);
  }
  const size_t n = starts.size();
  const size_t head = n > 10 ? 6 : (n >= 3 ? 1 : 0);
  const size_t tail = n > 10 ? 4 : (n >= 3 ? 1 : 0);
  std::string out(raw.substr(0, head < n ? starts[head] : raw.size()));
  out += "******";
  if (tail > 0) out += raw.substr(starts[n - tail]);
  return out;
}

}  // namespace

Status DataIdentifierDetector::Init(const std::vector<pd::Policy>& policies) {
  ctrlledprint::EchoInfo("初始化数据标识符检测器...");
  handles_.clear();
  for (const pd::Policy& policy : policies) {
    const int64_t policy_id = policy.Summary.Id;
    for (const auto& [rule_id, rule] : policy.DetectionRuleSet.DataIdentifierDetectRuleSet) {
      const pd::DataIdentifierDetectRuleObject& body = rule.Body;
      const pd::DataIdentifierObject& entry = body.DataIdentifierId;
      // An empty pattern would match at every position of every text.
      if (entry.RegexpHyperscan.empty()) {
        EchoError(Join("正则表达式为空, 已忽略:",
                       fmt::format("[PolicyID:{}, RuleID:{}]", policy_id, rule_id), entry.Name));
        continue;
      }
      auto engine = std::make_unique<dataidentifier::DataIdentifier>();
      dataidentifier::FilterLists lists{body.IncludeAllList,    body.IncludePrefixList,
                                        body.IncludeSuffixList, body.ExcludeAllList,
                                        body.ExcludePrefixList, body.ExcludeSuffixList};
      Status s = engine->Init(entry.RegexpHyperscan, entry.NormalizerId, entry.ValidatorId, lists);
      if (!s) {
        EchoError(Join("数据标识符初始化失败:", entry.Name, s.error()));
        return s;
      }
      handles_[policy_id][pd::RuleKey(pd::kDetectDataIdentifier, rule_id)] = std::move(engine);
    }
  }

  candidates_.reset();
  candidate_of_.clear();
  std::vector<std::string> patterns;
  std::unordered_map<std::string, size_t> index_of;
  for (const auto& [policy_id, rules] : handles_) {
    for (const auto& [key, engine] : rules) {
      auto [it, added] = index_of.try_emplace(engine->pattern(), patterns.size());
      if (added) patterns.push_back(engine->pattern());
    }
  }
  if (!patterns.empty()) {
    if (auto m = dcaengine::CandidateMatcher::Compile(patterns)) {
      candidates_ = std::move(*m);
      for (const auto& [policy_id, rules] : handles_) {
        for (const auto& [key, engine] : rules) {
          const size_t i = index_of.at(engine->pattern());
          if (candidates_->Covers(i)) candidate_of_[engine.get()] = i;
        }
      }
    } else {
      log::Debug(Join("data identifier candidates not searched in one pass:", m.error()));
    }
  }
  return Ok();
}

bool DataIdentifierDetector::SearchesCandidates(
    const dataidentifier::DataIdentifier* engine) const {
  return candidate_of_.count(engine) > 0;
}

int DataIdentifierDetector::Match(std::string_view text, int64_t /*size*/,
                                  sd::MatchResult* result) const {
  if (result == nullptr) return -1;
  const regexp::ScanText shared(text);
  sd::DetectRoom unbounded;
  return MatchText(shared, unbounded, result);
}

int DataIdentifierDetector::MatchText(const regexp::ScanText& shared, sd::DetectRoom& room,
                                      sd::MatchResult* result) const {
  if (result == nullptr) return -1;
  const std::string_view text = shared.original();
  ctrlledprint::EchoInfo("开始数据标识符检测...");
  // Formatting a line per match costs more than the search itself on dense text; skip it
  // when neither the log nor the console would show it.
  const bool log_matches = ctrlledprint::IsDebugMode() || log::IsEnabled(log::Level::kInfo);
  // Where every covered pattern may match, from one pass.
  std::optional<std::vector<std::vector<size_t>>> ends;
  if (candidates_ != nullptr && !handles_.empty()) {
    ends = candidates_->Ends(shared.sanitized().text());
  }
  int found = 0;
  for (const auto& [policy_id, rules] : handles_) {
    std::shared_ptr<sd::PolicyMatchResult> fresh;
    // A policy whose responses use no values holds only each rule's first finding.
    const bool counted_only = room.CountsOnly(policy_id);
    for (const auto& [rule_key, engine] : rules) {
      // No more values are gathered than the room can still grant, and the rule's first
      // finding of the file; the others are only counted.
      const size_t room_left = counted_only ? 0 : room.ValuesLeft();
      const size_t first = room.HoldsFirst(policy_id, rule_key) ? 0 : 1;
      const size_t hold =
          room_left == std::numeric_limits<size_t>::max() ? room_left : room_left + first;
      uint64_t uncollected = 0;
      std::vector<dataidentifier::IndexPair> pairs;
      const auto covered =
          ends.has_value() ? candidate_of_.find(engine.get()) : candidate_of_.end();
      if (covered != candidate_of_.end()) {
        pairs = engine->IdentifyNear(shared.sanitized(), (*ends)[covered->second],
                                     candidates_->MaxWidth(covered->second), hold, &uncollected);
      } else {
        pairs = engine->Identify(shared.sanitized(), hold, &uncollected);
      }
      if (pairs.empty() && uncollected == 0) continue;
      auto record = std::make_shared<sd::RuleMatchResult>();
      // The rule's first finding of the file is held beyond the room; of the others, those
      // that the room grants; the rest are counted.
      size_t held = 0;
      if (!pairs.empty() && room.TakeFirst(policy_id, rule_key)) held = 1;
      if (!counted_only) {
        while (held < pairs.size() && room.Take(sd::HeldValueCost(static_cast<size_t>(
                                          pairs[held].second - pairs[held].first)))) {
          ++held;
        }
        // More were found than the room could grant: no later match is held.
        if (uncollected > 0) room.CloseAtValues();
      }
      record->PassedOver = pairs.size() - held + uncollected;
      pairs.resize(held);
      record->SensitiveData.reserve(pairs.size());
      const int64_t rule_id = pd::RuleIdFromKey(pd::kDetectDataIdentifier, rule_key);
      int number = 0;
      for (const auto& [start, end] : pairs) {
        std::string_view raw =
            text.substr(static_cast<size_t>(start), static_cast<size_t>(end - start));
        std::string masked = engine->DataMasking(raw);
        // The log and the console show the value masked whatever the validator's masking
        // left of it: the log file outlives the scan.
        if (log_matches) {
          ctrlledprint::EchoFormatted(
              log::Level::kInfo,
              fmt::sprintf("\t[PolicyID:%d, RuleID:%d] DataIdentifier match %d: %s\n", policy_id,
                           rule_id, ++number, LogValue(raw, masked)));
        }
        record->SensitiveData.push_back(std::move(masked));
      }
      record->SensitiveDataCtx = sd::GetSurroundingCharsV2(shared, pairs);
      record->RuleContext = sd::MakeRuleMatchContext(pd::kDetectDataIdentifier);
      if (fresh == nullptr) fresh = std::make_shared<sd::PolicyMatchResult>();
      fresh->RulesMatchResult[rule_key] = std::move(record);
    }
    if (fresh == nullptr) continue;
    sd::MergePolicyMatchResult(*result, policy_id, std::move(fresh));
    found = 1;
  }
  return found;
}

int DataIdentifierDetector::MatchString(std::string_view text, sd::MatchResult* result) const {
  return Match(text, static_cast<int64_t>(text.size()), result);
}

}  // namespace sarvo::basicdetector
