// Opening and closing the three databases, the handle checks and the system configuration.
#include "policy-scheduling-engine/servicescheduling/policydb/database.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "policy-scheduling-engine/servicescheduling/policydb/conversions.h"
#include "policy-scheduling-engine/servicescheduling/policydb/query.h"
#include "utils/ctrlledprint/ctrlledprint.h"
#include "utils/log/log.h"
#include "utils/utilfunc/errnotext.h"
#include "utils/utilfunc/installroot.h"
#include "utils/utilfunc/sourcelocation.h"
#include "utils/utilfunc/strings.h"

namespace sarvo::policydb {
namespace {

using ctrlledprint::EchoError;
using ctrlledprint::EchoWarning;
using ctrlledprint::Join;
using policydefinition::SystemConfig;

// The store's handles. The slots change only in Init, Destroy and the incident reopening;
// every reader copies a slot under the mutex, so a reader never sees a slot half-written
// and a handle it holds stays valid until it lets go.
struct Handles {
  std::mutex mu;
  DatabaseHandle policy;
  DatabaseHandle scan_task;
  DatabaseHandle incident;
};

Handles& handles() {
  static Handles* h = new Handles();
  return *h;
}

std::mutex& IncidentLock() {
  static std::mutex* mu = new std::mutex();
  return *mu;
}

std::atomic<bool> opened{false};

// The first database file that the opening found missing or unopenable; Init's error.
std::optional<Error> open_failure;

DatabaseHandle Load(DatabaseHandle Handles::*slot) {
  std::lock_guard<std::mutex> lock(handles().mu);
  return handles().*slot;
}

void Store(DatabaseHandle Handles::*slot, DatabaseHandle handle) {
  std::lock_guard<std::mutex> lock(handles().mu);
  handles().*slot = std::move(handle);
}

DatabaseHandle Take(DatabaseHandle Handles::*slot) {
  std::lock_guard<std::mutex> lock(handles().mu);
  return std::exchange(handles().*slot, nullptr);
}

std::string DbPath(const char* file) { return utilfunc::DbDir() + "/" + file; }

// Makes a handle bound to `path`; it touches no file.
Result<DatabaseHandle> MakeHandle(const std::string& path) {
  if (path.empty()) return Fail("empty database path");
  return std::make_shared<sqlite::Database>(path);
}

// A database file that the opening requires: SQLite would create a missing one empty, and one
// that cannot be opened would only fail at the run's first statement, read as a configuration
// or scan error. Opened for reading only, so nothing is created or changed.
Status CheckDatabaseFile(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ENOENT) return Fail(Join(kDatabaseFileMissing, path));
    return Fail(Join(kDatabaseFileUnopenable, path + ": " + utilfunc::ErrnoText(errno)));
  }
  struct stat st {};
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  ::close(fd);
  if (!regular) return Fail(Join(kDatabaseFileUnopenable, path + ": not a regular file"));
  return Ok();
}

// Checks the file of a database at its opening stage: a failure is logged, kept as Init's
// error (the first one) and leaves the handle unmade. True when the file is usable.
bool RequireFile(const char* file, const SourceLocation& loc) {
  Status usable = CheckDatabaseFile(DbPath(file));
  if (usable) return true;
  EchoError(usable.error().message, loc);
  if (!open_failure) open_failure = usable.error();
  return false;
}

struct OpenMessages {
  const char* loading;
  const char* loaded;
  const char* make_failed;
};

// Makes the handle of `slot` when none is held, then checks its connection and that it can
// write. No check empties the handle. With `require_file`, a missing or unopenable file is
// reported instead and no handle is made. Messages are logged as written at `loc`.
void OpenChecked(DatabaseHandle Handles::*slot, const char* file, const OpenMessages& msgs,
                 bool require_file, const SourceLocation& loc) {
  EchoWarning(msgs.loading, loc);
  if (require_file && !Load(slot) && !RequireFile(file, loc)) {
    EchoWarning(msgs.loaded, loc);
    return;
  }
  DatabaseHandle handle = Load(slot);
  if (!handle) {
    auto made = MakeHandle(DbPath(file));
    if (!made) {
      EchoError(Join(msgs.make_failed, made.error()), loc);
    } else {
      handle = *made;
      Store(slot, handle);
    }
  }
  if (handle) {
    if (Status pinged = handle->Ping(); !pinged) {
      EchoError(Join("确认数据库是否成功打开失败:", pinged.error()), loc);
    }
    Status writable = handle->Exec("PRAGMA query_only = false;");
    // A file or directory that only allows reading would fail the first write of the run.
    if (writable) writable = handle->CheckWritable();
    if (!writable) EchoError(Join("以可读写的方式打开数据库失败:", writable.error()), loc);
  }
  EchoWarning(msgs.loaded, loc);
}

constexpr OpenMessages kScanTaskOpen{"\t正在加载扫描任务数据库...", "\t完成扫描任务数据库加载!",
                                     "扫描任务数据库加载失败:"};
constexpr OpenMessages kIncidentOpen{"\t正在加载事件数据库...", "\t完成事件数据库加载!",
                                     "事件数据库加载失败:"};

void OpenAll(const SourceLocation& loc) {
  open_failure.reset();
  EchoWarning("\t正在加载策略数据库...", loc);
  if (!Load(&Handles::policy) && RequireFile(kPolicyDbFile, loc)) {
    auto made = MakeHandle(DbPath(kPolicyDbFile));
    if (!made) {
      EchoError(Join("策略数据库加载失败:", made.error()), loc);
    } else {
      Store(&Handles::policy, *made);
    }
  }
  EchoWarning("\t完成策略数据库加载!", loc);
  OpenChecked(&Handles::scan_task, kScanTaskDbFile, kScanTaskOpen, true, loc);
  OpenChecked(&Handles::incident, kIncidentDbFile, kIncidentOpen, true, loc);
}

// Fails the configuration read with `message` (logged at error level).
tl::unexpected<Error> ConfigError(const char* message,
                                  const SourceLocation& loc = SourceLocation::current()) {
  EchoError(message, loc);
  return Fail(message);
}

}  // namespace

Status Init() {
  EchoWarning("打开策略数据链接...");
  return InitDatabase();
}

Status InitDatabase() {
  EchoWarning("打开SQLite3策略数据链接...");
  if (!opened.exchange(true)) OpenAll(SourceLocation::current());
  std::lock_guard<std::mutex> lock(handles().mu);
  if (handles().policy && handles().scan_task && handles().incident) return Ok();
  if (open_failure) return tl::unexpected(*open_failure);
  return Fail(kDatabaseLoadFailed);
}

void Destroy() {
  EchoWarning("关闭策略数据链接...");
  DestroyDatabase();
}

void DestroyDatabase() {
  DatabaseHandle policy = Take(&Handles::policy);
  EchoWarning("\t策略数据库已经关闭!");
  DatabaseHandle scan_task = Take(&Handles::scan_task);
  EchoWarning("\t扫描任务数据库已经关闭!");
  DatabaseHandle incident = Take(&Handles::incident);
  EchoWarning("\t事件数据库已经关闭!");
  // Each connection closes when its last holder lets go; normally that is here.
  incident.reset();
  scan_task.reset();
  policy.reset();
}

Result<DatabaseHandle> GetPolicyDatabase() {
  DatabaseHandle h = Load(&Handles::policy);
  if (!h) return Fail(kDatabaseNotLoaded);
  return h;
}

Result<DatabaseHandle> GetScanTaskDatabase() {
  DatabaseHandle h = Load(&Handles::scan_task);
  if (!h) return Fail(kDatabaseNotLoaded);
  return h;
}

IncidentDatabase GetIncidentDatabase() {
  struct stat st;
  const std::string path = DbPath(kIncidentDbFile);
  if (stat(path.c_str(), &st) == 0 || errno != ENOENT) {
    return IncidentDatabase{Load(&Handles::incident), &IncidentLock()};
  }
  {
    std::lock_guard<std::mutex> lock(IncidentLock());
    if (!Load(&Handles::incident)) {
      // A file removed during the run is created afresh, as SQLite does.
      OpenChecked(&Handles::incident, kIncidentDbFile, kIncidentOpen, false,
                  SourceLocation::current());
    }
  }
  return IncidentDatabase{Load(&Handles::incident), &IncidentLock()};
}

Result<SystemConfig> GetSystemConfig() {
  auto db = GetPolicyDatabase();
  if (!db) return tl::unexpected(db.error());
  SystemConfig config;
  Status read = detail::ForEachRow<std::string, std::string>(
      **db, detail::kReadMessages, "SELECT key, value FROM dlp_system_configuration", {},
      [&config](const std::string& key, const std::string& value) -> Status {
        if (key == "IncidentServerIpPort") {
          config.IncidentServerIpPort = value;
          log::Warning(Join("--- sysconf.IncidentServerIpPort :", value));
        } else if (key == "IncidentServerDomain") {
          config.IncidentServerDomain = value;
          log::Warning(Join("--- sysconf.IncidentServerDomain :", value));
        } else if (key == "MaxUncompressDepth") {
          auto v = StringToInt(value);
          if (!v) return ConfigError("压缩包最大解压层数参数配置有误，请检查!");
          config.MaxUncompressDepth = *v;
          log::Warning(Join("--- sysconf.MaxUncompressDepth :", *v));
        } else if (key == "OcrEngineSwitch") {
          auto v = StringToBool(value);
          if (!v) return ConfigError("OCR引擎开关配置有误，请检查!");
          config.OcrEngineSwitch = *v;
          log::Warning(Join("--- sysconf.OcrEngineSwitch :", *v));
          if (!*v) EchoWarning("未启用OCR引擎!");
        } else if (key == "SensitiveDiscoverySwitch") {
          auto v = StringToBool(value);
          if (!v) return ConfigError("敏感数据发现模块开关配置有误，请检查!");
          config.SensitiveDiscoverySwitch = *v;
          log::Warning(Join("--- sysconf.SensitiveDiscoverySwitch :", *v));
          if (!*v) EchoWarning("未启用敏感数据发现模块!");
        } else if (key == "CpuIdleThreshold") {
          auto v = StringToFloat64(value);
          if (!v) return ConfigError("系统CPU空闲阈值配置有误，请检查!");
          config.CpuIdleThreshold = *v;
          log::Warning(Join("--- sysconf.CpuIdleThreshold :", *v));
        } else if (key == "MemoryIdleThreshold") {
          auto v = StringToFloat64(value);
          if (!v) return ConfigError("系统内存空闲阈值配置有误，请检查!");
          config.MemoryIdleThreshold = *v;
          log::Warning(Join("--- sysconf.MemoryIdleThreshold :", *v));
        }
        return Ok();
      });
  if (!read) return tl::unexpected(read.error());
  return config;
}

Result<bool> StringToBool(std::string_view text) {
  const std::string word = utilfunc::ToLowerAscii(utilfunc::Trim(text));
  if (word == "1" || word == "on" || word == "yes" || word == "true") return true;
  if (word == "0" || word == "no" || word == "off" || word == "false") return false;
  return Fail("invalid boolean string");
}

Result<int64_t> StringToInt(std::string_view text) { return detail::ParseInt64(text); }

Result<double> StringToFloat64(std::string_view text) { return detail::ParseFloat64(text); }

namespace detail {

std::mutex& ScanTaskLock() {
  static std::mutex* mu = new std::mutex();
  return *mu;
}

void ResetOpenGuardForTesting() {
  opened.store(false);
  open_failure.reset();
}

}  // namespace detail

}  // namespace sarvo::policydb
