// The OU policy's decision for a login (records/UserOuMfaPolicy.h): the part that reads the
// user's stored DN, so it sits above the store. DN parsing and matching stay with the record.

#include "records/UserOuMfaPolicy.h"

#include "core/error/ErrorCodes.h"
#include "core/log/Log.h"
#include "core/log/TraceScope.h"
#include "records/ComputerDomain.h"
#include "records/Configuration.h"
#include "records/Environment.h"
#include "records/User.h"
#include "storage/DataStore.h"
#include "storage/tables/UserDNTable.h"

namespace qk::user_ou_mfa_policy {

namespace {

PolicyAction resolve(bool matched, const UserOuMfaPolicy& policy) {
    return resolveToPolicyAction(matched, policy.policy);
}

}  // namespace

// Reads the DN from the user's row through UserDNTable and turns an empty result into an
// exception, so a caller that gets a value back can parse it without testing for empty.
std::string getUserDN(const std::shared_ptr<User>& user) {
    TraceScope scope(log::DEBUG, "getUserDN");
    std::string dn;
    {
        // The inner block destroys the table and then the store before the result is judged, so
        // the throw below happens with neither still open.
        DataStore dataStore;
        UserDNTable table(dataStore.db, user);
        dn = table.GetStoredUserDN();
    }
    if (dn.empty()) throw UserOuMfaPolicyException("Unable to get user name fully qualified DN for user.");
    return dn;
}

PolicyAction checkUserOuMfaPolicy(const std::shared_ptr<User>& user) {
    TraceScope scope(log::DEBUG, "checkUserOuMfaPolicy");

    const Environment* environment = Environment::instance();
    // This test and the next come before the user is looked at, so a null user raises an exception
    // only when an organizational unit policy is configured.
    if (environment->domainJoinType == Azure) return NotEnabled;
    const Configuration& configuration = environment->configuration;
    if (!configuration.mfa_policies || !configuration.mfa_policies->user_organizational_units) {
        return NotEnabled;
    }
    const UserOuMfaPolicy& policy = *configuration.mfa_policies->user_organizational_units;

    if (!user) throw UserOuMfaPolicyException("Empty user");
    if (user->domain.isLocal) {
        logLine(log::DEBUG,
                "Local users dont have DN, the user organizational unit policy it's evaluated as false");
        // A local user counts as not matched, which still goes through the configured policy and
        // is not the same as NotEnabled. This happens before the test for an empty unit list, so
        // local users get an answer even then.
        return resolve(false, policy);
    }
    if (policy.organizational_units.empty()) throw UserOuMfaPolicyException("Empty user organizational units");

    RdnMap userMap;
    parseRDN(userMap, getUserDN(user), false);
    bool matched = false;
    for (const std::string& organizationalUnit : policy.organizational_units) {
        // A fresh map for each unit keeps the parts of one unit from leaking into the comparison
        // with the next.
        RdnMap ouMap;
        parseRDN(ouMap, organizationalUnit, true);
        if (isUserInOrganizationalUnit(ouMap, userMap)) {
            // One match is enough, and units after it are not parsed.
            matched = true;
            break;
        }
    }
    return resolve(matched, policy);
}

}  // namespace qk::user_ou_mfa_policy
