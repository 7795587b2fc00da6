// Test support for the archive extractor tests: the fixtures that make_archives.py writes,
// generated once per test binary, the depth limit set per test, and detection contexts
// carrying policies for the member filters.
#ifndef SARVO_CONTENT_EXTRACT_ENGINE_CONTENTTOTEXT_COMPRESSEXTRACTOR_TESTDATA_ARCHIVE_FIXTURES_H_
#define SARVO_CONTENT_EXTRACT_ENGINE_CONTENTTOTEXT_COMPRESSEXTRACTOR_TESTDATA_ARCHIVE_FIXTURES_H_

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "content-detect-engine/sensitivedetect/sensitivedetect.h"
#include "content-extract-engine/contenttotext/compressextractor/compressextractor.h"
#include "content-extract-engine/contenttotext/contenttotext.h"
#include "content-extract-engine/contenttotext/extractor_interface/extract_test_support.h"
#include "policy-scheduling-engine/servicescheduling/policyscheduling/memberfilter.h"

namespace sarvo::archive_fixtures {

// Hands the archive extractors the environment that the engine gives them at start-up, with
// `limit` as the depth limit and the scan's member filter.
inline void UseDepthLimit(int64_t limit) {
  compressextractor::SetEnvironment(
      contenttotext::MakeArchiveEnvironment(limit, policyscheduling::ScanMemberFilter()));
}

// A test suite whose tests read the generated archives by name. Every test starts with the
// depth limit at 5 and ends with it back at 0.
class ArchiveFixturesTest : public ::testing::Test {
 protected:
  // Generates the fixtures once per test binary; they are removed when it exits.
  static void SetUpTestSuite() {
    if (!dir_.empty()) return;
    dir_ = std::filesystem::temp_directory_path() /
           ("sarvo-archive-fixtures-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    std::atexit([] { std::filesystem::remove_all(dir_); });
    const std::string cmd = std::string("python3 '") + SARVO_SOURCE_DIR +
                            "/content-extract-engine/contenttotext/compressextractor/testdata/"
                            "make_archives.py' '" +
                            dir_.string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  void SetUp() override { UseDepthLimit(5); }
  void TearDown() override { UseDepthLimit(0); }

  static std::string Path(const std::string& name) { return (dir_ / name).string(); }
  static std::string Bytes(const std::string& name) {
    std::ifstream in(Path(name), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Writes bytes under the fixture directory and returns the path.
  static std::string Write(const std::string& name, const std::string& bytes) {
    std::ofstream(Path(name), std::ios::binary) << bytes;
    return Path(name);
  }

 private:
  static inline std::filesystem::path dir_;
};

// A detection context that owns its policies.
struct PolicyContext {
  explicit PolicyContext(std::vector<policydefinition::Policy> policies = {}) {
    context.Policies =
        std::make_shared<const std::vector<policydefinition::Policy>>(std::move(policies));
  }
  sensitivedetect::DetectContext context;
  sensitivedetect::DetectContext* get() { return &context; }
};

// A policy whose file path exception exempts names that start with `prefix`.
inline policydefinition::Policy PathExceptionPolicy(const std::string& prefix) {
  policydefinition::Policy p;
  policydefinition::FilepathFilterRule r;
  r.Body.Id = 1;
  r.Body.StartsWithList = prefix;
  p.FiltrationRuleSet.FilepathFilterRuleSet[1] = r;
  return p;
}

// A policy whose file size exception exempts items of `condition_type` over `values`.
inline policydefinition::Policy SizeExceptionPolicy(const std::string& values,
                                                    int64_t condition_type,
                                                    const std::string& mime = "") {
  policydefinition::Policy p;
  policydefinition::FilesizeFilterRule r;
  r.Body.Id = 1;
  r.Body.Mimetype = mime;
  r.Body.Condition = values;
  r.Body.ConditionTypeId = condition_type;
  p.FiltrationRuleSet.FilesizeFilterRuleSet[1] = r;
  return p;
}

// A policy whose file type rule searches only the given (MIME type, extension) pairs.
inline policydefinition::Policy TypePolicy(
    const std::vector<std::pair<std::string, std::string>>& types) {
  policydefinition::Policy p;
  policydefinition::FiletypeFilterRule r;
  r.Summary.Id = 1;
  int64_t id = 1;
  for (const auto& [mime, ext] : types) {
    policydefinition::FiletypeObject o;
    o.Id = id++;
    o.Mimetype = mime;
    o.Extension = ext;
    r.Body.push_back(o);
  }
  p.FiltrationRuleSet.FiletypeFilterRuleSet[1] = r;
  return p;
}

// Reads the archive at `path` (whose bytes are `bytes`, empty for a missing file, which has no
// buffer road) as `type` at depth 1 on each of the four roads: file and buffer, by callback
// and accumulated. Every error line must end with `path`, and the file road by callback must
// log at least one.
inline void ExpectEveryErrorLineNamesTheFile(const extractor_interface::TextExtractor& x,
                                             const std::string& path, const std::string& bytes,
                                             const std::string& type) {
  for (int road = 0; road < 4; ++road) {
    if (bytes.empty() && road % 2 == 1) continue;
    extract_test::Recorder rec;
    extract_test::LogCapture logs;
    switch (road) {
      case 0:
        x.GetTextFromFileWithCallback(path, 0, type, 1, rec.Bytes(), {});
        break;
      case 1:
        x.GetTextFromBufferWithCallback(path, bytes, 0, type, 1, rec.Bytes(), {});
        break;
      case 2:
        x.GetTextFromFile(path, 0, type, 1);
        break;
      default:
        x.GetTextFromBuffer(path, bytes, 0, type, 1);
        break;
    }
    std::istringstream in(logs.Text());
    int errors = 0;
    for (std::string line; std::getline(in, line);) {
      if (line.find("level=error") == std::string::npos) continue;
      ++errors;
      EXPECT_NE(line.find(" " + path + "\" func="), std::string::npos)
          << path << " road " << road << "\n"
          << line;
    }
    if (road == 0) {
      EXPECT_GT(errors, 0) << path << "\n" << logs.Text();
    }
  }
}

}  // namespace sarvo::archive_fixtures

#endif  // SARVO_CONTENT_EXTRACT_ENGINE_CONTENTTOTEXT_COMPRESSEXTRACTOR_TESTDATA_ARCHIVE_FIXTURES_H_
