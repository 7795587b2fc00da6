// Tests of the file attribute filters: size conditions, the governing size rule, path
// prefixes and suffixes, and the file type filter, each with its exact console lines.
#include "content-detect-engine/sensitivedetect/fileattrfilter/fileattrfilter.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "utils/ctrlledprint/ctrlledprint.h"
#include "utils/log/log.h"
#include "utils/utilfunc/belowroot.h"

namespace sarvo::fileattrfilter {
namespace {

namespace fs = std::filesystem;
using policydefinition::FilepathFilterRule;
using policydefinition::FilesizeFilterRule;
using policydefinition::FiletypeFilterRule;
using policydefinition::FiletypeObject;

// Verdict texts the filters echo in debug mode; the tests compare each echoed line byte for byte,
// so any change to the filters' wording must be copied here. This one follows the matched prefix
// or suffix when a path exception applies.
constexpr char kPathVerdict[] = "触发文件路径例外规则，将对其进行放行处理，不做内容检测！";
// Follows the size line when the governing size rule exempts the item.
constexpr char kSizeVerdict[] = "触发文件大小例外规则，将对其进行放行处理，不做内容检测！";
// Ends the type line when a non-exception rule matched, and also for every compound file that is
// not ".msi".
constexpr char kTypeSearched[] = "触发了文件类型检测规则，将对其进行内容检测！";
// Ends the type line when non-exception type rules exist but none of their catalogue objects
// matched.
constexpr char kTypeNotTriggered[] =
    "已配置文件类型检测规则但未被触发，将对其进行放行处理，不做内容检测！";
// Ends the type line when no non-exception type rule is configured in any policy, including when
// there are no policies at all.
constexpr char kTypeNoRules[] = "未配置文件类型检测规则，将对所有类型进行内容检测！";
// Prefix of the error log entry written when a size value fails to convert; it goes to standard
// error, never to the echoed output.
constexpr char kConversionError[] = "文件大小过滤规则操作符转换错误:";

// What one filter call returned and printed.
struct Outcome {
  // The filter's return value, kept apart from the output so both can be checked.
  bool result;
  std::string out;  // the echoed lines (debug mode)
  std::string err;  // the log entries (the log is not opened, so they go to standard error)
};

// Runs each call in debug mode and captures what it echoes and logs.
class FilterTest : public ::testing::Test {
 protected:
  // Debug mode makes each filter echo its stage and verdict lines to standard output. TearDown
  // switches it back off so later tests in the same binary see the default mode.
  void SetUp() override { ctrlledprint::setDebugMode(true); }
  void TearDown() override { ctrlledprint::setDebugMode(false); }

  // Capture starts before the call and ends right after it, so only the lines written during the
  // call are kept. The expectations run after Run returns, so gtest's own failure messages are
  // never mixed into out or err.
  static Outcome Run(const std::function<bool()>& call) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const bool result = call();
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    return {result, std::move(out), std::move(err)};
  }
};

// ---------------------------------------------------------------------------------------
// Size conditions.

TEST_F(FilterTest, SizeConditions) {
  // Named value lists are shared by many rows below; v200_100 holds the same two bounds in reverse
  // order, and v1_x_3 has a bad value in the middle.
  const std::vector<std::string> v100_200 = {"100", "200"};
  const std::vector<std::string> v200_100 = {"200", "100"};
  const std::vector<std::string> v100 = {"100"};
  const std::vector<std::string> v1_2_3 = {"1", "2", "3"};
  const std::vector<std::string> v1_x_3 = {"1", "x", "3"};
  // conversion_error tells whether the error prefix must appear in standard error for that row.
  // The rows with v1_x_3 show that values are converted only as far as needed: type 9 with size 1
  // is met before "x" is reached.
  const struct {
    int64_t type;
    std::vector<std::string> values;
    int64_t size;
    bool want;
    bool conversion_error;
  } cases[] = {
      // Two values 100 and 200.
      {7, v100_200, 99, false, false},
      {7, v100_200, 100, true, false},
      {7, v100_200, 150, true, false},
      {7, v100_200, 200, true, false},
      {7, v100_200, 201, false, false},
      {8, v100_200, 99, true, false},
      {8, v100_200, 100, false, false},
      {8, v100_200, 150, false, false},
      {8, v100_200, 200, false, false},
      {8, v100_200, 201, true, false},
      {9, v100_200, 100, true, false},
      {9, v100_200, 200, true, false},
      {9, v100_200, 150, false, false},
      {10, v100_200, 100, false, false},
      {10, v100_200, 200, false, false},
      {10, v100_200, 150, true, false},
      // The first value above the second.
      {7, v200_100, 150, false, false},
      {7, v200_100, 100, false, false},
      {7, v200_100, 200, false, false},
      {8, v200_100, 50, true, false},
      {8, v200_100, 150, true, false},
      {8, v200_100, 250, true, false},
      // One value.
      {1, v100, 100, true, false},
      {1, v100, 99, false, false},
      {2, v100, 99, true, false},
      {2, v100, 100, false, false},
      {3, v100, 101, true, false},
      {3, v100, 100, false, false},
      {4, v100, 100, true, false},
      {4, v100, 99, false, false},
      {5, v100, 99, true, false},
      {5, v100, 100, false, false},
      {6, v100, 100, true, false},
      {6, v100, 101, false, false},
      {9, v100, 100, false, false},  // a single value with type 9 is never met
      {10, v100, 5, false, false},
      {0, v100, 100, false, false},
      {11, v100, 100, false, false},
      {1, v100_200, 100, false, false},  // type 1 with two values
      // Three or more values.
      {9, v1_2_3, 2, true, false},
      {9, v1_2_3, 4, false, false},
      {10, v1_2_3, 2, false, false},
      {10, v1_2_3, 4, true, false},
      {7, v1_2_3, 2, false, false},
      {9, v1_x_3, 1, true, false},    // met before the bad value is reached
      {9, v1_x_3, 3, false, true},    // stops at the bad value
      {10, v1_x_3, 1, false, false},  // fails before the bad value is reached
      {10, v1_x_3, 5, false, true},
      // Values that do not convert, or convert with a sign.
      {7, {"100", " 200"}, 150, false, true},
      {7, {"100 ", "200"}, 150, false, true},
      {1, {"abc"}, 0, false, true},
      {1, {""}, 0, false, true},
      {1, {"+100"}, 100, true, false},
      {3, {"-5"}, 0, true, false},
      {1, {"+-5"}, -5, false, true},
      {1, {"1e3"}, 1000, false, true},
      {1, {"0x10"}, 16, false, true},
      {1, {"9223372036854775807"}, INT64_MAX, true, false},
      {1, {"-9223372036854775808"}, INT64_MIN, true, false},
      {1, {"9223372036854775808"}, 0, false, true},
  };
  // The values are printed in brackets so leading and trailing spaces stay visible in a failure
  // message, e.g. " 200" shows as "[ 200]".
  for (const auto& c : cases) {
    const Outcome o = Run([&] { return conditionFilter(c.type, c.values, c.size); });
    std::string values;
    for (const auto& v : c.values) values += "[" + v + "]";
    EXPECT_EQ(o.result, c.want) << "type " << c.type << " values " << values << " size " << c.size;
    // Only the presence of the error prefix is checked here; the exact error wording is checked in
    // ConversionErrorsAreNamed. The condition itself echoes nothing, so out must stay empty.
    EXPECT_EQ(o.err.find(kConversionError) != std::string::npos, c.conversion_error)
        << "type " << c.type << " values " << values << ": " << o.err;
    EXPECT_EQ(o.out, "");
  }
}

// The expected entry is passed through log::FormatValue so it matches the text as the log renders
// it.
TEST_F(FilterTest, ConversionErrorsAreNamed) {
  const Outcome one = Run([] { return conditionFilter(7, {"100", " 200"}, 150); });
  EXPECT_NE(one.err.find(log::FormatValue(std::string(kConversionError) +
                                          " parsing \" 200\": invalid syntax")),
            std::string::npos)
      << one.err;
  // With two bad values both errors appear in one entry, in value order ("x" before "y"), so both
  // values are converted before the condition fails.
  const Outcome both = Run([] { return conditionFilter(7, {"x", "y"}, 150); });
  EXPECT_NE(both.err.find(log::FormatValue(std::string(kConversionError) +
                                           " parsing \"x\": invalid syntax parsing \"y\": "
                                           "invalid syntax")),
            std::string::npos)
      << both.err;
  // A value too large for a 64-bit integer gives a range error rather than a syntax error.
  const Outcome range = Run([] { return conditionFilter(1, {"99999999999999999999"}, 1); });
  EXPECT_NE(range.err.find("value out of range"), std::string::npos) << range.err;
}

// ---------------------------------------------------------------------------------------
// The size filter and its governing rule.

Policy SizePolicy(std::map<int64_t, std::tuple<std::string, std::string, int64_t>> rules) {
  // Builds a policy whose size rules are keyed by id. Each tuple holds the Mimetype, the Condition
  // text and the ConditionTypeId, in that order. Because the rule set is keyed by id, the order of
  // entries in the argument does not matter.
  Policy p;
  for (const auto& [id, rule] : rules) {
    FilesizeFilterRule r;
    r.Body.Id = id;
    r.Body.Mimetype = std::get<0>(rule);
    r.Body.Condition = std::get<1>(rule);
    r.Body.ConditionTypeId = std::get<2>(rule);
    p.FiltrationRuleSet.FilesizeFilterRuleSet[id] = r;
  }
  return p;
}

TEST_F(FilterTest, SizeFilterUsesOneGoverningRule) {
  const Policy none;
  // Type 6 with one value means size ≤ 1000, with no MIME type, so it applies to every item.
  const Policy up_to_1000 = SizePolicy({{1, {"", "1000", 6}}});
  const Policy exactly_5 = SizePolicy({{1, {"", "5", 1}}});
  const Policy pdf_up_to_1000 = SizePolicy({{1, {"application/pdf", "1000", 6}}});
  // Two rules in one policy: the one with the lower id decides.
  const Policy two_rules = SizePolicy({{7, {"", "5", 1}}, {3, {"", "1000", 6}}});
  // The stage line is always echoed. The size line and verdict appear only when the item is
  // exempt, and every row uses size 500.
  const std::string yes = std::string("过滤文件大小...\n文件大小: 500 ") + kSizeVerdict + "\n";
  const std::string no = "过滤文件大小...\n";
  const struct {
    const char* name;
    std::vector<Policy> policies;
    std::string mime;
    int64_t size;
    bool want;
  } cases[] = {
      {"no policy", {}, "", 500, false},
      {"no size rule", {none, none}, "", 500, false},
      {"rule without a type, archive member", {up_to_1000}, "", 500, true},
      {"rule without a type, any type", {up_to_1000}, "application/pdf", 500, true},
      {"size not met", {exactly_5}, "", 500, false},
      {"first policy's rule decides", {exactly_5, up_to_1000}, "", 500, false},
      {"a policy without size rules is passed over", {none, up_to_1000}, "", 500, true},
      {"typed rule, same type", {pdf_up_to_1000}, "application/pdf", 500, true},
      {"typed rule, other type", {pdf_up_to_1000}, "text/plain; charset=utf-8", 500, false},
      {"typed rule, archive member", {pdf_up_to_1000}, "", 500, false},
      {"typed rule, other case", {pdf_up_to_1000}, "Application/PDF", 500, false},
      {"lowest rule id decides", {two_rules}, "", 500, true},
  };
  // A policy with no size rules is skipped when looking for the governing rule, but a policy whose
  // rule is not met still decides (see "first policy's rule decides").
  for (const auto& c : cases) {
    const Outcome o = Run([&] { return FilterExcludeFilesize(c.policies, c.mime, c.size); });
    EXPECT_EQ(o.result, c.want) << c.name;
    EXPECT_EQ(o.out, c.want ? yes : no) << c.name;
  }
}

TEST_F(FilterTest, SizeFilterWithFileIdentifiesOnlyWhenTheRuleNamesAType) {
  // The process id in the directory name keeps concurrent test runs from sharing files.
  const fs::path dir = fs::temp_directory_path() / ("fileattrfilter-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path pdf = dir / "a.pdf";
  // The PDF header makes identification report application/pdf. The plain text file gets a
  // different type, so the typed rule does not apply to it.
  std::ofstream(pdf) << "%PDF-1.4\n%%EOF\n";
  const fs::path text = dir / "a.txt";
  std::ofstream(text) << "plain text\n";
  const fs::path missing = dir / "missing.pdf";

  const std::vector<Policy> typed = {SizePolicy({{1, {"application/pdf", "1000", 6}}})};
  const std::vector<Policy> untyped = {SizePolicy({{1, {"", "1000", 6}}})};
  EXPECT_TRUE(Run([&] { return FilterExcludeFilesizeWithFile(typed, pdf, 16); }).result);
  EXPECT_FALSE(Run([&] { return FilterExcludeFilesizeWithFile(typed, text, 11); }).result);
  // With a typed rule the missing file must be opened to identify it. That fails, logs an
  // identification error, and the item is not exempted.
  const Outcome unreadable = Run([&] { return FilterExcludeFilesizeWithFile(typed, missing, 1); });
  EXPECT_FALSE(unreadable.result);
  EXPECT_NE(unreadable.err.find("识别文件类型错误:"), std::string::npos);
  // Without a type in the rule the file is never opened: no identification error.
  const Outcome untouched = Run([&] { return FilterExcludeFilesizeWithFile(untyped, missing, 1); });
  EXPECT_TRUE(untouched.result);
  EXPECT_EQ(untouched.err.find("识别文件类型错误:"), std::string::npos);
  fs::remove_all(dir);
}

// The size filter identifies a file below a scan root without following a link there: a PDF
// reached through a directory swapped for a link is not taken for the PDF the rule names.
TEST_F(FilterTest, SizeFilterWithFileReadsNothingThroughALinkBelowTheRoot) {
  const fs::path dir =
      fs::temp_directory_path() / ("fileattrfilter-link-" + std::to_string(getpid()));
  // A scan root with a real PDF in sub, and a second real PDF outside the root that the swapped
  // link will point at.
  const fs::path root = dir / "root";
  fs::create_directories(root / "sub");
  fs::create_directories(dir / "outside");
  std::ofstream(root / "sub" / "a.pdf") << "%PDF-1.4\n%%EOF\n";
  std::ofstream(dir / "outside" / "a.pdf") << "%PDF-1.4\n%%EOF\n";
  const std::string path = (root / "sub" / "a.pdf").string();
  const std::vector<Policy> typed = {SizePolicy({{1, {"application/pdf", "1000", 6}}})};

  // The path lies below the scan root, so it is opened under the root's rules. Before the swap,
  // identification finds the PDF and the item is exempt.
  utilfunc::SetScanRoots({root.string()});
  EXPECT_TRUE(Run([&] { return FilterExcludeFilesizeWithFile(typed, path, 16); }).result);
  // sub is renamed and replaced by a link to outside, which also holds a valid PDF. A size filter
  // that followed the link would identify that PDF and return true.
  fs::rename(root / "sub", root / "sub.listed");
  fs::create_directory_symlink(dir / "outside", root / "sub");
  const Outcome swapped = Run([&] { return FilterExcludeFilesizeWithFile(typed, path, 16); });
  // The scan roots are cleared before the expectations so that a failing expectation cannot leave
  // the global roots set for other tests.
  utilfunc::SetScanRoots({});
  EXPECT_FALSE(swapped.result);
  EXPECT_NE(swapped.err.find("识别文件类型错误:"), std::string::npos) << swapped.err;
  // This is the error text of ELOOP, which an open that refuses to follow a link reports when it
  // meets one.
  EXPECT_NE(swapped.err.find("Too many levels of symbolic links"), std::string::npos)
      << swapped.err;
  fs::remove_all(dir);
}

// ---------------------------------------------------------------------------------------
// Path exceptions.

Policy PathPolicy(std::vector<std::pair<std::string, std::string>> rules) {
  // Rules get ids 1, 2, … in argument order, so the order the filter checks them in is the order
  // written in each case. Each pair is a StartsWithList and an EndsWithList.
  Policy p;
  int64_t id = 1;
  for (const auto& [starts, ends] : rules) {
    FilepathFilterRule r;
    r.Body.Id = id;
    r.Body.StartsWithList = starts;
    r.Body.EndsWithList = ends;
    p.FiltrationRuleSet.FilepathFilterRuleSet[id++] = r;
  }
  return p;
}

TEST_F(FilterTest, PathPrefixesAndSuffixes) {
  // Labels of the verdict line. The line field holds label, a space and the matched entry; an
  // empty entry leaves just the label and a space.
  const std::string prefix = "文件路径前缀:";
  const std::string suffix = "文件路径后缀:";
  const struct {
    const char* name;
    std::vector<Policy> policies;
    std::string path;
    bool want;
    std::string line;  // the verdict line without its verdict text
  } cases[] = {
      {"prefix",
       {PathPolicy({{"/tmp/a;/var/log", ""}})},
       "/var/log/syslog",
       true,
       prefix + " /var/log"},
      {"no prefix matches", {PathPolicy({{"/tmp/a;/var/log", ""}})}, "/home/u/x", false, ""},
      {"prefixes are case-sensitive", {PathPolicy({{"/tmp/a", ""}})}, "/TMP/a/x", false, ""},
      {"entries are not trimmed", {PathPolicy({{" /tmp", ""}})}, "/tmp/x", false, ""},
      {"trailing ';' exempts every path",
       {PathPolicy({{"/tmp/a;", ""}})},
       "/home/u/x",
       true,
       prefix + " "},
      {"leading ';' exempts every path",
       {PathPolicy({{";/x", ""}})},
       "/home/u/x",
       true,
       prefix + " "},
      {"';;' exempts every path", {PathPolicy({{"/a;;/b", ""}})}, "/home/u/x", true, prefix + " "},
      {"suffix", {PathPolicy({{"", ".log;.tmp"}})}, "/x/y.tmp", true, suffix + " .tmp"},
      {"suffixes are case-sensitive", {PathPolicy({{"", ".log"}})}, "/x/y.LOG", false, ""},
      {"trailing ';' in suffixes", {PathPolicy({{"", ".log;"}})}, "/x/y.doc", true, suffix + " "},
      {"empty lists", {PathPolicy({{"", ""}})}, "/x/y", false, ""},
      {"prefix before suffix", {PathPolicy({{"/a", ".txt"}})}, "/a/b.txt", true, prefix + " /a"},
      {"second rule", {PathPolicy({{"/a", ""}, {"/b", ""}})}, "/b/c", true, prefix + " /b"},
      {"second policy",
       {PathPolicy({{"/a", ""}}), PathPolicy({{"", ".c"}})},
       "/b/c.c",
       true,
       suffix + " .c"},
      {"no policies", {}, "/b/c", false, ""},
  };
  // Every call echoes the stage line. Only an exemption adds the verdict line, made of the matched
  // label and entry, a space and the verdict. For an empty entry this gives two spaces before the
  // verdict.
  for (const auto& c : cases) {
    const Outcome o = Run([&] { return FilterExcludeFilepath(c.policies, c.path); });
    EXPECT_EQ(o.result, c.want) << c.name;
    const std::string want_out =
        "过滤例外文件路径...\n" + (c.want ? c.line + " " + kPathVerdict + "\n" : "");
    EXPECT_EQ(o.out, want_out) << c.name;
  }
}

// ---------------------------------------------------------------------------------------
// The file type filter.

FiletypeObject Catalogue(std::string ext, std::string mime, std::string aliases) {
  // One catalogue object. MimetypeAliases is a single ", "-separated text, not a list.
  FiletypeObject o;
  o.Extension = std::move(ext);
  o.Mimetype = std::move(mime);
  o.MimetypeAliases = std::move(aliases);
  return o;
}

// Each pair is an exception flag, which goes in Summary, and the catalogue objects of one rule.
// Ids run 1, 2, … in argument order.
Policy TypePolicy(std::vector<std::pair<bool, std::vector<FiletypeObject>>> rules) {
  Policy p;
  int64_t id = 1;
  for (auto& [exception, body] : rules) {
    FiletypeFilterRule r;
    r.Summary.Id = id;
    r.Summary.Exception = exception;
    r.Body = body;
    p.FiltrationRuleSet.FiletypeFilterRuleSet[id++] = r;
  }
  return p;
}

TEST_F(FilterTest, FileTypeFilter) {
  const std::string docx =
      "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
  // The compound file type, which the filter searches regardless of the rules unless the extension
  // is exactly ".msi".
  const std::string ole = "application/x-ole-storage";
  const FiletypeObject pdf_obj = Catalogue(".pdf", "application/pdf", "");
  const FiletypeObject docx_obj =
      Catalogue(".docx", docx, "application/zip, application/x-zip-compressed");
  // An installer catalogue object, shared by msi_rule with a pdf object, so an ".msi" compound
  // file is searched only through a rule.
  const FiletypeObject msi_obj = Catalogue(".msi", ole, "application/x-msi");
  const Policy pdf_rule = TypePolicy({{false, {pdf_obj}}});
  const Policy docx_rule = TypePolicy({{false, {docx_obj}}});
  const Policy pdf_exception = TypePolicy({{true, {pdf_obj}}});
  // Holds two objects in one rule; a match on either object is enough.
  const Policy msi_rule = TypePolicy({{false, {pdf_obj, msi_obj}}});
  const Policy no_rules;

  // verdict names the constant expected at the end of the type line for that row.
  const struct {
    const char* name;
    std::vector<Policy> policies;
    std::string mime;
    std::string ext;
    bool want;
    const char* verdict;
  } cases[] = {
      {"no rules", {no_rules}, "application/pdf", ".pdf", true, kTypeNoRules},
      {"no policies", {}, "image/png", ".png", true, kTypeNoRules},
      {"only exception rules", {pdf_exception}, "image/png", ".png", true, kTypeNoRules},
      {"type and extension", {pdf_rule}, "application/pdf", ".pdf", true, kTypeSearched},
      {"type alone without extension", {pdf_rule}, "application/pdf", "", true, kTypeSearched},
      {"extension in other case", {pdf_rule}, "application/pdf", ".PDF", false, kTypeNotTriggered},
      {"right type, other extension",
       {pdf_rule},
       "application/pdf",
       ".txt",
       false,
       kTypeNotTriggered},
      {"other type", {pdf_rule}, "image/png", ".pdf", false, kTypeNotTriggered},
      {"type in other case", {pdf_rule}, "Application/PDF", "", false, kTypeNotTriggered},
      {"alias with extension", {docx_rule}, "application/zip", ".docx", true, kTypeSearched},
      {"second alias without extension",
       {docx_rule},
       "application/x-zip-compressed",
       "",
       true,
       kTypeSearched},
      {"part of an alias", {docx_rule}, "application/zi", "", false, kTypeNotTriggered},
      {"empty type meets an empty aliases text", {pdf_rule}, "", "", true, kTypeSearched},
      {"empty type and a full aliases text", {docx_rule}, "", "", false, kTypeNotTriggered},
      {"exception rule passed over",
       {pdf_exception, docx_rule},
       "application/pdf",
       ".pdf",
       false,
       kTypeNotTriggered},
      {"rule of a later policy", {pdf_exception, docx_rule}, docx, ".docx", true, kTypeSearched},
      // Compound files are searched whatever the rules say, unless the extension is ".msi".
      {"compound file", {pdf_rule}, ole, ".doc", true, kTypeSearched},
      {"compound file without extension", {pdf_rule}, ole, "", true, kTypeSearched},
      {"compound file .MSI", {pdf_rule}, ole, ".MSI", true, kTypeSearched},
      {"installer left to the rules", {pdf_rule}, ole, ".msi", false, kTypeNotTriggered},
      {"installer allowed by a rule", {msi_rule}, ole, ".msi", true, kTypeSearched},
      {"installer without rules", {no_rules}, ole, ".msi", true, kTypeNoRules},
  };
  for (const auto& c : cases) {
    const Outcome o = Run([&] { return FilterIncludeFiletype(c.policies, c.mime, c.ext); });
    EXPECT_EQ(o.result, c.want) << c.name;
    // The type line always shows the MIME type and the extension, even when they are empty, so an
    // empty extension gives two spaces before the verdict.
    EXPECT_EQ(o.out, "过滤检测文件类型...\n文件类型: " + c.mime + " 后缀: " + c.ext + " " +
                         c.verdict + "\n")
        << c.name;
  }
}

}  // namespace
}  // namespace sarvo::fileattrfilter
