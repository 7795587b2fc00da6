// The diagnostic lines of a reader: to the sink open on the thread, else to standard error.
#include "utils/utilfunc/diagnostics.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace sarvo::utilfunc {
namespace {

TEST(DiagnosticsTest, LinesGoToStandardErrorWithoutASink) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  ReportDiagnostic("加密文档");
  ReportDiagnostic("");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "加密文档\n\n");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(DiagnosticsTest, TheInnermostOpenSinkOfTheThreadTakesTheLines) {
  std::vector<std::string> outer_lines, inner_lines, other_thread;
  testing::internal::CaptureStderr();
  {
    const ScopedDiagnosticSink outer([&](std::string_view l) { outer_lines.emplace_back(l); });
    ReportDiagnostic("one");
    {
      const ScopedDiagnosticSink inner([&](std::string_view l) { inner_lines.emplace_back(l); });
      ReportDiagnostic("two");
      // Another thread has no sink open: its lines are not this thread's.
      std::thread([&] {
        ReportDiagnostic("elsewhere");
        const ScopedDiagnosticSink own([&](std::string_view l) { other_thread.emplace_back(l); });
        ReportDiagnostic("its own");
      }).join();
    }
    ReportDiagnostic("three");
  }
  ReportDiagnostic("after");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "elsewhere\nafter\n");
  EXPECT_EQ(outer_lines, (std::vector<std::string>{"one", "three"}));
  EXPECT_EQ(inner_lines, (std::vector<std::string>{"two"}));
  EXPECT_EQ(other_thread, (std::vector<std::string>{"its own"}));
}

}  // namespace
}  // namespace sarvo::utilfunc
