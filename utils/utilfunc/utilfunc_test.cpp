// Tests of the shared text, duration, install-root and host-identity helpers.
#include "utils/utilfunc/utilfunc.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "utils/utilfunc/duration.h"
#include "utils/utilfunc/installroot.h"
#include "utils/utilfunc/result.h"
#include "utils/utilfunc/strings.h"

namespace sarvo::utilfunc {
namespace {

// Under a minute, the largest fitting unit is used and trailing fractional zeros are dropped; from
// a minute on, the zero parts are kept, so 3603000000000 ns gives 1h0m3s.
TEST(DurationTest, Formats) {
  struct Case {
    int64_t ns;
    const char* want;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1000, "1µs"},
      {350000, "350µs"},
      {1500, "1.5µs"},
      {1500000, "1.5ms"},
      {1234567, "1.234567ms"},
      {999999999, "999.999999ms"},
      {1000000000, "1s"},
      {1250000000, "1.25s"},
      {45000000000, "45s"},
      {125000000000, "2m5s"},
      {3603000000000, "1h0m3s"},
      {3600000000000, "1h0m0s"},
      {-1500000, "-1.5ms"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.ns), c.want) << c.ns;
}

TEST(StringsTest, TrimAndTrueWords) {
  EXPECT_EQ(Trim("  a b \t\n"), "a b");
  EXPECT_EQ(Trim(" \t "), "");
  struct Case {
    const char* in;
    bool want;
  } cases[] = {{"1", true},       {"on", true},  {"YES", true},    {" TRUE ", true},
               {"\tYes\n", true}, {"0", false},  {"2", false},     {"enable", false},
               {"", false},       {"no", false}, {"false", false}, {"t rue", false}};
  // Surrounding whitespace and case are ignored, but inner spaces ("t rue") and other numbers
  // ("2") give false.
  for (const auto& c : cases) EXPECT_EQ(IsTrueWord(c.in), c.want) << c.in;
}

TEST(StringsTest, Split) {
  EXPECT_EQ(Split("a|b||c", "|"), (std::vector<std::string>{"a", "b", "", "c"}));
  // Empty text splits into one empty field, not none.
  EXPECT_EQ(Split("", ";"), (std::vector<std::string>{""}));
  EXPECT_EQ(Split("100,200", ","), (std::vector<std::string>{"100", "200"}));
  // A separator of several characters is matched as a whole.
  EXPECT_EQ(Split("x, y, z", ", "), (std::vector<std::string>{"x", "y", "z"}));
}

TEST(InstallRootTest, DefaultAndOverride) {
  // With the variable unset, the fixed default root is used, and each path below it appends a
  // subdirectory.
  unsetenv(kInstallRootEnv);
  EXPECT_EQ(InstallRoot(), "/opt/sarvo-control-discovery");
  EXPECT_EQ(WorkerProgram(), "/opt/sarvo-control-discovery/bin/sarvo-tasktransfer");
  setenv(kInstallRootEnv, "/tmp/root/", 1);
  // A trailing slash in the override is not doubled when a subdirectory is joined.
  EXPECT_EQ(DbDir(), "/tmp/root/db");
  EXPECT_EQ(LogDir(), "/tmp/root/log");
  EXPECT_EQ(SockDir(), "/tmp/root/sock");
  // An empty override counts as unset and falls back to the default root.
  setenv(kInstallRootEnv, "", 1);
  EXPECT_EQ(BinDir(), "/opt/sarvo-control-discovery/bin");
  // Unset again so later tests see the default root.
  unsetenv(kInstallRootEnv);
}

TEST(ResultTest, CarriesValueOrError) {
  auto f = [](bool ok) -> Result<int> {
    // Fail converts to the error side of Result<int>, and 7 converts to its value.
    if (!ok) return Fail("no such row");
    return 7;
  };
  EXPECT_EQ(f(true).value(), 7);
  ASSERT_FALSE(f(false).has_value());
  EXPECT_EQ(f(false).error().text(), "no such row");
  Status s = Ok();
  EXPECT_TRUE(s.has_value());
}

TEST(HostIdentityTest, ThisMachine) {
  EXPECT_FALSE(GetHostname().empty());
  // USER is set to empty rather than unset, to show that an empty value is skipped.
  setenv("USER", "", 1);
  setenv("USERNAME", "alice", 1);
  EXPECT_EQ(GetUsername(), "alice");
  unsetenv("USERNAME");
  setenv("LOGNAME", "bob", 1);
  EXPECT_EQ(GetUsername(), "bob");
  // USER wins over LOGNAME because it is checked first.
  setenv("USER", "carol", 1);
  EXPECT_EQ(GetUsername(), "carol");
  unsetenv("LOGNAME");
  unsetenv("USER");
  // Stdout is captured because GetUsername prints its failure there.
  testing::internal::CaptureStdout();
  EXPECT_EQ(GetUsername(), "");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Error: Unable to determine the current username.\n");

  // The result depends on this machine's interfaces, so only its form is checked.
  auto [mac, ip] = GetMacIpAddress();
  if (!ip.empty()) {
    EXPECT_NE(ip, "127.0.0.1");
    EXPECT_EQ(std::count(ip.begin(), ip.end(), '.'), 3);
    if (!mac.empty()) {
      // Six hex pairs joined by five colons make 17 characters.
      EXPECT_EQ(mac.size(), 17u);
    }
    for (char c : mac) EXPECT_TRUE(IsDigit(c) || (c >= 'a' && c <= 'f') || c == ':');
  } else {
    // When no interface qualifies, both parts stay empty.
    EXPECT_TRUE(mac.empty());
  }
}

TEST(CharClassTest, AsciiOnly) {
  EXPECT_TRUE(IsDigit('0') && IsDigit('9') && !IsDigit('a'));
  EXPECT_TRUE(IsUpper('Z') && !IsUpper('z'));
  // A byte above 0x7F is never a letter for these ASCII-only tests.
  EXPECT_TRUE(IsAlnum('q') && !IsAlnum('-') && !IsAlpha(static_cast<char>(0xC3)));
}

}  // namespace
}  // namespace sarvo::utilfunc
