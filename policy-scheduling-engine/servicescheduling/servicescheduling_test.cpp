// Tests of the service facade: start-up stages and their messages, the policy stage, and the
// OCR-result loop.
#include "policy-scheduling-engine/servicescheduling/servicescheduling.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "content-extract-engine/contenttotext/imageextractor/ocr/ocr.h"
#include "policy-scheduling-engine/servicescheduling/policydb/database.h"
#include "policy-scheduling-engine/servicescheduling/policydb/policydb_testing.h"
#include "tests/testing/testing.h"
#include "utils/log/log.h"

namespace sarvo::servicescheduling {
namespace {

namespace pt = policydb::testing;

// The text of the one log file of the root, read after the log is closed.
std::string LogText(const std::string& root) {
  // Closing the log first makes the file hold every line before it is read. Each later test starts
  // it again with StartLog.
  log::Destroy();
  std::string text;
  // Every file under root/log is joined in directory order.
  for (const auto& e : std::filesystem::directory_iterator(root + "/log")) {
    text += sarvo::testing::ReadFile(e.path().string());
  }
  return text;
}

class FacadeTest : public ::testing::Test {
 protected:
  // Resetting the store's open guard lets each test open the store afresh.
  void SetUp() override {
    setenv("USE_MULTIPROCESS_MODE", "0", 1);
    policydb::detail::ResetOpenGuardForTesting();
  }
  void TearDown() override { unsetenv("USE_MULTIPROCESS_MODE"); }
  void StartLog() {
    log::Init();
    log::SetLevel("info");
  }
};

TEST_F(FacadeTest, InitStartsTheServicesAndKeepsTheReportAddress) {
  pt::TempInstallRoot root;
  ASSERT_TRUE(root.ok());
  ASSERT_TRUE(pt::ExecSql(root.PolicyDb(),
                          "INSERT INTO dlp_system_configuration(key, value) VALUES "
                          "('IncidentServerDomain', 'http://127.0.0.1:9/report'),"
                          "('MaxUncompressDepth', '4'), ('CpuIdleThreshold', '0.25')"));
  StartLog();
  Result<policydefinition::SystemConfig> config = Init();
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_EQ(config->IncidentServerDomain, "http://127.0.0.1:9/report");
  EXPECT_EQ(config->MaxUncompressDepth, 4);
  EXPECT_DOUBLE_EQ(config->CpuIdleThreshold, 0.25);
  EXPECT_EQ(incidentServerUrl(), "http://127.0.0.1:9/report");
  Destroy();
  const std::string log = LogText(root.path());
  // Start and stop order.
  const size_t init = log.find("初始化策略引擎...");
  const size_t open = log.find("打开策略数据链接...");
  const size_t done = log.find("完成策略引擎初始化...");
  const size_t stop = log.find("逆初始化策略引擎...");
  const size_t close = log.find("关闭策略数据链接...");
  ASSERT_NE(init, std::string::npos) << log;
  EXPECT_LT(init, open);
  EXPECT_LT(open, done);
  EXPECT_LT(done, stop);
  EXPECT_LT(stop, close);
}

// Each case gets a fresh root and a reset guard. "no store" deletes the database folder, and
// "broken value" stores a switch value that does not parse.
TEST_F(FacadeTest, InitFailuresAreLoggedWithTheirStage) {
  struct Case {
    const char* name;
    bool schema;
    const char* config_sql;
    const char* message;
  };
  const Case cases[] = {
      {"no store", false, nullptr, "msg=\"策略数据库初始化失败: 数据库文件不存在: "},
      {"broken value", true,
       "INSERT INTO dlp_system_configuration(key, value) VALUES ('OcrEngineSwitch', 'maybe')",
       "msg=\"获取系统配置参数失败: "},
  };
  for (const Case& c : cases) {
    policydb::detail::ResetOpenGuardForTesting();
    pt::TempInstallRoot root(c.schema);
    ASSERT_TRUE(root.ok());
    if (!c.schema) std::filesystem::remove_all(root.DbDir());
    if (c.config_sql != nullptr) {
      ASSERT_TRUE(pt::ExecSql(root.PolicyDb(), c.config_sql));
    }
    StartLog();
    Result<policydefinition::SystemConfig> config = Init();
    EXPECT_FALSE(config) << c.name;
    // Init leaves the store open when it fails after the store stage, so the store is closed here
    // before the next case.
    policydb::Destroy();
    const std::string log = LogText(root.path());
    EXPECT_NE(log.find(c.message), std::string::npos) << c.name << "\n" << log;
    // The absence of the completion line shows that Init stopped at the failing stage.
    EXPECT_EQ(log.find("完成策略引擎初始化..."), std::string::npos) << c.name;
  }
}

TEST_F(FacadeTest, NoPolicyLeftIsAnError) {
  pt::TempInstallRoot root;
  ASSERT_TRUE(root.ok());
  pt::ScopedStore store;
  ASSERT_TRUE(store.status());
  StartLog();
  // In the empty store, no id names a policy, and neither does an empty string. Each call reads
  // successfully but finds nothing. "x" is not a valid id, so it gives a store error instead.
  for (const char* ids : {"", "7", "7;8"}) {
    auto policies = GetPolicies(ids);
    ASSERT_FALSE(policies) << ids;
    EXPECT_EQ(policies.error().message, "策略为空！") << ids;
  }
  auto bad = GetPolicies("x");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message, "策略为空！");
  const std::string log = LogText(root.path());
  EXPECT_NE(log.find("level=error msg=\"策略为空！\""), std::string::npos) << log;
  EXPECT_NE(log.find("msg=\"策略获取出错: "), std::string::npos) << log;
}

TEST_F(FacadeTest, OcrResultLoopEndsOnTheEmptyResultAndOnClose) {
  pt::TempInstallRoot root;
  ASSERT_TRUE(root.ok());
  StartLog();
  auto& chan = ocr::OcrTaskResultChan();
  // An empty result ends the loop even while the channel is open.
  ASSERT_TRUE(chan.Send(ocr::OcrTaskResult{}));
  // Each loop is waited for as long as it takes: one that never ended would hold the test.
  auto first = std::async(std::launch::async, LoopGetAndProcessOcrResult);
  first.wait();
  // A closed channel with nothing ever sent ends it too.
  auto second = std::async(std::launch::async, LoopGetAndProcessOcrResult);
  // After 20 ms the second loop is still blocked in Receive, which shows that it does not end
  // while the channel is open and empty.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  // Closing the channel makes Receive yield nothing, which releases the waiting loop.
  chan.Close();
  second.wait();
  const std::string log = LogText(root.path());
  // Both loops must have logged the end line, once each.
  size_t count = 0;
  for (size_t p = log.find("所有图片OCR任务已完成!"); p != std::string::npos;
       p = log.find("所有图片OCR任务已完成!", p + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 2u) << log;
}

}  // namespace
}  // namespace sarvo::servicescheduling
