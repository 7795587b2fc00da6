// Test support: temporary install roots with the store's schema, and raw SQL helpers.
#include "policy-scheduling-engine/servicescheduling/policydb/policydb_testing.h"

#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "policy-scheduling-engine/servicescheduling/policydb/database.h"
#include "utils/utilfunc/installroot.h"

namespace sarvo::policydb::testing {

std::string TestdataDir() { return POLICYDB_TESTDATA_DIR; }

Status ExecSql(const std::string& db_path, std::string_view sql) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    std::string message = db != nullptr ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    return Fail(message);
  }
  sqlite3_busy_timeout(db, 5000);
  char* error = nullptr;
  // Test fixtures need no durability; skipping the syncs keeps schema creation fast.
  const std::string text = "PRAGMA synchronous = OFF;" + std::string(sql);
  const int rc = sqlite3_exec(db, text.c_str(), nullptr, nullptr, &error);
  std::string message = error != nullptr ? error : "";
  sqlite3_free(error);
  sqlite3_close(db);
  if (rc != SQLITE_OK) return Fail(message);
  return Ok();
}

Status ExecSqlFile(const std::string& db_path, const std::string& sql_path) {
  std::ifstream in(sql_path);
  if (!in) return Fail("cannot read " + sql_path);
  std::ostringstream text;
  text << in.rdbuf();
  return ExecSql(db_path, text.str());
}

Status CreateSchema(const std::string& db_dir) {
  const std::string dir = TestdataDir();
  const std::pair<const char*, const char*> files[] = {
      {kPolicyDbFile, "policy.sql"},
      {kScanTaskDbFile, "scantask.sql"},
      {kIncidentDbFile, "incident.sql"},
  };
  for (const auto& [db, sql] : files) {
    if (Status done = ExecSqlFile(db_dir + "/" + db, dir + "/" + sql); !done) {
      return Fail(std::string(sql) + ": " + done.error().message);
    }
  }
  return Ok();
}

TempInstallRoot::TempInstallRoot(bool with_schema) {
  std::string pattern = std::filesystem::temp_directory_path().string() + "/sarvo-root-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    status_ = Fail("cannot create a temporary directory");
    return;
  }
  path_ = pattern;
  if (const char* old = getenv(utilfunc::kInstallRootEnv)) {
    had_env_ = true;
    saved_env_ = old;
  }
  setenv(utilfunc::kInstallRootEnv, path_.c_str(), 1);
  std::error_code ec;
  for (const char* sub : {"bin", "db", "log", "sock"}) {
    std::filesystem::create_directory(path_ + "/" + sub, ec);
    if (ec) {
      status_ = Fail("cannot create " + path_ + "/" + sub + ": " + ec.message());
      return;
    }
  }
  if (with_schema) status_ = CreateSchema(DbDir());
}

TempInstallRoot::~TempInstallRoot() {
  if (path_.empty()) return;
  if (had_env_) {
    setenv(utilfunc::kInstallRootEnv, saved_env_.c_str(), 1);
  } else {
    unsetenv(utilfunc::kInstallRootEnv);
  }
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempInstallRoot::PolicyDb() const { return DbDir() + "/" + kPolicyDbFile; }
std::string TempInstallRoot::ScanTaskDb() const { return DbDir() + "/" + kScanTaskDbFile; }
std::string TempInstallRoot::IncidentDb() const { return DbDir() + "/" + kIncidentDbFile; }

ScopedStore::ScopedStore() {
  detail::ResetOpenGuardForTesting();
  status_ = Init();
}

ScopedStore::~ScopedStore() { Destroy(); }

}  // namespace sarvo::policydb::testing
