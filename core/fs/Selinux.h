#pragma once

// The libselinux calls of the file layer, behind one table so that tests can play a machine in
// permissive or enforcing mode, or one whose calls fail. The shipped programs always use the
// real library. None of these entries logs.

namespace qk {

struct SelinuxCalls {
  int (*isEnabled)();                                       // is_selinux_enabled
  int (*getEnforce)();                                      // security_getenforce
  int (*getFileCon)(const char* path, char** context);      // getfilecon
  int (*setFileCon)(const char* path, const char* context); // setfilecon
  void (*freeCon)(char* context);                           // freecon
};

// The table in use: libselinux's own functions unless a test installed another.
const SelinuxCalls& selinuxCalls() noexcept;

// True when file contexts are to be checked and set: SELinux is enabled and
// security_getenforce answers 0 (permissive) or 1 (enforcing).
bool selinuxContextsApply() noexcept;

#ifdef QK_TEST_HOOKS
namespace test {
// Installs a table (nullptr: the real library again) and returns the one it replaces. The table
// must outlive its use.
const SelinuxCalls* setSelinuxCalls(const SelinuxCalls* calls) noexcept;
}  // namespace test
#endif

}  // namespace qk
