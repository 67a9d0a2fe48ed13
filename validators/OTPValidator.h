#pragma once

// OATH codes ("oath" capabilities). With the configuration's store_seeds off, the identity
// provider checks every code. With it on, the provider checks the first code of a capability
// and hands out its OATH settings (the seed) in the same answer; they are kept in the datastore,
// and from then on codes are checked here, online or offline: a time-based code is accepted
// once, a counter-based one moves the stored counter forward.
//
// One code, one login, across processes too: the replay check, the local check and the record of
// the accepted code (for HOTP: the stored counter's read, the check and its update) run on one
// datastore connection inside one immediate transaction, and a code is accepted only once that
// transaction has committed its record. A check that cannot be made that way (no transaction
// within the busy wait, a replay check, record or commit that fails) ends the attempt rather than
// let a code count twice. The transaction is never held across a request to the identity
// provider, a prompt or a second open of the datastore; a code that is not accepted leaves the
// store as it was.
//
// Used TOTP codes are recorded per user and capability, in that capability's steps: capabilities
// with different steps cannot prune each other's records. Records kept under the user's name
// alone (by earlier versions) still refuse their codes until the lowest window start of the stored
// TOTP capabilities has passed them.

#include <cstdint>
#include <memory>
#include <string>

#include "records/OATHSettings.h"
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

    // On the open connection: prunes the capability's codes older than `windowStart` (a TOTP
    // step of this capability) and tells whether the typed code is recorded. A failed prune is
    // logged and the check goes on; a failed lookup throws.
    bool OTPAlreadyUsed(int64_t windowStart, int64_t now);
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
    // The replay check, the check and the record inside one immediate transaction, committed only
    // for an accepted code. No transaction, or a failed step or commit: AbortLoginException 1425.
    LocalCheck checkLocally(const OATHSettings& settings, int64_t now, int64_t windowStart);
    LocalCheck checkSteps(const OATHSettings& settings, int64_t now, int64_t windowStart);
    // The prune bound of the records kept under the user's name alone: the lowest window start of
    // `windowStart` and every stored TOTP capability; the lowest int64 (prunes nothing) when they
    // cannot be read.
    int64_t sharedWindowStart(int64_t windowStart, int64_t now);
    // The user's name as the replay records key it: ASCII letters folded to lower case, as the
    // datastore folds names elsewhere, so "Alice" and "alice" share one record. Earlier versions
    // keyed every record by it alone.
    std::string replayKey() const;
    // The key of this capability's records: replayKey(), a NUL, the capability id.
    std::string capabilityReplayKey() const;

    // The connection that read or stored the settings during the current Validate; the local
    // check runs on it. Closed before Validate returns.
    std::unique_ptr<DataStore> store_;
};

}  // namespace qk
