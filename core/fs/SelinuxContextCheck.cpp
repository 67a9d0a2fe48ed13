#include <cerrno>
#include <string>

#include "core/error/ErrorTable.h"
#include "core/fs/Files.h"
#include "core/fs/Selinux.h"
#include "core/system/Syslog.h"
#include "core/util/Concat.h"
#include "core/util/StringUtils.h"

namespace qk {

bool checkSelinuxFileContext(const std::string& path) {
  if (!selinuxContextsApply()) return true;
  const SelinuxCalls& calls = selinuxCalls();
  char* context = nullptr;
  if (calls.getFileCon(path.c_str(), &context) < 0) {
    const int error = errno;
    if (context != nullptr) calls.freeCon(context);
    // The system log, not the log file: this check runs when the log set-up itself failed.
    writeSyslog(concat("Unable to obtain selinux file context for path ", path, " error: ",
                       errnoToErrorCode(error)));
    return false;
  }
  const bool matches = context != nullptr && equalsIgnoringCase(context, selinuxFileContext);
  if (context != nullptr) calls.freeCon(context);
  return matches;
}

}  // namespace qk
