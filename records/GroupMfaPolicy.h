#pragma once

// The group MFA policy: whether a login needs a second factor, decided from the groups the
// login user belongs to and the "user_groups" policy of the configuration.
//
//   switch (qk::checkUserGroupsMfaPolicy(user)) {
//     case qk::NotEnabled:   ...  // no group policy configured
//     case qk::PasswordOnly: ...
//     case qk::SecondFactor: ...
//   }
//
// The groups come from the operating system only (services/identity/Groups.h), never from the
// identity provider. Every successful lookup is saved in the datastore, and the saved groups stand
// in when a lookup fails. When a lookup fails and nothing is saved, the membership is unknown:
// it counts as a match under request_mfa and as no match under bypass_mfa, so an unknown
// membership always ends in a second factor, never in the password alone.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "records/MfaPolicy.h"

namespace qk {

class User;

// The answer of the group and organizational-unit policy checks.
enum PolicyAction : std::int32_t {
    NotEnabled = 0,    // the policy is not configured; the caller asks for a second factor
    PasswordOnly = 1,  // the password suffices
    SecondFactor = 2,  // a second factor is required
};

// The decision of the group policy for the login user, from a copy of the process
// Environment's configuration (so it fails as Environment::instance() does). Lookup and
// datastore failures are handled inside; anything else (an unknown policy value, for
// instance) is thrown.
PolicyAction checkUserGroupsMfaPolicy(const std::shared_ptr<User>& user);

// bypass_mfa: a member needs the password only, anybody else a second factor; request_mfa the
// other way round. Any other policy value throws qk::InvalidArgument (ZT_ENOTIMPL, component
// "resolveToPolicyAction").
PolicyAction resolveToPolicyAction(bool matched, MfaPolicy policy);

// False when the list names AzureAD groups ("AzureAD\..." in any case, or any name without a
// backslash on a computer joined to AzureAD only); every name is examined and each offending
// one is logged at WARN.
bool validateGroupBypassList(const std::vector<std::string>& groups);

// Folds one configured entry: the domain is lower-cased, and so is the group unless the domain
// names this computer (local group names compare in the exact case of the group file).
void normalizeGroupName(std::string& domain, std::string& group);

#ifdef QK_TEST_HOOKS
namespace test {
// Stand-ins for fetchUserLocalGroups and fetchUserADGroups; an empty function restores the
// real lookup. Set them before the check runs, not while it runs.
using LocalGroupsFetcher = std::function<std::set<std::string>(const std::shared_ptr<User>&)>;
using DirectoryGroupsFetcher =
    std::function<std::map<std::string, std::set<std::string>>(const std::shared_ptr<User>&, int)>;
void setGroupFetchers(LocalGroupsFetcher local, DirectoryGroupsFetcher directory);
void resetGroupFetchers();
}  // namespace test
#endif

}  // namespace qk
