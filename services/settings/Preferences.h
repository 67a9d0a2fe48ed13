#pragma once

// The preferences store ".ztpref": small facts that must outlive one PAM call, per user (answers,
// clock values) or system-wide (the empty owner). An object is bound to one owner for its whole
// life; every read and write it makes uses that owner (RemoveForAllUsers alone reaches all of
// them), and owners compare without regard to ASCII case.
//
//   Preferences prefs(userName);
//   prefs.setValue("last_tick_count", std::int64_t{now});
//
// Building a Preferences opens the file and creates it when it is missing (mode 0600, root:root,
// SELinux context, schema version 3), so the first object built on a host makes the file. There
// is no open-only mode. Each object keys its own connection; build one per operation.
//
// Rows of the system in this store:
//   "grace_period_final_time_stamp"       empty owner  text, decimal minutes (services/settings/GracePeriod.h)
//   "installed_without_idp"               empty owner  boolean
//   "dont_ask_again_suggest_first_login"  user         boolean
//   "last_tick_count"                     user         64-bit integer (services/settings/BypassInterval.h)
//   "last_used_authentication_method"     user         AuthenticationMethod, 32-bit integer
//   "last_used_authenticated_user_sid"    owner        text
//   the keys of the in-memory preferences (services/settings/MemoryPrefs.h)

#include <cstdint>
#include <ostream>
#include <string>

#include "services/settings/KeyValueDB.h"

namespace qk {

// The store's file name in the application-data directory.
inline constexpr const char preferencesDBFileName[] = ".ztpref";

inline constexpr const char lastUsedAuthenticationMethodKey[] = "last_used_authentication_method";
inline constexpr const char lastUsedAuthenticatedUserSidKey[] = "last_used_authenticated_user_sid";

// The login method a user used last. Read back without a range check, so any 32-bit value may
// come out of the store.
enum class AuthenticationMethod : std::int32_t {
    Password = 0,
    Smartcard = 1,
    BiometricFacial = 2,
    BiometricFingerprint = 3,
};

// Writes "Password", "Smartcard", "Biometric Facial" or "Biometric Fingerprint"; nothing for any
// other value. Returns the stream.
std::ostream& authenticationMethodName(std::ostream& out, AuthenticationMethod method);

class Preferences : public KeyValueDB {
public:
    // Opens (creating when missing) the store for `owner`; the empty owner is the system-wide
    // one. Throws PreferencesException with the failing code and "Unable to open the db file
    // '<path>'" or "Unable to ensure privileges to new db file '<path>'"; the path and the store
    // key fail as their qk::WrappedException.
    explicit Preferences(const std::string& owner);
    ~Preferences() override;

    // Throws PreferencesException(code, message) when code is not 0.
    void checkError(int code, const std::string& message) override;

    // The last used method of the owner. Both throw qk::InvalidArgument (code 1024, argument
    // "owner") for the empty owner before they touch the file.
    void SetLastUsedAuthenticationMethod(AuthenticationMethod method);
    AuthenticationMethod GetLastUsedAuthenticationMethod();

    void setLastUsedAuthenticatedUserSid(const std::string& sid);
    std::string getLastUsedAuthenticatedUserSid();
};

// Whether ".ztpref" exists. Never throws: a path that cannot be built counts as a missing file
// (logged at WARN).
bool preferencesDBExists();

// When ".ztpref" exists: re-keys it to the current cipher settings (no connection open), opens
// it, upgrades a version 1 or 2 schema and deletes the rows of earlier releases
// ("login_attempts", "stop_login_attempts") for every owner. Nothing, and no file, when it does
// not exist. Every failure propagates.
void migratePreferencesOnPersistentStorage();

}  // namespace qk
