#pragma once

// The shipped application-data layout (/opt/com.korvane.ztap, /var/opt/com.korvane.ztap) for
// real, without touching the machine's own folders: inside a forked test child, a private mount
// namespace whose /opt and /var/opt are the given (temporary) directories. Programs the child
// starts inherit the namespace.
//
//   test::TempDir opt, varOpt;
//   auto child = test::runInChild([&] {
//     test::enterPrivateHost(opt.path(), varOpt.path());
//     ...
//   });

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace qk::test {

// Why this machine cannot run such a test (not root, no /opt or /var/opt to mount over), or ""
// when it can.
std::string privateHostUnavailableReason();

// unshare(CLONE_NEWNS), every mount made private, then `opt` bound over /opt and `varOpt` over
// /var/opt. A checkout (source or build tree) below either stays visible: the folder leading to
// it is made in the new one and the original bound back there. Only for a forked child. Throws
// std::runtime_error when a step fails.
void enterPrivateHost(const std::string& opt, const std::string& varOpt);

// This checkout's source and build trees (canonical paths).
std::vector<std::filesystem::path> checkoutTrees();

// Runs `mountOver`, which mounts something over `target` (a private mount namespace only), and
// keeps each of `trees` that lies below `target` in sight: the folder of `target` that leads to it
// is held open before the mount, made again in the new one and the original bound back there.
void mountKeepingTrees(const std::string& target, const std::vector<std::filesystem::path>& trees,
                       const std::function<void()>& mountOver);

// Binds `source` over `target` keeping this checkout's trees in sight: a checkout under /opt
// (or /var/opt) keeps its built programs and fixture files in sight of the test.
void bindOverKeepingTrees(const std::string& source, const std::string& target);

}  // namespace qk::test
