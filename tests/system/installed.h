// What the system tests share: the build installed once per test binary with `cmake --install`
// into a temporary root, and queries of the databases that the installed engine may be
// writing at the same time.
#ifndef SARVO_TESTS_SYSTEM_INSTALLED_H_
#define SARVO_TESTS_SYSTEM_INSTALLED_H_

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/testing/testing.h"

namespace sarvo::systemtest {

// The install root of this test binary, or an empty text when installing failed (then
// InstallError() says why). The root is removed when the binary ends.
const std::string& InstallRootPath();
const std::string& InstallError();

// Gives the install root fresh, empty log/ and sock/ (0700) and fresh databases from the schema
// with the demo policies.
::testing::AssertionResult ResetRoot(const std::string& root);

// A test over the installed programs: a private system bus, a fresh install root (ResetRoot)
// and an empty tree to scan in a private directory.
class InstalledRootTest : public ::testing::Test {
 protected:
  void SetUp() override;

  std::string PolicyDb() const { return root_ + "/db/sarvo.policy.db"; }
  std::string ScanTaskDb() const { return root_ + "/db/sarvo.scantask.db"; }
  std::string IncidentDb() const { return root_ + "/db/sarvo.incident.db"; }

  // The logs so far, which are then removed.
  std::string TakeLog() const;

  sarvo::testing::PrivateBus bus_;
  sarvo::testing::TempDir work_;
  std::string root_;
  std::string tree_;
};

using Rows = std::vector<std::vector<std::string>>;

// The rows of a query with the given busy time-out; NULL reads as "". The database is opened
// as the engine's next run opens it, so a hot journal left by a killed engine is rolled back.
Rows Query(const std::string& db, const std::string& sql,
           std::chrono::milliseconds busy = std::chrono::seconds(10));

// The first column of every row of a query.
std::vector<std::string> Column(const std::string& db, const std::string& sql,
                                std::chrono::milliseconds busy = std::chrono::seconds(10));

}  // namespace sarvo::systemtest

#endif  // SARVO_TESTS_SYSTEM_INSTALLED_H_
