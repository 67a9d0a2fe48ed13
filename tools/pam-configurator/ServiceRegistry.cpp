#include "tools/pam-configurator/ServiceRegistry.h"

#include <functional>

#include "tools/pam-configurator/GdmConfig.h"
#include "tools/pam-configurator/LoginConfig.h"
#include "tools/pam-configurator/PolkitConfig.h"
#include "tools/pam-configurator/SshdConfig.h"
#include "tools/pam-configurator/SuConfig.h"
#include "tools/pam-configurator/SudoConfig.h"

namespace qk::pamconf {

namespace {

void addIfBuilt(ServiceList* list, const std::function<std::shared_ptr<ServiceConfig>()>& factory) {
    try {
        list->push_back(factory());
    } catch (const ServiceConfigException&) {
        // The factory has logged what it logs; the service is simply not offered.
    }
}

ServiceList buildSupportedServices() {
    ServiceList services;
    addIfBuilt(&services, get_sshd_config);
    addIfBuilt(&services, get_sudo_config);
    addIfBuilt(&services, get_su_config);
    addIfBuilt(&services, get_login_config);
    for (const auto& service : get_graphical_services()) services.push_back(service);
    if (is_polkit_available()) addIfBuilt(&services, get_polkit_config);
    return services;
}

ServiceList buildGraphicalServices() {
    ServiceList services;
    if (is_gdm_available()) addIfBuilt(&services, get_gdm_config);
    return services;
}

}  // namespace

ServiceList get_supported_services() {
    // A failure other than a refusal leaves the list unbuilt, so a later request tries again.
    static const ServiceList kServices = buildSupportedServices();
    return kServices;
}

ServiceList get_graphical_services() {
    static const ServiceList kServices = buildGraphicalServices();
    return kServices;
}

}  // namespace qk::pamconf
