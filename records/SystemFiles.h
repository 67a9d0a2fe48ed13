#pragma once

// The operating-system files that the identity code reads directly (not through the C
// library's account database), and the one seam through which every such read finds its path.
//
//   std::ifstream in(qk::systemFilePath(qk::sysfile::kSssdConf));
//
// In a release build systemFilePath returns its argument: the module runs inside setuid
// programs, so nothing the caller's environment holds may move these reads elsewhere. Only a
// build with the test hooks can point a fixed path at a fixture, from the test code itself.

#include <string>

namespace qk {

namespace sysfile {
inline constexpr const char* kPasswd = "/etc/passwd";
inline constexpr const char* kHostname = "/etc/hostname";
inline constexpr const char* kGroup = "/etc/group";
inline constexpr const char* kSambaConf = "/etc/samba/smb.conf";
inline constexpr const char* kSssdConf = "/etc/sssd/sssd.conf";
}  // namespace sysfile

// The path actually read for a fixed system path. "/etc/group" is answered by the group-file
// path of core/system (getGroupFilePath), so both names of that file always agree.
std::string systemFilePath(const std::string& fixedPath);

#ifdef QK_TEST_HOOKS
namespace test {

// Reads every fixed path below `dir` instead ("/etc/hostname" becomes dir + "/etc/hostname").
// An empty text restores the real paths. A per-path override wins over the root.
void setSystemFileRoot(const std::string& dir);

// Reads `actualPath` in place of `fixedPath`; an empty actualPath drops that override. For
// "/etc/group" this sets the group-file path of core/system.
void setSystemFilePath(const std::string& fixedPath, const std::string& actualPath);

// Drops the root and every per-path override (the group-file path included).
void resetSystemFilePaths();

}  // namespace test
#endif

}  // namespace qk
