#pragma once

#include <string>

namespace qk {

// The group file that the local group lookup reads: "/etc/group".
std::string getGroupFilePath();

#ifdef QK_TEST_HOOKS
// Points the local group lookup at a fixture file; an empty path restores "/etc/group".
void setGroupFilePathForTest(const std::string& path);
#endif

}  // namespace qk
