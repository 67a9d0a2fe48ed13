/*
 * Reads login-name texts and decides whether a login user is named in the bypass list. The
 * LightweightUser constructor and getUserNameKind both look for a backslash first and an at sign
 * second, and have to keep that order in step. isSameUserAsCurrent builds a LightweightUser from
 * one bypass entry after another until one matches; the fields which the constructor filled in
 * then decide how matchesBypassEntry compares.
 */
#include "records/User.h"


#include "core/log/Log.h"
#include "core/util/ControlCharacters.h"
#include "core/util/StringUtils.h"
#include "records/ComputerDomain.h"
#include "records/Configuration.h"
#include "records/Environment.h"

namespace qk {

namespace {

// (domain, user) from the first two pieces of the text cut at `separator`; the piece order
// says which of the two comes first in the text.
std::pair<std::string, std::string> splitName(const std::string& text, char separator,
                                              bool domainFirst,
                                              const std::string& defaultDomain) {
    std::vector<std::string> pieces = split(text, separator);
    if (pieces.size() < 2) return {defaultDomain, text};
    if (domainFirst) return {std::move(pieces[0]), std::move(pieces[1])};
    return {std::move(pieces[1]), std::move(pieces[0])};
}

bool matchesBypassEntry(const User& loginUser, const LightweightUser& entry) {
    // Tested first because LightweightUser leaves the name empty for such an entry, so the name
    // comparisons below would have nothing to work with. The login user need not have a upn:
    // userPrincipalName then joins its name and domain into one.
    if (!entry.upn.empty()) {
        const std::string entryUpn = userPrincipalName(entry);
        const std::string loginUpn = userPrincipalName(loginUser);
        logLine(log::TRACE, "Provided username is in UPN format, comparing ",
                escapeControlCharacters(entryUpn), " with ", escapeControlCharacters(loginUpn));
        return entryUpn == loginUpn;
    }
    if (loginUser.domain.isLocal && entry.domain.isLocal) {
        const std::string loginName = loginUser.getName();
        logLine(log::TRACE, "Provided user and current user are both local, comparing ",
                escapeControlCharacters(entry.name), " with ", escapeControlCharacters(loginName));
        // Linux account names are case-sensitive: "Alice" is another account than "alice".
        return entry.name == loginName;
    }
    logLine(log::TRACE, "Comparing ", escapeControlCharacters(qualifiedUserName(entry)), " with ",
            escapeControlCharacters(qualifiedUserName(loginUser)));
    // Also reached when just one side is local; the flat names then have to agree too.
    // "CORP\Alice" and "corp\alice" are the same account here.
    return equalsIgnoringCase(entry.domain.flatName, loginUser.domain.flatName) &&
           equalsIgnoringCase(entry.name, loginUser.name);
}

}  // namespace

User::User() : domain(std::string(), std::string()) {}

User::~User() = default;

std::string User::getName() const { return name; }

LightweightUser::LightweightUser(const std::string& text) {
    // The backslash wins over the at sign: "CORP\a@b" is the user "a@b" in the domain CORP.
    if (!text.empty() && text.find('\\') != std::string::npos) {
        auto [domainText, user] = splitDownLevelName(text, std::string());
        name = std::move(user);
        domain = Domain(kDomainFromFlatName, domainText);
    } else if (text.find('@') != std::string::npos) {
        upn = text;
        if (isComputerAzureADJoined()) {
            // On such a computer the text after the at sign does not become the domain; it
            // survives in the upn alone.
            domain = Domain(kDomainFromFlatName, "AzureAD");
        } else {
            const auto [domainText, user] = splitUpn(text, std::string());
            domain = Domain(kDomainFromDnsName, domainText);
        }
    } else {
        name = text;
        // A bare name still needs a domain, since matchesBypassEntry compares flat names unless
        // both sides are local: the entry "alice" can match CORP\alice on a computer whose flat
        // name is CORP.
        domain = Domain(kDomainFromFlatName, getComputerFlatName());
    }
}

std::pair<std::string, std::string> splitUpn(const std::string& text,
                                             const std::string& defaultDomain) {
    return splitName(text, '@', false, defaultDomain);
}

std::pair<std::string, std::string> splitDownLevelName(const std::string& text,
                                                       const std::string& defaultDomain) {
    return splitName(text, '\\', true, defaultDomain);
}

UserNameKind getUserNameKind(const std::string& text) {
    if (!text.empty() && text.find('\\') != std::string::npos) {
        const auto [domainText, user] = splitDownLevelName(text, std::string());
        // The comparison is case-sensitive: "azuread\bob" is DownLevel.
        return domainText == "AzureAD" ? UserNameKind::AzureAD : UserNameKind::DownLevel;
    }
    if (text.empty()) return UserNameKind::UsernameOnly;
    if (text.find('@') != std::string::npos) {
        // The same value the Environment keeps, read without it: users are built before the
        // Environment is loaded.
        return getDomainJoinType() == Azure ? UserNameKind::AzureAD : UserNameKind::Upn;
    }
    return UserNameKind::UsernameOnly;
}

std::string qualifiedUserName(const User& user) {
    // A user built from a upn alone has an empty name, and the result is then empty too instead of
    // a lone "CORP\".
    if (!user.domain.flatName.empty() && !user.name.empty()) {
        return user.domain.flatName + "\\" + user.name;
    }
    return user.name;
}

std::string userPrincipalName(const User& user) {
    if (!user.upn.empty()) return user.upn;
    if (!user.domain.dnsName.empty()) return user.name + "@" + user.domain.dnsName;
    return user.name + "@" + user.domain.flatName;
}

bool isSameUserAsCurrent(const User& loginUser) {
    // Taken as a copy, so the loop walks a list of its own and its references do not depend on the
    // Environment's object.
    const Configuration configuration = Environment::instance()->configuration;
    for (const std::string& entry : configuration.user_bypass) {
        const LightweightUser bypassUser(entry);
        if (matchesBypassEntry(loginUser, bypassUser)) return true;
    }
    return false;
}

UserNameMatch userNameMatch(const User& user) {
    // The same split as in matchesBypassEntry between local and directory names, so the result is
    // right only once domain.isLocal has been set.
    return user.domain.isLocal ? UserNameMatch::Exact : UserNameMatch::IgnoreCase;
}

}  // namespace qk
