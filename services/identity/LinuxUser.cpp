#include "services/identity/LinuxUser.h"

#include <exception>
#include <utility>

#include "core/error/ComponentExceptions.h"
#include "core/error/ErrorCodes.h"
#include "core/error/ResourceExhaustion.h"
#include "core/error/ServiceFailure.h"
#include "core/log/Log.h"
#include "core/log/TraceScope.h"
#include "core/util/ControlCharacters.h"
#include "core/util/StringUtils.h"
#include "records/ComputerDomain.h"
#include "records/Domain.h"
#include "services/identity/TaskTimeout.h"

namespace qk {

namespace {

class LinuxUser : public User {
public:
    void init(const std::string& loginName, std::int32_t timeoutSeconds);

private:
    void getDomainFromUsernameOnly();
};

void LinuxUser::getDomainFromUsernameOnly() {
    TraceScope scope("getDomainFromUsernameOnly", "username='", escapeControlCharacters(name), "'");
    if (isLocalAccount(name)) {
        domain = Domain(kDomainFromFlatName, ".");
    } else if (const std::optional<std::string> suffix = getSssdDefaultDomainSuffix()) {
        domain = Domain(kDomainFromDnsName, *suffix);
    } else if (!getSssdUseFullyQualifiedNames()) {
        domain = Domain(kDomainFromDnsName, getComputerDnsName());
    } else {
        // SSSD wants qualified names for directory accounts, so a bare one can only be local.
        domain = Domain(kDomainFromFlatName, ".");
    }
}

void LinuxUser::init(const std::string& loginName, std::int32_t timeoutSeconds) {
    switch (getUserNameKind(loginName)) {
        case UserNameKind::AzureAD:
            throw Exception(ZT_EFAIL, "AzureAD users are not supported.", log::DEBUG);
        case UserNameKind::Upn: {
            upn = loginName;
            auto [dnsName, user] = splitUpn(loginName, std::string());
            name = std::move(user);
            // The flat name stays the first label even when the domain is this computer.
            const std::string flatName = dnsName.substr(0, dnsName.find('.'));
            domain = Domain(flatName, dnsName);
            break;
        }
        case UserNameKind::DownLevel: {
            auto [flatName, user] = splitDownLevelName(loginName, std::string());
            name = std::move(user);
            domain = Domain(kDomainFromFlatName, flatName);
            break;
        }
        case UserNameKind::UsernameOnly:
            name = loginName;
            getDomainFromUsernameOnly();
            if (!domain.isLocal && !domain.dnsName.empty()) upn = name + "@" + domain.dnsName;
            break;
    }
    // The name becomes a path segment of the provider's API (/users/<name>/factors): "." or ".."
    // would name another resource once a server or proxy normalises the path.
    if (name == "." || name == "..") throw Exception(ZT_EFAIL, "Dot segments are not user names.", log::DEBUG);
    if (domain.isLocal && !name.empty() && upn.empty()) upn = name;

    // A directory user given as domain\user is looked up by the whole text: that is the form
    // the directory's account source answers to.
    const std::string lookupName = upn.empty() ? loginName : upn;
    std::optional<AccountEntry> account;
    {
        TraceScope scope(log::TRACE, "getpwnam_with_timeout");
        try {
            account = getpwnam_with_timeout(timeoutSeconds, lookupName);
        } catch (const TaskTimeOut&) {
            logLine(log::ERROR, "Timeout when getting user info for user '", escapeControlCharacters(lookupName),
                    "'");
        }
    }
    if (account) uid = std::to_string(account->uid);

    // The name, the upn and the domain names all come from the login-name text.
    logLine(log::DEBUG, "User: {", "uid: '", uid, "', ", "name: '", escapeControlCharacters(name),
            "', ", "upn: '", escapeControlCharacters(upn), "', ", "domain: {flat name: '",
            escapeControlCharacters(domain.flatName), "', ", "dns name: '",
            escapeControlCharacters(domain.dnsName), "', ", "is local: ",
            boolText(domain.isLocal), "}", "}");
}

}  // namespace

std::optional<AccountEntry> getpwnam_with_timeout(std::int32_t timeoutSeconds,
                                                  const std::string& accountName) {
    // The task owns its copy of the name and its record buffer: it may outlive this call.
    LookupResult<AccountEntry> result =
        getResultWithTimeout([accountName] { return accountByName(accountName); }, timeoutSeconds);
    // A failing database answers as no account, as a missing one does.
    return std::move(result.entry);
}

std::shared_ptr<User> createUser(const std::string& loginName, std::int32_t timeoutSeconds) {
    auto user = std::make_shared<LinuxUser>();
    TraceScope scope("LinuxUser", "username='", escapeControlCharacters(loginName), "'");
    try {
        user->init(loginName, timeoutSeconds);
    } catch (const UserCreationException&) {
        throw;
    } catch (const std::exception& e) {
        // Not an answer about the account: the entry point refuses the login for these.
        if (isServiceFailure(e) || isResourceExhaustion(e)) throw;
        const auto* known = dynamic_cast<const Exception*>(&e);
        throw UserCreationException(known != nullptr ? known->code() : ZT_EFAIL, e.what());
    } catch (...) {
        throw UserCreationException(ZT_EFAIL, "Unknown exception caught");
    }
    return user;
}

}  // namespace qk
