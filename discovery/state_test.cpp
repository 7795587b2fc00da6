// Tests of the processor count, the wait group and the scan-control calls against a recording
// fake.
#include "discovery/state.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <thread>

#include "tests/testing/testing.h"

namespace sarvo::discovery {
namespace {

// The expected count comes from CPU_COUNT over the set that sched_getaffinity fills for the
// calling process (pid 0), the same affinity set that ProcessorCount is to report.
TEST(StateTest, ProcessorCountIsTheAffinitySet) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  EXPECT_EQ(ProcessorCount(), CPU_COUNT(&set));
  EXPECT_GE(cpuCoreCount, 1);
}

TEST(StateTest, WaitGroupWaitsForZero) {
  WaitGroup wg;
  // A new group starts at zero, so this Wait returns without blocking.
  wg.Wait();  // zero already
  wg.Add(3);
  // The three Done calls on another thread bring the counter from 3 to 0, which releases the main
  // thread's Wait below; the join comes after it.
  std::thread t([&] {
    wg.Done();
    wg.Done();
    wg.Done();
  });
  wg.Wait();
  t.join();
  // Lowering a zero counter by 5 leaves it at zero, so the next Wait returns at once.
  wg.Add(-5);  // never below zero
  wg.Wait();
}

// A run whose transControlObject is bound on a private bus.
class ScanControlTest : public ::testing::Test {
 protected:
  // Every Send call in these tests goes over conn_, because the run's scan-control object is bound
  // to it here; SetUp stops first when the private bus did not start.
  void SetUp() override {
    ASSERT_TRUE(bus_.ok()) << bus_.error();
    auto c = sysbus::Connection::OpenSystemBus();
    ASSERT_TRUE(c) << c.error().message;
    conn_ = std::move(*c);
    run_.transControlObject =
        sysbus::BusObject(conn_.get(), kTransControlDestination, kTransControlPath);
  }
  // bus_ is declared before conn_, so it is destroyed after the connection that uses it.
  sarvo::testing::PrivateBus bus_;
  std::unique_ptr<sysbus::Connection> conn_;
  ScanRun run_;
};

// The start shared by every recorded call: the object path and the interface name with its
// trailing dot, so each expected line adds only the member, signature and arguments.
constexpr char kPrefix[] =
    R"({"path":"/com/morva/dlp/TransControl","method":"com.morva.dlp.TransControlInterface.)";

TEST_F(ScanControlTest, CallsCarryTheirNamesSignaturesAndValues) {
  // The fake answers each call with the integer 1, which each Send returns.
  sarvo::testing::FakeScanControl fake("i:1");
  ASSERT_TRUE(fake.ok()) << fake.error();

  run_.keywordSignalMode = true;
  // With both modes on, the first three calls use the keyword variants.
  run_.dataIdSignalMode = true;  // keyword wins
  EXPECT_EQ(SendScanningFile(run_, "/r1|/r2", "/r1/a.txt", 1).value_or(-1), 1);
  EXPECT_EQ(SendTaskCompleted(run_, "/r1|/r2").value_or(-1), 1);
  EXPECT_EQ(
      SendKeywordDetected(run_, "/r1|/r2", "/r1/a.txt", {{"机密", 2}, {"abc", 1}}).value_or(-1), 1);
  // With keyword mode off, data-identifier mode is left, so the next three calls use the DataId
  // variants.
  run_.keywordSignalMode = false;
  EXPECT_EQ(SendScanningFile(run_, "/r1", "/r1/b.txt", 7).value_or(-1), 1);
  EXPECT_EQ(SendTaskCompleted(run_, "/r1").value_or(-1), 1);
  EXPECT_EQ(SendDataIdDetected(run_, "/r1", {{"身份证", 3}}).value_or(-1), 1);

  // The completion call carries "" and 0 with signature ssi, where a file's index is x; the
  // keyword counts are recorded in key order ("abc" first); the data-identifier finding has no
  // path (sa{si}).
  const std::vector<std::string> want = {
      std::string(kPrefix) +
          R"(SensitiveDiscoverySendKeywordScanningFile","signature":"ssx","args":["/r1|/r2","/r1/a.txt",1]})",
      std::string(kPrefix) +
          R"(SensitiveDiscoverySendKeywordScanningFile","signature":"ssi","args":["/r1|/r2","",0]})",
      std::string(kPrefix) +
          R"(SensitiveDiscoverySendKeywordDetected","signature":"ssa{si}","args":["/r1|/r2","/r1/a.txt",{"abc":1,"机密":2}]})",
      std::string(kPrefix) +
          R"(SensitiveDiscoverySendDataIdScanningFile","signature":"ssx","args":["/r1","/r1/b.txt",7]})",
      std::string(kPrefix) +
          R"(SensitiveDiscoverySendDataIdScanningFile","signature":"ssi","args":["/r1","",0]})",
      std::string(kPrefix) +
          R"(SensitiveDiscoverySendDataIdDetected","signature":"sa{si}","args":["/r1",{"身份证":3}]})",
  };
  EXPECT_EQ(fake.Calls(), want);
}

// Two runs share conn_ but each picks its method by its own flags; the default-built run is
// unbound, fails without a call, and so only two calls are recorded.
TEST_F(ScanControlTest, EachRunCallsOnItsOwnObjectInItsOwnSignalMode) {
  sarvo::testing::FakeScanControl fake("i:1");
  ASSERT_TRUE(fake.ok()) << fake.error();
  run_.keywordSignalMode = true;
  ScanRun other;
  other.dataIdSignalMode = true;
  other.transControlObject =
      sysbus::BusObject(conn_.get(), kTransControlDestination, kTransControlPath);
  const ScanRun unbound;
  EXPECT_EQ(SendScanningFile(run_, "/a", "/a/1", 1).value_or(-1), 1);
  EXPECT_EQ(SendScanningFile(other, "/b", "/b/1", 2).value_or(-1), 1);
  auto none = SendTaskCompleted(unbound, "/c");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "bus object not bound");
  const std::vector<std::string> want = {
      std::string(kPrefix) +
          R"(SensitiveDiscoverySendKeywordScanningFile","signature":"ssx","args":["/a","/a/1",1]})",
      std::string(kPrefix) +
          R"(SensitiveDiscoverySendDataIdScanningFile","signature":"ssx","args":["/b","/b/1",2]})",
  };
  EXPECT_EQ(fake.Calls(), want);
}

TEST_F(ScanControlTest, FailuresComeBackAsErrors) {
  run_.keywordSignalMode = true;
  // No fake is serving yet, so the call fails and its message names the destination.
  auto absent = SendScanningFile(run_, "/r", "/r/a", 1);
  ASSERT_FALSE(absent);
  EXPECT_NE(absent.error().message.find(kTransControlDestination), std::string::npos);

  // An error reply comes back with its text as the message.
  sarvo::testing::FakeScanControl fake("error:com.morva.dlp.Error.Failed:refused");
  ASSERT_TRUE(fake.ok()) << fake.error();
  auto refused = SendTaskCompleted(run_, "/r");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "refused");

  // Resetting the object to a default one unbinds it.
  run_.transControlObject = sysbus::BusObject();
  auto unbound = SendScanningFile(run_, "/r", "/r/a", 1);
  ASSERT_FALSE(unbound);
  EXPECT_EQ(unbound.error().message, "bus object not bound");
}

}  // namespace
}  // namespace sarvo::discovery
