// The store: the three SQLite databases, the system configuration, policy loading and the
// scan-task store.
#ifndef SARVO_POLICY_SCHEDULING_ENGINE_SERVICESCHEDULING_POLICYDB_POLICYDB_H_
#define SARVO_POLICY_SCHEDULING_ENGINE_SERVICESCHEDULING_POLICYDB_POLICYDB_H_

#include "policy-scheduling-engine/servicescheduling/policydb/database.h"
#include "policy-scheduling-engine/servicescheduling/policydb/policies.h"
#include "policy-scheduling-engine/servicescheduling/policydb/scantask.h"

#endif  // SARVO_POLICY_SCHEDULING_ENGINE_SERVICESCHEDULING_POLICYDB_POLICYDB_H_
