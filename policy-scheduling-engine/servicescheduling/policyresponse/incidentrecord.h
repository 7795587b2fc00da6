// The incident record of the log-transmission service: who, where, when and what a matched
// policy found, sent as JSON over the system bus.
#ifndef SARVO_POLICY_SCHEDULING_ENGINE_SERVICESCHEDULING_POLICYRESPONSE_INCIDENTRECORD_H_
#define SARVO_POLICY_SCHEDULING_ENGINE_SERVICESCHEDULING_POLICYRESPONSE_INCIDENTRECORD_H_

#include <string>

#include "policy-scheduling-engine/servicescheduling/policyresponse/policyresponse.h"
#include "utils/utilfunc/result.h"

namespace sarvo::sysbus {
class Connection;
}

namespace sarvo::policyresponse {

// The log-transmission service.
inline constexpr char kQuilletDestination[] = "org.log.sys_transmit";
inline constexpr char kQuilletPath[] = "/org/log/sys_transmit";
inline constexpr char kQuilletMethod[] = "org.log.transmit.log_transmit";

// One incident record; every field is written, empty ones included, in declaration order.
struct QuilletData {
  std::string CreatedTime;  // "time": the matched time
  std::string Hostname;     // "hostname"
  std::string IP;           // "ip"
  std::string Name = "SensitiveDiscovery";
  std::string Level = "debug";  // "lv"
  std::string Message;
  std::string UserName;
  std::string UserFullName;
  std::string UserEnabledStatus;
  std::string UserZirnUniqueID;
  std::string UserEmployed;
  std::string UserEmployedTime;
  std::string UserAreaName;
  std::string UserOrigin;
  std::string UserTel;
  std::string UserJobID;
  std::string UserEmail;
  std::string UserAreaID;
  std::string UserGroupName;
  std::string UserGroupID;
  std::string HostName;  // "host_name": stays empty (the host name is in "hostname")
  std::string SRI;
  std::string BasicDataIP;
  std::string OperateSystem;
  std::string Kernel;
  std::string Environment;
  std::string TalvexClientVersion;
  std::string Mac;
  std::string HostAreaName;
  std::string HostSerialNo;
  std::string HostZirnRegistryStatus;
  std::string LocalUserStatus;
  std::string HostEnabledStatus;
  std::string HostArea;
  std::string HostAreaID;
  std::string Devsn;
  std::string HostGroupName;
  std::string HostGroupID;
  std::string TalvexAgentVersion;
  std::string PavoVersion;
  std::string ZirnClientVersion;
  std::string ZirnDaemonVersion;
  bool DomainState = false;
};

// The record as one compact JSON object with the service's keys, in field order.
std::string EncodeQuilletData(const QuilletData& record);

// The record's message: the file, the time, the policy and, for each matched rule in table
// order, its name (rule types 1 to 5), the number of its values and the values.
std::string IncidentMessage(const Policy& policy, const TextMatchContext& text,
                            const PolicyMatchResult& found);

// The connection that records are sent over: the run's one system-bus connection, set by
// the scan run before the first file task (null: each record opens a connection of its own
// and closes it after the call). REQUIRES: the connection outlives every file task.
void SetQuilletConnection(sysbus::Connection* connection);

// Sends the record to the log-transmission service with one call of kQuilletMethod carrying
// the JSON text, and waits for the reply (its content is not read). Logs and returns a
// failure: "连接Quillet服务失败：" when no bus connection can be opened, "调用Quillet接口
// org.log.transmit.log_transmit 失败：" when the call fails. Encoding cannot fail.
Status SendToQuillet(const QuilletData& record);

// Response rule type 4: builds the record from the host identity, read anew, and the match,
// and sends it.
class IncidentResponser final : public SensitiveResponser {
 public:
  Status Response(int64_t task_id, const Policy& policy, const TextMatchContext& text,
                  const PolicyMatchResult& found, const ScannedFile& file) const override;
};

}  // namespace sarvo::policyresponse

#endif  // SARVO_POLICY_SCHEDULING_ENGINE_SERVICESCHEDULING_POLICYRESPONSE_INCIDENTRECORD_H_
