#pragma once

// The setup helper's three calls into the identity-provider client (qk::createAuthenticator and
// its CheckAPI) and the install-without-identity-provider flag of the preferences store
// (isWorkingWithoutFirstIDPConnection, cleanInstalationWithoutIDP). The commands that need them,
// test_idp_connection and preinstall_update, are written against this interface so that their
// tests can record the calls; the program passes ClientIdpSteps.

#include "records/Configuration.h"

namespace setup_helper {

class IdpSteps {
public:
    virtual ~IdpSteps() = default;

    // Builds the identity-provider client on the configuration and runs its CheckAPI; no other
    // call comes before it. 0 when the API answers as expected, otherwise a ZT_* code.
    virtual int checkIdpConnection(const qk::Configuration& configuration) = 0;
    // Whether the preferences store holds the "installed_without_idp" row; false when it cannot
    // be read. Never throws.
    virtual bool installWithoutIdpFlagIsSet() = 0;
    // Deletes that row; true on success. Never throws.
    virtual bool clearInstallWithoutIdpFlag() = 0;
};

}  // namespace setup_helper
