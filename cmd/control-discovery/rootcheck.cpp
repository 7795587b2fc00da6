// The install root's trust check over descriptors: the root is opened once, as the path names
// it, and every path below it is looked at from that descriptor, so a link planted anywhere
// below it is seen as a link and never followed. The directories above it are walked down from
// / without following a link, along the root's path with every link resolved, and the walk
// must end at the very directory that was opened.
#include "cmd/control-discovery/rootcheck.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include "policy-scheduling-engine/servicescheduling/policydb/database.h"
#include "utils/utilfunc/errnotext.h"
#include "utils/utilfunc/installroot.h"
#include "utils/utilfunc/uniquefd.h"

namespace sarvo::controldiscovery {

namespace {

// What a checked entry must be. A database file and its companions must also have no other
// name: a hard link elsewhere would let whoever can reach that name rewrite the file, whatever
// the modes of db/.
enum class Kind { kDirectory, kFile, kDatabaseFile };

// The files beside a database that SQLite reads back into it at the next open: a hot journal
// or a write-ahead log rewrites the database's pages, so they are trusted as the database is.
constexpr const char* kDatabaseCompanionSuffixes[] = {"-journal", "-wal", "-shm"};

std::string ModeText(mode_t mode) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

Status Refuse(std::string_view what, const std::string& path, std::string_view why) {
  return Fail(std::string(kUntrustedRootLead) + std::string(what) + " " + path + " " +
              std::string(why));
}

// The owner and write bits of a status that is already known to be of the right kind.
Status CheckOwnerAndMode(const struct stat& st, std::string_view what, const std::string& path) {
  if (st.st_uid != geteuid() && st.st_uid != 0) {
    return Refuse(what, path, "belongs to another user (uid " + std::to_string(st.st_uid) + ")");
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Refuse(what, path, "can be written by other users (mode " + ModeText(st.st_mode) + ")");
  }
  return Ok();
}

Status CheckStatus(const struct stat& st, Kind kind, std::string_view what,
                   const std::string& path) {
  if (S_ISLNK(st.st_mode)) return Refuse(what, path, "is a symbolic link");
  if (kind == Kind::kDirectory && !S_ISDIR(st.st_mode)) {
    return Refuse(what, path, "is not a directory");
  }
  if (kind != Kind::kDirectory && !S_ISREG(st.st_mode)) {
    return Refuse(what, path, "is not a regular file");
  }
  if (Status ok = CheckOwnerAndMode(st, what, path); !ok) return ok;
  if (kind == Kind::kDatabaseFile && st.st_nlink != 1) {
    return Refuse(what, path, "has " + std::to_string(st.st_nlink) + " links");
  }
  return Ok();
}

// The entry `name` of the directory `dir_fd`, not followed when it is a link; a missing entry is
// no fault (present is then false).
Status CheckEntry(int dir_fd, const std::string& name, Kind kind, std::string_view what,
                  const std::string& path, bool* present = nullptr) {
  struct stat st {};
  if (fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    const int err = errno;
    if (present != nullptr) *present = false;
    if (err == ENOENT) return Ok();
    return Fail(std::string(kUntrustedRootLead) + path + ": " + utilfunc::ErrnoText(err));
  }
  if (present != nullptr) *present = true;
  return CheckStatus(st, kind, what, path);
}

// The names of the reader modules in bin/, in byte order so that the first at fault is the
// same on every run.
Result<std::vector<std::string>> ModuleNames(int bin_fd, const std::string& bin) {
  const int fd = openat(bin_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = fd < 0 ? nullptr : fdopendir(fd);
  if (dir == nullptr) {
    const int err = errno;
    if (fd >= 0) close(fd);
    return Fail(std::string(kUntrustedRootLead) + bin + ": " + utilfunc::ErrnoText(err));
  }
  const std::string prefix = std::string(utilfunc::kWorkerProgramFile) + "-";
  constexpr std::string_view kSuffix = ".so";
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* e = readdir(dir)) {
    const std::string_view name(e->d_name);
    if (name.size() > prefix.size() + kSuffix.size() && name.substr(0, prefix.size()) == prefix &&
        name.substr(name.size() - kSuffix.size()) == kSuffix) {
      names.emplace_back(name);
    }
  }
  const int err = errno;
  closedir(dir);
  if (err != 0) {
    return Fail(std::string(kUntrustedRootLead) + bin + ": " + utilfunc::ErrnoText(err));
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A directory above the install root: whoever may change it may put another root in the
// root's place. Only root's sticky directories (as /tmp) may be open to others, as their
// other users cannot rename or remove what they do not own.
Status CheckParent(const struct stat& st, const std::string& path) {
  constexpr std::string_view kWhat = "the parent directory";
  if (!S_ISDIR(st.st_mode)) return Refuse(kWhat, path, "is not a directory");
  if (st.st_uid != geteuid() && st.st_uid != 0) {
    return Refuse(kWhat, path, "belongs to another user (uid " + std::to_string(st.st_uid) + ")");
  }
  const bool sticky_of_root = (st.st_mode & S_ISVTX) != 0 && st.st_uid == 0;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !sticky_of_root) {
    return Refuse(kWhat, path, "can be written by other users (mode " + ModeText(st.st_mode) + ")");
  }
  return Ok();
}

// The root's path from / with every link, ".", ".." and doubled "/" resolved; every directory
// on it above the root is checked on the way down, each looked up from the one before without
// following a link, and the last step must reach the directory `root_st` describes (the one
// that was opened), or someone moved it while it was looked at.
Result<std::string> CheckParents(const std::string& root, const struct stat& root_st) {
  const std::unique_ptr<char, decltype(&std::free)> real(realpath(root.c_str(), nullptr),
                                                         &std::free);
  if (real == nullptr) {
    return Fail(std::string(kUntrustedRootLead) + "the install root " + root + ": " +
                utilfunc::ErrnoText(errno));
  }
  const std::string path = real.get();
  std::vector<std::string> names;  // the root's own name last
  for (size_t begin = 0; begin < path.size();) {
    size_t end = path.find('/', begin);
    if (end == std::string::npos) end = path.size();
    if (end > begin) names.push_back(path.substr(begin, end - begin));
    begin = end + 1;
  }
  utilfunc::UniqueFd dir(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  int err = dir.valid() ? 0 : errno;
  std::string shown = "/";
  for (size_t i = 0; i <= names.size(); ++i) {
    struct stat st {};
    if (dir.valid() && fstat(dir.get(), &st) != 0) err = errno;
    if (!dir.valid() || err != 0) {
      if (i == names.size()) break;
      return Fail(std::string(kUntrustedRootLead) + "the parent directory " + shown + ": " +
                  utilfunc::ErrnoText(err));
    }
    if (i == names.size()) {
      if (st.st_dev == root_st.st_dev && st.st_ino == root_st.st_ino) return path;
      break;
    }
    if (Status ok = CheckParent(st, shown); !ok) return tl::unexpected(ok.error());
    const int next =
        openat(dir.get(), names[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    err = next < 0 ? errno : 0;
    dir.reset(next);
    shown = (i == 0 ? "" : shown) + "/" + names[i];
  }
  return tl::unexpected(Refuse("the install root", root, "was moved while it was checked").error());
}

}  // namespace

Status CheckInstallRoot(const std::string& root, std::string* resolved) {
  // The root itself: the path the administrator named (which may lead through a link of
  // theirs) is opened, then judged by what was opened, so that what is checked below is what
  // the descriptor holds. Links inside it are refused.
  const utilfunc::UniqueFd root_fd(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd.valid()) {
    const int err = errno;
    struct stat st {};
    if (err == ENOTDIR && stat(root.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
      return CheckStatus(st, Kind::kDirectory, "the install root", root);
    }
    return Fail(std::string(kUntrustedRootLead) + "the install root " + root + ": " +
                utilfunc::ErrnoText(err));
  }
  struct stat st {};
  if (fstat(root_fd.get(), &st) != 0) {
    return Fail(std::string(kUntrustedRootLead) + "the install root " + root + ": " +
                utilfunc::ErrnoText(errno));
  }
  if (Status ok = CheckOwnerAndMode(st, "the install root", root); !ok) return ok;
  Result<std::string> real = CheckParents(root, st);
  if (!real) return tl::unexpected(real.error());

  for (const char* dir : {"db", "log"}) {
    if (Status ok =
            CheckEntry(root_fd.get(), dir, Kind::kDirectory, "the directory", root + "/" + dir);
        !ok) {
      return ok;
    }
  }

  // db/: the policies that say what is deleted, and the findings.
  const std::string db = root + "/db";
  const utilfunc::UniqueFd db_fd(
      openat(root_fd.get(), "db", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (db_fd.valid()) {
    if (fstat(db_fd.get(), &st) != 0) {
      return Fail(std::string(kUntrustedRootLead) + db + ": " + utilfunc::ErrnoText(errno));
    }
    if (Status ok = CheckOwnerAndMode(st, "the directory", db); !ok) return ok;
    for (const char* file :
         {policydb::kPolicyDbFile, policydb::kScanTaskDbFile, policydb::kIncidentDbFile}) {
      if (Status ok = CheckEntry(db_fd.get(), file, Kind::kDatabaseFile, "the database file",
                                 db + "/" + file);
          !ok) {
        return ok;
      }
      // A companion is checked whether or not its database is there.
      for (const char* suffix : kDatabaseCompanionSuffixes) {
        const std::string name = std::string(file) + suffix;
        if (Status ok = CheckEntry(db_fd.get(), name, Kind::kDatabaseFile, "the database file",
                                   db + "/" + name);
            !ok) {
          return ok;
        }
      }
    }
  } else if (errno != ENOENT) {
    return Fail(std::string(kUntrustedRootLead) + db + ": " + utilfunc::ErrnoText(errno));
  }

  // bin/: the worker that the engine starts and the modules the worker loads from beside it.
  const std::string bin = root + "/bin";
  bool have_bin = false;
  if (Status ok =
          CheckEntry(root_fd.get(), "bin", Kind::kDirectory, "the directory", bin, &have_bin);
      !ok) {
    return ok;
  }
  if (!have_bin) {
    if (resolved != nullptr) *resolved = *real;
    return Ok();
  }
  const utilfunc::UniqueFd bin_fd(
      openat(root_fd.get(), "bin", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!bin_fd.valid()) {
    return Fail(std::string(kUntrustedRootLead) + bin + ": " + utilfunc::ErrnoText(errno));
  }
  if (fstat(bin_fd.get(), &st) != 0) {
    return Fail(std::string(kUntrustedRootLead) + bin + ": " + utilfunc::ErrnoText(errno));
  }
  // The directory opened may not be the one looked at a moment ago; judge this one.
  if (Status ok = CheckOwnerAndMode(st, "the directory", bin); !ok) return ok;
  if (Status ok = CheckEntry(bin_fd.get(), utilfunc::kWorkerProgramFile, Kind::kFile,
                             "the worker program", bin + "/" + utilfunc::kWorkerProgramFile);
      !ok) {
    return ok;
  }
  Result<std::vector<std::string>> modules = ModuleNames(bin_fd.get(), bin);
  if (!modules) return tl::unexpected(modules.error());
  for (const std::string& name : *modules) {
    if (Status ok =
            CheckEntry(bin_fd.get(), name, Kind::kFile, "the reader module", bin + "/" + name);
        !ok) {
      return ok;
    }
  }
  if (resolved != nullptr) *resolved = *real;
  return Ok();
}

Status TrustInstallRoot() {
  const std::string named = utilfunc::InstallRoot();
  std::string resolved;
  if (Status ok = CheckInstallRoot(named, &resolved); !ok) return ok;
  if (resolved != named && setenv(utilfunc::kInstallRootEnv, resolved.c_str(), 1) != 0) {
    return Fail(std::string(kUntrustedRootLead) + "the install root " + named + ": " +
                utilfunc::ErrnoText(errno));
  }
  return Ok();
}

}  // namespace sarvo::controldiscovery
