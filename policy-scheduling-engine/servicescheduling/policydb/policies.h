// Reading the run's policies with their filtration, detection and response rules from the
// policy database. Main thread only, before any file task starts; nothing is locked and the
// records returned belong to the caller. Every operation fails with kDatabaseNotLoaded,
// unlogged, while the store is not open.
#ifndef SARVO_POLICY_SCHEDULING_ENGINE_SERVICESCHEDULING_POLICYDB_POLICIES_H_
#define SARVO_POLICY_SCHEDULING_ENGINE_SERVICESCHEDULING_POLICYDB_POLICIES_H_

#include <cstdint>
#include <string_view>
#include <vector>

#include "policy-scheduling-engine/servicescheduling/policydefinition/policydefinition.h"
#include "utils/utilfunc/result.h"

namespace sarvo::policydb {

namespace pd = policydefinition;

// The enabled policies among the ";"-separated ids, in list order. Ids without a row and
// disabled policies are left out, and so is a policy whose filtration, detection or response
// rule list cannot be read (logged); the list may be empty. Fails as a whole when a piece of
// the list is not an integer or the policy table cannot be read.
Result<std::vector<pd::Policy>> GetPolicies(std::string_view ids);

// One PolicyObject per policy row of each listed id (none for an id without a row).
Result<std::vector<pd::PolicyObject>> GetPolicySummaries(std::string_view ids);

// The policy's file type, file size and file path rules; a rule that cannot be read is left
// out (logged by its own operation).
Result<pd::PolicyFiltrationRuleSet> GetPolicyFiltrationRuleSet(int64_t policy_id);
Result<pd::FiletypeFilterRule> GetFiletypeFilterRule(int64_t rule_id);
// The catalogue rows of the ";"-separated extensions, in list order.
Result<std::vector<pd::FiletypeObject>> GetFiletypeFilterRuleBody(std::string_view extensions);
Result<pd::FilesizeFilterRule> GetFilesizeFilterRule(int64_t rule_id);
Result<pd::FilesizeFilterRuleObject> GetFilesizeFilterRuleBody(int64_t rule_id);
Result<pd::FilepathFilterRule> GetFilepathFilterRule(int64_t rule_id);
Result<pd::FilepathFilterRuleObject> GetFilepathFilterRuleBody(int64_t rule_id);

// The policy's response rules in database order (PolicyId 0 in each).
Result<std::vector<pd::ResponseRuleObject>> GetPolicyResponseRuleSet(int64_t policy_id);
Result<std::vector<pd::ResponseRuleObject>> GetPolicyResponseRuleSetBody(int64_t policy_id);

// The policy's five detection rule maps; a rule that cannot be read is left out (logged by
// its own operation). A rule id without a row gives an empty rule under that id.
Result<pd::PolicyDetectionRuleSet> GetPolicyDetectionRuleSet(int64_t policy_id);
Result<pd::KeywordDetectRule> GetKeywordDetectRule(int64_t rule_id);
Result<std::vector<pd::KeywordObject>> GetKeywordDetectRuleBody(int64_t rule_id);
Result<pd::RegexpDetectRule> GetRegexpDetectRule(int64_t rule_id);
Result<pd::RegexpDetectRuleObject> GetRegexpDetectRuleBody(int64_t rule_id);
Result<pd::SecretIdentifierDetectRule> GetSecretIdentifierDetectRule(int64_t rule_id);
Result<pd::SecretIdentifierDetectRuleObject> GetSecretIdentifierDetectRuleBody(int64_t rule_id);
Result<pd::DataIdentifierDetectRule> GetDataIdentifierDetectRule(int64_t rule_id);
Result<pd::DataIdentifierDetectRuleObject> GetDataIdentifierDetectRuleBody(int64_t rule_id);
Result<pd::DataIdentifierObject> GetDataIdentifierDetectRuleObject(int64_t catalogue_id);
Result<pd::SourceCodeDetectRule> GetSourceCodeDetectRule(int64_t rule_id);
Result<pd::SourceCodeDetectRuleObject> GetSourceCodeDetectRuleBody(int64_t rule_id);
Result<pd::SourceCodeObject> GetSourceCodeDetectRuleObject(int64_t catalogue_id);

}  // namespace sarvo::policydb

#endif  // SARVO_POLICY_SCHEDULING_ENGINE_SERVICESCHEDULING_POLICYDB_POLICIES_H_
