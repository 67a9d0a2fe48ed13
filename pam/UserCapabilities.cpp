/*
 * Builds the list of second factors a user may choose from, taken from the identity provider when
 * it is online and from the local datastore otherwise. The platform functions differ in the type
 * filter they give GetFilteredCapabilities, which applies it to the result of GetAllCapabilities
 * and then thins out the "kbq" entries. An online listing also saves what it received, levels the
 * HOTP counters and may narrow the choice to OATH methods. Each listing creates one StoreSession
 * and passes it down, so its steps share a single open datastore.
 */
#include "pam/UserCapabilities.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <random>
#include <utility>

#include "records/Environment.h"
#include "core/error/ErrorCodes.h"
#include "core/error/ErrorTable.h"
#include "core/error/Exception.h"
#include "core/log/Log.h"
#include "core/log/TraceScope.h"
#include "core/util/ControlCharacters.h"
#include "network/idp/Authenticator.h"
#include "records/User.h"
#include "storage/DataStore.h"
#include "storage/DataStoreExceptions.h"
#include "storage/tables/CapabilitiesTable.h"
#include "storage/tables/OATHTable.h"

#ifdef QK_TEST_HOOKS
#include <atomic>
#endif

namespace qk {

namespace {

constexpr const char kOath[] = "oath";
constexpr const char kHotp[] = "hotp";
constexpr const char kKbq[] = "kbq";
constexpr std::size_t kMaxKbqCapabilities = 2;

#ifdef QK_TEST_HOOKS
std::atomic<bool> fixedSeedSet{false};
std::atomic<std::uint64_t> fixedSeed{0};
#endif

// The datastore of one listing, opened when first needed and shared by its steps. A failed open
// is thrown where the step needed it and tried again by the next step.
class StoreSession {
public:
    DataStore& get() {
        // Assigned only after the constructor succeeds, so a throw leaves the pointer null and the
        // next call opens afresh.
        if (!store_) store_ = std::make_unique<DataStore>();
        return *store_;
    }

private:
    std::unique_ptr<DataStore> store_;
};

std::vector<OATHSettings> cachedSeeds(const std::string& userName, UserNameMatch match, StoreSession& session) {
    TraceScope scope("getCachedOATHSeeds");
    OATHTable table(session.get().db, std::string());
    return table.GetUserOATHSettings(userName, match);
}

std::vector<Capability> offlineCapabilities(const User& user, StoreSession& session) {
    TraceScope scope("GetOfflineCapabilities");
    const std::string name = user.getName();
    std::vector<Capability> stored;
    {
        TraceScope step("getCapabilitiesList");
        CapabilitiesTable table(session.get().db, name, userNameMatch(user));
        stored = table.GetCapabilitiesList(kOath);
    }
    const std::vector<OATHSettings> seeds = cachedSeeds(name, userNameMatch(user), session);
    std::vector<Capability> result;
    // Keeps the stored order and drops what has no cached seed: with A and B stored and seeds for
    // B and C, only B is offered.
    for (const Capability& capability : stored) {
        const bool seeded = std::any_of(seeds.begin(), seeds.end(), [&](const OATHSettings& seed) {
            return seed.capability_id == capability.capability_id;
        });
        if (seeded) result.push_back(capability);
    }
    return result;
}

// Brings both sides to the higher HOTP counter of each cached "hotp" seed. Any program failure
// ends the step with an ERROR line: the listing itself stands.
void syncHOTPCounters(const User& user, const std::vector<Capability>& capabilities,
                      Authenticator& authenticator, StoreSession& session,
                      std::optional<std::vector<OATHSettings>>& seedsRead) {
    TraceScope scope("syncHOTPCounters");
    try {
        // Handed out before any counter is touched, so a later sync failure still leaves the
        // caller this reading. If the read itself fails with an Exception, it stays unset and
        // onlineCapabilities reads again, outside this handler.
        seedsRead = cachedSeeds(user.getName(), userNameMatch(user), session);
        for (const OATHSettings& seed : *seedsRead) {
            if (seed.token_type != kHotp) continue;
            for (const Capability& capability : capabilities) {
                if (capability.capability_id != seed.capability_id) continue;
                const std::int64_t remote = capability.counter;
                const std::int64_t local = seed.interval_counter;
                // Example: server at 5 and seed at 8 sends the seed to the server; server at 8 and
                // seed at 5 writes 8 to the datastore. Equal counters need neither.
                if (remote < local) {
                    const int rc = authenticator.SyncHOTPCounter(user, seed);
                    if (rc != 0) {
                        throw WrappedException(findErrorInfo(&rc), rc,
                                               "Sync hotp id '" + capability.capability_id +
                                                   "' counter to server");
                    }
                } else if (remote > local) {
                    try {
                        OATHTable table(session.get().db, capability.capability_id);
                        table.UpdateHOTPCounter(remote);
                    } catch (...) {
                        throw DataStoreException(ZT_EFAIL, "Sync hotp id '" +
                                                               capability.capability_id +
                                                               "' counter to datastore");
                    }
                }
            }
        }
    } catch (const Exception& e) {
        logLine(log::ERROR, "Couldn't sync HOTP counters: ", e.what(), " (error=", e.code(), ")");
    }
}

OnlineCapabilities onlineCapabilities(const User& user, StoreSession& session) {
    TraceScope scope("GetOnlineCapabilities");
    const std::shared_ptr<Authenticator> authenticator = identityProvider();
    OnlineCapabilities result;
    const int rc =
        authenticator->RetrieveCapabilities(user, result.capabilities, result.cloud_component_error);
    if (rc != 0) {
        throw WrappedException(findErrorInfo(&rc), rc, "Could not retrieve user capabilities.");
    }
    const std::string name = user.getName();
    // A list that came with a cloud component error is not saved; the one stored earlier stays,
    // and GetAllCapabilities merges from it.
    if (!result.cloud_component_error) {
        TraceScope step("saveCapabilitiesList");
        CapabilitiesTable table(session.get().db, name, userNameMatch(user));
        table.SetCapabilitiesList(result.capabilities);
    } else {
        logLine(log::WARN,
                "There was an error on the cloud components of IDP when getting the list of second "
                "factorsuser can still login with other factors if they are available");
    }

    std::optional<std::vector<OATHSettings>> seeds;
    // Runs before the early returns below, so counters are levelled even when the seed cache is
    // off.
    syncHOTPCounters(user, result.capabilities, *authenticator, session, seeds);

    // Without the seed cache the check on cached seeds further down does not apply, and the list
    // is returned whole.
    if (!Environment::instance()->configuration.store_seeds) {
        logLine(log::WARN,
                "Seeds cache is disabled by configuration. User can use any available second "
                "factor method.");
        return result;
    }
    // The counter step leaves the set of cached seeds as it found it: its reading stands.
    if (!seeds) seeds = cachedSeeds(name, userNameMatch(user), session);
    // Escaped because the name goes into log lines, where a line break in it would otherwise start
    // a new one.
    const std::string shownName = escapeControlCharacters(name);
    // One cached seed is enough for the full list, whichever capability it belongs to.
    if (!seeds->empty()) {
        logLine(log::DEBUG, "User ", shownName, " has cached seeds.");
        return result;
    }
    const auto isOath = [](const Capability& capability) { return capability.type == kOath; };
    // Narrowing now would leave nothing to choose from, so the list stays whole.
    if (std::none_of(result.capabilities.begin(), result.capabilities.end(), isOath)) {
        logLine(log::DEBUG, "User ", shownName,
                " does not have any cached seed but none of the second factors registered are "
                "OATH-based.",
                " User can use any available second factor method.");
        return result;
    }
    logLine(log::DEBUG,
            "No OATH seeds cached and user has OATH-based methods available, user ", shownName,
            " must use one of them");
    // With oath, push and sms listed and no seed cached, only oath remains.
    std::vector<Capability> oathOnly;
    std::copy_if(result.capabilities.begin(), result.capabilities.end(),
                 std::back_inserter(oathOnly), isOath);
    result.capabilities = std::move(oathOnly);
    return result;
}

std::uint64_t kbqShuffleSeed() {
#ifdef QK_TEST_HOOKS
    if (fixedSeedSet.load()) return fixedSeed.load();
#endif
    // The clock lets the chosen pair of questions vary from one listing to the next.
    return static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
}

// Keeps at most two "kbq" capabilities, chosen by a shuffle; the rest keep their order.
void limitKnowledgeBaseQuestions(std::vector<Capability>& capabilities) {
    std::vector<std::string> kbqIds;
    for (const Capability& capability : capabilities) {
        if (capability.type == kKbq) kbqIds.push_back(capability.capability_id);
    }
    if (kbqIds.empty()) return;
    // The minimal standard generator (16807, 2^31 - 1); it takes a seed of 0 as 1.
    std::minstd_rand0 generator(static_cast<std::minstd_rand0::result_type>(
        kbqShuffleSeed() % std::minstd_rand0::modulus));
    // Works on a separate list of ids, which is how the capabilities themselves stay in order. The
    // seed was reduced below the modulus first, since the generator's seed type may be narrower
    // than 64 bits.
    std::shuffle(kbqIds.begin(), kbqIds.end(), generator);
    // The min keeps resize from growing the list: a single question stays one id instead of
    // gaining an empty one.
    kbqIds.resize(std::min(kbqIds.size(), kMaxKbqCapabilities));
    std::erase_if(capabilities, [&](const Capability& capability) {
        return capability.type == kKbq &&
               std::find(kbqIds.begin(), kbqIds.end(), capability.capability_id) == kbqIds.end();
    });
}

// The set is taken by value, so the shared one behind baseCapabilityTypes never changes.
std::set<std::string> withFido2(std::set<std::string> types) {
    types.insert("fido2");
    return types;
}

}  // namespace

const std::set<std::string>& baseCapabilityTypes() {
    // Never destroyed: a detached worker of a login may still filter while the process exits.
    static const std::set<std::string>* const types = new std::set<std::string>{
        "call", "sms", "email", "oath", "push", "push_accept", "push_accept_symbol",
        "push_accept_biometric", "push_accept_link", "help_desk", "kbq", "yubikey", "pin"};
    return *types;
}

CapabilityFilter createFilter(const std::set<std::string>& types) {
    // The filter captures its own copy of the set, so it stays usable after the caller's set is
    // gone.
    return [types](const Capability& capability) { return types.count(capability.type) != 0; };
}

std::vector<Capability> GetPAMCapabilities(const User& user) {
    TraceScope scope("GetPAMCapabilities");
    return GetFilteredCapabilities(user, createFilter(withFido2(baseCapabilityTypes())));
}

std::vector<Capability> GetPAMRemoteCapabilities(const User& user) {
    TraceScope scope("GetPAMRemoteCapabilities");
    // Unlike GetPAMCapabilities, this leaves fido2 out, so such a capability never reaches the
    // result.
    return GetFilteredCapabilities(user, createFilter(baseCapabilityTypes()));
}

std::vector<Capability> GetMacCapabilities(const User& user) {
    TraceScope scope("GetMacCapabilities");
    return GetFilteredCapabilities(user, createFilter(baseCapabilityTypes()));
}

std::vector<Capability> GetWindowsCapabilities(const User& user) {
    TraceScope scope("GetWindowsCapabilities");
    return GetFilteredCapabilities(user, createFilter(withFido2(baseCapabilityTypes())));
}

std::vector<Capability> GetFilteredCapabilities(const User& user, const CapabilityFilter& filter) {
    TraceScope scope("GetFilteredCapabilities");
    const std::vector<Capability> all = GetAllCapabilities(user);
    std::vector<Capability> result;
    std::copy_if(all.begin(), all.end(), std::back_inserter(result), filter);
    // Done after the type filter, so that a question the filter rejects cannot take one of the two
    // places.
    limitKnowledgeBaseQuestions(result);
    logLine(log::DEBUG, "There are ", result.size(), " valid capabilities after applying filter");
    return result;
}

std::vector<Capability> GetAllCapabilities(const User& user) {
    TraceScope scope("GetAllCapabilities");
    StoreSession session;
    if (identityProvider()->IsOnline()) {
        std::optional<OnlineCapabilities> online;
        try {
            online = onlineCapabilities(user, session);
        } catch (const Exception& e) {
            // Only an unavailable service falls back to the offline list; any other failure, such
            // as a datastore error while saving, goes to the caller.
            if (e.code() != ZT_AUTH_STATUS_SERVICE_UNAVAILABLE) throw;
            logLine(log::WARN, "IDP services unavailable considering offline login...");
        }
        if (online) {
            logLine(log::DEBUG, "There are ", online->capabilities.size(),
                    " online capabilities available");
            // The move is spelled out because a member reached through the optional is not moved
            // from on return by itself.
            if (!online->cloud_component_error) return std::move(online->capabilities);
            logLine(log::DEBUG, "Cloud component error on IDP, including offline capabilities");
            std::vector<Capability> result = std::move(online->capabilities);
            // Online entries come first and win over stored ones with the same id: online A, B
            // with stored B, C gives A, B, C. The loop owns the returned vector, so its elements
            // can be moved out.
            for (Capability& stored : offlineCapabilities(user, session)) {
                const bool listed = std::any_of(result.begin(), result.end(), [&](const Capability& c) {
                    return c.capability_id == stored.capability_id;
                });
                if (!listed) result.push_back(std::move(stored));
            }
            logLine(log::DEBUG, "There are ", result.size(), " capabilities available");
            return result;
        }
    }
    // Reached when the provider is offline or its service was unavailable; the session, if already
    // opened, is used again.
    std::vector<Capability> result = offlineCapabilities(user, session);
    logLine(log::DEBUG, "There are ", result.size(), " offline capabilities available");
    return result;
}

OnlineCapabilities GetOnlineCapabilities(const User& user) {
    StoreSession session;
    return onlineCapabilities(user, session);
}

std::vector<Capability> GetOfflineCapabilities(const User& user) {
    StoreSession session;
    return offlineCapabilities(user, session);
}

std::vector<OATHSettings> getCachedOATHSeeds(const std::string& userName, UserNameMatch match) {
    StoreSession session;
    return cachedSeeds(userName, match, session);
}

#ifdef QK_TEST_HOOKS
void test_hooks::setKbqShuffleSeed(std::optional<std::uint64_t> seed) {
    // The seed is stored before the flag, so a reader that sees the flag newly set also finds the
    // seed.
    fixedSeed.store(seed.value_or(0));
    fixedSeedSet.store(seed.has_value());
}
#endif

}  // namespace qk
