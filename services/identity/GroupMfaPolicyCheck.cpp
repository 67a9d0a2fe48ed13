// The group policy's decision for a login (records/GroupMfaPolicy.h): the part that looks the
// user's groups up and reads and saves them in the datastore, so it sits above the store. The
// plain rules (name normalisation, the policy's answer, the list check) stay with the record.

#include "records/GroupMfaPolicy.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <utility>

#include "core/error/ErrorCodes.h"
#include "core/error/Exception.h"
#include "core/log/Log.h"
#include "core/log/TraceScope.h"
#include "core/util/ControlCharacters.h"
#include "core/util/StringUtils.h"
#include "records/ComputerDomain.h"
#include "records/Configuration.h"
#include "records/Environment.h"
#include "records/User.h"
#include "services/identity/Groups.h"
#include "storage/DataStore.h"
#include "storage/tables/UserGroupsTable.h"

namespace qk {

namespace {

using GroupNames = std::set<std::string>;
using GroupsByDomain = std::map<std::string, std::set<std::string>>;

bool shareAName(const GroupNames& a, const GroupNames& b) {
    for (const std::string& name : a) {
        if (b.count(name) != 0) return true;
    }
    return false;
}

bool holdsNoName(const GroupsByDomain& groups) {
    return std::all_of(groups.begin(), groups.end(), [](const auto& entry) { return entry.second.empty(); });
}

#ifdef QK_TEST_HOOKS
struct Fetchers {
    std::mutex mutex;
    test::LocalGroupsFetcher local;
    test::DirectoryGroupsFetcher directory;
};

Fetchers& fetchers() {
    static Fetchers& instance = *new Fetchers;  // the policy workers may outlive the test
    return instance;
}
#endif

GroupNames fetchLocalGroups(const std::shared_ptr<User>& user) {
#ifdef QK_TEST_HOOKS
    test::LocalGroupsFetcher local;
    {
        std::lock_guard<std::mutex> lock(fetchers().mutex);
        local = fetchers().local;
    }
    if (local) return local(user);
#endif
    return fetchUserLocalGroups(user);
}

GroupsByDomain fetchDirectoryGroups(const std::shared_ptr<User>& user, std::int32_t timeoutSeconds) {
#ifdef QK_TEST_HOOKS
    test::DirectoryGroupsFetcher directory;
    {
        std::lock_guard<std::mutex> lock(fetchers().mutex);
        directory = fetchers().directory;
    }
    if (directory) return directory(user, timeoutSeconds);
#endif
    return fetchUserADGroups(user, timeoutSeconds);
}

// The configured entries, split into this computer's groups and the directory groups by
// domain.
struct PolicyGroups {
    GroupNames local;
    GroupsByDomain directory;
};

PolicyGroups readPolicyGroups(const std::vector<std::string>& entries, const std::string& computerDomain) {
    PolicyGroups result;
    for (const std::string& entry : entries) {
        std::pair<std::string, std::string> parts;
        if (!entry.empty() && entry.find('\\') != std::string::npos) {
            parts = splitDownLevelName(entry, "");
            // ".\group" names a group of this computer; any other flat name is a directory's.
            if (entry.rfind(".\\", 0) != 0) parts.first = flatNameToDnsName(parts.first);
        } else {
            parts = splitUpn(entry, computerDomain);
        }
        std::string& domain = parts.first;
        std::string& group = parts.second;
        if (group.empty()) {
            logLine(log::WARN, "Format error on group name to bypass: '", entry, "'");
            continue;
        }
        normalizeGroupName(domain, group);
        if (isLocalDomain(domain)) {
            result.local.insert(group);
        } else {
            result.directory[domain].insert(group);
        }
    }
    return result;
}

template <class Write>
void saveGroups(const std::shared_ptr<User>& user, Write write) {
    try {
        DataStore dataStore;
        UserGroupsTable table(dataStore.db, user);
        write(table);
    } catch (...) {
        logLine(log::ERROR, "Failed to save user groups on storage: ", escapeControlCharacters(qualifiedUserName(*user)));
    }
}

GroupNames readStoredLocalGroups(const std::shared_ptr<User>& user) {
    logLine(log::INFO, "Getting user groups from storage");
    try {
        DataStore dataStore;
        UserGroupsTable table(dataStore.db, user);
        return table.getLocalUserGroups();
    } catch (...) {
        logLine(log::ERROR, "Failed to retrieve user groups from storage: ", escapeControlCharacters(qualifiedUserName(*user)));
        return {};
    }
}

GroupsByDomain readStoredDirectoryGroups(const std::shared_ptr<User>& user) {
    logLine(log::INFO, "Getting user groups from storage");
    try {
        DataStore dataStore;
        UserGroupsTable table(dataStore.db, user);
        return table.getADUserGroups();
    } catch (...) {
        logLine(log::ERROR, "Failed to retrieve user groups from storage: ", escapeControlCharacters(qualifiedUserName(*user)));
        return {};
    }
}

// Whether the user is in one of the listed local groups. A membership that cannot be known
// (the lookup failed and nothing was saved) counts as the answer that asks for a second factor.
bool checkLocalGroups(const std::shared_ptr<User>& user, const GroupNames& listed, MfaPolicy policy) {
    GroupNames groups;
    try {
        groups = fetchLocalGroups(user);
    } catch (...) {
        logLine(log::DEBUG, "Error trying to fetch local groups for user, getting groups from db");
        groups = readStoredLocalGroups(user);
        if (groups.empty()) return policy == RequestMfa;
        return shareAName(groups, listed);
    }
    saveGroups(user, [&groups](UserGroupsTable& table) { table.setLocalUserGroups(groups); });
    return shareAName(groups, listed);
}

// Whether the user is in one of the listed directory groups, with the same rule for an
// unknown membership as for local groups.
bool checkDirectoryGroups(const std::shared_ptr<User>& user, const GroupsByDomain& listed, MfaPolicy policy,
                          std::int32_t timeoutSeconds) {
    GroupsByDomain groups;
    try {
        groups = fetchDirectoryGroups(user, timeoutSeconds);
        saveGroups(user, [&groups](UserGroupsTable& table) { table.setADUserGroups(groups); });
    } catch (...) {
        logLine(log::DEBUG, "Error trying to fetch AD groups for user, getting groups from db");
        groups = readStoredDirectoryGroups(user);
        if (holdsNoName(groups)) return policy == RequestMfa;
    }
    for (const auto& [domain, names] : listed) {
        const auto found = groups.find(domain);
        if (found != groups.end() && shareAName(found->second, names)) return true;
    }
    return false;
}

}  // namespace

PolicyAction checkUserGroupsMfaPolicy(const std::shared_ptr<User>& user) {
    TraceScope scope(log::DEBUG, "checkUserGroupsMfaPolicy");

    const Environment* environment = Environment::instance();
    const Configuration configuration = environment->configuration;
    const int joinType = environment->domainJoinType;
    if (!configuration.mfa_policies || !configuration.mfa_policies->user_groups) return NotEnabled;
    const UserGroupsMfaPolicy& policy = *configuration.mfa_policies->user_groups;
    // Without a user there is nothing to look up; the caller treats the failure as a request
    // for a second factor.
    if (!user) throw InvalidArgument("checkUserGroupsMfaPolicy", "user", ZT_EINVAL);

    std::string computerDomain;
    if (joinType != Azure) {
        computerDomain = getComputerDnsName();
        if (computerDomain.empty()) logLine(log::WARN, "Failed to retrieve computer domain information");
    }

    const PolicyGroups listed = readPolicyGroups(policy.groups, computerDomain);

    bool matched = false;
    if (!listed.local.empty()) matched = checkLocalGroups(user, listed.local, policy.policy);

    if (!listed.directory.empty() && !user->domain.isLocal && joinType != Azure) {
        // The directory lookup runs whatever the local answer was, so its groups are saved for
        // the logins that cannot reach the directory.
        const bool directoryMatched =
            checkDirectoryGroups(user, listed.directory, policy.policy, configuration.ldap_timeout);
        matched = matched || directoryMatched;
    }

    return resolveToPolicyAction(matched, policy.policy);
}

#ifdef QK_TEST_HOOKS
namespace test {

void setGroupFetchers(LocalGroupsFetcher local, DirectoryGroupsFetcher directory) {
    std::lock_guard<std::mutex> lock(fetchers().mutex);
    fetchers().local = std::move(local);
    fetchers().directory = std::move(directory);
}

void resetGroupFetchers() { setGroupFetchers(nullptr, nullptr); }

}  // namespace test
#endif

}  // namespace qk
