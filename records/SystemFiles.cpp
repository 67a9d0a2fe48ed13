/*
 * Maps a fixed system path to the path to open. Without the test hooks only the group file can
 * differ from the argument, through getGroupFilePath; with them, a table of single paths and then
 * a root directory, both guarded by one mutex, are consulted as well.
 */
#include "records/SystemFiles.h"

#include "core/system/SystemFiles.h"

#ifdef QK_TEST_HOOKS
#include <map>
#include <mutex>
#endif

namespace qk {

#ifdef QK_TEST_HOOKS
namespace {

struct Redirections {
    std::mutex mutex;
    std::string root;
    std::map<std::string, std::string> paths;
};

Redirections& redirections() {
    static Redirections& state = *new Redirections;  // read by workers that may outlive the test
    return state;
}

}  // namespace
#endif

std::string systemFilePath(const std::string& fixedPath) {
    if (fixedPath == sysfile::kGroup) {
        // The group file has its own path getter; an override set there wins.
        std::string groupPath = getGroupFilePath();
        // An unchanged group path falls through, so a root directory set by a test still applies
        // to it.
        if (groupPath != sysfile::kGroup) return groupPath;
    }
#ifdef QK_TEST_HOOKS
    Redirections& state = redirections();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (auto it = state.paths.find(fixedPath); it != state.paths.end()) return it->second;
    if (!state.root.empty()) return state.root + fixedPath;
#endif
    return fixedPath;
}

#ifdef QK_TEST_HOOKS
namespace test {

void setSystemFileRoot(const std::string& dir) {
    Redirections& state = redirections();
    std::lock_guard<std::mutex> lock(state.mutex);
    // The fixed paths start with a slash, so trailing ones are cut from the root: "/tmp/x/" gives
    // "/tmp/x/etc/hostname". A root of "/" ends up empty, which means no redirection.
    state.root = dir;
    while (!state.root.empty() && state.root.back() == '/') state.root.pop_back();
}

void setSystemFilePath(const std::string& fixedPath, const std::string& actualPath) {
    if (fixedPath == sysfile::kGroup) {
        // Stored in core/system and not in the table, so that code asking getGroupFilePath
        // directly gets the same path.
        setGroupFilePathForTest(actualPath);
        return;
    }
    Redirections& state = redirections();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (actualPath.empty()) {
        state.paths.erase(fixedPath);
    } else {
        state.paths[fixedPath] = actualPath;
    }
}

void resetSystemFilePaths() {
    setGroupFilePathForTest("");
    Redirections& state = redirections();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.root.clear();
    state.paths.clear();
}

}  // namespace test
#endif

}  // namespace qk
