/*
 * Lets simultaneous logins of one user share a running resolution and starts a new one when the
 * matching entry is finished or absent. The public path is resolve, which finds or launches an
 * entry, keeps a copy of it and then waits on the copy's shared future with no lock held.
 * relaunchMutex makes the lookup and the launch one step, while mapMutex covers only the short
 * accesses to the table. Each launch gets a new generation number, by which a waiter whose
 * resolution failed removes exactly that entry and not a successor.
 */
#include "pam/LoginFlowStatusCache.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <thread>
#include <utility>

#include "core/log/Log.h"
#include "core/log/TraceScope.h"
#include "core/util/ControlCharacters.h"
#include "pam/UserCapabilities.h"
#include "records/User.h"

namespace qk {

using LoginFlow::LoginFlowStatus;

namespace {

constexpr std::size_t kGoldenRatio32 = 0x9e3779b9u;
constexpr std::uint64_t kMixMultiplier = 0xe9846af9b1a615dULL;

// The running seed enters each step shifted, so the order of the calls matters: the same strings
// in swapped fields generally give different hashes.
void hashCombine(std::size_t& seed, std::size_t value) {
    seed ^= value + kGoldenRatio32 + (seed << 6) + (seed >> 2);
}

// Compares byte by byte under the current C locale. The casts are needed because std::tolower is
// undefined for negative char values other than EOF.
bool equalIgnoringCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// Serves the trace lines only; whether resolve shares or relaunches does not depend on this text.
const char* forcedText(const LoginFlowKey& key) { return key.forceNewResolution ? "forced" : ""; }

#ifdef QK_TEST_HOOKS
std::mutex resolverMutex;
// The object is allocated once and never deleted, so no destructor takes it away during process
// exit.
LoginFlowResolver& replacedResolver() {
    static LoginFlowResolver* const resolver = new LoginFlowResolver;
    return *resolver;
}
std::function<void()>& failedResolutionHook() {
    static std::function<void()>* const hook = new std::function<void()>;
    return *hook;
}
void runFailedResolutionHook() {
    // The hook is copied under the lock and called after its release, so a hook that blocks or
    // installs another hook does not deadlock on resolverMutex.
    std::function<void()> hook;
    {
        const std::lock_guard<std::mutex> lock(resolverMutex);
        hook = failedResolutionHook();
    }
    if (hook) hook();
}
#else
void runFailedResolutionHook() {}
#endif

// Returns a copy, so a resolution already launched keeps its resolver when a test replaces it
// afterwards.
LoginFlowResolver currentResolver() {
#ifdef QK_TEST_HOOKS
    {
        const std::lock_guard<std::mutex> lock(resolverMutex);
        if (replacedResolver()) return replacedResolver();
    }
#endif
    return &ResolveLoginFlow;
}

// The remote flag matters only for the PAM platform. A platform that is neither kPamPlatform nor 1
// gets the Windows source.
CapabilitiesFunction capabilitySource(int platform, bool is_remote) {
    if (platform == kPamPlatform) return is_remote ? &GetPAMRemoteCapabilities : &GetPAMCapabilities;
    if (platform == 1) return &GetMacCapabilities;
    return &GetWindowsCapabilities;
}

}  // namespace

// isLocal and the third domain name are left out of the hash. Users that differ only there collide
// and are told apart by UserIdentityEqual, which is allowed; the third name could not be hashed as
// written, because it is compared ignoring case.
std::size_t UserIdentityHash::operator()(const std::shared_ptr<User>& user) const {
    std::size_t seed = std::hash<std::string>()(user->uid) + kGoldenRatio32;
    seed = static_cast<std::size_t>(static_cast<std::uint64_t>(seed) * kMixMultiplier);
    hashCombine(seed, std::hash<std::string>()(user->name));
    hashCombine(seed, std::hash<std::string>()(user->domain.dnsName));
    hashCombine(seed, std::hash<std::string>()(user->domain.flatName));
    return seed;
}

bool UserIdentityEqual::operator()(const std::shared_ptr<User>& a, const std::shared_ptr<User>& b) const {
    if (a == b) return true;
    // Exactly the hash's inputs as written, so that equal keys never hash apart.
    return a->uid == b->uid && a->name == b->name && a->domain.dnsName == b->domain.dnsName &&
           a->domain.flatName == b->domain.flatName && a->domain.isLocal == b->domain.isLocal &&
           equalIgnoringCase(a->domain.extra, b->domain.extra);
}

LoginFlowStatusCache& LoginFlowStatusCache::instance() {
    static LoginFlowStatusCache cache;
    return cache;
}

LoginFlowStatusCache::LoginFlowStatusCache() : resolutions(1) { resolutions.max_load_factor(1.0f); }

// Looks at the user alone, so an entry with quite different arguments also gives true. resolve
// must therefore still call findEntry.
bool LoginFlowStatusCache::hasResolution(const std::shared_ptr<User>& user) {
    const std::lock_guard<std::mutex> lock(mapMutex);
    const auto found = resolutions.find(user);
    if (found == resolutions.end()) return false;
    return std::any_of(found->second.begin(), found->second.end(),
                       [](const Entry& entry) { return entry.future.valid(); });
}

// Only the table forgets the resolutions. A running task goes on, and logins already waiting keep
// their own copy of the future and still get its result.
bool LoginFlowStatusCache::dropResolution(const std::shared_ptr<User>& user) {
    const std::lock_guard<std::mutex> lock(mapMutex);
    return resolutions.erase(user) != 0;
}

// forceNewResolution and localSession are not carried over, so two requests that differ only in
// them count as equal and can share a running resolution.
LoginFlowStatusCache::Arguments LoginFlowStatusCache::argumentsOf(int platform, const LoginFlowKey& key) {
    Arguments arguments;
    arguments.platform = platform;
    arguments.isOnline = key.isOnline;
    arguments.is_remote = key.is_remote;
    arguments.hostIp = key.hostIp;
    arguments.is_unlock_scenario = key.is_unlock_scenario;
    arguments.discardAdaptiveBypass = key.discardAdaptiveBypass;
    arguments.force_2fa = key.force_2fa;
    return arguments;
}

// The entry is copied out so that the caller can wait on its future after mapMutex is released,
// even if the table entry is erased meanwhile.
bool LoginFlowStatusCache::findEntry(const std::shared_ptr<User>& user, const Arguments& arguments, Entry& entry) {
    const std::lock_guard<std::mutex> lock(mapMutex);
    const auto found = resolutions.find(user);
    if (found == resolutions.end()) return false;
    for (const Entry& candidate : found->second) {
        if (candidate.future.valid() && candidate.arguments == arguments) {
            entry = candidate;
            return true;
        }
    }
    return false;
}

// Goes by generation because the arguments would also match a replacement. If generation 5 failed
// and 6 has taken its place, erasing 5 removes nothing. A user left without entries is removed
// from the table as well.
void LoginFlowStatusCache::eraseGeneration(const std::shared_ptr<User>& user, std::uint64_t generation) {
    const auto found = resolutions.find(user);
    if (found == resolutions.end()) return;
    std::erase_if(found->second, [generation](const Entry& entry) { return entry.generation == generation; });
    if (found->second.empty()) resolutions.erase(found);
}

LoginFlowStatus LoginFlowStatusCache::resolve(const std::shared_ptr<User>& user, int platform,
                                              const LoginFlowKey& key) {
    TraceScope scope("resolve", forcedText(key));
    const Arguments arguments = argumentsOf(platform, key);
    Entry entry;
    if (hasResolution(user)) {
        logLine(log::DEBUG, "Trying to relaunch login flow resolution ", "by external force resolution request");
        // Held over both the lookup and the launch, so that two equal requests cannot each find
        // the old entry finished and start two resolutions. It is released before the wait in
        // _getLFS.
        const std::lock_guard<std::mutex> relaunch(relaunchMutex);
        if (!findEntry(user, arguments, entry)) {
            // Removed after a failure since the check, or running for a login that asks
            // something else: a resolution of this login's own.
            entry = _launch(user, arguments, key);
        } else if (entry.future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            logLine(log::DEBUG, "Relaunch login flow resolution already done by another request");
        } else {
            {
                TraceScope invalidate("invalidateLFResolutionForUser");
                const std::lock_guard<std::mutex> lock(mapMutex);
                eraseGeneration(user, entry.generation);
            }
            entry = _launch(user, arguments, key);
        }
    } else {
        const std::lock_guard<std::mutex> relaunch(relaunchMutex);
        // Looked up again under the lock, because another login may have launched the same
        // resolution since hasResolution answered.
        if (!findEntry(user, arguments, entry)) entry = _launch(user, arguments, key);
    }
    return _getLFS(user, entry);
}

// Both calls in resolve hold relaunchMutex, which keeps an equal request from launching again
// between the thread start and the entry's insertion.
LoginFlowStatusCache::Entry LoginFlowStatusCache::_launch(const std::shared_ptr<User>& user,
                                                          const Arguments& arguments, const LoginFlowKey& key) {
    TraceScope scope("_launch", forcedText(key));
    const LoginFlowResolver resolver = currentResolver();
    // The task captures copies and nothing of the cache itself, so it can outlast both the calling
    // login and its table entry.
    std::packaged_task<LoginFlowStatus()> task(
        [resolver, user, arguments, source = capabilitySource(arguments.platform, arguments.is_remote)] {
            return resolver(user, arguments.isOnline, arguments.is_remote, arguments.hostIp,
                            arguments.is_unlock_scenario, arguments.discardAdaptiveBypass, arguments.force_2fa,
                            source);
        });
    Entry entry;
    entry.arguments = arguments;
    entry.future = task.get_future().share();
    // A detached thread owning the task: nothing here waits for it to end, not even the
    // destruction of the last future at process exit.
    std::thread(std::move(task)).detach();
    const std::lock_guard<std::mutex> lock(mapMutex);
    entry.generation = ++lastGeneration;
    Entries& entries = resolutions[user];
    // Finished resolutions are never handed out again: only running ones are worth keeping.
    std::erase_if(entries, [](const Entry& old) {
        return !old.future.valid() || old.future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    });
    entries.push_back(entry);
    return entry;
}

LoginFlowStatus LoginFlowStatusCache::_getLFS(const std::shared_ptr<User>& user, const Entry& entry) {
    TraceScope scope("_getLFS", "user=", escapeControlCharacters(qualifiedUserName(*user)));
    try {
        // A shared future can be read by several waiters: each gets its own copy of the status, or
        // the same exception rethrown.
        return entry.future.get();
    } catch (...) {
        runFailedResolutionHook();
        const std::lock_guard<std::mutex> failure(failureMutex);
        const std::lock_guard<std::mutex> lock(mapMutex);
        // Every waiter of a failed resolution comes through here. The first removes the entry, and
        // the others find that generation gone and change nothing.
        eraseGeneration(user, entry.generation);
        throw;
    }
}

#ifdef QK_TEST_HOOKS
bool LoginFlowStatusCache::holdsFailedResolution(const std::shared_ptr<User>& user) {
    // Works on a copy so that get, which may rethrow the stored exception, runs without mapMutex.
    // Unfinished entries are skipped, as get would block on them.
    Entries entries;
    {
        const std::lock_guard<std::mutex> lock(mapMutex);
        const auto found = resolutions.find(user);
        if (found != resolutions.end()) entries = found->second;
    }
    for (const Entry& entry : entries) {
        if (!entry.future.valid() || entry.future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            continue;
        }
        try {
            entry.future.get();
        } catch (...) {
            return true;
        }
    }
    return false;
}

void test_hooks::setFailedResolutionHook(std::function<void()> hook) {
    const std::lock_guard<std::mutex> lock(resolverMutex);
    failedResolutionHook() = std::move(hook);
}

void test_hooks::setLoginFlowResolver(LoginFlowResolver resolver) {
    const std::lock_guard<std::mutex> lock(resolverMutex);
    replacedResolver() = std::move(resolver);
}
#endif

}  // namespace qk
