// Test support for code that uses the store: a temporary install root whose three database
// files hold the schema from testdata/, and helpers to run SQL against them.
#ifndef SARVO_POLICY_SCHEDULING_ENGINE_SERVICESCHEDULING_POLICYDB_POLICYDB_TESTING_H_
#define SARVO_POLICY_SCHEDULING_ENGINE_SERVICESCHEDULING_POLICYDB_POLICYDB_TESTING_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "utils/utilfunc/result.h"

namespace sarvo::policydb::testing {

// The directory of the schema and seed files (policy.sql, scantask.sql, incident.sql,
// seed_demo.sql).
std::string TestdataDir();

// Runs the statements of `sql` (any number, no parameters) on the database file at
// `db_path`, creating the file when it is missing.
Status ExecSql(const std::string& db_path, std::string_view sql);
// The same with the contents of a file.
Status ExecSqlFile(const std::string& db_path, const std::string& sql_path);

// Another process's writer: a connection of its own that begins an immediate transaction on
// the database file, runs `statement` in it, holds the write lock for `hold` or until
// Release(), whichever comes first, then commits. Start() returns once the lock is held (false
// when it could not be taken); the object releases the lock when it goes.
class ForeignWriter {
 public:
  // A hold that only Release() (or the object's end) ends: for a test that releases the lock
  // at the event it waits for, whatever the host's load.
  static constexpr std::chrono::milliseconds kUntilReleased = std::chrono::hours(1);

  ForeignWriter(std::string path, std::chrono::milliseconds hold, std::string statement);
  ~ForeignWriter();
  ForeignWriter(const ForeignWriter&) = delete;
  ForeignWriter& operator=(const ForeignWriter&) = delete;

  bool Start();
  // Ends the hold now and waits for the commit.
  void Release();

 private:
  std::string path_;
  std::chrono::milliseconds hold_;
  std::string statement_;
  std::mutex mu_;
  std::condition_variable released_cv_;
  bool released_ = false;
  std::thread thread_;
};

// Standard error taken into a pipe while the object lives (the store logs there when no log
// file is open), so that a test can wait for the line it needs instead of for a time. Not for
// use with child processes that inherit standard error.
class StderrWatch {
 public:
  StderrWatch();
  // Finish(), when it has not been called.
  ~StderrWatch();
  StderrWatch(const StderrWatch&) = delete;
  StderrWatch& operator=(const StderrWatch&) = delete;

  bool ok() const { return saved_ >= 0; }
  // Waits until what was written holds `text` `times` times; false when Finish() came first.
  bool WaitFor(std::string_view text, size_t times = 1);
  // Gives standard error back and returns all that was written to it meanwhile. Wakes every
  // WaitFor. Later calls return the same text.
  std::string Finish();

 private:
  int saved_ = -1;
  int read_fd_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;       // guarded by mu_
  bool finished_ = false;  // guarded by mu_
};

// Creates sarvo.policy.db, sarvo.scantask.db and sarvo.incident.db with their tables in
// `db_dir` (which must exist).
Status CreateSchema(const std::string& db_dir);

// A fresh install root for one test: a temporary directory with bin/, db/ (the three
// schema'd databases), log/ and sock/, named by SARVO_CONTROL_DISCOVERY_ROOT while the object
// lives. The previous value of the variable comes back and the tree is removed on
// destruction. Check ok() after construction.
class TempInstallRoot {
 public:
  // `with_schema` false leaves db/ empty.
  explicit TempInstallRoot(bool with_schema = true);
  ~TempInstallRoot();
  TempInstallRoot(const TempInstallRoot&) = delete;
  TempInstallRoot& operator=(const TempInstallRoot&) = delete;

  const Status& status() const { return status_; }
  bool ok() const { return status_.has_value(); }
  const std::string& path() const { return path_; }
  std::string DbDir() const { return path_ + "/db"; }
  std::string PolicyDb() const;
  std::string ScanTaskDb() const;
  std::string IncidentDb() const;

 private:
  std::string path_;
  std::string saved_env_;
  bool had_env_ = false;
  Status status_;
};

// Opens the store (Init) in the current install root, also when an earlier test of the
// process has opened and closed it already, and closes it (Destroy) on destruction.
class ScopedStore {
 public:
  ScopedStore();
  ~ScopedStore();
  ScopedStore(const ScopedStore&) = delete;
  ScopedStore& operator=(const ScopedStore&) = delete;
  const Status& status() const { return status_; }

 private:
  Status status_;
};

// A small tmpfs mounted on a fresh temporary directory for one test, so that a database on
// it can meet a full filesystem; unmounted and removed on destruction. Mounting needs
// privilege: check ok() and skip the test when it is false.
class SmallFilesystem {
 public:
  explicit SmallFilesystem(size_t bytes);
  ~SmallFilesystem();
  SmallFilesystem(const SmallFilesystem&) = delete;
  SmallFilesystem& operator=(const SmallFilesystem&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& path() const { return path_; }

  // Fills what is left of the filesystem with a filler file, until no byte is left.
  Status Fill();
  // Removes the filler file.
  void Free();

 private:
  std::string path_;
  std::string error_;
  bool mounted_ = false;
};

// Moves the file at `path` into the directory `dir` (on another filesystem, say) and puts a
// symbolic link to it in its place.
Status MoveBehindLink(const std::string& path, const std::string& dir);

// Copies the file at `path` into the directory `dir` (on another filesystem, say) and binds the
// copy over `path` while the object lives: `path` stays a regular file, not a link (which the
// engine refuses for its databases), and its data lives in `dir`. Unbound on destruction.
// Mounting needs privilege: check ok() and skip the test when it is false.
class FileBoundFrom {
 public:
  FileBoundFrom(std::string path, const std::string& dir);
  ~FileBoundFrom();
  FileBoundFrom(const FileBoundFrom&) = delete;
  FileBoundFrom& operator=(const FileBoundFrom&) = delete;

  bool ok() const { return mounted_; }
  const std::string& error() const { return error_; }

 private:
  std::string path_;
  std::string error_;
  bool mounted_ = false;
};

// Makes a file read-only for the process and its children while the object lives: mode 0444
// for an unprivileged user; for root, whom no mode stops, a read-only bind mount of the file
// over itself. Check ok() and skip the test when it is false (no mount allowed).
class ReadOnlyFile {
 public:
  explicit ReadOnlyFile(std::string path);
  ~ReadOnlyFile();
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  // Makes the file writable again before the object goes.
  void Release();

 private:
  std::string path_;
  std::string error_;
  bool mounted_ = false;
  bool chmodded_ = false;
};

}  // namespace sarvo::policydb::testing

#endif  // SARVO_POLICY_SCHEDULING_ENGINE_SERVICESCHEDULING_POLICYDB_POLICYDB_TESTING_H_
