// The one place that knows where the programs, databases, logs and sockets live.
#ifndef SARVO_UTILS_UTILFUNC_INSTALLROOT_H_
#define SARVO_UTILS_UTILFUNC_INSTALLROOT_H_

#include <string>

namespace sarvo::utilfunc {

// The production install root.
inline constexpr const char kDefaultInstallRoot[] = "/opt/sarvo-control-discovery";
// The environment variable that names another install root (tests, the demo).
inline constexpr const char kInstallRootEnv[] = "SARVO_CONTROL_DISCOVERY_ROOT";

// The file name of the document worker in bin/; its reader modules beside it are named
// "<worker>-<name>.so".
inline constexpr const char kWorkerProgramFile[] = "sarvo-tasktransfer";

// The install root: the directory named by SARVO_CONTROL_DISCOVERY_ROOT when it is set
// and not empty, else /opt/sarvo-control-discovery. Read at every call.
std::string InstallRoot();

// Fixed directories and files under the install root.
std::string BinDir();         // <root>/bin
std::string DbDir();          // <root>/db
std::string LogDir();         // <root>/log
std::string SockDir();        // <root>/sock
std::string WorkerProgram();  // <root>/bin/sarvo-tasktransfer

}  // namespace sarvo::utilfunc

#endif  // SARVO_UTILS_UTILFUNC_INSTALLROOT_H_
