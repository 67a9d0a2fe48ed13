#pragma once

// The identity-provider steps of the shipped program: its own client built on the configuration
// given, and the flag operations of the preferences store. Nothing here builds the process
// environment, so a connection test neither wipes OATH seeds nor starts a grace period.

#include "tools/setup-helper/IdpSteps.h"

namespace setup_helper {

class ClientIdpSteps : public IdpSteps {
public:
    int checkIdpConnection(const qk::Configuration& configuration) override;
    bool installWithoutIdpFlagIsSet() override;
    bool clearInstallWithoutIdpFlag() override;
};

}  // namespace setup_helper
