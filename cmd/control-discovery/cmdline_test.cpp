// The engine's command line over real processes: the flag list, statuses, the version and
// start lines, bad flags, -h, the "|" splits and the values handed to the scan run.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/testing/testing.h"

namespace {

using sarvo::testing::EnvChanges;
using sarvo::testing::RunProgram;
using sarvo::testing::RunResult;

constexpr char kStart[] = "Sarvo Engine starting to execute the scanning task...\n\n";

// The listing file holds the exact usage text that the engine prints after the "Usage of
// <program>:" line, so any added, removed or reworded flag must be changed there as well.
std::string FlagList() {
  return sarvo::testing::ReadFile(SARVO_SOURCE_DIR "/cmd/control-discovery/testdata/flaglist.txt");
}
// The program path that the test passes as argv[0] appears in the usage line, so the expected text
// for the engine differs from the expected text for the probe.
std::string Usage(const std::string& program) { return "Usage of " + program + ":\n" + FlagList(); }

// A private install root with log and socket directories, so the runs never touch the real one.
class CmdlineTest : public ::testing::Test {
 protected:
  // Each test gets a fresh root with empty log and sock directories, so a log read later holds
  // only the lines of that test's runs.
  void SetUp() override {
    ASSERT_FALSE(root_.path().empty());
    ASSERT_EQ(mkdir((root_.path() + "/log").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((root_.path() + "/sock").c_str(), 0700), 0);
  }
  // The program path is placed at the front of args to become argv[0]. emplace leaves any key the
  // caller already set in env, which is how a test's own DEBUG, LOGLEVEL or ENABLE_PPROF value
  // survives. Otherwise those variables are unset, so the outer environment cannot turn on the
  // debug line, the diagnostic server or the log level.
  RunResult Run(const std::string& program, std::vector<std::string> args, EnvChanges env = {}) {
    args.insert(args.begin(), program);
    env.emplace("SARVO_CONTROL_DISCOVERY_ROOT", root_.path());
    env.emplace("DEBUG", std::nullopt);
    env.emplace("ENABLE_PPROF", std::nullopt);
    env.emplace("LOGLEVEL", std::nullopt);
    return RunProgram(args, env, sarvo::testing::kHangGuard);
  }
  sarvo::testing::TempDir root_;
};

TEST_F(CmdlineTest, FlagListIsExact) {
  ASSERT_FALSE(FlagList().empty());
  struct Case {
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {{"-help"}}, {{"--help"}}, {{"-help", "-version"}}, {{"-version", "-help"}}, {{"-help=true"}},
      {{"-h"}},    {{"--h"}},    {{"-version", "-h"}}};
  // The real program for the first case; the probe, which runs the same entry point, for
  // the rest.
  bool first = true;
  for (const Case& c : cases) {
    // Only the first case runs the real engine. The probe shares its entry point, so the remaining
    // cases check the same parsing without starting a real scan.
    const char* program = first ? SARVO_ENGINE : SARVO_ARGS_PROBE;
    first = false;
    RunResult r = Run(program, c.args);
    const std::string name = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.status, 0) << name;
    EXPECT_EQ(r.out, "") << name;
    // Help prints the usage on stderr and exits with status 0. It does so even when -version comes
    // before it.
    EXPECT_EQ(r.err, Usage(program)) << name;
  }
}

TEST_F(CmdlineTest, VersionIsOneLine) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-version"}, {"--version=true", "-help=false"}, {"-version=1"}}) {
    RunResult r =
        Run(args.size() == 1 && args[0] == "-version" ? SARVO_ENGINE : SARVO_ARGS_PROBE, args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "sarvo-control-discovery version 1.6.0-0\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(CmdlineTest, BadCommandLinesEndWithStatusTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"-nosuch"}, "flag provided but not defined: -nosuch"},
      {{"-path", "/a", "--Verbose"}, "flag provided but not defined: -Verbose"},
      {{"-tasktype", "x"}, "invalid value \"x\" for flag -tasktype: parse error"},
      {{"-scanmode=1.5"}, "invalid value \"1.5\" for flag -scanmode: parse error"},
      {{"-tasktype=99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -tasktype: value out of range"},
      {{"-batchsize", "0,5"}, "invalid value \"0,5\" for flag -batchsize: parse error"},
      {{"-verbose=yes"}, "invalid boolean value \"yes\" for -verbose: parse error"},
      {{"-resumescan=on"}, "invalid boolean value \"on\" for -resumescan: parse error"},
      {{"-policy_ids"}, "flag needs an argument: -policy_ids"},
      {{"---path", "/a"}, "bad flag syntax: ---path"},
  };
  bool first = true;
  for (const Case& c : cases) {
    // The first case runs the real engine, as in FlagListIsExact.
    const char* program = first ? SARVO_ENGINE : SARVO_ARGS_PROBE;
    first = false;
    RunResult r = Run(program, c.args);
    const std::string name = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.status, 2) << name;
    EXPECT_EQ(r.out, "") << name;  // no start line, no scan
    // On a bad flag, the reason comes first and the full usage follows it on stderr, with exit
    // status 2.
    EXPECT_EQ(r.err, c.message + "\n" + Usage(program)) << name;
  }
}

// What the scan run is handed, as the probe prints it.
std::string Handed(const std::string& roots, const std::string& exclusions = "0",
                   const std::string& rest = "") {
  // These defaults match what the probe prints when no flag is given: one root "./", no
  // exclusions, task type 1, scan mode 1 and a batch size of 0.75.
  std::string base =
      "roots=" + roots + "\nexclusions=" + exclusions +
      "\ntasktype=1\nscanmode=1\nresume=false\nbatchsize=0.75\nbegintime=[]\nendtime=[]\n"
      "policy_json=[]\npolicy_ids=[]\nverbose=false\ndistinct=false\n";
  // rest: replacement lines "key=value" applied over the defaults.
  size_t pos = 0;
  while (pos < rest.size()) {
    const size_t nl = rest.find('\n', pos);
    const std::string line = rest.substr(pos, nl - pos);
    pos = nl == std::string::npos ? rest.size() : nl + 1;
    // The key keeps its '=' so that it matches only a whole key. For example, "tasktype=4" gives
    // the key "tasktype=". That key is searched after a newline, so it cannot be the first line,
    // "roots=".
    const std::string key = line.substr(0, line.find('=') + 1);
    const size_t at = base.find("\n" + key);
    const size_t end = base.find('\n', at + 1);
    // Only the old line between its newline and the next one is replaced. For "tasktype=4", the
    // text "tasktype=1" becomes "tasktype=4" and the other lines stay as they were.
    base.replace(at + 1, end - at - 1, line);
  }
  return base;
}

TEST_F(CmdlineTest, ValuesReachTheScanRunAsParsed) {
  struct Case {
    std::vector<std::string> args;
    std::string handed;
  };
  // These cases show how "|" splits a value. "/a||/b" gives 3 roots, one of them empty, and
  // "-exclude=|" gives 2 empty entries, but an empty "-path=" gives 0 roots. Parsing stops at the
  // first argument that is not a flag, such as "extra" or "-", and after "--". A "--" that follows
  // -path is taken as its value.
  const Case cases[] = {
      {{}, Handed("1 [./]")},
      {{"-path", "/a||/b"}, Handed("3 [/a] [] [/b]")},
      {{"--path=/a|/b ", "-exclude", ""}, Handed("2 [/a] [/b ]")},
      {{"-path="}, Handed("0")},
      {{"-exclude", "/a/x|/a/y"}, Handed("1 [./]", "2 [/a/x] [/a/y]")},
      {{"-exclude=|"}, Handed("1 [./]", "2 [] []")},
      {{"-scanmode", "9", "-tasktype", "-3"}, Handed("1 [./]", "0", "tasktype=-3\nscanmode=9")},
      {{"-tasktype=+4"}, Handed("1 [./]", "0", "tasktype=4")},
      {{"-batchsize=2.5"}, Handed("1 [./]", "0", "batchsize=2.5")},
      {{"-batchsize", "-1e-3"}, Handed("1 [./]", "0", "batchsize=-0.001")},
      {{"-batchsize", "nan"}, Handed("1 [./]", "0", "batchsize=nan")},
      {{"-verbose", "-distinct=true", "-resumescan=T"},
       Handed("1 [./]", "0", "resume=true\nverbose=true\ndistinct=true")},
      {{"-verbose", "-verbose=false"}, Handed("1 [./]")},
      {{"-begintime", "08:00:00", "-endtime=18:30:00"},
       Handed("1 [./]", "0", "begintime=[08:00:00]\nendtime=[18:30:00]")},
      {{"-policy_ids", "1;2;x", "-policy_json", "-e30="},
       Handed("1 [./]", "0", "policy_json=[-e30=]\npolicy_ids=[1;2;x]")},
      {{"-verbose", "extra", "-distinct"}, Handed("1 [./]", "0", "verbose=true")},
      {{"-verbose", "-", "-distinct"}, Handed("1 [./]", "0", "verbose=true")},
      {{"--", "-distinct"}, Handed("1 [./]")},
      {{"-path", "--", "-verbose"}, Handed("1 [--]", "0", "verbose=true")},
  };
  for (const Case& c : cases) {
    RunResult r = Run(SARVO_ARGS_PROBE, c.args);
    const std::string name = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.status, 0) << name << r.err;
    EXPECT_EQ(r.err, "") << name;
    EXPECT_EQ(r.out, kStart + c.handed) << name;
  }
}

TEST_F(CmdlineTest, TaskCountLineOnlyInDebugMode) {
  // DEBUG is matched with its spaces and letter case ignored, so " Yes " turns the debug line on.
  RunResult debug = Run(SARVO_ARGS_PROBE, {"-path", "/x"}, {{"DEBUG", " Yes "}});
  EXPECT_EQ(debug.status, 0);
  const std::string label = "当前并发任务数量: ";
  // rfind(label, 0) == 0 checks that the output starts with the label. The count line therefore
  // comes before the start line.
  ASSERT_EQ(debug.out.rfind(label, 0), 0u) << debug.out;
  const size_t end = debug.out.find('\n');
  const std::string count = debug.out.substr(label.size(), end - label.size());
  EXPECT_FALSE(count.empty());
  EXPECT_EQ(count.find_first_not_of("0123456789"), std::string::npos) << count;
  // The count must be a positive whole number written without a leading zero.
  EXPECT_NE(count[0], '0') << count;
  EXPECT_NE(debug.out.find(kStart), std::string::npos);

  // Neither empty, numeric nor other words turn the line on, so the output begins with the start
  // line.
  for (const char* off : {"", "0", "2", "no"}) {
    RunResult plain = Run(SARVO_ARGS_PROBE, {"-path", "/x"}, {{"DEBUG", off}});
    EXPECT_EQ(plain.out.rfind(kStart, 0), 0u) << off << ": " << plain.out;
    EXPECT_EQ(plain.out.find("当前并发任务数量"), std::string::npos) << off;
  }
}

// The log of the one run made in the root.
std::string RunLog(const std::string& root) {
  std::vector<std::string> names;
  // The root is passed as $0 rather than written into the script, so spaces or quotes in the path
  // cannot change the command.
  RunResult ls = RunProgram({"/bin/sh", "-c", "cat \"$0\"/log/*.log", root});
  return ls.out;
}

TEST_F(CmdlineTest, StartLineIsLoggedAtInfoLevel) {
  RunResult r = Run(SARVO_ARGS_PROBE, {}, {{"LOGLEVEL", "info"}});
  EXPECT_EQ(r.status, 0);
  const std::string log = RunLog(root_.path());
  EXPECT_NE(log.find("level=info msg=\"Sarvo Engine starting to execute the scanning task...\\n\""),
            std::string::npos)
      << log;
}

TEST_F(CmdlineTest, DiagnosticServerStartsOnlyForATrueWord) {
  struct Case {
    const char* value;
    bool on;
  };
  // Only a true word turns the server on: " YES ", "1", "On" or "true", with spaces and letter
  // case ignored. "2", an empty value and "enable" do not.
  const Case cases[] = {{" YES ", true}, {"1", true}, {"On", true},     {"true", true},
                        {"2", false},    {"", false}, {"enable", false}};
  for (const Case& c : cases) {
    // Each case uses its own root, so the log read for one case cannot hold the URLs logged by
    // another.
    sarvo::testing::TempDir root;
    ASSERT_EQ(mkdir((root.path() + "/log").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((root.path() + "/sock").c_str(), 0700), 0);
    RunResult r = RunProgram({SARVO_ARGS_PROBE}, {{"SARVO_CONTROL_DISCOVERY_ROOT", root.path()},
                                                  {"ENABLE_PPROF", c.value},
                                                  {"LOGLEVEL", "info"},
                                                  {"DEBUG", std::nullopt}});
    EXPECT_EQ(r.status, 0);
    const std::string log = RunLog(root.path());
    EXPECT_EQ(log.find("http://127.0.0.1:6060/debug/charts/") != std::string::npos, c.on)
        << "[" << c.value << "] " << log;
    EXPECT_EQ(log.find("http://127.0.0.1:6060/debug/pprof/") != std::string::npos, c.on)
        << "[" << c.value << "] " << log;
  }
}

}  // namespace
