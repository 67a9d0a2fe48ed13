#pragma once

// The process-wide table of login-flow resolutions, one per user identity.
//
//   qk::LoginFlow::LoginFlowStatus status =
//       qk::LoginFlowStatusCache::instance().resolve(user, kPamPlatform, key);
//
// Each resolution runs as a task on a thread of its own while the caller waits for it without a
// time limit. A request for a user whose resolution is still running with the same arguments
// shares it; a request that finds a finished one (forceNewResolution set, as the PAM front end
// always sends it) starts a new one, so a finished status is never handed out again. Two logins
// of one account that ask different things (a local and a remote one, another host, a login
// that must not take a bypass) never share: each gets a resolution of its own, side by side.
// The entry of a resolution that failed is removed, unless a newer resolution of the same user
// and arguments has replaced it meanwhile.
//
// Lock order: relaunchMutex before mapMutex, failureMutex before mapMutex; mapMutex is never held
// while a task starts or is waited for.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "pam/LoginFlowResolution.h"
#include "records/LoginFlowStatus.h"

namespace qk {

class User;

// The platform code of the PAM module.
inline constexpr int kPamPlatform = 2;

// What one authentication asks of the resolution.
struct LoginFlowKey {
    bool isOnline = false;
    bool is_remote = false;
    std::string hostIp;
    bool is_unlock_scenario = false;
    bool discardAdaptiveBypass = false;
    bool force_2fa = false;
    bool forceNewResolution = true;
    bool localSession = false;
};

// The identity of a user as the cache sees it. Equal keys always hash alike: two users are the
// same identity when they are the same object, or when uid, name, DNS and flat names are equal
// as written, the domain kinds are equal and the third names are equal ignoring case. So names
// that differ only in case are two identities.
struct UserIdentityHash {
    std::size_t operator()(const std::shared_ptr<User>& user) const;
};
struct UserIdentityEqual {
    bool operator()(const std::shared_ptr<User>& a, const std::shared_ptr<User>& b) const;
};

// The resolution the cache starts: ResolveLoginFlow's signature.
using LoginFlowResolver = std::function<LoginFlow::LoginFlowStatus(
    const std::shared_ptr<User>&, bool, bool, const std::string&, bool, bool, bool,
    CapabilitiesFunction)>;

class LoginFlowStatusCache {
public:
    // The process's cache, built on first use.
    static LoginFlowStatusCache& instance();

    LoginFlowStatusCache();
    LoginFlowStatusCache(const LoginFlowStatusCache&) = delete;
    LoginFlowStatusCache& operator=(const LoginFlowStatusCache&) = delete;

    // The status of a resolution for the user: the running one, or a new one. Throws what the
    // resolution threw (qk::Exception), and what starting it threw (std::system_error when no
    // thread starts, std::bad_alloc).
    LoginFlow::LoginFlowStatus resolve(const std::shared_ptr<User>& user, int platform,
                                       const LoginFlowKey& key);

    // Whether the user has an entry, for any arguments.
    bool hasResolution(const std::shared_ptr<User>& user);
    // Removes the user's entries; true when there was one.
    bool dropResolution(const std::shared_ptr<User>& user);

#ifdef QK_TEST_HOOKS
    // Whether any entry of the user holds a resolution that ended with an exception.
    bool holdsFailedResolution(const std::shared_ptr<User>& user);
#endif

private:
    // Everything of a request that reaches the resolution besides the user.
    struct Arguments {
        int platform = 0;
        bool isOnline = false;
        bool is_remote = false;
        std::string hostIp;
        bool is_unlock_scenario = false;
        bool discardAdaptiveBypass = false;
        bool force_2fa = false;
        bool operator==(const Arguments&) const = default;
    };
    struct Entry {
        std::shared_future<LoginFlow::LoginFlowStatus> future;
        std::uint64_t generation = 0;  // tells this resolution from any other one of the user
        Arguments arguments;
    };
    // A user's resolutions: at most one per distinct arguments, and only the latest finished one
    // of each kept until the next launch of the user sweeps finished ones away.
    using Entries = std::vector<Entry>;

    static Arguments argumentsOf(int platform, const LoginFlowKey& key);
    Entry _launch(const std::shared_ptr<User>& user, const Arguments& arguments, const LoginFlowKey& key);
    LoginFlow::LoginFlowStatus _getLFS(const std::shared_ptr<User>& user, const Entry& entry);
    // A copy of the user's entry for these arguments, when there is one.
    bool findEntry(const std::shared_ptr<User>& user, const Arguments& arguments, Entry& entry);
    // Removes the user's entry of that generation, if it is still there. Under mapMutex.
    void eraseGeneration(const std::shared_ptr<User>& user, std::uint64_t generation);

    std::unordered_map<std::shared_ptr<User>, Entries, UserIdentityHash, UserIdentityEqual> resolutions;
    std::mutex mapMutex;
    std::mutex relaunchMutex;
    std::mutex failureMutex;
    std::uint64_t lastGeneration = 0;  // under mapMutex
};

}  // namespace qk

#ifdef QK_TEST_HOOKS
namespace qk::test_hooks {
// Replaces the resolution every later _launch starts; an empty function restores
// ResolveLoginFlow. Set it while no resolution starts.
void setLoginFlowResolver(LoginFlowResolver resolver);
// Called on the waiting thread when its resolution has failed, before the entry is looked at for
// removal; an empty function removes it.
void setFailedResolutionHook(std::function<void()> hook);
}  // namespace qk::test_hooks
#endif
