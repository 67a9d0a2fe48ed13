#include <string>

#include "core/error/ErrorCodes.h"
#include "core/error/ErrorTable.h"
#include "core/error/Exception.h"
#include "core/error/ServiceFailureOf.h"
#include "core/fs/Files.h"

namespace qk {

int getApplicationDataDirectory(std::string* out) {
  if (out == nullptr) return ZT_EINVAL;
  out->clear();
  const int result = getBaseDirectory(out);
  if (result != 0) return result;
  *out = joinPath(*out, applicationFolderName);
  return 0;
}

int getVarApplicationDataDirectory(std::string* out) {
  const int result = getApplicationDataDirectory(out);
  if (result == 0 && !getUseWorkingDirectory()) *out = joinPath(varDirectoryPrefix, *out);
  return result;
}

int ensureVarApplicationDataDirectory(std::string* out) {
  if (out == nullptr) return ZT_EINVAL;
  std::string directory;
  int result = getVarApplicationDataDirectory(&directory);
  if (result != 0) return result;
  result = makePrivateDirectory(directory, true);
  if (result != 0) return result;
  *out = std::move(directory);
  return 0;
}

int ensureApplicationDataDirectory(std::string* out) {
  if (out == nullptr) return ZT_EINVAL;
  std::string base;
  int result = getBaseDirectory(&base);
  if (result != 0) return result;
  std::string directory = joinPath(base, applicationFolderName);
  result = makePrivateDirectory(directory, false);
  if (result != 0) return result;
  *out = std::move(directory);
  return 0;
}

std::string getApplicationDataFilePath(const std::string& fileName) {
  std::string directory;
  int result = getApplicationDataDirectory(&directory);
  // A directory made here is owned by root:root whoever runs the program.
  if (result == 0) result = makePrivateDirectory(directory, false);
  if (result == ZT_ELINKED) {
    // A link where the folder should be: the module's files were tampered with.
    throw ServiceFailureOf<WrappedException>(findErrorInfo(&result), result, "Could not ensure application data path.");
  }
  if (result != 0) {
    throw WrappedException(findErrorInfo(&result), result, "Could not ensure application data path.");
  }
  return joinPath(directory, fileName);
}

}  // namespace qk
