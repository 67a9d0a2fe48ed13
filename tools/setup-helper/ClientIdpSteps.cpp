#include "tools/setup-helper/ClientIdpSteps.h"

#include "network/idp/Authenticator.h"
#include "services/settings/InstallWithoutIdp.h"

namespace setup_helper {

int ClientIdpSteps::checkIdpConnection(const qk::Configuration& configuration) {
    // CheckAPI lets no exception out; a failure to build the client leaves to the command's
    // wrapping like any other.
    return qk::createAuthenticator(configuration)->CheckAPI();
}

bool ClientIdpSteps::installWithoutIdpFlagIsSet() { return qk::isWorkingWithoutFirstIDPConnection(); }

bool ClientIdpSteps::clearInstallWithoutIdpFlag() { return qk::cleanInstalationWithoutIDP(); }

}  // namespace setup_helper
