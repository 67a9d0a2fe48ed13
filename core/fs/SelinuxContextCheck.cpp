#include <cerrno>
#include <locale>
#include <string>

#include "core/error/ErrorTable.h"
#include "core/fs/Files.h"
#include "core/fs/Selinux.h"
#include "core/system/Syslog.h"
#include "core/util/Concat.h"

namespace qk {

namespace {

bool equalIgnoringCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  const std::locale locale;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::toupper(a[i], locale) != std::toupper(b[i], locale)) return false;
  }
  return true;
}

}  // namespace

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
  const bool matches = context != nullptr && equalIgnoringCase(context, selinuxFileContext);
  if (context != nullptr) calls.freeCon(context);
  return matches;
}

}  // namespace qk
