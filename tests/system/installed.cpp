// The one install of the build per test binary, and the database queries of the system tests.
#include "tests/system/installed.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "policy-scheduling-engine/servicescheduling/policydb/policydb_testing.h"
#include "tests/testing/testing.h"

namespace sarvo::systemtest {
namespace {

namespace fs = std::filesystem;

using namespace std::chrono_literals;

std::string& RootPath() {
  static std::string path;
  return path;
}
std::string& ErrorText() {
  static std::string error;
  return error;
}

class InstalledPrograms : public ::testing::Environment {
 public:
  void SetUp() override {
    // The installed programs run without the resource throttle's pauses, however this binary
    // was started: the tests run beside others on a busy machine and count work, not time.
    setenv("ENABLE_PERFORMANCE_FIRST", "1", 1);
    dir_ = std::make_unique<sarvo::testing::TempDir>();
    const std::string root = dir_->path() + "/root";
    const sarvo::testing::RunResult r = sarvo::testing::RunProgram(
        {SARVO_CMAKE, "--install", SARVO_BINARY_DIR, "--prefix", root}, {}, 300s);
    if (r.status != 0) {
      ErrorText() = "cmake --install failed: " + r.out + r.err;
      return;
    }
    for (const char* program : {"sarvo-control-discovery", "sarvo-tasktransfer"}) {
      if (access((root + "/bin/" + program).c_str(), X_OK) != 0) {
        ErrorText() = std::string("not installed: bin/") + program;
        return;
      }
    }
    // The engine refuses a root that others could change: make the tree the install made
    // owner-only where the deploy steps make it so, and writable by its owner alone elsewhere,
    // whatever the umask this test runs under.
    std::error_code ec;
    fs::permissions(root, fs::perms::owner_all, ec);
    for (auto e = fs::recursive_directory_iterator(root, ec);
         !ec && e != fs::recursive_directory_iterator(); e.increment(ec)) {
      if (e->is_symlink()) continue;  // a link has no mode of its own
      fs::permissions(e->path(), fs::perms::group_write | fs::perms::others_write,
                      fs::perm_options::remove, ec);
      if (ec) break;
    }
    if (ec) {
      ErrorText() = "cannot set the modes of " + root + ": " + ec.message();
      return;
    }
    RootPath() = root;
  }
  void TearDown() override { dir_.reset(); }

 private:
  std::unique_ptr<sarvo::testing::TempDir> dir_;
};

[[maybe_unused]] ::testing::Environment* const kInstalled =
    ::testing::AddGlobalTestEnvironment(new InstalledPrograms);

}  // namespace

const std::string& InstallRootPath() { return RootPath(); }
const std::string& InstallError() { return ErrorText(); }

::testing::AssertionResult ResetRoot(const std::string& root) {
  namespace pt = sarvo::policydb::testing;
  std::error_code ec;
  for (const char* d : {"db", "log", "sock"}) fs::remove_all(root + "/" + d, ec);
  for (const char* d : {"db", "log", "sock"}) {
    if (mkdir((root + "/" + d).c_str(), 0700) != 0) {
      return ::testing::AssertionFailure() << "cannot make " << root << "/" << d;
    }
  }
  if (!pt::CreateSchema(root + "/db")) {
    return ::testing::AssertionFailure() << "cannot make the databases in " << root << "/db";
  }
  if (!pt::ExecSqlFile(root + "/db/sarvo.policy.db", pt::TestdataDir() + "/seed_demo.sql")) {
    return ::testing::AssertionFailure() << "cannot put the demo policies in";
  }
  return ::testing::AssertionSuccess();
}

void InstalledRootTest::SetUp() {
  ASSERT_FALSE(InstallRootPath().empty()) << InstallError();
  ASSERT_TRUE(bus_.ok()) << bus_.error();
  root_ = InstallRootPath();
  ASSERT_TRUE(ResetRoot(root_));
  tree_ = work_.path() + "/tree";
  ASSERT_TRUE(std::filesystem::create_directory(tree_));
}

std::string InstalledRootTest::TakeLog() const {
  std::string log;
  for (const auto& e : std::filesystem::directory_iterator(root_ + "/log")) {
    log += sarvo::testing::ReadFile(e.path().string());
    std::filesystem::remove(e.path());
  }
  return log;
}

Rows Query(const std::string& db, const std::string& sql, std::chrono::milliseconds busy) {
  Rows rows;
  sqlite3* handle = nullptr;
  // Opened as any later reader opens it, for writing where the file allows: after the engine
  // was killed its hot journal is rolled back here, which a read-only handle refuses to do.
  // Nothing else is written, and a file that cannot be written is still read.
  if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << db;
    sqlite3_close(handle);
    return rows;
  }
  sqlite3_busy_timeout(handle, static_cast<int>(busy.count()));
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(handle, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(handle);
  } else {
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        const unsigned char* text = sqlite3_column_text(stmt, i);
        row.emplace_back(text == nullptr ? "" : reinterpret_cast<const char*>(text),
                         static_cast<size_t>(sqlite3_column_bytes(stmt, i)));
      }
      rows.push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) ADD_FAILURE() << sql << ": " << sqlite3_errmsg(handle);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(handle);
  return rows;
}

std::vector<std::string> Column(const std::string& db, const std::string& sql,
                                std::chrono::milliseconds busy) {
  std::vector<std::string> out;
  for (auto& row : Query(db, sql, busy)) out.push_back(row.empty() ? "" : std::move(row[0]));
  return out;
}

}  // namespace sarvo::systemtest
