#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/error/ErrorCodes.h"
#include "core/error/ErrorTable.h"
#include "core/fs/Files.h"
#include "core/fs/Selinux.h"

// Everything here runs under the log sink's mutex when the log file is opened: no log line and
// no exception that logs itself, or the thread would wait on itself.

namespace qk {

int ensureFilePrivileges(const std::string& path, bool isDirectory, bool keepOwner) {
  const mode_t mode = isDirectory ? privateDirectoryMode : privateFileMode;
  if (::chmod(path.c_str(), mode) != 0) return errnoToErrorCode(errno);

  int chownError = 0;
  if (!keepOwner && ::chown(path.c_str(), 0, 0) != 0) chownError = errno;

  if (!getUseWorkingDirectory() && selinuxContextsApply()) {
    if (selinuxCalls().setFileCon(path.c_str(), selinuxFileContext) != 0) {
      return errnoToErrorCode(errno);
    }
  }
  return errnoToErrorCode(chownError);
}

int makePrivateDirectory(const std::string& path, bool keepOwner) {
  if (::mkdir(path.c_str(), privateDirectoryMode) != 0) {
    const int error = errno;
    if (error != EEXIST) return errnoToErrorCode(error);
    // Whatever is there is left as it is; only a directory counts as made, so a plain file in
    // the way is not reported as success.
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return 0;
    return ZT_ENOTDIR;
  }
  return ensureFilePrivileges(path, true, keepOwner);
}

}  // namespace qk
