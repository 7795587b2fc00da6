// Test support: the document fixtures of the reader tests, generated once per test binary
// by make_fixtures.py into a temporary directory.
#ifndef SARVO_CONTENT_EXTRACT_ENGINE_CONTENTTOTEXT_DOCREADERS_TESTDATA_READER_FIXTURES_H_
#define SARVO_CONTENT_EXTRACT_ENGINE_CONTENTTOTEXT_DOCREADERS_TESTDATA_READER_FIXTURES_H_

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace sarvo::reader_fixtures {

// A test suite whose tests read the generated fixtures by name.
class ReaderFixturesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::filesystem::temp_directory_path() /
           ("sarvo-reader-fixtures-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    const std::string cmd = std::string("python3 '") + SARVO_SOURCE_DIR +
                            "/content-extract-engine/contenttotext/docreaders/testdata/"
                            "make_fixtures.py' '" +
                            dir_.string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }
  static std::string Path(const std::string& name) { return (dir_ / name).string(); }
  static std::string Bytes(const std::string& name) {
    std::ifstream in(Path(name), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  static inline std::filesystem::path dir_;
};

}  // namespace sarvo::reader_fixtures

#endif  // SARVO_CONTENT_EXTRACT_ENGINE_CONTENTTOTEXT_DOCREADERS_TESTDATA_READER_FIXTURES_H_
