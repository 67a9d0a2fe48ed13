#pragma once

// OATH codes ("oath" capabilities). With the configuration's store_seeds off, the identity
// provider checks every code. With it on, the provider checks the first code of a capability
// and hands out its OATH settings (the seed) in the same answer; they are kept in the datastore,
// and from then on codes are checked here, online or offline: a time-based code is accepted
// once, a counter-based one moves the stored counter forward.
//
// One code, one login, across processes too: the replay check, the local check and the record of
// the accepted code (for HOTP: the stored counter's read, the check and its update) run on one
// datastore connection inside one immediate transaction. The transaction is never held across a
// request to the identity provider, a prompt or a second open of the datastore. Bookkeeping never
// fails a login: a replay check that cannot be made counts as "not used", and a record that
// cannot be written is logged. Neither lets a wrong code in.

#include <cstdint>
#include <memory>
#include <string>

#include "validators/OATHSettings.h"
#include "validators/Validator.h"

namespace qk {

class DataStore;

class OTPValidator : public Validator {
public:
    OTPValidator(std::shared_ptr<User> user, std::string capId, std::string capType,
                 std::string capTokenType);
    ~OTPValidator() override;

    // kFinished, or kInputNeeded when the identity provider refused the login password that the
    // host accepts: the dialogue then asks for the Active Directory password (SetADPassword) and
    // calls again.
    int Validate() override;

protected:
    // The provider checks the code.
    int ValidateOTP();
    int ValidateOTPUsingSeeds();

    // The stored settings; the datastore's 1135 when there are none.
    OATHSettings ObtainLocalOATHSettings(const std::string& capabilityId);
    // Has the provider check the code and hand out the settings, and stores them (an HOTP counter
    // one below the provider's). `noSettings`: the code was accepted without settings.
    OATHSettings ObtainRemoteOATHSettings(const std::string& capabilityId, bool& noSettings);
    OATHSettings ObtainOATHSettings(const std::string& capabilityId, bool& noSettings);

    // On the open connection: prunes the user's codes older than `windowStart` (a TOTP step) and
    // tells whether the typed code is recorded. A failure counts as "not used".
    bool OTPAlreadyUsed(int64_t windowStart);
    // On the open connection: records the typed code at `counter`. 0 or the failure's code.
    int StoreUsedOTP(int64_t counter);
    // On the open connection: the matched counter becomes the stored HOTP counter. 0 or the
    // failure's code.
    int StoreHOTPCounter(int64_t counter);

private:
    struct LocalCheck {
        bool used = false;
        int rc = 0;
        bool matched = false;
    };
    // The replay check, the check and the record, inside one immediate transaction when one can
    // be begun, else as plain steps on the same connection.
    LocalCheck checkLocally(const OATHSettings& settings, int64_t now, int64_t windowStart);
    LocalCheck checkSteps(const OATHSettings& settings, int64_t now, int64_t windowStart);
    // The user's name as the replay records key it: ASCII letters folded to lower case, as the
    // datastore folds names elsewhere, so "Alice" and "alice" share one record.
    std::string replayKey() const;

    // The connection that read or stored the settings during the current Validate; the local
    // check runs on it. Closed before Validate returns.
    std::unique_ptr<DataStore> store_;
};

}  // namespace qk
