#pragma once

// The user of one login, and the rules by which a login-name text is read.
//
// Users are made with std::make_shared and passed as std::shared_ptr<qk::User>; the login
// flow's worker threads hold copies of that pointer. The fields are set while the user is built
// and only read afterwards, from any thread, with one exception: loginFlowStatus, which is read
// and written only while statusMutex is held.
//
//   auto bypass = std::make_shared<qk::LightweightUser>("CORP\\alice");
//   qk::qualifiedUserName(*bypass);   // "CORP\alice"
//
// Login-name forms (getUserNameKind):
//   user            UsernameOnly
//   domain\user     DownLevel ("AzureAD\user": AzureAD)
//   user@domain     Upn (AzureAD on a computer joined to AzureAD only)

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/util/SecureBuffer.h"
#include "records/Domain.h"
#include "records/LoginFlowStatus.h"
#include "records/UserNameMatch.h"

namespace qk {

class User {
public:
    // Every text empty, no password, a non-local domain with empty names, no status.
    User();
    virtual ~User();

    User(const User&) = delete;
    User& operator=(const User&) = delete;

    // A copy of `name`.
    virtual std::string getName() const;

    std::string name;      // the account name without any domain part
    std::string upn;       // the account name, "@" and the DNS domain name; may be empty
    std::string uid;       // numeric user id in decimal; empty when no account was found
    SecureBuffer password; // the login password (wiped on release); nothing here fills it
    Domain domain;

    // Guards loginFlowStatus, and nothing else.
    std::mutex statusMutex;
    std::optional<LoginFlow::LoginFlowStatus> loginFlowStatus;
};

// A user built from a name text alone, without any account lookup (for instance one entry of
// the configured user-bypass list):
//   domain\user   name = user, domain from `domain` as a flat name, no upn
//   user@domain   upn = the whole text, no name, domain from `domain` as a DNS name
//   anything else name = the text, domain from the computer's flat name (so a bare name is an
//                 account of the computer's directory domain; ".\user" names a local one)
class LightweightUser : public User {
public:
    explicit LightweightUser(const std::string& text);
};

// The form of a login-name text.
enum class UserNameKind : int {
    AzureAD = 0,       // "AzureAD\user"; "user@domain" on a computer joined to AzureAD only
    Upn = 1,           // "user@domain"
    DownLevel = 2,     // "domain\user" for any other domain text, the empty one included
    UsernameOnly = 3,  // a bare name, or the empty text
};

UserNameKind getUserNameKind(const std::string& text);

// (domain, user) of "user@domain": the text is cut at every "@" and the first two pieces taken
// ("a@b@c" gives (b, a)); (defaultDomain, text) when there is no "@".
std::pair<std::string, std::string> splitUpn(const std::string& text,
                                             const std::string& defaultDomain);

// (domain, user) of "domain\user": the text is cut at every backslash and the first two pieces
// taken; (defaultDomain, text) when there is no backslash.
std::pair<std::string, std::string> splitDownLevelName(const std::string& text,
                                                       const std::string& defaultDomain);

// "flat\name" when both are non-empty, otherwise the name alone.
std::string qualifiedUserName(const User& user);

// The upn when set, else name + "@" + the DNS name, or + "@" + the flat name when the DNS name
// is empty.
std::string userPrincipalName(const User& user);

// Whether the login user matches an entry of the configuration's user_bypass list, taken from
// a copy of the process Environment's configuration (so it fails as Environment::instance()
// does). An entry with a upn matches by principal name exactly; when both domains are local,
// by name exactly (account names of this computer are case-sensitive); otherwise by flat name
// and name, both ignoring case.
bool isSameUserAsCurrent(const User& loginUser);

// How the datastore must compare this user's name with the names its rows are stored under:
// exactly for an account of this computer, ignoring case for a directory account.
UserNameMatch userNameMatch(const User& user);

// Writes the user's identity (uid as sid, flat name, name, upn) and the given local-bind
// account sid to the datastore's userinfo table; never throws (a failure leaves a DEBUG line).
void saveUserInfo(const User& user, const std::string& localBindAccountSid);

}  // namespace qk
