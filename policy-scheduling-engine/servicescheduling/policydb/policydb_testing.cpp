// Test support: temporary install roots with the store's schema, and raw SQL helpers.
#include "policy-scheduling-engine/servicescheduling/policydb/policydb_testing.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "policy-scheduling-engine/servicescheduling/policydb/database.h"
#include "utils/utilfunc/installroot.h"
#include "utils/utilfunc/uniquefd.h"

namespace sarvo::policydb::testing {

// POLICYDB_TESTDATA_DIR is a macro supplied at compile time; schema scripts and seed files are
// read from it.
std::string TestdataDir() { return POLICYDB_TESTDATA_DIR; }

// Opens its own connection, creating the file if missing, runs the whole multi-statement text and
// closes; on failure the SQLite message becomes the Status message.
Status ExecSql(const std::string& db_path, std::string_view sql) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    // db is null only when the handle could not be allocated; otherwise it must still be closed
    // although the open failed.
    std::string message = db != nullptr ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    return Fail(message);
  }
  // Waits up to 5000 ms for locks held by other connections, such as the open store or a
  // ForeignWriter, instead of failing at once as busy.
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

// Builds the policy, scan-task and incident databases in that order, stopping at the first failing
// script with its name prefixed, as in "policy.sql: " plus the SQLite message; databases already
// built stay.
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

// mkdtemp fills in the XXXXXX in place. If it fails, path_ stays empty and the environment
// untouched, so the destructor does nothing. Otherwise path_ is set before the variable changes,
// so the destructor restores it and removes the tree even when a later step leaves status_ failed.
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
  // Owner-only whatever the umask: the engine refuses a root that others could write.
  for (const char* sub : {"bin", "db", "log", "sock"}) {
    if (::mkdir((path_ + "/" + sub).c_str(), 0700) != 0) {
      status_ = Fail("cannot create " + path_ + "/" + sub + ": " + std::strerror(errno));
      return;
    }
  }
  if (with_schema) status_ = CreateSchema(DbDir());
}

// Puts back the variable's earlier value, or unsets it, then removes the tree; the error_code
// overload keeps a failed removal from throwing.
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

// Resets the open guard and opens through Init, keeping its Status for the test; the destructor
// calls Destroy whether or not Init succeeded.
ScopedStore::ScopedStore() {
  detail::ResetOpenGuardForTesting();
  status_ = Init();
}

ScopedStore::~ScopedStore() { Destroy(); }

// ---- Storage faults ----

SmallFilesystem::SmallFilesystem(size_t bytes) {
  // Mounts a tmpfs of the given size on a fresh temporary directory; on failure error_ names the
  // step and its errno text.
  std::string tmpl = (std::filesystem::temp_directory_path() / "sarvo-smallfs-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    error_ = std::string("mkdtemp: ") + std::strerror(errno);
    return;
  }
  path_ = tmpl;
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
  if (::mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    error_ = std::string("mount tmpfs: ") + std::strerror(errno);
    return;
  }
  mounted_ = true;
}

// A lazy detach lets the unmount go through while files on it are open; rmdir then removes the
// directory, also left when the mount failed.
SmallFilesystem::~SmallFilesystem() {
  if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  if (!path_.empty()) ::rmdir(path_.c_str());
}

// Appends zeros to one filler file until the filesystem is full; ENOSPC or a zero-byte write ends
// each pass, EINTR retries, any other error fails.
Status SmallFilesystem::Fill() {
  const std::string filler = path_ + "/filler";
  const utilfunc::UniqueFd fd(
      ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  if (!fd.valid()) return Fail(std::string("open filler: ") + std::strerror(errno));
  const std::vector<char> block(4096, 0);
  // Whole blocks first, then single bytes for what is left of the last one.
  for (size_t chunk : {block.size(), size_t{1}}) {
    while (true) {
      const ssize_t n = ::write(fd.get(), block.data(), chunk);
      if (n > 0) continue;
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != ENOSPC) {
        return Fail(std::string("write filler: ") + std::strerror(errno));
      }
      break;
    }
  }
  return Ok();
}

void SmallFilesystem::Free() { ::unlink((path_ + "/filler").c_str()); }

// Copies the file into dir, removes the original and leaves a symbolic link in its place, so later
// opens of path reach the copy. A failing step stops at once, which can leave path removed with no
// link.
Status MoveBehindLink(const std::string& path, const std::string& dir) {
  std::error_code ec;
  const std::filesystem::path target =
      std::filesystem::path(dir) / std::filesystem::path(path).filename();
  std::filesystem::copy_file(path, target, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) return Fail("copy " + path + ": " + ec.message());
  std::filesystem::remove(path, ec);
  if (ec) return Fail("remove " + path + ": " + ec.message());
  std::filesystem::create_symlink(target, path, ec);
  if (ec) return Fail("symlink " + path + ": " + ec.message());
  return Ok();
}

// Copies the file into dir and bind-mounts the copy over path, so path stays a regular file while
// its contents live in dir; the destructor only detaches, leaving the copy.
FileBoundFrom::FileBoundFrom(std::string path, const std::string& dir) : path_(std::move(path)) {
  std::error_code ec;
  const std::filesystem::path target =
      std::filesystem::path(dir) / std::filesystem::path(path_).filename();
  std::filesystem::copy_file(path_, target, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) {
    error_ = "copy " + path_ + ": " + ec.message();
    return;
  }
  if (::mount(target.c_str(), path_.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    error_ = std::string("bind mount: ") + std::strerror(errno);
    return;
  }
  mounted_ = true;
}

FileBoundFrom::~FileBoundFrom() {
  if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
}

ReadOnlyFile::ReadOnlyFile(std::string path) : path_(std::move(path)) {
  // Without root, clearing the write bits is enough; root ignores permission bits, so it needs a
  // read-only mount.
  if (::geteuid() != 0) {
    if (::chmod(path_.c_str(), 0444) != 0) {
      error_ = std::string("chmod: ") + std::strerror(errno);
      return;
    }
    chmodded_ = true;
    return;
  }
  // The file is bound onto itself, then remounted read-only; mounted_ is set between the two so
  // Release unmounts even when the remount fails.
  if (::mount(path_.c_str(), path_.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    error_ = std::string("bind mount: ") + std::strerror(errno);
    return;
  }
  mounted_ = true;
  if (::mount(nullptr, path_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
    error_ = std::string("read-only remount: ") + std::strerror(errno);
  }
}

ReadOnlyFile::~ReadOnlyFile() { Release(); }

// Restores mode 0644, not the earlier mode; clearing both flags makes a second call do nothing.
void ReadOnlyFile::Release() {
  if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  if (chmodded_) ::chmod(path_.c_str(), 0644);
  mounted_ = chmodded_ = false;
}

ForeignWriter::ForeignWriter(std::string path, std::chrono::milliseconds hold,
                             std::string statement)
    : path_(std::move(path)), hold_(hold), statement_(std::move(statement)) {}

ForeignWriter::~ForeignWriter() { Release(); }

// A thread with its own connection takes the write lock with BEGIN IMMEDIATE, runs statement_
// inside that transaction and reports through the promise whether both worked; Start blocks for
// that report. The lock is held until Release or until hold_ elapses, then the thread commits and
// closes.
bool ForeignWriter::Start() {
  std::promise<bool> locked;
  auto held = locked.get_future();
  thread_ = std::thread([this, &locked] {
    sqlite3* db = nullptr;
    const std::string begin = "BEGIN IMMEDIATE; " + statement_ + ";";
    const bool ok = sqlite3_open(path_.c_str(), &db) == SQLITE_OK &&
                    sqlite3_exec(db, begin.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    locked.set_value(ok);
    if (ok) {
      std::unique_lock<std::mutex> lock(mu_);
      released_cv_.wait_for(lock, hold_, [this] { return released_; });
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  });
  return held.get();
}

// Sets the flag under the mutex so the waiting thread cannot miss it, wakes it and joins; with no
// started thread only the flag is set.
void ForeignWriter::Release() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
  }
  released_cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

// Redirects descriptor 2 into a pipe, keeping the original as saved_; buffered stderr text is
// flushed first so it reaches the real stream. If a step fails, stderr is left as it was and
// nothing is captured.
StderrWatch::StderrWatch() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  std::fflush(stderr);
  saved_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  if (saved_ < 0 || ::dup2(fds[1], STDERR_FILENO) < 0) {
    if (saved_ >= 0) ::close(saved_);
    saved_ = -1;
    ::close(fds[0]);
    ::close(fds[1]);
    return;
  }
  ::close(fds[1]);
  read_fd_ = fds[0];
  // The reader appends each chunk under mu_ and wakes waiters; it stops at end of file, which
  // comes once Finish puts the original stderr back.
  reader_ = std::thread([this] {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(read_fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      {
        std::lock_guard<std::mutex> lock(mu_);
        text_.append(buf, static_cast<size_t>(n));
      }
      cv_.notify_all();
    }
  });
}

StderrWatch::~StderrWatch() { Finish(); }

// Blocks until text occurs times times, counting non-overlapping matches: "aa" in "aaaa" counts 2.
// There is no timeout; once Finish has run it returns whether the count was reached.
bool StderrWatch::WaitFor(std::string_view text, size_t times) {
  const auto seen = [&] {
    size_t n = 0;
    for (size_t at = text_.find(text); at != std::string::npos && n < times;
         at = text_.find(text, at + text.size())) {
      ++n;
    }
    return n >= times;
  };
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return seen() || finished_; });
  return seen();
}

// Restores stderr, joins the reader and returns all captured text; a second call only marks the
// watch finished and returns the text again.
std::string StderrWatch::Finish() {
  if (saved_ >= 0) {
    // Standard error back: the pipe's last write end goes, and the reader sees its end.
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
    if (reader_.joinable()) reader_.join();
    ::close(read_fd_);
    read_fd_ = -1;
  }
  std::lock_guard<std::mutex> lock(mu_);
  finished_ = true;
  cv_.notify_all();
  return text_;
}

}  // namespace sarvo::policydb::testing
