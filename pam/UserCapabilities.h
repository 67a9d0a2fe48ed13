#pragma once

// The second-factor methods a user may use for the login in progress.
//
//   std::vector<qk::Capability> offered = qk::GetPAMRemoteCapabilities(*user);
//
// Online the identity provider's list is taken, saved in the datastore for later offline logins
// and its HOTP counters reconciled with the stored ones; offline, or when the provider's services
// are unavailable (1387), the stored OATH capabilities whose seeds are cached stand in. The four
// Get*Capabilities filters narrow the list to what the calling platform can run and keep at most
// two knowledge-base questions. They run on the login flow's capabilities worker; the identity
// provider client and the configuration come from the process Environment.
//
// One call opens the datastore at most once: the save, the seed reads, the counter updates and
// the stored list share that connection (each open costs a full key derivation).

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "records/Capability.h"
#include "records/OATHSettings.h"
#include "records/UserNameMatch.h"

namespace qk {

class User;

using CapabilityFilter = std::function<bool(const Capability&)>;

// The identity provider's answer: the list, and whether its cloud components failed while
// listing (the list may then be incomplete).
struct OnlineCapabilities {
    std::vector<Capability> capabilities;
    bool cloud_component_error = false;
};

// Local PAM logins: the 13 base types and "fido2". Remote PAM logins and macOS: the 13 base
// types (a FIDO2 key cannot be touched from another host). Windows: the base types and "fido2".
std::vector<Capability> GetPAMCapabilities(const User& user);
std::vector<Capability> GetPAMRemoteCapabilities(const User& user);
std::vector<Capability> GetMacCapabilities(const User& user);
std::vector<Capability> GetWindowsCapabilities(const User& user);

// GetAllCapabilities narrowed by the filter, in order, with at most two "kbq" capabilities
// (chosen at random) left among the others.
std::vector<Capability> GetFilteredCapabilities(const User& user, const CapabilityFilter& filter);

// Online (with the offline fallback for 1387 and, after a cloud-component error, the stored
// capabilities the provider left out) or offline. Throws qk::Exception.
std::vector<Capability> GetAllCapabilities(const User& user);

// Asks the identity provider; saves the list unless its cloud components failed; reconciles the
// HOTP counters (a failure there is only logged); applies the seed-cache rule. A failed request
// throws qk::WrappedException "Could not retrieve user capabilities.".
OnlineCapabilities GetOnlineCapabilities(const User& user);

// The stored "oath" capabilities of the user that have a cached seed, in stored order.
std::vector<Capability> GetOfflineCapabilities(const User& user);

// The cached OATH settings of the user's stored capabilities; pass userNameMatch(user).
std::vector<OATHSettings> getCachedOATHSeeds(const std::string& userName,
                                             UserNameMatch match = UserNameMatch::IgnoreCase);

// Keeps a capability whose type is exactly one of `types`.
CapabilityFilter createFilter(const std::set<std::string>& types);

// The 13 base types: built once per process and never destroyed.
const std::set<std::string>& baseCapabilityTypes();

}  // namespace qk

#ifdef QK_TEST_HOOKS
namespace qk::test_hooks {
// A fixed seed for the knowledge-base shuffle in place of the clock's tick count; nullopt
// restores the clock. Set it while no capability listing runs.
void setKbqShuffleSeed(std::optional<std::uint64_t> seed);
}  // namespace qk::test_hooks
#endif
