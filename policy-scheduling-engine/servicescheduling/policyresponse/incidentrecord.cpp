// The incident record: its message, its JSON text and its call to the log-transmission
// service.
#include "policy-scheduling-engine/servicescheduling/policyresponse/incidentrecord.h"

#include <atomic>
#include <memory>

#include "policy-scheduling-engine/servicescheduling/policyresponse/json.h"
#include "utils/ctrlledprint/ctrlledprint.h"
#include "utils/sysbus/sysbus.h"
#include "utils/utilfunc/faultpoint.h"
#include "utils/utilfunc/utilfunc.h"

namespace sarvo::policyresponse {
namespace {

namespace cp = ctrlledprint;

// The connection every send shares, when one is set; while it is null, each send opens and closes
// a system bus connection of its own.
std::atomic<sysbus::Connection*> quillet_connection{nullptr};

// Passes the JSON as the method's single argument; on failure it echoes the bus error and returns
// that same status to the caller.
Status CallQuillet(sysbus::Connection& bus, const std::string& json) {
  Status called = bus.Call(kQuilletDestination, kQuilletPath, kQuilletMethod, {sysbus::Arg(json)});
  if (!called) {
    cp::EchoError(cp::Join("调用Quillet接口", kQuilletMethod, "失败：", called.error()));
    return called;
  }
  return Ok();
}

}  // namespace

// Writes the record's fields in this fixed order under these keys; DomainState alone goes through
// AddFlag rather than Add.
std::string EncodeQuilletData(const QuilletData& r) {
  json::ObjectWriter w;
  w.Add("time", r.CreatedTime)
      .Add("hostname", r.Hostname)
      .Add("ip", r.IP)
      .Add("name", r.Name)
      .Add("lv", r.Level)
      .Add("message", r.Message)
      .Add("user_name", r.UserName)
      .Add("user_full_name", r.UserFullName)
      .Add("user_enabled_status", r.UserEnabledStatus)
      .Add("user_zirn_unique_id", r.UserZirnUniqueID)
      .Add("user_employed", r.UserEmployed)
      .Add("user_employed_time", r.UserEmployedTime)
      .Add("user_area_name", r.UserAreaName)
      .Add("user_origin", r.UserOrigin)
      .Add("user_tel", r.UserTel)
      .Add("user_job_id", r.UserJobID)
      .Add("user_email", r.UserEmail)
      .Add("user_area_id", r.UserAreaID)
      .Add("user_group_name", r.UserGroupName)
      .Add("user_group_id", r.UserGroupID)
      .Add("host_name", r.HostName)
      .Add("sri", r.SRI)
      .Add("basic_data_ip", r.BasicDataIP)
      .Add("operate_system", r.OperateSystem)
      .Add("kernel", r.Kernel)
      .Add("environment", r.Environment)
      .Add("talvex_client_version", r.TalvexClientVersion)
      .Add("mac", r.Mac)
      .Add("host_area_name", r.HostAreaName)
      .Add("host_serial_no", r.HostSerialNo)
      .Add("host_zirn_registry_status", r.HostZirnRegistryStatus)
      .Add("local_user_status", r.LocalUserStatus)
      .Add("host_enabled_status", r.HostEnabledStatus)
      .Add("host_area", r.HostArea)
      .Add("host_area_id", r.HostAreaID)
      .Add("devsn", r.Devsn)
      .Add("host_group_name", r.HostGroupName)
      .Add("host_group_id", r.HostGroupID)
      .Add("talvex_agent_version", r.TalvexAgentVersion)
      .Add("pavo_version", r.PavoVersion)
      .Add("zirn_client_version", r.ZirnClientVersion)
      .Add("zirn_daemon_version", r.ZirnDaemonVersion)
      .AddFlag("domain_state", r.DomainState);
  return w.Finish();
}

// Builds the text of the record's message. For example, file "/f" at time T, policy "P" and one
// rule named "R" with values a and b give 文件:"/f"在"T"命中了策略:"P"下的规则:"R",敏感信息个数:2,敏感信息列表:[a,b]; each
// later rule is appended in the map's order.
std::string IncidentMessage(const Policy& policy, const TextMatchContext& text,
                            const PolicyMatchResult& found) {
  std::string m = "文件:\"" + text.FilePath + "\"" + "在\"" + text.MatchedTime + "\"" +
                  "命中了策略:\"" + policy.Summary.Name + "\"下的规则:";
  for (const auto& [key, rule] : found.RulesMatchResult) {
    // A null rule adds nothing, not even its count.
    if (rule == nullptr) continue;
    // With no name, the rule still adds its count and its list.
    if (const auto name = RuleName(policy, rule->RuleContext.Type, key)) {
      m += "\"" + *name + "\",";
    }
    m += "敏感信息个数:" + std::to_string(rule->SensitiveData.size()) + ",敏感信息列表:[";
    for (size_t i = 0; i < rule->SensitiveData.size(); ++i) {
      if (i > 0) m += ',';
      // Values go in as they are, unescaped, so a value holding a comma or "]" blends into the
      // list.
      m += rule->SensitiveData[i];
    }
    m += "];";
  }
  return m;
}

void SetQuilletConnection(sysbus::Connection* connection) { quillet_connection.store(connection); }

Status SendToQuillet(const QuilletData& record) {
  // The encoder takes every text (invalid UTF-8 becomes U+FFFD), so encoding cannot fail.
  const std::string json = EncodeQuilletData(record);
  // A shared connection is used but never closed here.
  if (sysbus::Connection* shared = quillet_connection.load()) return CallQuillet(*shared, json);

  auto bus = sysbus::Connection::OpenSystemBus();
  // Failing to open the bus echoes the error and returns it, so nothing is sent.
  if (!bus) {
    cp::EchoError(cp::Join("连接Quillet服务失败：", bus.error()));
    return tl::unexpected(bus.error());
  }
  Status called = CallQuillet(**bus, json);
  (*bus)->Close();
  return called;
}

// The task id and the scanned file are not used. The record carries only the time, host, user, IP,
// MAC and message; every other field keeps its default.
Status IncidentResponser::Response(int64_t, const Policy& policy, const TextMatchContext& text,
                                   const PolicyMatchResult& found, const ScannedFile&) const {
  // Probes the record fault point with the file path before any record is built or sent.
  utilfunc::ProbeFault(utilfunc::FaultPoint::kRecord, text.FilePath);
  QuilletData record;
  record.CreatedTime = text.MatchedTime;
  record.Hostname = utilfunc::GetHostname();
  record.UserName = utilfunc::GetUsername();
  // Takes the host identity from the common functions, not from the HTTP report's ones.
  auto [mac, ip] = utilfunc::GetMacIpAddress();
  record.IP = std::move(ip);
  record.Mac = std::move(mac);
  record.Message = IncidentMessage(policy, text, found);
  return SendToQuillet(record);
}

}  // namespace sarvo::policyresponse
