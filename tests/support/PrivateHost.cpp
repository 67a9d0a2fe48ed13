/*
 * Replaces /opt and /var/opt inside a private mount namespace while keeping the checkout
 * reachable. enterPrivateHost() detaches the mounts first, then binds each directory through
 * bindOverKeepingTrees(), which hands the mount call to mountKeepingTrees(). That function opens
 * the folders to preserve, lets the mount happen and binds them back on top.
 */
#include "tests/support/PrivateHost.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <utility>
#include <vector>

namespace qk::test {

namespace {

bool isDirectory(const char* path) {
  struct stat info {};
  return ::stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

void check(int rc, const std::string& step) {
  if (rc != 0) throw std::runtime_error(step + ": " + std::strerror(errno));
}

}  // namespace

std::string privateHostUnavailableReason() {
  if (::geteuid() != 0) return "needs root: mounts over /opt and /var/opt";
  if (!isDirectory("/opt") || !isDirectory("/var/opt")) {
    return "this machine has no /opt or /var/opt to mount over";
  }
  return "";
}

namespace fs = std::filesystem;

std::vector<fs::path> checkoutTrees() {
  std::vector<fs::path> trees;
  for (const char* tree : {QK_TEST_SOURCE_TREE, QK_TEST_BUILD_TREE}) {
    std::error_code error;
    // Resolving symbolic links here and for the target lets the paths be compared component by
    // component.
    const fs::path real = fs::weakly_canonical(tree, error);
    if (!error && real.is_absolute()) trees.push_back(real);
  }
  return trees;
}

void mountKeepingTrees(const std::string& target, const std::vector<fs::path>& trees,
                       const std::function<void()>& mountOver) {
  const fs::path covered = fs::weakly_canonical(target);
  std::vector<std::pair<fs::path, int>> kept;
  for (const fs::path& tree : trees) {
    const auto rest = std::mismatch(covered.begin(), covered.end(), tree.begin(), tree.end());
    // Skips a tree outside the target, or equal to it. With target /opt and tree /opt/work/qk, the
    // mismatch stops at "work", so /opt/work is what gets kept.
    if (rest.first != covered.end() || rest.second == tree.end()) continue;
    const fs::path top = covered / *rest.second;
    // Two trees under the same top folder need one bind only.
    if (std::any_of(kept.begin(), kept.end(), [&](const auto& entry) { return entry.first == top; })) continue;
    // The descriptor must be taken before mountOver(), since afterwards the same path leads into
    // the new mount.
    const int fd = ::open(top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("open " + top.string() + ": " + std::strerror(errno));
    kept.emplace_back(top, fd);
  }
  mountOver();
  for (const auto& [top, fd] : kept) {
    std::error_code error;
    // An error here is not checked, because the bind below then fails and reports it.
    fs::create_directories(top, error);
    const std::string held = "/proc/self/fd/" + std::to_string(fd);
    const int rc = ::mount(held.c_str(), top.c_str(), nullptr, MS_BIND | MS_REC, nullptr);
    // close() may change errno, which check() reads for its message.
    const int saved = errno;
    ::close(fd);
    errno = saved;
    check(rc, "bind " + top.string() + " back over " + target);
  }
}

void bindOverKeepingTrees(const std::string& source, const std::string& target) {
  mountKeepingTrees(target, checkoutTrees(), [&] {
    check(::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr), "bind " + target);
  });
}

void enterPrivateHost(const std::string& opt, const std::string& varOpt) {
  check(::unshare(CLONE_NEWNS), "unshare");
  // Without this, mounts made here could propagate to the machine's own namespace where / is
  // shared.
  check(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), "private /");
  bindOverKeepingTrees(opt, "/opt");
  bindOverKeepingTrees(varOpt, "/var/opt");
}

}  // namespace qk::test
