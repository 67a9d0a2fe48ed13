/*
 * Folds configured group names, turns a membership result into a policy action and checks a bypass
 * list for AzureAD groups. Folding and the list check depend on facts about this computer: whether
 * a domain is local and how the computer is joined.
 */
#include "records/GroupMfaPolicy.h"

#include <locale>

#include "core/error/ErrorCodes.h"
#include "core/error/Exception.h"
#include "core/log/Log.h"
#include "core/util/StringUtils.h"
#include "records/ComputerDomain.h"

namespace qk {

namespace {

void lowerCaseInPlace(std::string& text) {
    const std::locale locale;
    for (char& c : text) c = std::tolower(c, locale);
}

}  // namespace

void normalizeGroupName(std::string& domain, std::string& group) {
    lowerCaseInPlace(domain);
    // "CORP" with "Admins" becomes "corp" with "admins" unless CORP is this computer; "." keeps
    // "Admins".
    if (!isLocalDomain(domain)) lowerCaseInPlace(group);
}

PolicyAction resolveToPolicyAction(bool matched, MfaPolicy policy) {
    switch (policy) {
        case BypassMfa:
            return matched ? PasswordOnly : SecondFactor;
        case RequestMfa:
            return matched ? SecondFactor : PasswordOnly;
    }
    throw InvalidArgument("resolveToPolicyAction", policyToString(policy), ZT_ENOTIMPL);
}

bool validateGroupBypassList(const std::vector<std::string>& groups) {
    const DomainJoinType joinType = getDomainJoinType();
    static const std::string& azurePrefix = *new std::string(upperCased("AzureAD\\"));
    bool valid = true;
    for (const std::string& name : groups) {
        bool azure = false;
        if (name.find('\\') != std::string::npos) {
            // substr stops at the end of a shorter name, so "A\b" is compared whole and does not
            // match, while "azuread\Staff" does.
            azure = upperCased(name.substr(0, azurePrefix.size())) == azurePrefix;
        } else {
            azure = joinType == Azure;
        }
        if (azure) {
            logLine(log::WARN, "AzureAD groups are not supported for group bypass: ", name);
            valid = false;
        }
    }
    return valid;
}

}  // namespace qk
