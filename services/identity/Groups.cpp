/*
 * Finds the groups a user belongs to and sorts them into local and directory groups by one test:
 * whether the group file lists the id. Each public fetch builds a fresh UserGroups, which reads
 * the group file first and then the user's group ids; the local fetch keeps the ids found in the
 * file, the directory fetch resolves the others to names and arranges them by domain. Account and
 * group database lookups run as tasks under a time limit and report failures in their results,
 * which the calling thread turns into exceptions.
 */
#include "services/identity/Groups.h"

#include <grp.h>
#include <sys/types.h>

#include <atomic>
#include <fstream>
#include <optional>
#include <utility>
#include <vector>

#include "core/error/ComponentExceptions.h"
#include "core/error/ErrorCodes.h"
#include "core/error/ErrorTable.h"
#include "core/util/Concat.h"
#include "core/log/Log.h"
#include "core/log/TraceScope.h"
#include "core/util/ControlCharacters.h"
#include "core/util/StringUtils.h"
#include "services/identity/AccountDatabase.h"
#include "records/ComputerDomain.h"
#include "services/identity/GroupFileLine.h"
#include "records/SystemFiles.h"
#include "services/identity/TaskTimeout.h"

namespace qk {

namespace {

constexpr const char* kComponent = "UserGroups";

// Seconds allowed for the id lookup of fetchUserLocalGroups; the directory fetch gets its limit
// from its caller. Atomic because a test may change it while another thread reads it.
constinit std::atomic<std::int32_t> localGroupsTimeout{30};

// --- Lookup task bodies ---------------------------------------------------------------------
// They run on threads that may be abandoned, so they only fill the value they return: the
// caller turns a reported failure into its exception (and log line) once it has the result.

enum class IdsFailure { None, UserNotFound, UserLookupFailed, GroupCount, GroupList };

// Check failure before ids: an empty list with None means a user without groups, while the same
// list with another value means that nothing is known.
struct GroupIdsResult {
    std::vector<std::uint32_t> ids;
    IdsFailure failure = IdsFailure::None;
    int error = 0;  // errno of a failed account lookup
};

GroupIdsResult readUserGroupIds(std::uint32_t userId) {
    GroupIdsResult result;
    const LookupResult<AccountEntry> account = accountById(userId);
    if (!account.entry) {
        result.failure = account.error == 0 ? IdsFailure::UserNotFound : IdsFailure::UserLookupFailed;
        result.error = account.error;
        return result;
    }
    const char* name = account.entry->name.c_str();
    const auto primaryGroup = static_cast<gid_t>(account.entry->gid);
    // Starts at zero so that the first getgrouplist call has no room to write. That call then
    // answers -1 although it did its work, so its return value is ignored and only count is read.
    int count = 0;
    // Without a buffer the call only reports how many groups there are.
    ::getgrouplist(name, primaryGroup, nullptr, &count);
    if (count < 0) {
        result.failure = IdsFailure::GroupCount;
        return result;
    }
    if (count == 0) return result;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    // Here count goes in as the capacity and comes back as the number found. If the user gained
    // groups since the first call the buffer is too small, and the lookup fails instead of
    // returning a partial list.
    if (::getgrouplist(name, primaryGroup, groups.data(), &count) < 0) {
        result.failure = IdsFailure::GroupList;
        return result;
    }
    groups.resize(static_cast<std::size_t>(count));
    result.ids.assign(groups.begin(), groups.end());
    return result;
}

struct GroupNamesResult {
    std::vector<std::string> names;      // as the database gives them
    std::vector<std::uint32_t> missing;  // ids without a group entry, in order
    bool failed = false;                 // the database failed for failedId
    std::uint32_t failedId = 0;
    int error = 0;
};

GroupNamesResult readGroupNames(const std::vector<std::uint32_t>& ids) {
    GroupNamesResult result;
    for (const std::uint32_t id : ids) {
        LookupResult<std::string> group = groupNameById(id);
        // A database failure ends the loop at once, since the caller throws and drops the names
        // gathered so far. An id that merely has no entry is noted and the loop goes on.
        if (group.error != 0) {
            result.failed = true;
            result.failedId = id;
            result.error = group.error;
            return result;
        }
        if (group.entry) {
            result.names.push_back(std::move(*group.entry));
        } else {
            result.missing.push_back(id);
        }
    }
    return result;
}

// --- The user's groups ----------------------------------------------------------------------

class UserGroups {
public:
    UserGroups(const std::string& uidText, std::int32_t timeout);

    UserGroups(const UserGroups&) = delete;
    UserGroups& operator=(const UserGroups&) = delete;

    // The names of the groups of userGroupIds that the group file does not list, as the group
    // database gives them, after a DEBUG line for each id that has no entry.
    std::vector<std::string> getADGroupNames() const;

    // Group id to name for the entries of the group file; an id absent from it counts as a
    // directory group.
    std::map<std::uint32_t, std::string> localGroupNames;
    std::vector<std::uint32_t> userGroupIds;
    std::uint32_t userId = 0;
    std::int32_t timeoutSeconds = 0;

private:
    void _initSystemAllLocalGroupsInfo();
    void _initUserAllGroupsIds();
};

UserGroups::UserGroups(const std::string& uidText, std::int32_t timeout)
    : userId(static_cast<std::uint32_t>(std::stoull(uidText))), timeoutSeconds(timeout) {
    TraceScope scope("UserGroups");
    _initSystemAllLocalGroupsInfo();
    _initUserAllGroupsIds();
}

void UserGroups::_initSystemAllLocalGroupsInfo() {
    TraceScope scope("_initSystemAllLocalGroupsInfo");
    const std::string path = systemFilePath(sysfile::kGroup);
    std::ifstream in(path);
    if (!in.is_open()) {
        throw Exception(ZT_EFAIL, kComponent, "Failed to open '" + path + "' file for reading", log::DEBUG);
    }
    // name:password:gid:members; the name and the id must not be empty.
    std::string line;
    while (std::getline(in, line)) {
        const std::optional<GroupFileLine> entry = splitGroupFileLine(line);
        if (!entry) continue;
        const std::string name(entry->name);
        const int id = std::stoi(std::string(entry->gid));
        if (isBlankString(name)) continue;
        // When two lines share an id, the later name replaces the earlier one.
        localGroupNames[static_cast<std::uint32_t>(id)] = name;
    }
}

void UserGroups::_initUserAllGroupsIds() {
    TraceScope scope("_initUserAllGroupsIds");
    // With a limit of zero or less no lookup is started and userGroupIds stays empty, so both
    // fetches return no groups.
    if (timeoutSeconds <= 0) return;
    // The task captures a copy of the id, not this: after a time-out it may still be running when
    // this object is gone.
    GroupIdsResult result =
        getResultWithTimeout([id = userId] { return readUserGroupIds(id); }, timeoutSeconds);
    switch (result.failure) {
        case IdsFailure::None:
            break;
        case IdsFailure::UserNotFound:
            throw Exception(ZT_EFAIL, kComponent, "User not found", log::DEBUG);
        case IdsFailure::UserLookupFailed:
            throw Exception(ZT_EFAIL, kComponent,
                            concat("Unable to get user info for user id '", userId,
                                   "': ", systemErrorMessage(result.error)),
                            log::DEBUG);
        case IdsFailure::GroupCount:
            throw Exception(ZT_EFAIL, kComponent, "Unable to get group count for user", log::DEBUG);
        case IdsFailure::GroupList:
            throw Exception(ZT_EFAIL, kComponent, "Unable to get group list", log::DEBUG);
    }
    userGroupIds = std::move(result.ids);
}

std::vector<std::string> UserGroups::getADGroupNames() const {
    TraceScope scope("getADGroupNames");
    std::vector<std::uint32_t> directoryIds;
    for (const std::uint32_t id : userGroupIds) {
        if (localGroupNames.find(id) == localGroupNames.end()) directoryIds.push_back(id);
    }
    // A user whose groups are all local costs no lookup at all.
    if (directoryIds.empty()) return {};

    GroupNamesResult result;
    try {
        // The ids move into the task for the same reason: an abandoned lookup must own what it
        // reads.
        result = getResultWithTimeout([ids = std::move(directoryIds)] { return readGroupNames(ids); },
                                      timeoutSeconds);
    } catch (const TaskTimeOut&) {
        // No answer is not "no groups": the caller must keep what earlier logins stored.
        logLine(log::ERROR, "Timeout when getting group names from AD.");
        throw;
    }
    // Logged before the failure check, so ids found missing before the database failed still leave
    // their trace.
    for (const std::uint32_t id : result.missing) {
        logLine(log::DEBUG, "Unable to get group info for group id '", id, "'");
    }
    if (result.failed) {
        throw Exception(ZT_EFAIL, kComponent,
                        concat("Unable to get group info for group id '", result.failedId,
                               "': ", systemErrorMessage(result.error)),
                        log::DEBUG);
    }
    // A member of a local object is not moved implicitly on return; without std::move the names
    // would be copied.
    return std::move(result.names);
}

void requireUid(const std::shared_ptr<User>& user) {
    if (user == nullptr || user->uid.empty()) {
        throw Exception(ZT_EINVAL, "User without id", log::DEBUG);
    }
}

// The user as trace lines name it.
std::string traceName(const std::shared_ptr<User>& user) {
    // A null user gives an empty name because the trace lines are built before requireUid has
    // rejected it. Escaping keeps control characters in a name out of the log.
    return user != nullptr ? escapeControlCharacters(qualifiedUserName(*user)) : std::string();
}

}  // namespace

std::set<std::string> fetchUserLocalGroups(const std::shared_ptr<User>& user) {
    TraceScope scope("fetchUserLocalGroups", "user=", traceName(user));
    requireUid(user);
    const UserGroups groups(user->uid, localGroupsTimeout.load());
    std::set<std::string> result;
    // With ids 1000, 27 and 70001 and a group file listing 27 and 1000, the result holds two names
    // and 70001 is passed over. Names keep the file's letter case.
    for (const std::uint32_t id : groups.userGroupIds) {
        if (auto it = groups.localGroupNames.find(id); it != groups.localGroupNames.end()) {
            result.insert(it->second);
        }
    }
    return result;
}

std::map<std::string, std::set<std::string>> fetchUserADGroups(const std::shared_ptr<User>& user,
                                                               std::int32_t timeoutSeconds) {
    TraceScope scope("fetchUserADGroups", "user=", traceName(user));
    requireUid(user);
    // The limit applies separately to the id lookup made here and to the name lookup below, so the
    // two together may take about twice as long.
    const UserGroups groups(user->uid, timeoutSeconds);
    std::set<std::string> names;
    // Lower-casing before the insert merges names that differ only in case.
    for (const std::string& name : groups.getADGroupNames()) names.insert(lowerCased(name));

    std::map<std::string, std::set<std::string>> result;
    for (const std::string& name : names) {
        std::pair<std::string, std::string> domainAndGroup;
        // The '@' form is tested first, so a name holding both '@' and a backslash is split as a
        // UPN. For "corp\sales" the domain part "corp" is then converted to its DNS name, and
        // names under "builtin" are left out.
        if (name.find('@') != std::string::npos) {
            domainAndGroup = splitUpn(name, std::string());
        } else if (name.find('\\') != std::string::npos) {
            domainAndGroup = splitDownLevelName(name, std::string());
            if (equalsIgnoringCase(domainAndGroup.first, "builtin")) continue;
            domainAndGroup.first = flatNameToDnsName(domainAndGroup.first);
        } else {
            // A name without a domain part is filed under the computer's own DNS domain.
            domainAndGroup = {getComputerDnsName(), name};
        }
        result[domainAndGroup.first].insert(std::move(domainAndGroup.second));
    }
    return result;
}

#ifdef QK_TEST_HOOKS
namespace test {
// Returns the previous limit so that a test can put it back.
std::int32_t setLocalGroupsTimeoutForTest(std::int32_t seconds) {
    return localGroupsTimeout.exchange(seconds);
}
}  // namespace test
#endif

}  // namespace qk
