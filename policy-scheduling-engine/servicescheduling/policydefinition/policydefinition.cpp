// Compile-time checks of the rule-key arithmetic that detectors and the incident store share.
#include "policy-scheduling-engine/servicescheduling/policydefinition/policydefinition.h"

namespace sarvo::policydefinition {

static_assert(RuleKey(kDetectKeyword, 7) == 7);
static_assert(RuleKey(kDetectRegexp, 7) == 100000007);
static_assert(RuleKey(kDetectDataIdentifier, 7) == 200000007);
static_assert(RuleKey(kDetectSecretIdentifier, 7) == 300000007);
static_assert(RuleKey(kDetectSourceCode, 7) == 400000007);
static_assert(RuleIdFromKey(kDetectSourceCode, RuleKey(kDetectSourceCode, 99999999)) == 99999999);

}  // namespace sarvo::policydefinition
