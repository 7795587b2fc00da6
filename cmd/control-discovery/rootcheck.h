// The install root's trust check: the engine runs its worker from bin/, writes its databases in
// db/ and its log in log/, so none of them, nor the root that holds them, may be open to
// another user.
#ifndef SARVO_CMD_CONTROL_DISCOVERY_ROOTCHECK_H_
#define SARVO_CMD_CONTROL_DISCOVERY_ROOTCHECK_H_

#include <string>

#include "utils/utilfunc/result.h"

namespace sarvo::controldiscovery {

// The lead text of every refusal of CheckInstallRoot.
inline constexpr char kUntrustedRootLead[] = "无法信任安装目录: ";

// Checks, without following a symbolic link and without changing anything, that the install
// root, its bin/, db/ and log/, the worker program bin/sarvo-tasktransfer, every reader module
// bin/sarvo-tasktransfer-*.so, the three database files in db/ and each database's -journal,
// -wal and -shm file belong to this process's user or to root and that neither their group nor
// other users can write them. The root must be a directory and not a link; bin/, db/ and log/
// must be directories and the worker, the modules, the databases and their companions regular
// files, none of them a link; a database or companion must also have no other hard link. A
// missing bin/, db/, log/, worker, database or companion is not refused here: nobody else could
// have made it in a root that passes, and the step that needs it reports it.
//
// Every directory above the root, from / down along the root's path with its links resolved,
// must belong to root or to this process's user and be writable by no group or other user,
// unless it is a sticky directory of root (as /tmp): whoever may change a parent may put
// another directory in the root's place once it has been checked.
//
// The refusal names the first path at fault and why, after the lead text, e.g.
// "无法信任安装目录: the install root /opt/x can be written by other users (mode 0777)",
// "无法信任安装目录: the directory /opt/x/bin belongs to another user (uid 65534)",
// "无法信任安装目录: the reader module /opt/x/bin/sarvo-tasktransfer-pdf.so is a symbolic link",
// "无法信任安装目录: the database file /opt/x/db/sarvo.policy.db can be written by other users
// (mode 0666)", "无法信任安装目录: the database file /opt/x/db/sarvo.incident.db has 2 links",
// "无法信任安装目录: the parent directory /home/u belongs to another user (uid
// 1000)". The root itself and the paths below it are named as `root` names them, the parents by
// their resolved paths. On success *resolved, when given, is the root's path as the check walked
// it: from /, with no link, "." or "..".
Status CheckInstallRoot(const std::string& root, std::string* resolved = nullptr);

// Checks the install root that utilfunc::InstallRoot() names and, when it passes, names it from
// then on by its resolved path (SARVO_CONTROL_DISCOVERY_ROOT, which the worker inherits): every
// later lookup of the root, its databases, its log, its socket and its worker then goes through
// directories that only root or this user can change, never again through a link. Call it
// before any other thread runs (it may change the environment).
Status TrustInstallRoot();

}  // namespace sarvo::controldiscovery

#endif  // SARVO_CMD_CONTROL_DISCOVERY_ROOTCHECK_H_
