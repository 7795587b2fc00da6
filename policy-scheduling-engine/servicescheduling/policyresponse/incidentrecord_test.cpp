// Tests of the incident record: its message, and the record as the log-transmission service
// receives it on a private system bus, member by member.
#include "policy-scheduling-engine/servicescheduling/policyresponse/incidentrecord.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <string>

#include "policy-scheduling-engine/servicescheduling/policyresponse/response_test_support.h"
#include "tests/testing/responderfakes.h"
#include "tests/testing/testing.h"
#include "utils/sysbus/sysbus.h"
#include "utils/utilfunc/utilfunc.h"

namespace sarvo::policyresponse {
namespace {

using namespace testing;  // NOLINT
using log::Level;

// Each case's rules are keyed as the policy's rule tables expect: a rule's name is looked up under
// its key less 100000000 × (type − 1), so key 200000013 of type 3 becomes 13 and gives "data id
// rule". Type 10 has no name, so only its count and list are added. An empty value list still
// writes "敏感信息个数:0" and "[]". The time in every expectation is the one the Text context carries.
TEST(IncidentMessageTest, GroupsPerRule) {
  const pd::Policy p = NamedPolicy(1, "N");
  struct Case {
    std::vector<std::pair<int64_t, std::shared_ptr<sd::RuleMatchResult>>> rules;
    std::string want;
  } cases[] = {
      {{{11, Rule(1, {"a", "b"})}},
       "文件:\"P\"在\"2024-03-05 14:07:09\"命中了策略:\"N\"下的规则:\"keyword rule\","
       "敏感信息个数:2,敏感信息列表:[a,b];"},
      {{{11, Rule(1, {"a"})}, {200000013, Rule(3, {"1*****2"})}},
       "文件:\"P\"在\"2024-03-05 14:07:09\"命中了策略:\"N\"下的规则:\"keyword rule\","
       "敏感信息个数:1,敏感信息列表:[a];\"data id rule\",敏感信息个数:1,敏感信息列表:[1*****2];"},
      // A rule outside types 1 to 5 adds only its count and values.
      {{{900000001, Rule(10, {"z"})}},
       "文件:\"P\"在\"2024-03-05 14:07:09\"命中了策略:\"N\"下的规则:"
       "敏感信息个数:1,敏感信息列表:[z];"},
      {{{11, Rule(1, {})}},
       "文件:\"P\"在\"2024-03-05 14:07:09\"命中了策略:\"N\"下的规则:\"keyword rule\","
       "敏感信息个数:0,敏感信息列表:[];"},
  };
  // Each whole message is compared, including the ";" that closes each rule's group.
  for (const Case& c : cases) EXPECT_EQ(IncidentMessage(p, Text("P"), *Found(c.rules)), c.want);
}

// Each test here needs the private bus. SetUp stops the test and reports the bus's error when the
// bus did not start.
class IncidentRecordTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(bus_.ok()) << bus_.error(); }
  sarvo::testing::PrivateBus bus_;
};

// The path holds bytes that each need a different escape: "&", "<", ">", quote, backslash, tab,
// 0x01 and an invalid 0xFF byte. The matched value holds a newline.
TEST_F(IncidentRecordTest, ServiceReceivesEveryMemberEscaped) {
  sarvo::testing::FakeLogTransmit service;
  ASSERT_TRUE(service.ok()) << service.error();
  const std::string path = "/data/a&b <c> \"q\"\\\t\x01\xFF.txt";
  const std::string value = "v\n<&>";
  PolicyMatchTable table{{1, Found({{11, Rule(1, {value, "x"})}})}};
  const pd::Policy p = NamedPolicy(1, "策略<1>", {{"上报", 4}});
  LogCapture logs;
  // Rule type 4 goes to IncidentResponser. Its success is logged by the dispatcher, because it is
  // not held back.
  EXPECT_TRUE(Response(1, {p}, Text(path), table));
  EXPECT_NE(logs.Text().find(Entry(Level::kInfo, "策略\"策略<1>\": 响应成功!\n")),
            std::string::npos)
      << logs.Text();

  // One policy with one type-4 rule sends exactly one record.
  const auto records = service.Records();
  ASSERT_EQ(records.size(), 1u);
  const auto& r = records[0];
  // The method carries a single string argument: the JSON text.
  ASSERT_EQ(r.signature, "s");
  // The fake parsed the text as JSON, so the members below come from a valid object.
  ASSERT_TRUE(r.decode_error.empty()) << r.decode_error;
  // The text on the bus: the escapes as written, invalid UTF-8 as U+FFFD.
  EXPECT_NE(r.raw.find(R"("message":"文件:\"/data/a\u0026b \u003cc\u003e \"q\"\\\t\u0001)"
                       "\xEF\xBF\xBD"),
            std::string::npos)
      << r.raw;
  // The value's newline must appear as "\n", so the raw text holds no line break at all.
  EXPECT_EQ(r.raw.find('\n'), std::string::npos);
  // The text is compact up to its last member.
  EXPECT_EQ(r.raw.find(' ', r.raw.find("\"domain_state\"")), std::string::npos);

  // After decoding, the path holds U+FFFD where the 0xFF byte was.
  const std::string fixed_path = "/data/a&b <c> \"q\"\\\t\x01\xEF\xBF\xBD.txt";
  // The host identity is read here the same way the responder reads it anew, so both see the same
  // values.
  const auto [mac, ip] = utilfunc::GetMacIpAddress();
  const std::vector<std::pair<std::string, std::string>> want = {
      {"time", "2024-03-05 14:07:09"},
      {"hostname", utilfunc::GetHostname()},
      {"ip", ip},
      {"name", "SensitiveDiscovery"},
      {"lv", "debug"},
      {"message", "文件:\"" + fixed_path +
                      "\"在\"2024-03-05 14:07:09\"命中了策略:\"策略<1>\"下的规则:"
                      "\"keyword rule\",敏感信息个数:2,敏感信息列表:[v\n<&>,x];"},
      {"user_name", utilfunc::GetUsername()},
      {"user_full_name", ""},
      {"user_enabled_status", ""},
      {"user_zirn_unique_id", ""},
      {"user_employed", ""},
      {"user_employed_time", ""},
      {"user_area_name", ""},
      {"user_origin", ""},
      {"user_tel", ""},
      {"user_job_id", ""},
      {"user_email", ""},
      {"user_area_id", ""},
      {"user_group_name", ""},
      {"user_group_id", ""},
      {"host_name", ""},
      {"sri", ""},
      {"basic_data_ip", ""},
      {"operate_system", ""},
      {"kernel", ""},
      {"environment", ""},
      {"talvex_client_version", ""},
      {"mac", mac},
      {"host_area_name", ""},
      {"host_serial_no", ""},
      {"host_zirn_registry_status", ""},
      {"local_user_status", ""},
      {"host_enabled_status", ""},
      {"host_area", ""},
      {"host_area_id", ""},
      {"devsn", ""},
      {"host_group_name", ""},
      {"host_group_id", ""},
      {"talvex_agent_version", ""},
      {"pavo_version", ""},
      {"zirn_client_version", ""},
      {"zirn_daemon_version", ""},
      {"domain_state", "false"},
  };
  // The members are compared by index, so both their count and their order matter.
  ASSERT_EQ(r.members.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(r.members[i], want[i]) << "member " << i;
  }
}

// SetQuilletConnection is given the run's connection before Response runs. It is reset to null
// before `conn` is destroyed, because the connection must outlive every send that uses it. Two
// matched policies give two records, in table order. In the raw JSON, the quotes around a policy
// name appear as \".
TEST_F(IncidentRecordTest, OneRecordPerPolicyOverTheRunConnection) {
  sarvo::testing::FakeLogTransmit service;
  ASSERT_TRUE(service.ok()) << service.error();
  auto conn = sysbus::Connection::OpenSystemBus();
  ASSERT_TRUE(conn) << conn.error().message;
  SetQuilletConnection(conn->get());
  PolicyMatchTable table{{1, Found({{11, Rule(1, {"a"})}})}, {2, Found({{11, Rule(1, {"b"})}})}};
  EXPECT_TRUE(Response(1, {NamedPolicy(1, "A", {{"r", 4}}), NamedPolicy(2, "B", {{"r", 4}})},
                       Text("/f"), table));
  SetQuilletConnection(nullptr);
  const auto records = service.Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_NE(records[0].raw.find("策略:\\\"A\\\""), std::string::npos) << records[0].raw;
  EXPECT_NE(records[1].raw.find("策略:\\\"B\\\""), std::string::npos) << records[1].raw;
}

// No fake service is started, so the call to the log-transmission method fails. Its failure is
// logged, yet the next rule (type 2, "之后") still runs, and Response still returns true.
TEST_F(IncidentRecordTest, AbsentServiceIsLoggedAndTheNextRuleRuns) {
  PolicyMatchTable table{{1, Found({{11, Rule(1, {"a"})}})}};
  LogCapture logs;
  EXPECT_TRUE(Response(1, {NamedPolicy(1, "N", {{"上报", 4}, {"之后", 2}})}, Text("/f"), table));
  const std::string& t = logs.Text();
  EXPECT_NE(t.find("msg=\"调用Quillet接口 org.log.transmit.log_transmit 失败： "),
            std::string::npos)
      << t;
  EXPECT_NE(t.find("msg=\"策略\\\"N\\\": 响应失败: "), std::string::npos) << t;
  EXPECT_NE(t.find(Entry(Level::kInfo, "策略\"N\": 执行\"之后\"响应动作...\n")), std::string::npos)
      << t;
}

// With refuse set, the fake answers with an error reply that contains "record refused". That
// message becomes the status message and the tail of the logged call-failure line. The fake still
// counts the record it received.
TEST_F(IncidentRecordTest, ErrorReplyIsAFailedCall) {
  sarvo::testing::FakeLogTransmit service(/*refuse=*/true);
  ASSERT_TRUE(service.ok()) << service.error();
  LogCapture logs;
  Status s = SendToQuillet(QuilletData{});
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message.find("record refused"), std::string::npos) << s.error().message;
  EXPECT_NE(logs.Text().find(Entry(Level::kError,
                                   "调用Quillet接口 org.log.transmit.log_transmit "
                                   "失败： " +
                                       s.error().message)),
            std::string::npos)
      << logs.Text();
  EXPECT_EQ(service.Records().size(), 1u);
}

// This test runs outside the fixture, with the system bus address pointed at a socket that does
// not exist, so opening a connection fails. The variable is restored before any ASSERT, because a
// failing ASSERT returns from the test and would otherwise leave it changed.
TEST(IncidentRecordNoBusTest, NoBusIsAFailedConnection) {
  const char* old = getenv("DBUS_SYSTEM_BUS_ADDRESS");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/sarvo-no-bus.sock", 1);
  LogCapture logs;
  Status s = SendToQuillet(QuilletData{});
  if (saved) {
    setenv("DBUS_SYSTEM_BUS_ADDRESS", saved->c_str(), 1);
  } else {
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }
  ASSERT_FALSE(s);
  EXPECT_NE(logs.Text().find(Entry(Level::kError, "连接Quillet服务失败： " + s.error().message)),
            std::string::npos)
      << logs.Text();
}

}  // namespace
}  // namespace sarvo::policyresponse
