// One engine per install root: an exclusive lock on a file in the root's socket directory,
// taken before the engine serves its sockets and held until the process ends.
#ifndef SARVO_CMD_CONTROL_DISCOVERY_ROOTLOCK_H_
#define SARVO_CMD_CONTROL_DISCOVERY_ROOTLOCK_H_

#include <string>

#include "utils/utilfunc/result.h"

namespace sarvo::controldiscovery {

// The lock file's name in the install root's socket directory.
inline constexpr char kRootLockFile[] = "sarvo-control-discovery.lock";

// Takes, without waiting, the exclusive lock (flock) on <sock_dir>/sarvo-control-discovery.lock,
// creating the file when it is missing, and writes this process's pid into it. The lock stays
// held for the rest of the process's life; the kernel drops it when the process ends, however
// it ends, so a killed engine leaves no stale lock. Child processes do not inherit it.
//
// First the socket directory is checked as it is for the document socket
// (unixsock::PrepareSocketDirectory: made 0700 when missing, refused when it is not a directory
// of this user that only this user can write): "无法锁定安装目录: <reason>". The lock file is
// opened without following a link and must be a regular file of this user with one link; it is
// written only once locked. When another process holds the lock, nothing in the directory is
// changed and the error text names the root and that process's pid:
// "另一个引擎正在使用安装目录: <root> (pid <n>)". When the file is refused or cannot be opened or
// locked: "无法锁定安装目录: <file>: <reason>".
Status HoldRootLock(const std::string& root, const std::string& sock_dir);

}  // namespace sarvo::controldiscovery

#endif  // SARVO_CMD_CONTROL_DISCOVERY_ROOTLOCK_H_
