// Paths under the install root.
#include "utils/utilfunc/installroot.h"

#include "utils/utilfunc/strings.h"

namespace sarvo::utilfunc {

// An empty value from GetEnv falls back to the default. Trailing slashes are trimmed, but a lone
// "/" is kept, so "/srv/x//" gives "/srv/x/bin" from BinDir.
std::string InstallRoot() {
  std::string root = GetEnv(kInstallRootEnv);
  if (root.empty()) return kDefaultInstallRoot;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root;
}

std::string BinDir() { return InstallRoot() + "/bin"; }
std::string DbDir() { return InstallRoot() + "/db"; }
std::string LogDir() { return InstallRoot() + "/log"; }
std::string SockDir() { return InstallRoot() + "/sock"; }
std::string WorkerProgram() { return BinDir() + "/" + kWorkerProgramFile; }

}  // namespace sarvo::utilfunc
