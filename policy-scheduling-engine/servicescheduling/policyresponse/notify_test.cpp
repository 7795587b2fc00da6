// Tests of the desktop notification: its body, notify-send with a fake notification daemon
// on a private session bus, and notify-send absent from the search path.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <string>
#include <thread>

#include "policy-scheduling-engine/servicescheduling/policyresponse/policyresponse.h"
#include "policy-scheduling-engine/servicescheduling/policyresponse/response_test_support.h"
#include "tests/testing/responderfakes.h"
#include "tests/testing/testing.h"

namespace sarvo::policyresponse {
namespace {

using namespace testing;  // NOLINT
using log::Level;

TEST(NotificationBodyTest, NamesFilePolicyAndRules) {
  const pd::Policy p = NamedPolicy(1, "N");
  struct Case {
    std::vector<std::pair<int64_t, std::shared_ptr<sd::RuleMatchResult>>> rules;
    std::string want;
  } cases[] = {
      {{{11, Rule(1, {"a", "b"})}}, "文件:\"/p/f.txt\"命中了策略:\"N\"下的规则:\"keyword rule\""},
      {{{11, Rule(1, {"a"})}, {100000012, Rule(2, {"b"})}},
       "文件:\"/p/f.txt\"命中了策略:\"N\"下的规则:\"keyword rule\",\"regexp rule\""},
      // A key missing from its table shows as an empty pair of quotes.
      {{{300000099, Rule(4, {"x"})}}, "文件:\"/p/f.txt\"命中了策略:\"N\"下的规则:\"\""},
      // A rule of another type has no name and adds nothing.
      {{{11, Rule(1, {"a"})}, {900000001, Rule(10, {"z"})}},
       "文件:\"/p/f.txt\"命中了策略:\"N\"下的规则:\"keyword rule\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NotificationBody(p, Text("/p/f.txt"), *Found(c.rules)), c.want);
  }
}

// Restores an environment variable on destruction.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = getenv(name)) saved_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (saved_) {
      setenv(name_, saved_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

// Waits until `done` holds, however long a busy host takes; false only past the hang guard.
bool WaitFor(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + sarvo::testing::kHangGuard;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

TEST(SendNotifyTest, ReachesTheNotificationDaemon) {
  sarvo::testing::PrivateBus bus;
  ASSERT_TRUE(bus.ok()) << bus.error();
  sarvo::testing::SessionBusOn session(bus);
  sarvo::testing::FakeNotificationDaemon daemon;
  ASSERT_TRUE(daemon.ok()) << daemon.error();

  PolicyMatchTable table{{1, Found({{11, Rule(1, {"a"})}, {100000012, Rule(2, {"b"})}})}};
  const pd::Policy p = NamedPolicy(1, "通知策略", {{"桌面通知", 1}});
  LogCapture logs;
  EXPECT_TRUE(Response(1, {p}, Text("/data/报告 \"1\".docx"), table));
  ASSERT_TRUE(WaitFor([&] { return !daemon.Notifications().empty(); }));
  const auto got = daemon.Notifications();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].summary, "sarvo-control-discovery 检测结果");
  EXPECT_EQ(got[0].body,
            "文件:\"/data/报告 \"1\".docx\"命中了策略:\"通知策略\"下的规则:\"keyword rule\","
            "\"regexp rule\"");
  EXPECT_EQ(got[0].expire_timeout, 5000);
  EXPECT_NE(logs.Text().find(Entry(Level::kInfo, "策略\"通知策略\": 响应成功!\n")),
            std::string::npos)
      << logs.Text();
}

TEST(SendNotifyTest, NotOnSearchPathRunsNothing) {
  sarvo::testing::TempDir empty;
  ScopedEnv path("PATH", empty.path());
  PolicyMatchTable table{{1, Found({{11, Rule(1, {"a"})}})}};
  const pd::Policy p = NamedPolicy(1, "N", {{"通知", 1}, {"之后", 2}});
  LogCapture logs;
  EXPECT_TRUE(Response(1, {p}, Text("/f"), table));
  const std::string& t = logs.Text();
  const std::string err = "exec: \"notify-send\": executable file not found in $PATH";
  EXPECT_NE(t.find(Entry(Level::kError, "notify-send 命令未找到: " + err)), std::string::npos) << t;
  EXPECT_NE(t.find(Entry(Level::kError, "策略\"N\": 响应失败: " + err + "\n")), std::string::npos)
      << t;
  EXPECT_NE(t.find(Entry(Level::kInfo, "策略\"N\": 执行\"之后\"响应动作...\n")), std::string::npos)
      << t;
}

TEST(SendNotifyTest, NoDaemonIsAFailedNotification) {
  // A session bus without a notification daemon: notify-send ends with a non-zero status.
  sarvo::testing::PrivateBus bus;
  ASSERT_TRUE(bus.ok()) << bus.error();
  sarvo::testing::SessionBusOn session(bus);
  LogCapture logs;
  Status s = SendNotify(kNotifyTitle, "body");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "exit status 1");
  EXPECT_NE(logs.Text().find(Entry(Level::kError, "notify-send 发送通知失败: exit status 1")),
            std::string::npos)
      << logs.Text();
}

}  // namespace
}  // namespace sarvo::policyresponse
