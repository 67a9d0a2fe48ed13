#include "core/error/CaughtException.h"
#include "validators/OTPValidator.h"

#include <exception>
#include <limits>
#include <utility>

#include "core/error/ComponentExceptions.h"
#include "core/error/ErrorCodes.h"
#include "core/error/ErrorTable.h"
#include "core/error/LoginCodes.h"
#include "core/log/Log.h"
#include "core/log/TraceScope.h"
#include "core/system/SystemPassword.h"
#include "core/util/Concat.h"
#include "network/idp/Authenticator.h"
#include "records/Environment.h"
#include "records/ValidatorClock.h"
#include "storage/DataStore.h"
#include "storage/sqlite/SqliteDatabase.h"
#include "storage/tables/OATHTable.h"
#include "storage/tables/OTPUsageTable.h"

namespace qk {

namespace {

const char* const kLocalFailure = "Failed to validate OTP locally: ret=";

// The first TOTP step of the drift window, as the replay records count steps: (now - offset
// minutes) / step. A step of 0 or less, or a window outside 64 bits, is ZT_EINVAL: such settings
// must end the attempt, not divide by zero in the host.
int replayWindowStart(const OATHSettings& settings, int64_t now, int64_t& start) {
    start = 0;
    if (settings.interval_counter <= 0) return ZT_EINVAL;
    int64_t driftSeconds = 0;
    int64_t earliest = 0;
    if (__builtin_mul_overflow(settings.offset, int64_t{60}, &driftSeconds) ||
        __builtin_sub_overflow(now, driftSeconds, &earliest)) {
        return ZT_EINVAL;
    }
    start = earliest / settings.interval_counter;
    return 0;
}

// Ends the attempt when a code's check or its record could not be made in one transaction.
[[noreturn]] void refuseUnrecorded(int rc) {
    throw AbortLoginException(ZT_VALIDATION_INTERNAL_ERROR, concat(kLocalFailure, rc, "."));
}

// A failed write as a code, logged the same way wherever it happens.
template <class Step>
int writeStep(Step&& step) {
    try {
        step();
        return 0;
    } catch (...) {
        return logCurrentException();
    }
}

// Closes the validator's connection however Validate ends.
class StoreRelease {
public:
    explicit StoreRelease(std::unique_ptr<DataStore>& store) : store_(store) {}
    ~StoreRelease() { store_.reset(); }
    StoreRelease(const StoreRelease&) = delete;
    StoreRelease& operator=(const StoreRelease&) = delete;

private:
    std::unique_ptr<DataStore>& store_;
};

}  // namespace

OTPValidator::OTPValidator(std::shared_ptr<User> user_, std::string capId, std::string capType,
                           std::string capTokenType)
    : Validator(std::move(user_), std::move(capId), std::move(capType), std::move(capTokenType)) {}

OTPValidator::~OTPValidator() = default;

int OTPValidator::Validate() {
    TraceScope scope("Validate");
    checkCapabilityData();
    checkRequiredField(passcode, ZT_PASSCODE_FIELD_EMPTY);
    if (Environment::instance()->configuration.store_seeds) return ValidateOTPUsingSeeds();
    return ValidateOTP();
}

int OTPValidator::ValidateOTP() {
    TraceScope scope("ValidateOTP");
    bool valid = false;
    const int rc = identityProvider()->ValidateOATH(*user, cap_id, passcode, valid);
    if (rc != 0 && rc != ZT_AUTH_STATUS_INVALID_OTP) {
        throw AbortLoginException(rc, "Error trying to validate OTP remotely.");
    }
    if (rc == 0 && valid) return kFinished;
    throw FailLoginException(ZT_CREDENTIAL_REJECTED, "OTP is invalid.");
}

OATHSettings OTPValidator::ObtainLocalOATHSettings(const std::string& capabilityId) {
    TraceScope scope("ObtainLocalOATHSettings");
    auto store = std::make_unique<DataStore>();
    OATHSettings settings = OATHTable(store->db, capabilityId).GetOATHSettings();
    store_ = std::move(store);
    return settings;
}

OATHSettings OTPValidator::ObtainRemoteOATHSettings(const std::string& capabilityId,
                                                    bool& noSettings) {
    TraceScope scope("ObtainRemoteOATHSettings");
    OATHSettings settings;
    noSettings = false;
    checkRequiredField(password, ZT_PASSWORD_FIELD_EMPTY);
    const SecureBuffer sent = adPassword.empty() ? password : adPassword;
    int rc = identityProvider()->RetrieveOATH(*user, sent, passcode, capabilityId, settings, noSettings);
    if (rc != 0) throw WrappedException(findErrorInfo(&rc), rc, "Failed to retrieve OATH settings");
    if (noSettings) {
        logLine(log::DEBUG,
                "No oath settings are going to be saved. Check /oath response for more information.");
        return OATHSettings();
    }
    logLine(log::DEBUG, "Saving oath settings for id ", capabilityId);
    // The provider names the next counter it expects; stored is the last one used.
    if (settings.token_type == "hotp") settings.interval_counter -= 1;
    auto store = std::make_unique<DataStore>();
    OATHTable(store->db, capabilityId).SetOATHSettings(settings);
    store_ = std::move(store);
    return settings;
}

OATHSettings OTPValidator::ObtainOATHSettings(const std::string& capabilityId, bool& noSettings) {
    TraceScope scope("ObtainOATHSettings");
    noSettings = false;
    try {
        return ObtainLocalOATHSettings(capabilityId);
    } catch (const Exception& e) {
        if (e.code() != ZT_ENOTFOUND) throw;
    }
    // No connection is held across the request.
    store_.reset();
    return ObtainRemoteOATHSettings(capabilityId, noSettings);
}

bool OTPValidator::OTPAlreadyUsed(int64_t windowStart, int64_t now) {
    TraceScope scope("OTPAlreadyUsed");
    OTPUsageTable mine(store_->db, capabilityReplayKey());
    OTPUsageTable older(store_->db, replayKey());
    // Expired records go first. A prune that fails only keeps records that refuse more, so the
    // check goes on without it.
    const auto prune = [](OTPUsageTable& table, int64_t bound) {
        try {
            table.PruneUsedOTPs(bound);
        } catch (const Exception& e) {
            logLine(log::WARN, "Unable to prune the used OTPs: (", e.code(), ") ", e.what());
        }
    };
    prune(mine, windowStart);
    prune(older, sharedWindowStart(windowStart, now));
    return mine.IsOTPUsed(passcode.c_str()) || older.IsOTPUsed(passcode.c_str());
}

int64_t OTPValidator::sharedWindowStart(int64_t windowStart, int64_t now) {
    // Records kept under the user's name alone count steps of whichever TOTP capability accepted
    // them, and which one is not recorded: only the lowest window start among the stored TOTP
    // capabilities prunes none of them early. Without that list nothing of them is pruned.
    int64_t bound = windowStart;
    try {
        for (const OATHSettings& other : OATHTable(store_->db, std::string()).GetTOTPWindows()) {
            int64_t start = 0;
            if (replayWindowStart(other, now, start) == 0 && start < bound) bound = start;
        }
    } catch (const Exception& e) {
        logLine(log::WARN, "Unable to read the stored TOTP windows: (", e.code(), ") ", e.what());
        return std::numeric_limits<int64_t>::min();
    }
    return bound;
}

int OTPValidator::StoreUsedOTP(int64_t counter) {
    TraceScope scope("StoreUsedOTP");
    return writeStep([&] {
        OTPUsageTable(store_->db, capabilityReplayKey()).StoreUsedOTPRow(passcode.c_str(), counter);
    });
}

int OTPValidator::StoreHOTPCounter(int64_t counter) {
    TraceScope scope("StoreHOTPCounter");
    return writeStep([&] { OATHTable(store_->db, cap_id).UpdateHOTPCounter(counter); });
}

std::string OTPValidator::replayKey() const {
    std::string key = user->getName();
    for (char& c : key) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return key;
}

std::string OTPValidator::capabilityReplayKey() const {
    // A NUL ends the name: no user name holds one, so no name and no other pair of name and
    // capability can spell the same key.
    std::string key = replayKey();
    key.push_back('\0');
    key += cap_id;
    return key;
}

OTPValidator::LocalCheck OTPValidator::checkSteps(const OATHSettings& settings, int64_t now,
                                                  int64_t windowStart) {
    LocalCheck result;
    const bool totp = settings.token_type == "totp";
    if (totp) {
        try {
            result.used = OTPAlreadyUsed(windowStart, now);
        } catch (...) {
            const int rc = logCurrentException();
            logLine(log::ERROR, "Unable validate if the otp was previously used");
            refuseUnrecorded(rc);
        }
        if (result.used) return result;
    }
    OATHSettings current = settings;
    if (settings.token_type == "hotp") {
        // Another login may have moved the counter since the settings were read: the check starts
        // from the stored counter as it is now, under this transaction's lock. Checking from the
        // older one could take a code that login already spent.
        try {
            current = OATHTable(store_->db, cap_id).GetOATHSettings();
        } catch (...) {
            const int rc = logCurrentException();
            logLine(log::ERROR, "Unable to read the stored counter again for id '", cap_id, "' ret: ", rc);
            refuseUnrecorded(rc);
        }
    }
    int64_t counter = 0;
    result.rc = totp ? current.validateTOTP(now, passcode, result.matched, counter)
                     : current.validateOATH(passcode, result.matched, counter);
    if (result.rc != 0 || !result.matched) return result;
    if (current.token_type == "hotp") {
        if (const int rc = StoreHOTPCounter(counter); rc != 0) {
            logLine(log::ERROR, "Failed to increment counter for id '", cap_id, "' ret: ", rc);
            refuseUnrecorded(rc);
        }
    } else if (totp) {
        if (const int rc = StoreUsedOTP(counter); rc != 0) {
            logLine(log::ERROR, "Failed to stored used otp for id '", cap_id, "' ret: ", rc);
            refuseUnrecorded(rc);
        }
    }
    return result;
}

OTPValidator::LocalCheck OTPValidator::checkLocally(const OATHSettings& settings, int64_t now,
                                                    int64_t windowStart) {
    TraceScope scope("checkLocally");
    SqliteDatabase& db = *store_->db;
    // Checked outside a transaction, two logins could both take one code: no transaction, no
    // check.
    if (const int rc = db.BeginTransaction(true); rc != 0) {
        logLine(log::ERROR, "Unable to begin the transaction of the OTP check for id '", cap_id, "' ret: ", rc);
        refuseUnrecorded(rc);
    }
    // Closing the connection would roll back too; a failed rollback is only noted.
    const auto rollBack = [&db] {
        if (db.EndTransaction(false) != 0) logLine(log::DEBUG, "Unable to roll back the OTP check");
    };
    LocalCheck result;
    try {
        result = checkSteps(settings, now, windowStart);
    } catch (...) {
        rollBack();
        throw;
    }
    if (result.used || result.rc != 0 || !result.matched) {
        // Nothing was accepted: the store stays as it was, prunes included.
        rollBack();
        return result;
    }
    if (const int rc = db.EndTransaction(true); rc != 0) {
        logLine(log::ERROR, "Failed to commit the accepted OTP for id '", cap_id, "' ret: ", rc);
        rollBack();
        refuseUnrecorded(rc);
    }
    return result;
}

int OTPValidator::ValidateOTPUsingSeeds() {
    TraceScope scope("ValidateOTPUsingSeeds");
    const StoreRelease release(store_);
    bool noSettings = false;
    OATHSettings settings;
    try {
        settings = ObtainOATHSettings(cap_id, noSettings);
    } catch (const Exception& e) {
        store_.reset();
        logLine(log::ERROR, "Failed to obtain OATH settings: ", e.what());
        const int code = e.code();
        if (code == ZT_AUTH_STATUS_INVALID_OTP) {
            throw FailLoginException(ZT_CREDENTIAL_REJECTED, "Failed to validate OTP remotely: valid_otp=0.");
        }
        if (code == ZT_AUTH_STATUS_INVALID_USER_PASS) {
            bool known = false;
            try {
                known = isValidSystemPassword(user->getName(), user->domain.flatName, password);
            } catch (...) {
                known = false;  // a password that cannot be verified is not the account's
            }
            if (known) return kInputNeeded;
            throw AbortLoginException(ZT_CREDENTIAL_REJECTED, "User password is invalid.");
        }
        throw AbortLoginException(code, concat("Unknown return code: ", code, ". ('", e.what(), "')"));
    }
    if (noSettings) {
        logLine(log::INFO,
                "OTP is valid but IDP didn't return OATH settings. Check /oath response for more "
                "information.");
        return kFinished;
    }

    // One reading of the clock for the replay window and the check.
    const int64_t now = validatorUnixTime();
    int64_t windowStart = 0;
    if (settings.token_type == "totp" && replayWindowStart(settings, now, windowStart) != 0) {
        throw AbortLoginException(ZT_VALIDATION_INTERNAL_ERROR, concat(kLocalFailure, ZT_EINVAL, "."));
    }
    const LocalCheck check = checkLocally(settings, now, windowStart);
    store_.reset();
    if (check.used) {
        throw AbortLoginException(ZT_PASSCODE_ALREADY_USED, "Failed to validate OTP locally: OTP already used");
    }
    if (check.rc != 0) {
        throw AbortLoginException(ZT_VALIDATION_INTERNAL_ERROR, concat(kLocalFailure, check.rc, "."));
    }
    if (!check.matched) {
        logLine(log::WARN,
                "The OTP was successfully validated on the server side but validation failed locally, "
                "this is usually due to misconfiguration. Please check that the OTP settings of the "
                "enrollment realm and the API realm matches, also please check date-time configuration "
                "locally, on the server side and your mobile device.");
        throw FailLoginException(ZT_CREDENTIAL_REJECTED, concat("Failed to validate OTP locally: valid_otp=", 0));
    }
    return kFinished;
}

}  // namespace qk
