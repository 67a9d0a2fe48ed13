/*
 * Supplies the path of the group file, which in builds with test hooks can be replaced through a
 * mutex-guarded override.
 */
#include "core/system/SystemFiles.h"

#ifdef QK_TEST_HOOKS
#include <mutex>
#endif

namespace qk {

namespace {

constexpr const char* kGroupFilePath = "/etc/group";

#ifdef QK_TEST_HOOKS
std::mutex& overrideMutex() {
    // Never destroyed, so a call during static destruction still finds a live mutex.
    static std::mutex& mutex = *new std::mutex;
    return mutex;
}

std::string& groupFileOverride() {
    static std::string& path = *new std::string;
    return path;
}
#endif

}  // namespace

std::string getGroupFilePath() {
#ifdef QK_TEST_HOOKS
    std::lock_guard<std::mutex> lock(overrideMutex());
    // The returned copy is made while the lock is held.
    if (!groupFileOverride().empty()) return groupFileOverride();
#endif
    return kGroupFilePath;
}

#ifdef QK_TEST_HOOKS
void setGroupFilePathForTest(const std::string& path) {
    std::lock_guard<std::mutex> lock(overrideMutex());
    groupFileOverride() = path;
}
#endif

}  // namespace qk
