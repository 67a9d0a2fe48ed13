#pragma once

// The organizational-unit (OU) MFA policy: whether a directory user needs a second factor,
// decided from where the user's distinguished name (DN) lies in the directory tree.
//
//   RdnMap ou;
//   parseRDN(ou, "OU=Sales,OU=Staff,DC=corp,DC=example,DC=com", true);
//   // ou: "dc" -> {corp, example, com}, "ou" -> {sales, staff}
//
// A user matches a configured OU when the user's DN lies in that OU or below it: the same DC
// components, and the OU's own OU path at the end (the top) of the user's OU path. The answer
// is resolved by resolveToPolicyAction exactly as for the group policy.
//
// DN grammar, in short: components "type=value" separated by commas (a trailing comma is
// allowed). A value is unquoted (it must not hold, unescaped, LF, CR, '"', '#', '+', '/', ';',
// '<', '=' or '>') or in double quotes (anything up to the next '"', commas included). In both,
// a backslash must be followed by LF, CR, '#', '+', ',', '/', ';', '<', '=' or '>'; escapes are
// checked but kept as written. Types and values are stored trimmed and lower-cased. The strict
// form (configured OUs) takes only OU and DC types; the lenient form (the user's DN) takes any.
// Every OU must come before every DC; DC without OU is refused; a DN without DC is completed
// with the computer's DNS domain when the computer is joined to a directory.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/error/ComponentExceptions.h"
#include "records/GroupMfaPolicy.h"

namespace qk {

class User;

namespace user_ou_mfa_policy {

// Attribute type (lower case) -> its values (lower case), in the order they appear in the DN.
using RdnMap = std::map<std::string, std::vector<std::string>>;

// Replaces the content of `map` with the components of `dn`. A text that breaks the grammar
// throws UserOuMfaPolicyFormatException (ZT_EINVAL, "invalid format: ..."). A DN without DC on
// a joined computer whose DNS domain cannot be had throws qk::domain::DomainException
// (ZT_EFAIL, "Unable to get Computer Domain Dns Name").
void parseRDN(RdnMap& map, const std::string& dn, bool strict);

// The user's DN stored in the datastore. No stored DN, or a datastore failure, throws the
// datastore's exception; an empty stored DN throws UserOuMfaPolicyException.
std::string getUserDN(const std::shared_ptr<User>& user);

// The decision of the OU policy for the login user, from the process Environment's
// configuration: NotEnabled on a computer joined to AzureAD only or without an OU policy; for a
// local user (who has no DN) the answer for "not in any listed OU". Throws
// UserOuMfaPolicyException for an empty user or an empty OU list, and whatever getUserDN and
// parseRDN throw; the caller answers a failure with a second factor.
PolicyAction checkUserOuMfaPolicy(const std::shared_ptr<User>& user);

// True when every OU text parses in the strict form (an empty list passes); false at the first
// one that does not. Never throws.
bool validateUserOrganizationalUnits(const std::vector<std::string>& organizationalUnits);

// Appends one value under one type, both trimmed and lower-cased.
void addRdnValue(RdnMap& map, const std::string& type, const std::string& value);

// A copy of the values of `type` (lower-cased first); std::out_of_range when there are none.
std::vector<std::string> rdnValues(const RdnMap& map, const std::string& type);

// Whether the user's DN (userMap) lies in the configured OU (ouMap) or below it. False when
// either map is empty or lacks its DC or OU values.
bool isUserInOrganizationalUnit(const RdnMap& ouMap, const RdnMap& userMap);

}  // namespace user_ou_mfa_policy

}  // namespace qk
