// Tests of the system-bus client against a private dbus-daemon and recording fakes.
#include "utils/sysbus/sysbus.h"

#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "tests/testing/allochooks.h"
#include "tests/testing/testing.h"

namespace sarvo::sysbus {
namespace {

using sarvo::testing::PrivateBus;
using sarvo::testing::RecordingService;

// The well-known name and object path every fake service in these tests takes, and every call
// addresses.
constexpr char kName[] = "org.sarvo.Fake";
constexpr char kPath[] = "/org/sarvo/Fake";

// BusString replaces a byte only when the decoder reports the replacement rune with width 1, or a
// zero rune, so each bad byte gets its own U+FFFD (EF BF BD) and valid multi-byte text passes
// through unchanged.
TEST(BusStringTest, KeepsValidTextAndReplacesEachInvalidByte) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Worked case: the surrogate ED A0 80 is three bytes, none of which begins a valid sequence, so
  // the output is three replacements, nine bytes in all.
  const Case cases[] = {
      {"", ""},
      {"/data/报告.txt", "/data/报告.txt"},
      {"a\xff"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xE6\x8A", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // a cut sequence: one per byte
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong form
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {std::string("a\0b", 3),
       "a\xEF\xBF\xBD"
       "b"},  // NUL
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  // The input is streamed into the failure message so that a mismatch shows which case broke.
  for (const Case& c : cases) EXPECT_EQ(BusString(c.in), c.want) << c.in;
}

// Signature maps the variant's index 0 to 3 onto s, i, x and a{si}; a string whose text looks like
// a type still gives "s", and no arguments give the empty signature.
TEST(SignatureTest, FollowsTheArguments) {
  EXPECT_EQ(Signature({std::string("a"), std::string("b"), int64_t{1}}), "ssx");
  EXPECT_EQ(Signature({std::string("a"), std::string(), int32_t{0}}), "ssi");
  EXPECT_EQ(Signature({std::string("a"), std::string("b"), CountTable{}}), "ssa{si}");
  EXPECT_EQ(Signature({std::string("a"), CountTable{{"k", 1}}}), "sa{si}");
  EXPECT_EQ(Signature({std::string("{}")}), "s");
  EXPECT_EQ(Signature({}), "");
}

// Each fixture test runs against its own PrivateBus; a failed assertion in SetUp keeps the test
// body from running, and the bus's error is shown.
class SysbusTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(bus_.ok()) << bus_.error(); }
  PrivateBus bus_;
};

TEST_F(SysbusTest, CallsArriveWithTheirSignaturesAndValues) {
  RecordingService fake(kName, kPath, "i:5");
  ASSERT_TRUE(fake.ok()) << fake.error();
  auto conn = Connection::OpenSystemBus();
  ASSERT_TRUE(conn) << conn.error().message;
  // BusObject keeps only a raw pointer, so conn must outlive obj; both end together at the end of
  // the test.
  BusObject obj(conn->get(), kName, kPath);

  struct Case {
    std::vector<Arg> args;
    std::string record;
  };
  // Each recorded call must equal this prefix plus the case's text, so the cases are compared in
  // the order the calls were made.
  const std::string prefix = R"({"path":"/org/sarvo/Fake","method":"org.sarvo.I.M",)";
  // Table keys arrive sorted ("abc" before "身份证") because ArgAppender rebuilds each CountTable as
  // a std::map; the 0xFF byte arrives as U+FFFD, and a negative int64 keeps its sign as "x".
  const Case cases[] = {
      {{std::string("/a|/b"), std::string("/a/x.txt"), int64_t{1}},
       R"("signature":"ssx","args":["/a|/b","/a/x.txt",1]})"},
      {{std::string("/a|/b"), std::string(), int32_t{0}},
       R"("signature":"ssi","args":["/a|/b","",0]})"},
      {{std::string("/a"), std::string("/a/f"), CountTable{{"身份证", 3}, {"abc", 1}}},
       R"("signature":"ssa{si}","args":["/a","/a/f",{"abc":1,"身份证":3}]})"},
      {{std::string("/a"), CountTable{{"group", 2}}},
       R"("signature":"sa{si}","args":["/a",{"group":2}]})"},
      {{std::string("/a"), CountTable{}}, R"("signature":"sa{si}","args":["/a",{}]})"},
      {{std::string("/bad\xff"
                    "name")},
       R"("signature":"s","args":["/bad�name"]})"},
      {{std::string("x"), int64_t{-9000000000}}, R"("signature":"sx","args":["x",-9000000000]})"},
  };
  for (const Case& c : cases) {
    // Whatever the arguments, the "i:5" reply must read back as 5.
    auto r = obj.CallForInteger("org.sarvo.I.M", c.args);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, 5);
  }
  const std::vector<std::string> calls = fake.Calls();
  // Every case reached the service exactly once.
  ASSERT_EQ(calls.size(), std::size(cases));
  for (size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i], prefix + cases[i].record);
}

// Cases by type: "t" 18446744073709551615 is above INT64_MAX, so FirstInteger clamps it to
// INT64_MAX; "s:12" is a string, not an integer, and fails; "none" leaves FirstInteger no value to
// read.
TEST_F(SysbusTest, ReadsTheFirstValueFromAnyIntegerType) {
  struct Case {
    std::string reply;
    bool ok;
    int64_t want;
  };
  const Case cases[] = {
      {"i:-3", true, -3},
      {"x:9000000000", true, 9000000000},
      {"u:4000000000", true, 4000000000},
      {"t:18446744073709551615", true, INT64_MAX},
      {"n:-7", true, -7},
      {"q:65535", true, 65535},
      {"y:255", true, 255},
      {"s:12", false, 0},
      {"none", false, 0},
  };
  for (const Case& c : cases) {
    // Each case gets its own service and connection, and Stop ends the service before the next
    // case starts another under the same name.
    RecordingService fake(kName, kPath, c.reply);
    ASSERT_TRUE(fake.ok()) << fake.error();
    auto conn = Connection::OpenSystemBus();
    ASSERT_TRUE(conn) << conn.error().message;
    auto r = (*conn)->CallForInteger(kName, kPath, "org.sarvo.I.M", {std::string("a")});
    EXPECT_EQ(r.has_value(), c.ok) << c.reply;
    if (r && c.ok) {
      EXPECT_EQ(*r, c.want) << c.reply;
    }
    // A call that does not read the reply succeeds whatever the reply holds.
    EXPECT_TRUE((*conn)->Call(kName, kPath, "org.sarvo.I.M", {std::string("a")})) << c.reply;
    fake.Stop();
  }
}

// An error reply fails both kinds of call; ErrorText prefers the error's message ("service is
// busy") to its name.
TEST_F(SysbusTest, ErrorReplyFailsWithItsText) {
  RecordingService fake(kName, kPath, "error:org.sarvo.Error.Busy:service is busy");
  ASSERT_TRUE(fake.ok()) << fake.error();
  auto conn = Connection::OpenSystemBus();
  ASSERT_TRUE(conn) << conn.error().message;
  auto r = (*conn)->CallForInteger(kName, kPath, "org.sarvo.I.M", {std::string("a")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "service is busy");
  auto s = (*conn)->Call(kName, kPath, "org.sarvo.I.M", {std::string("a")});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "service is busy");
  // Both calls reached the service, so the failures came from its reply and not from sending.
  EXPECT_EQ(fake.Calls().size(), 2u);
}

// Memory that runs out in a call is no failed call: it leaves the call as std::bad_alloc, so
// that the file whose notification or scan-control call it was fails as out of memory. The
// connection stays usable.
TEST_F(SysbusTest, MemoryThatRunsOutInACallLeavesItAsBadAlloc) {
  // Without the allocation hooks there is no way to make memory run out, so the test is skipped.
  if (!sarvo::testing::AllocationHooksActive()) GTEST_SKIP() << "no allocation hooks";
  RecordingService fake(kName, kPath, "i:7");
  ASSERT_TRUE(fake.ok()) << fake.error();
  auto conn = Connection::OpenSystemBus();
  ASSERT_TRUE(conn) << conn.error().message;
  // The argument is 1 MiB (1 << 20 bytes), twice the 512 KiB (512 << 10) handed to AllocationsFail
  // below.
  const std::vector<Arg> args = {std::string(size_t{1} << 20, 'a')};
  {
    const sarvo::testing::AllocationsFail fail(size_t{512} << 10);
    EXPECT_THROW((void)(*conn)->Call(kName, kPath, "org.sarvo.I.M", args), std::bad_alloc);
    EXPECT_THROW((void)(*conn)->CallForInteger(kName, kPath, "org.sarvo.I.M", args),
                 std::bad_alloc);
  }
  // With the guard gone, the same large call succeeds: the connection survived both failures.
  auto r = (*conn)->CallForInteger(kName, kPath, "org.sarvo.I.M", args);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, 7);
}

// Only the library's own NoMemory name counts as a memory fault; any other name, including the
// empty one, is an ordinary failed call.
TEST(SysbusErrorTest, OnlyTheLibrarysNoMemoryErrorIsAMemoryFault) {
  EXPECT_TRUE(IsOutOfMemoryErrorName("org.freedesktop.DBus.Error.NoMemory"));
  // The name the bus library gives its own -ENOMEM.
  EXPECT_TRUE(IsOutOfMemoryErrorName(sdbus::createError(ENOMEM, "x").getName()));
  for (const char* other :
       {"org.freedesktop.DBus.Error.NoReply", "org.freedesktop.DBus.Error.ServiceUnknown",
        "org.sarvo.Error.Busy", ""}) {
    EXPECT_FALSE(IsOutOfMemoryErrorName(other)) << other;
  }
}

// A call to a name nobody owns fails with a message that names it; a service that appears later is
// reachable on the same connection.
TEST_F(SysbusTest, AbsentServiceFailsAndTheConnectionStaysUsable) {
  auto conn = Connection::OpenSystemBus();
  ASSERT_TRUE(conn) << conn.error().message;
  auto r = (*conn)->CallForInteger(kName, kPath, "org.sarvo.I.M", {std::string("a")});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find(kName), std::string::npos) << r.error().message;

  RecordingService fake(kName, kPath, "i:1");
  ASSERT_TRUE(fake.ok()) << fake.error();
  auto again = (*conn)->CallForInteger(kName, kPath, "org.sarvo.I.M", {std::string("a")});
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(*again, 1);
}

// A method without a dot fails in SplitMethod; a bad destination or a relative path makes the bus
// library throw, and Invoke returns that as a failure; a default BusObject is unbound.
TEST_F(SysbusTest, BadNamesFailWithoutCalling) {
  auto conn = Connection::OpenSystemBus();
  ASSERT_TRUE(conn) << conn.error().message;
  EXPECT_FALSE((*conn)->Call(kName, kPath, "NoInterface", {}));
  EXPECT_FALSE((*conn)->Call("not a name", kPath, "org.sarvo.I.M", {}));
  EXPECT_FALSE((*conn)->Call(kName, "relative/path", "org.sarvo.I.M", {}));
  EXPECT_FALSE(BusObject().Call("org.sarvo.I.M", {}));
}

// The second Close finds closing_ set and connection_ null and returns; the later call stops at
// the closing_ check in Invoke, so the service records nothing.
TEST_F(SysbusTest, ClosedConnectionFailsEveryCall) {
  RecordingService fake(kName, kPath);
  ASSERT_TRUE(fake.ok()) << fake.error();
  auto conn = Connection::OpenSystemBus();
  ASSERT_TRUE(conn) << conn.error().message;
  EXPECT_TRUE((*conn)->IsOpen());
  (*conn)->Close();
  (*conn)->Close();
  EXPECT_FALSE((*conn)->IsOpen());
  auto r = (*conn)->CallForInteger(kName, kPath, "org.sarvo.I.M", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "bus connection closed");
  EXPECT_TRUE(fake.Calls().empty());
}

// Six threads of ten calls each, 60 in all, must each read 2, and the service must record all 60.
TEST_F(SysbusTest, ConcurrentCallersEachGetTheirReply) {
  RecordingService fake(kName, kPath, "i:2");
  ASSERT_TRUE(fake.ok()) << fake.error();
  auto conn = Connection::OpenSystemBus();
  ASSERT_TRUE(conn) << conn.error().message;
  BusObject obj(conn->get(), kName, kPath);
  constexpr int kThreads = 6;
  constexpr int kCalls = 10;
  std::vector<std::thread> threads;
  // Atomic because all six threads count into it at once.
  std::atomic<int> good{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        auto r =
            obj.CallForInteger("org.sarvo.I.M", {std::string("t" + std::to_string(t)), int64_t{i}});
        if (r && *r == 2) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), kThreads * kCalls);
  EXPECT_EQ(fake.Calls().size(), static_cast<size_t>(kThreads * kCalls));
}

// The address is restored before any assertion runs, because a failed ASSERT returns at once and
// would leave the variable pointing at the missing socket for later tests.
TEST(SysbusNoBusTest, OpenFailsWhenNoBusListens) {
  const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  const std::string saved = old != nullptr ? old : "";
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/sarvo/bus.sock", 1);
  auto conn = Connection::OpenSystemBus();
  if (old != nullptr) {
    setenv("DBUS_SYSTEM_BUS_ADDRESS", saved.c_str(), 1);
  } else {
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }
  ASSERT_FALSE(conn);
  EXPECT_FALSE(conn.error().message.empty());
}

using Clock = std::chrono::steady_clock;

// Elapsed wall time in seconds, as a fraction.
double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A peer that accepts the connection and never answers: opening gives up at its limit.
TEST(SysbusSilentTest, OpenGivesUpOnABusThatNeverAnswers) {
  // OpenSystemBus gives up after its 1 s limit; the message shows the limit in whole seconds (1000
  // ms casts to 1).
  sarvo::testing::SilentBus silent;
  ASSERT_TRUE(silent.ok()) << silent.error();
  const auto start = Clock::now();
  auto conn = Connection::OpenSystemBus(std::chrono::seconds(1), std::chrono::seconds(1));
  const double took = SecondsSince(start);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().message, "no answer from the system bus within 1 s");
  EXPECT_GE(silent.accepted(), 1);
  // It waited its limit; a close that waited on the peer, which never answers, would never
  // end, and the test with it.
  EXPECT_GE(took, 0.9);
}

// A service that owns its name and never replies: each call ends at the call limit with the
// time-out error, the calls of different threads wait side by side, and the connection
// stays usable.
TEST_F(SysbusTest, CallsToAServiceThatNeverRepliesWaitSideBySide) {
  // The bounds below treat the default call limit as about 5 s: each call waits at least 4.5 s and
  // less than two limits, and all six together take less than 6 × 5 = 30 s. Invoke waits up to the
  // limit plus 500 ms of grace for the library's own time-out error.
  RecordingService silent(kName, kPath, "silent");
  ASSERT_TRUE(silent.ok()) << silent.error();
  auto conn = Connection::OpenSystemBus();
  ASSERT_TRUE(conn) << conn.error().message;
  BusObject obj(conn->get(), kName, kPath);
  constexpr int kThreads = 6;
  std::vector<std::thread> threads;
  std::vector<std::string> errors(kThreads);
  std::vector<double> took(kThreads);
  const auto start = Clock::now();
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const auto mine = Clock::now();
      auto r = obj.CallForInteger("org.sarvo.I.M", {std::string("t"), int64_t{t}});
      took[t] = SecondsSince(mine);
      errors[t] = r ? "answered" : r.error().message;
    });
  }
  for (auto& th : threads) th.join();
  const double all = SecondsSince(start);
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(errors[t], "Method call timed out") << t;
    EXPECT_GE(took[t], 4.5) << t;
    // A call that waited for another's end first would take two limits at least.
    EXPECT_LT(took[t], 10.0) << t;
  }
  // One after another they would take kThreads times the limit at least, as the service
  // never answers, whatever the host's load.
  EXPECT_LT(all, kThreads * 5.0);
  // Each thread's call reached the service once; none was retried.
  EXPECT_EQ(silent.Calls().size(), static_cast<size_t>(kThreads));

  // After six time-outs, a service under another name still answers over the same connection.
  RecordingService answering("org.sarvo.Other", kPath, "i:4");
  ASSERT_TRUE(answering.ok()) << answering.error();
  auto r = (*conn)->CallForInteger("org.sarvo.Other", kPath, "org.sarvo.I.M", {});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, 4);
}

// Closing ends a call that waits at once, with its own error.
TEST_F(SysbusTest, CloseEndsAWaitingCall) {
  // Close sets closing_ and wakes done_cv_, so the waiting Invoke fails with the closed error;
  // Close then waits for in_flight_ to reach 0 before it drops the connection.
  RecordingService silent(kName, kPath, "silent");
  ASSERT_TRUE(silent.ok()) << silent.error();
  auto conn = Connection::OpenSystemBus();
  ASSERT_TRUE(conn) << conn.error().message;
  std::string error;
  std::thread caller([&] {
    auto r = (*conn)->CallForInteger(kName, kPath, "org.sarvo.I.M", {});
    error = r ? "answered" : r.error().message;
  });
  // Closed once the call has reached the service and waits for its answer.
  while (silent.Calls().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  (*conn)->Close();
  caller.join();
  // Its own error, not the time-out's: the close ended it.
  EXPECT_EQ(error, "bus connection closed");
}

// The bus and the service end with the inner block while conn lives on; later calls fail through
// the reader's error or the library's, and Close still returns.
TEST(SysbusGoneTest, BusThatGoesAwayOnlyFailsCalls) {
  std::unique_ptr<Connection> conn;
  {
    PrivateBus bus;
    ASSERT_TRUE(bus.ok()) << bus.error();
    RecordingService fake(kName, kPath, "i:1");
    ASSERT_TRUE(fake.ok()) << fake.error();
    auto opened = Connection::OpenSystemBus();
    ASSERT_TRUE(opened) << opened.error().message;
    conn = std::move(*opened);
    ASSERT_TRUE(conn->CallForInteger(kName, kPath, "org.sarvo.I.M", {}));
  }
  // The daemon has ended: calls fail, nothing aborts, and closing is quiet.
  for (int i = 0; i < 3; ++i) {
    auto r = conn->CallForInteger(kName, kPath, "org.sarvo.I.M", {});
    EXPECT_FALSE(r);
  }
  conn->Close();
}

}  // namespace
}  // namespace sarvo::sysbus
