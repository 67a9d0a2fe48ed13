#pragma once

// The user of a login, built from the PAM user name with an account lookup.
//
//   std::shared_ptr<qk::User> user = qk::createUser(pamUserName, configuration.ldap_timeout);
//
// Login-name forms, on host myhost in the directory domain corp.example.com:
//   bob             a local account (in /etc/passwd): domain ".", upn "bob", looked up as bob
//   carol           not local: the domain from SSSD's default_domain_suffix, or the computer's
//                   DNS name; upn carol@corp.example.com, looked up by it
//   CORP\carol      domain CORP (flat), no upn, looked up as "CORP\carol"
//   carol@corp.example.com   domain corp / corp.example.com, upn and lookup name as given
//   AzureAD\carol   refused: qk::UserCreationException 1137 "AzureAD users are not supported."
//
// The account lookup runs on a thread of its own and is abandoned after the time-out (ERROR
// "Timeout when getting user info for user '<name>'"); the user is then built without a uid,
// as for a name that has no account.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "records/User.h"
#include "services/identity/AccountDatabase.h"

namespace qk {

// Builds the login user. Every failure is thrown as qk::UserCreationException: the code and
// text of a qk::Exception, 1137 with the text of a standard exception, or 1137 "Unknown
// exception caught".
std::shared_ptr<User> createUser(const std::string& loginName, std::int32_t timeoutSeconds);

// The account of that name in the C library's account database (getpwnam_r on a thread of its
// own), or none when there is no such account or the database fails. Throws qk::TaskTimeOut
// when the lookup does not answer within the time-out.
std::optional<AccountEntry> getpwnam_with_timeout(std::int32_t timeoutSeconds,
                                                  const std::string& accountName);

}  // namespace qk
