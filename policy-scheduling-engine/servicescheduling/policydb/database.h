// The store's life cycle: the policy, scan-task and incident database handles, opened once
// at service start and released at stop, and the system configuration.
#ifndef SARVO_POLICY_SCHEDULING_ENGINE_SERVICESCHEDULING_POLICYDB_DATABASE_H_
#define SARVO_POLICY_SCHEDULING_ENGINE_SERVICESCHEDULING_POLICYDB_DATABASE_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "policy-scheduling-engine/servicescheduling/policydb/sqlite.h"
#include "policy-scheduling-engine/servicescheduling/policydefinition/policydefinition.h"
#include "utils/utilfunc/result.h"

namespace sarvo::policydb {

// File names under the install root's db directory.
inline constexpr char kPolicyDbFile[] = "sarvo.policy.db";
inline constexpr char kScanTaskDbFile[] = "sarvo.scantask.db";
inline constexpr char kIncidentDbFile[] = "sarvo.incident.db";

// Error of every operation that runs while its handle is empty (store not open).
inline constexpr char kDatabaseNotLoaded[] = "数据库未加载!";
// Error of Init when a handle could not be made.
inline constexpr char kDatabaseLoadFailed[] = "数据库加载失败!";
// Errors of Init for a database file that is missing, or that cannot be opened (followed by
// the file's path and, for the second, the reason).
inline constexpr char kDatabaseFileMissing[] = "数据库文件不存在:";
inline constexpr char kDatabaseFileUnopenable[] = "数据库文件无法打开:";

// A shared database handle. A handle stays valid for as long as someone holds it, also
// after Destroy released the store's reference; the connection closes with the last holder.
using DatabaseHandle = std::shared_ptr<sqlite::Database>;

// Opens the three databases under utilfunc::DbDir() at most once per process (logging each
// stage), checking the scan-task and incident connections. A database file that is missing
// or cannot be opened for reading is logged at its stage ("数据库文件不存在: <path>" or
// "数据库文件无法打开: <path>: <reason>"), gets no handle (nothing is created) and fails Init
// with that message (the first such file's); the other stages still run. A file that can
// only be read is logged by the writability check and does not fail Init. Otherwise fails
// with kDatabaseLoadFailed when a handle is still empty afterwards (a second Init after
// Destroy, for instance). Main thread only.
Status Init();
Status InitDatabase();

// Releases the three handles (incident, scan task, policy), logging each. Main thread only,
// after the last store operation has returned.
void Destroy();
void DestroyDatabase();

// The handles, or kDatabaseNotLoaded while the store is not open. Safe from any thread.
Result<DatabaseHandle> GetPolicyDatabase();
Result<DatabaseHandle> GetScanTaskDatabase();

// The incident handle (possibly empty) with the lock that every incident write holds. An
// incident writer takes both from GetIncidentDatabase, holds *lock for the whole of its
// writes and prepares its statements on db (sqlite.h); an empty db means the store is
// closed.
struct IncidentDatabase {
  DatabaseHandle db;  // empty while the store is not open
  std::mutex* lock;   // never null; not held on return
};

// When the incident file does not exist and no incident handle is held, opens the incident
// database under the lock first (SQLite creates an empty file). Safe from any thread.
IncidentDatabase GetIncidentDatabase();

// The seven configuration values of dlp_system_configuration; the whole record or an error
// (a failed read, or a value that does not parse, with the key's message).
Result<policydefinition::SystemConfig> GetSystemConfig();

// Trimmed and lowered: "1", "on", "yes", "true" are true; "0", "no", "off", "false" false;
// anything else fails with "invalid boolean string".
Result<bool> StringToBool(std::string_view text);
// The whole, untrimmed text as a signed 64-bit decimal integer.
Result<int64_t> StringToInt(std::string_view text);
// The whole, untrimmed text as a 64-bit floating-point number.
Result<double> StringToFloat64(std::string_view text);

namespace detail {
// The lock that every public scan-task operation holds while it runs.
std::mutex& ScanTaskLock();
// Lets a test process open the store again (in a new install root) after Destroy.
void ResetOpenGuardForTesting();
}  // namespace detail

}  // namespace sarvo::policydb

#endif  // SARVO_POLICY_SCHEDULING_ENGINE_SERVICESCHEDULING_POLICYDB_DATABASE_H_
