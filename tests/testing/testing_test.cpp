// Tests of the shared fixtures: child processes, the private bus and the recording fake.
#include "tests/testing/testing.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>

namespace sarvo::testing {
namespace {

// Exit code 3 passes through DecodeStatus unchanged, and the two streams are captured separately
// with their line ends.
TEST(RunTest, CapturesStatusAndBothOutputs) {
  RunResult r = RunProgram({"/bin/sh", "-c", "echo out; echo err >&2; exit 3"});
  EXPECT_EQ(r.status, 3);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err\n");
}

TEST(RunTest, AppliesEnvironmentChanges) {
  // The variable is set in this process so that the nullopt change has something to remove from
  // the child.
  setenv("SARVO_TESTING_DROPPED", "x", 1);
  // ${VAR-unset} prints "unset" only when the variable is absent, not when it is empty. The output
  // therefore shows removal, not an empty value.
  RunResult r =
      RunProgram({"/bin/sh", "-c", "echo \"$SARVO_TESTING_SET/${SARVO_TESTING_DROPPED-unset}\""},
                 {{"SARVO_TESTING_SET", "yes"}, {"SARVO_TESTING_DROPPED", std::nullopt}});
  // The variable is removed before the check, so a failing expectation does not leave it in the
  // environment of later tests.
  unsetenv("SARVO_TESTING_DROPPED");
  EXPECT_EQ(r.out, "yes/unset\n");
}

TEST(RunTest, KillsAChildPastItsLimit) {
  // A 200 ms limit on a 30 s sleep forces the kill path, and SIGKILL shows up as 128 + 9.
  RunResult r = RunProgram({"/bin/sleep", "30"}, {}, std::chrono::milliseconds(200));
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.status, 128 + 9);
}

TEST(PrivateBusTest, NamesItselfAsTheSystemBusWhileItLives) {
  const char* before = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  // "<unset>" lets an absent variable be compared like any value.
  const std::string saved = before != nullptr ? before : "<unset>";
  {
    PrivateBus bus;
    ASSERT_TRUE(bus.ok()) << bus.error();
    EXPECT_EQ(bus.address().rfind("unix:path=", 0), 0u) << bus.address();
    const char* now = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    ASSERT_NE(now, nullptr);
    EXPECT_EQ(bus.address(), now);
  }
  const char* after = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  EXPECT_EQ(saved, after != nullptr ? after : "<unset>");
}

TEST(RecordingServiceTest, RecordsACallBeforeReplying) {
  PrivateBus bus;
  ASSERT_TRUE(bus.ok()) << bus.error();
  // With reply "i:7" the fake answers 7, which the client prints.
  RecordingService fake("org.sarvo.Test", "/org/sarvo/Test", "i:7");
  ASSERT_TRUE(fake.ok()) << fake.error();
  RunResult r =
      RunProgram({DbusPython(), "-c",
                  "import dbus\n"
                  "b = dbus.SystemBus()\n"
                  "o = b.get_object('org.sarvo.Test', '/org/sarvo/Test', introspect=False)\n"
                  "print(o.Do('a', dbus.Int64(2), dbus.Dictionary({'z': 1, 'b': 2},"
                  " signature='si'), dbus_interface='org.sarvo.I'))\n"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "7\n");
  // No settling is needed here: the fake records each call before replying, and the client has its
  // reply.
  ASSERT_EQ(fake.Calls().size(), 1u);
  // The dictionary sent as {'z','b'} is recorded with sorted keys, and its signature shows as
  // a{si}.
  EXPECT_EQ(fake.Calls()[0],
            R"({"path":"/org/sarvo/Test","method":"org.sarvo.I.Do","signature":"sxa{si}",)"
            R"("args":["a",2,{"b":2,"z":1}]})");
}

// Calls that a sender made before it ended may still be on their way to the service when the
// sender is gone (here the service is stopped while they are sent, so none has arrived); once
// the bus is settled every one of them is recorded.
TEST(RecordingServiceTest, SettledServiceHasRecordedEveryCallOfASenderThatEnded) {
  PrivateBus bus;
  ASSERT_TRUE(bus.ok()) << bus.error();
  RecordingService fake("org.sarvo.Test", "/org/sarvo/Test");
  ASSERT_TRUE(fake.ok()) << fake.error();
  constexpr int kCalls = 50;
  // SIGSTOP freezes the fake, so none of the calls can be recorded while the sender runs.
  ASSERT_EQ(kill(fake.pid(), SIGSTOP), 0);
  // The calls are no-reply messages, so the sender neither waits on the frozen fake nor fails.
  // flush pushes them to the bus before it exits.
  const RunResult sent = RunProgram(
      {DbusPython(), "-c",
       "import dbus, dbus.lowlevel\n"
       "b = dbus.SystemBus()\n"
       "for i in range(" +
           std::to_string(kCalls) +
           "):\n"
           "    m = dbus.lowlevel.MethodCallMessage('org.sarvo.Test', '/org/sarvo/Test', "
           "'org.sarvo.I', 'Do')\n"
           "    m.set_no_reply(True)\n"
           "    m.append(dbus.Int32(i))\n"
           "    b.send_message(m)\n"
           "b.flush()\n"});
  // The fake resumes only after the sender has ended, which is the case Settle is meant for.
  ASSERT_EQ(kill(fake.pid(), SIGCONT), 0);
  ASSERT_EQ(sent.status, 0) << sent.err;
  ASSERT_TRUE(fake.Settle());
  const std::vector<std::string> calls = fake.Calls();
  ASSERT_EQ(calls.size(), static_cast<size_t>(kCalls));
  // The last record carries kCalls - 1, so the calls arrived in the order sent.
  EXPECT_EQ(calls.back(),
            R"({"path":"/org/sarvo/Test","method":"org.sarvo.I.Do","signature":"i","args":[)" +
                std::to_string(kCalls - 1) + "]}");
}

}  // namespace
}  // namespace sarvo::testing
