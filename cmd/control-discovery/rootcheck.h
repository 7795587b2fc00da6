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
// root, its bin/, db/ and log/, the worker program bin/sarvo-tasktransfer and every reader module
// bin/sarvo-tasktransfer-*.so belong to this process's user or to root and that neither their
// group nor other users can write them. The root must be a directory and not a link; bin/, db/
// and log/ must be directories and the worker and the modules regular files, none of them a
// link. A missing bin/, db/, log/ or worker is not refused here: nobody else could have made it
// in a root that passes, and the step that needs it reports it.
//
// The refusal names the first path at fault and why, after the lead text, e.g.
// "无法信任安装目录: the install root /opt/x can be written by other users (mode 0777)",
// "无法信任安装目录: the directory /opt/x/bin belongs to another user (uid 65534)",
// "无法信任安装目录: the reader module /opt/x/bin/sarvo-tasktransfer-pdf.so is a symbolic link".
Status CheckInstallRoot(const std::string& root);

}  // namespace sarvo::controldiscovery

#endif  // SARVO_CMD_CONTROL_DISCOVERY_ROOTCHECK_H_
