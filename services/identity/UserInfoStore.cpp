// Saving a user's identity in the datastore (records/User.h): the one member of the user record
// that needs the store, so it sits above it.

#include "records/User.h"

#include "core/log/Log.h"
#include "storage/DataStore.h"
#include "storage/tables/UserInfoTable.h"

namespace qk {

void saveUserInfo(const User& user, const std::string& localBindAccountSid) {
    if (user.uid.empty() || user.name.empty() || user.upn.empty() || user.domain.flatName.empty()) return;
    // A directory account whose principal name is its bare name carries no real principal name.
    if (!user.domain.isLocal && user.name == user.upn) return;
    try {
        DataStore store;
        UserInfoTable(store.db).SetUserInfo(user.uid, user.domain.flatName, user.name, user.upn,
                                            localBindAccountSid);
    } catch (...) {
        // The row is only a cache; the exception, if it is ours, has logged itself already.
        logLine(log::DEBUG, "Unable to save user information on db");
    }
}

}  // namespace qk
