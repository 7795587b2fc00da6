// Test helpers shared by the extraction tests: capture of log entries, a recording handler and
// a directory of written files.
#ifndef SARVO_CONTENT_EXTRACT_ENGINE_CONTENTTOTEXT_EXTRACTOR_INTERFACE_EXTRACT_TEST_SUPPORT_H_
#define SARVO_CONTENT_EXTRACT_ENGINE_CONTENTTOTEXT_EXTRACTOR_INTERFACE_EXTRACT_TEST_SUPPORT_H_

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "content-extract-engine/contenttotext/extractor_interface/extractor_interface.h"
#include "utils/log/log.h"

namespace sarvo::extract_test {

// Captures the log entries written while it lives (the log goes to standard error until a
// log file is opened) at info level and above.
class LogCapture {
 public:
  LogCapture() {
    log::SetLevel("info");
    testing::internal::CaptureStderr();
  }
  ~LogCapture() {
    if (!done_) Text();
  }
  // Stops capturing and returns the captured entries.
  const std::string& Text() {
    if (!done_) {
      text_ = testing::internal::GetCapturedStderr();
      done_ = true;
      log::SetLevel("warning");
    }
    return text_;
  }
  // How many entries hold `needle`.
  int Count(const std::string& needle) {
    const std::string& t = Text();
    int n = 0;
    for (size_t at = t.find(needle); at != std::string::npos; at = t.find(needle, at + 1)) ++n;
    return n;
  }

 private:
  bool done_ = false;
  std::string text_;
};

// One call of a handler as it was received.
struct Delivery {
  std::string path;
  int64_t file_size = 0;
  std::string content_type;
  std::string text;
  int64_t text_length = 0;
  const void* context_marker = nullptr;
};

// A handler that records every delivery and answers `code` from call number `stop_at` on
// (1-based; 0 never stops).
struct Recorder {
  std::vector<Delivery> deliveries;
  int stop_at = 0;
  int code = 0;

  extractor_interface::OnTextDetectHandler Bytes() {
    return [this](const std::string& path, int64_t size, const std::string& type,
                  std::string_view text, int64_t length, const extractor_interface::Context& ctx) {
      return Record(path, size, type, std::string(text), length, ctx);
    };
  }
  extractor_interface::OnStringTextDetectHandler Strings() {
    return
        [this](const std::string& path, int64_t size, const std::string& type,
               const std::string& text, int64_t length, const extractor_interface::Context& ctx) {
          return Record(path, size, type, text, length, ctx);
        };
  }
  std::string Joined() const {
    std::string all;
    for (const auto& d : deliveries) all += d.text;
    return all;
  }

 private:
  extractor_interface::HandlerResult Record(const std::string& path, int64_t size,
                                            const std::string& type, std::string text,
                                            int64_t length,
                                            const extractor_interface::Context& ctx) {
    const int* const* marker = std::any_cast<const int*>(&ctx);
    deliveries.push_back(
        {path, size, type, std::move(text), length, marker != nullptr ? *marker : nullptr});
    extractor_interface::HandlerResult r;
    if (stop_at > 0 && static_cast<int>(deliveries.size()) >= stop_at) r.code = code;
    return r;
  }
};

// A test with a private directory of files it writes, removed after each test.
class FilesTest : public ::testing::Test {
 protected:
  explicit FilesTest(const std::string& prefix) : prefix_(prefix) {}
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / (prefix_ + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Writes `bytes` to `name` in the directory and returns its path.
  std::string Write(const std::string& name, const std::string& bytes) {
    const std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  std::filesystem::path dir_;

 private:
  std::string prefix_;
};

// What the shell command `command` writes on its standard output, its standard error dropped;
// nullopt when it cannot be run or its exit status is not one that `accepted` takes.
inline std::optional<std::string> CommandOutput(const std::string& command,
                                                const std::function<bool(int)>& accepted) {
  FILE* p = ::popen((command + " 2>/dev/null").c_str(), "r");
  if (p == nullptr) return std::nullopt;
  std::string out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int status = ::pclose(p);
  if (!WIFEXITED(status) || !accepted(WEXITSTATUS(status))) return std::nullopt;
  return out;
}

}  // namespace sarvo::extract_test

#endif  // SARVO_CONTENT_EXTRACT_ENGINE_CONTENTTOTEXT_EXTRACTOR_INTERFACE_EXTRACT_TEST_SUPPORT_H_
