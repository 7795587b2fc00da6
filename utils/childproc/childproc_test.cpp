// Tests of the child-process runner with real programs.
#include "utils/childproc/childproc.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace sarvo::childproc {
namespace {

using namespace std::chrono_literals;

constexpr size_t kNoLimit = 1u << 30;

ChildOutcome RunProgram(const std::string& program, const std::vector<std::string>& args,
                        std::chrono::milliseconds limit = 20s, size_t output_limit = kNoLimit) {
  Result<ChildOutcome> r = RunChild(program, args, limit, output_limit);
  EXPECT_TRUE(r.has_value()) << program << ": " << (r ? "" : r.error().message);
  return r ? *r : ChildOutcome{};
}

TEST(ChildProcessTest, ArgumentsReachTheProgramUninterpreted) {
  const ChildOutcome o =
      RunProgram("/usr/bin/printf", {"%s|", "a b", "$HOME", ";rm -rf x", "`id`", "\"q\"", ""});
  EXPECT_TRUE(o.Succeeded());
  EXPECT_EQ(o.out, "a b|$HOME|;rm -rf x|`id`|\"q\"||");
}

TEST(ChildProcessTest, InputIsTheNullDevice) {
  const ChildOutcome o = RunProgram("/bin/cat", {});
  EXPECT_TRUE(o.Succeeded());
  EXPECT_EQ(o.out, "");
}

TEST(ChildProcessTest, ProgramIsNotLookedUpInThePath) {
  EXPECT_FALSE(Child::Spawn("cat", {}).has_value());
  EXPECT_FALSE(Child::Spawn("/nonexistent/sarvo-tasktransfer", {}).has_value());
}

TEST(ChildProcessTest, HowTheChildEnded) {
  struct Case {
    const char* script;
    bool succeeded;
    bool exited;
    int status;
    int signal;
  } cases[] = {
      {"exit 0", true, true, 0, 0},
      {"exit 7", false, true, 7, 0},
      {"kill -SEGV $$", false, false, -1, SIGSEGV},
  };
  for (const Case& c : cases) {
    const ChildOutcome o = RunProgram("/bin/sh", {"-c", c.script});
    EXPECT_EQ(o.Succeeded(), c.succeeded) << c.script;
    EXPECT_EQ(o.exited, c.exited) << c.script;
    if (c.exited) {
      EXPECT_EQ(o.exit_status, c.status) << c.script;
    }
    EXPECT_EQ(o.term_signal, c.signal) << c.script;
  }
}

// A child that fills its standard error before writing standard output would block forever
// if only one pipe were read at a time.
TEST(ChildProcessTest, BothPipesAreDrainedTogether) {
  const ChildOutcome o = RunProgram(
      "/bin/sh", {"-c", "head -c 1048576 /dev/zero | tr '\\0' e >&2; head -c 1048576 /dev/zero"});
  EXPECT_TRUE(o.Succeeded());
  EXPECT_FALSE(o.timed_out);
  EXPECT_EQ(o.out.size(), 1048576u);
  EXPECT_EQ(o.err, std::string(kChildStderrKept, 'e'));
}

TEST(ChildProcessTest, KilledAtTheTimeLimit) {
  const ChildOutcome o = RunProgram("/bin/sleep", {"100"}, 200ms);
  EXPECT_TRUE(o.timed_out);
  EXPECT_FALSE(o.Succeeded());
  EXPECT_EQ(o.term_signal, SIGKILL);
}

TEST(ChildProcessTest, KilledWhenOutputOutgrowsTheLimit) {
  const ChildOutcome o = RunProgram("/bin/cat", {"/dev/zero"}, 20s, 100000);
  EXPECT_TRUE(o.output_too_large);
  EXPECT_FALSE(o.Succeeded());
  EXPECT_FALSE(o.timed_out);
}

TEST(ChildProcessTest, SignalsStartAtTheirDefaults) {
  // The engine may ignore SIGPIPE; its child must not inherit that.
  struct sigaction old_action {};
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &old_action), 0);
  const ChildOutcome o = RunProgram("/bin/grep", {"-E", "^Sig(Ign|Blk)", "/proc/self/status"});
  sigaction(SIGPIPE, &old_action, nullptr);
  unsigned long long blocked = ~0ull, ignored = ~0ull;
  ASSERT_EQ(std::sscanf(o.out.c_str(), "SigBlk:\t%llx\nSigIgn:\t%llx", &blocked, &ignored), 2)
      << o.out;
  EXPECT_EQ(blocked, 0u);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u);
}

TEST(ChildProcessTest, NoDescriptorOfOursReachesTheChild) {
  int leaky[2];
  ASSERT_EQ(pipe(leaky), 0);  // deliberately without close-on-exec
  const ChildOutcome o = RunProgram("/bin/ls", {"/proc/self/fd"});
  close(leaky[0]);
  close(leaky[1]);
  // 0, 1 and 2, and the directory that ls itself opened to list them.
  EXPECT_EQ(o.out, "0\n1\n2\n3\n");
}

TEST(ChildProcessTest, UnreapedChildKeepsItsPidUntilReaped) {
  auto child = Child::Spawn("/bin/true", {});
  ASSERT_TRUE(child.has_value());
  const pid_t pid = (*child)->pid();
  (*child)->Collect(20s, kNoLimit);
  // Ended but not reaped: the pid still names our child.
  EXPECT_EQ(kill(pid, 0), 0);
  EXPECT_TRUE((*child)->Reap().Succeeded());
  EXPECT_NE(kill(pid, 0), 0);
}

// The resident-memory figure named `key` ("VmRSS:", "VmHWM:") of this process, in bytes.
size_t StatusBytes(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stoull(line.substr(key.size())) * 1024;
  }
  return 0;
}

// A large output is held about once: not as a string that doubles while it grows, nor once
// more when the outcome is handed over.
TEST(ChildProcessTest, LargeOutputIsHeldOnce) {
  // "5" resets the peak resident set; without it (an old kernel) the figure says nothing.
  if (!(std::ofstream("/proc/self/clear_refs") << "5")) GTEST_SKIP() << "no clear_refs";
  const size_t before = StatusBytes("VmRSS:");
  constexpr int kLast = 15000000;
  Result<ChildOutcome> r = RunChild("/usr/bin/seq", {"1", std::to_string(kLast)}, 60s, kNoLimit);
  ASSERT_TRUE(r.has_value());
  const std::string out = std::move(r->out);
  const size_t peak = StatusBytes("VmHWM:");
  size_t expected = 0;
  for (int digits = 1, from = 1; from <= kLast; ++digits, from *= 10) {
    expected += static_cast<size_t>(std::min(kLast, from * 10 - 1) - from + 1) * (digits + 1);
  }
  ASSERT_EQ(out.size(), expected);
  EXPECT_EQ(out.substr(0, 6), "1\n2\n3\n");
  EXPECT_EQ(out.substr(out.size() - 18), "14999999\n15000000\n");
  const size_t kMiB = 1024 * 1024;
  EXPECT_LE(peak - std::min(peak, before), out.size() + out.size() / 4 + 32 * kMiB)
      << "peak " << peak / kMiB << " MiB, before " << before / kMiB << " MiB, output "
      << out.size() / kMiB << " MiB";
}

}  // namespace
}  // namespace sarvo::childproc
