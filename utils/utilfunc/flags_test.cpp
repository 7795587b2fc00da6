// The flag parser: value forms, stops, failures with their messages, and the flag list.
#include "utils/utilfunc/flags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sarvo::utilfunc {
namespace {

// A set shaped like the engine's: one flag of every kind, some with non-zero defaults.
struct Flags {
  // set is declared first, so it is built before the member initializers below call it. Each Flags
  // object starts from the defaults.
  FlagSet set{"prog"};
  // The help text holds a line end, so the flag-list test sees the continuation indent. No case
  // passes -path, so every case checks that it still holds "./".
  std::string* path = set.String("path", "./", "The target path.\nUsage as: -path \"<p>\"");
  std::string* task = set.String("task", "", "The type of task.");
  bool* buffer = set.Bool("buffer", false, "Whether transfer.");
  bool* on = set.Bool("on", true, "On by default.");
  // mode, on and share have defaults that are not zero or off, while zero, task and buffer do; the
  // flag list must show "(default ...)" only for the first group.
  int64_t* mode = set.Int("mode", 1, "The mode.");
  int64_t* zero = set.Int("zero", 0, "Zero.");
  double* share = set.Float("share", 0.75, "The share.");
};

// One command line, with the task, buffer, mode, share and rest it should leave behind.
struct OkCase {
  std::vector<std::string> args;
  std::string task;
  bool buffer;
  int64_t mode;
  double share;
  std::vector<std::string> rest;
};

TEST(FlagSetTest, ParsesEveryValueForm) {
  // "-share=+2" relies on DropPlus. 9223372036854775807 is the largest int64_t; the next value up
  // is refused in the failure test.
  const OkCase cases[] = {
      {{}, "", false, 1, 0.75, {}},
      {{"-task", "pdftask"}, "pdftask", false, 1, 0.75, {}},
      {{"--task", "pdftask"}, "pdftask", false, 1, 0.75, {}},
      {{"-task=pdftask"}, "pdftask", false, 1, 0.75, {}},
      {{"--task=a=b"}, "a=b", false, 1, 0.75, {}},
      {{"-task="}, "", false, 1, 0.75, {}},
      // A valued flag takes the next argument whatever it looks like.
      {{"-task", "-buffer"}, "-buffer", false, 1, 0.75, {}},
      {{"-task", "--"}, "--", false, 1, 0.75, {}},
      {{"-buffer"}, "", true, 1, 0.75, {}},
      {{"-buffer=true"}, "", true, 1, 0.75, {}},
      {{"-buffer=T"}, "", true, 1, 0.75, {}},
      {{"-buffer=1", "-buffer=False"}, "", false, 1, 0.75, {}},
      {{"-mode", "-12"}, "", false, -12, 0.75, {}},
      {{"-mode=+7"}, "", false, 7, 0.75, {}},
      {{"-mode=9223372036854775807"}, "", false, 9223372036854775807LL, 0.75, {}},
      {{"-share", "0.5"}, "", false, 1, 0.5, {}},
      {{"-share=+2"}, "", false, 1, 2, {}},
      {{"-share=1e-3"}, "", false, 1, 0.001, {}},
      // Parsing stops at a non-flag, a lone "-", or after "--".
      {{"-buffer", "file", "-task", "x"}, "", true, 1, 0.75, {"file", "-task", "x"}},
      {{"-", "-buffer"}, "", false, 1, 0.75, {"-", "-buffer"}},
      {{"--", "-buffer"}, "", false, 1, 0.75, {"-buffer"}},
  };
  // A fresh Flags for each case keeps values from carrying over. The brackets make an empty
  // argument show as [] in a failure message.
  for (const OkCase& c : cases) {
    Flags f;
    std::string joined;
    for (const auto& a : c.args) joined += "[" + a + "]";
    ASSERT_EQ(f.set.Parse(c.args), FlagSet::Outcome::kOk) << joined << " " << f.set.error();
    EXPECT_EQ(*f.task, c.task) << joined;
    EXPECT_EQ(*f.buffer, c.buffer) << joined;
    EXPECT_EQ(*f.mode, c.mode) << joined;
    EXPECT_DOUBLE_EQ(*f.share, c.share) << joined;
    EXPECT_EQ(f.set.rest(), c.rest) << joined;
    EXPECT_EQ(*f.path, "./") << joined;
  }
}

TEST(FlagSetTest, RefusesBadCommandLinesWithTheirMessages) {
  // Each pair is a command line and the exact error() text it must give. In "-buffer -mode", the
  // switch takes no argument, so the failure falls on -mode, which has no value after it.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-task"}, "flag needs an argument: -task"},
      {{"-buffer", "-mode"}, "flag needs an argument: -mode"},
      {{"-buffer=yes"}, "invalid boolean value \"yes\" for -buffer: parse error"},
      {{"-buffer="}, "invalid boolean value \"\" for -buffer: parse error"},
      {{"-mode", "0x10"}, "invalid value \"0x10\" for flag -mode: parse error"},
      {{"-mode", "1.5"}, "invalid value \"1.5\" for flag -mode: parse error"},
      {{"-mode="}, "invalid value \"\" for flag -mode: parse error"},
      {{"-mode=++1"}, "invalid value \"++1\" for flag -mode: parse error"},
      {{"-mode=9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -mode: value out of range"},
      {{"-share", "abc"}, "invalid value \"abc\" for flag -share: parse error"},
      {{"-share", "1,5"}, "invalid value \"1,5\" for flag -share: parse error"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& [args, message] : cases) {
    Flags f;
    EXPECT_EQ(f.set.Parse(args), FlagSet::Outcome::kError) << message;
    EXPECT_EQ(f.set.error(), message);
  }
}

TEST(FlagSetTest, HelpWordsThatNameNoFlagAskForHelp) {
  // All four forms ask for help because Flags defines no flag named h or help.
  for (const std::string arg : {"-h", "--h", "-help", "--help"}) {
    Flags f;
    EXPECT_EQ(f.set.Parse({arg}), FlagSet::Outcome::kHelp) << arg;
  }
  // Once help is defined it parses as a switch and Parse returns kOk. "-h" still names no flag and
  // still asks for help.
  FlagSet with_help("prog");
  bool* help = with_help.Bool("help", false, "Show help options.");
  EXPECT_EQ(with_help.Parse({"-help"}), FlagSet::Outcome::kOk);
  EXPECT_TRUE(*help);
  EXPECT_EQ(with_help.Parse({"-h"}), FlagSet::Outcome::kHelp);
}

TEST(FlagSetTest, ListsFlagsAlphabeticallyWithTypesAndNonZeroDefaults) {
  Flags f;
  // The expected list shows the names sorted, no type word for the two switches and "(default
  // true)" only for on. The quoted "./" comes after path's second help line, and task, buffer and
  // zero show no default.
  EXPECT_EQ(
      f.set.Defaults(),
      "  -buffer\n    \tWhether transfer.\n"
      "  -mode int\n    \tThe mode. (default 1)\n"
      "  -on\n    \tOn by default. (default true)\n"
      "  -path string\n    \tThe target path.\n    \tUsage as: -path \"<p>\" (default \"./\")\n"
      "  -share float\n    \tThe share. (default 0.75)\n"
      "  -task string\n    \tThe type of task.\n"
      "  -zero int\n    \tZero.\n");
  // Usage only puts the heading line in front of the flag list.
  EXPECT_EQ(f.set.Usage(), "Usage of prog:\n" + f.set.Defaults());
}

}  // namespace
}  // namespace sarvo::utilfunc
