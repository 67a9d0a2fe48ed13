/*
 * Binds the shared key-value base to the preferences file, turns its failures into this store's
 * exceptions and adds accessors for the last login method and sid. The constructor opens the file,
 * and the accessors then go through the base's setValue and getValue. Migration depends on its
 * order: existence check, cipher change, open, schema upgrade, row removal.
 */
#include "services/settings/Preferences.h"

#include "core/error/Exception.h"
#include "core/error/ServiceFailureOf.h"
#include "core/fs/Files.h"
#include "core/log/Log.h"
#include "core/log/TraceScope.h"
#include "storage/CipherMigration.h"

namespace qk {

std::ostream& authenticationMethodName(std::ostream& out, AuthenticationMethod method) {
    switch (method) {
        case AuthenticationMethod::Password: return out << "Password";
        case AuthenticationMethod::Smartcard: return out << "Smartcard";
        case AuthenticationMethod::BiometricFacial: return out << "Biometric Facial";
        case AuthenticationMethod::BiometricFingerprint: return out << "Biometric Fingerprint";
    }
    return out;
}

Preferences::Preferences(const std::string& owner) {
    TraceScope scope("Preferences");
    setOwner(owner);
    openStore(preferencesDBFileName, OpenMode::CreateIfMissing);
}

Preferences::~Preferences() = default;

void Preferences::checkError(int code, const std::string& message) {
    // This test has to come first: the next line throws for every non-zero code, which would leave
    // the ServiceFailureOf form unreached.
    if (refusesLogin(code)) throw ServiceFailureOf<PreferencesException>(code, message);
    if (code != 0) throw PreferencesException(code, message);
}

void Preferences::SetLastUsedAuthenticationMethod(AuthenticationMethod method) {
    // The store itself accepts an empty owner, so without this check the method would be saved as
    // a system-wide row.
    if (owner().empty()) throw InvalidArgument("Preferences::SetLastUsedAuthenticationMethod", "owner", 1024);
    setValue(lastUsedAuthenticationMethodKey, static_cast<std::int32_t>(method));
}

AuthenticationMethod Preferences::GetLastUsedAuthenticationMethod() {
    if (owner().empty()) throw InvalidArgument("Preferences::GetLastUsedAuthenticationMethod", "owner", 1024);
    // A user with no row gets the base's not-found exception, not Password, although Password is
    // 0.
    return static_cast<AuthenticationMethod>(getValue<std::int32_t>(lastUsedAuthenticationMethodKey));
}

void Preferences::setLastUsedAuthenticatedUserSid(const std::string& sid) {
    setValue(lastUsedAuthenticatedUserSidKey, sid);
}

std::string Preferences::getLastUsedAuthenticatedUserSid() {
    return getValue<std::string>(lastUsedAuthenticatedUserSidKey);
}

bool preferencesDBExists() {
    try {
        return fileExists(getApplicationDataFilePath(preferencesDBFileName));
    } catch (...) {
        logLine(log::WARN, "Could not verify if .ztpref exists.");
        return false;
    }
}

void migratePreferencesOnPersistentStorage() {
    TraceScope scope("migratePreferencesOnPersistentStorage");
    const std::string path = getApplicationDataFilePath(preferencesDBFileName);
    // Opening a Preferences creates a missing file, so this return keeps migration from making
    // one.
    if (!fileExists(path)) return;

    // The cipher settings change the file as a whole, so no connection may be open on it yet.
    migrateSqliteCiphers(path);

    // The empty owner is enough, since the upgrade concerns the whole file and the removals ignore
    // the owner.
    Preferences prefs("");
    prefs.UpgradeSchema();
    // Rows of earlier releases that nothing reads any more.
    prefs.RemoveForAllUsers("login_attempts");
    prefs.RemoveForAllUsers("stop_login_attempts");
}

}  // namespace qk
