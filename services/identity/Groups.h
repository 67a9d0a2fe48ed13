#pragma once

// The groups of a login user in the operating system, for the group MFA policy.
//
//   std::set<std::string> local = qk::fetchUserLocalGroups(user);
//   std::map<std::string, std::set<std::string>> directory =
//       qk::fetchUserADGroups(user, configuration.ldap_timeout);
//
// Local groups are those of the user's groups that the group file (/etc/group) lists, by name
// exactly as written there. Every other group of the user is a directory group: its name comes
// from the C library's group database, lower-cased, and it is filed under its domain's DNS name
// (lower case):
//   "domain users@corp.example.com"  under corp.example.com as "domain users"
//   "corp\sales"                     under the DNS name of CORP as "sales"
//   "staff"                          under the computer's DNS name
//   "builtin\users"                  left out
//
// Each database call runs on a thread of its own with a bounded wait
// (services/identity/TaskTimeout.h), so a slow directory delays the caller by at most the time-out;
// a lookup that runs out of time throws qk::TaskTimeOut and is left to finish by itself. Both
// functions catch nothing: every failure reaches the caller, who keeps the groups stored by earlier
// logins instead.

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "records/User.h"

namespace qk {

// Throws qk::Exception 1046 "User without id" for a user without uid; qk::Exception 1137
// (component "UserGroups") when the group file cannot be opened, the account is unknown or its
// group list cannot be read; the standard conversion exceptions for a uid text or a group id
// in the group file that is not a number; qk::TaskTimeOut after 30 seconds.
std::set<std::string> fetchUserLocalGroups(const std::shared_ptr<User>& user);

// The same failures, with the time-out given (the configuration's ldap_timeout), for the
// group-id lookup and again for the group-name lookup; a group-name lookup that runs out of
// time is logged at ERROR ("Timeout when getting group names from AD.") before its
// qk::TaskTimeOut goes on, and one that fails with a database error throws qk::Exception 1137.
// A time-out of 0 or less looks nothing up and gives the empty map.
std::map<std::string, std::set<std::string>> fetchUserADGroups(const std::shared_ptr<User>& user,
                                                               std::int32_t timeoutSeconds);

#ifdef QK_TEST_HOOKS
namespace test {
// Sets the time-out of fetchUserLocalGroups' lookups (30 seconds unless set); returns the
// previous value.
std::int32_t setLocalGroupsTimeoutForTest(std::int32_t seconds);
}  // namespace test
#endif

}  // namespace qk
