// Test driver of the configurator's services (not installed):
//   qk_pamconf_driver <gdm|login|polkit|su|sudo> <enable|disable|status>
// Builds the service through its factory (which reads /etc/os-release), runs the operation on the
// real /etc/pam.d (tests run it in a private mount namespace with fixtures bound over those
// paths), prints the outcome in green or red and logs to standard error. Exit status 0 on
// success, 1 when the service is refused or the operation fails, 2 for a usage error.

#include <cstring>
#include <exception>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <string>

#include "core/log/Log.h"
#include "tools/pam-configurator/ConsoleOutput.h"
#include "tools/pam-configurator/GdmConfig.h"
#include "tools/pam-configurator/LoginConfig.h"
#include "tools/pam-configurator/PolkitConfig.h"
#include "tools/pam-configurator/SuConfig.h"
#include "tools/pam-configurator/SudoConfig.h"

namespace qk {
void applyLogSetup() {}
}  // namespace qk

int main(int argc, char** argv) {
    using namespace qk::pamconf;
    const std::map<std::string, std::function<std::shared_ptr<ServiceConfig>()>> factories = {
        {"gdm", get_gdm_config}, {"login", get_login_config}, {"polkit", get_polkit_config},
        {"su", get_su_config},   {"sudo", get_sudo_config},
    };
    if (argc != 3 || factories.count(argv[1]) == 0) {
        std::cerr << "usage: " << argv[0] << " <gdm|login|polkit|su|sudo> <enable|disable|status>\n";
        return 2;
    }
    const std::string operation = argv[2];
    try {
        const std::shared_ptr<ServiceConfig> service = factories.at(argv[1])();
        if (operation == "status") {
            print_green(service->name + (service->is_enabled() ? " enabled" : " disabled"));
            return 0;
        }
        if (operation == "enable") {
            service->_enable();
            if (!service->is_enabled()) {
                print_red("Cannot enable service: " + service->name);
                return 1;
            }
            print_green("PAM service " + service->name + " enabled");
            return 0;
        }
        if (operation == "disable") {
            service->_disable();
            if (service->is_enabled()) {
                print_red("Cannot disable service: " + service->name);
                return 1;
            }
            print_green("PAM service " + service->name + " disabled");
            return 0;
        }
        std::cerr << "unknown operation " << operation << "\n";
        return 2;
    } catch (const std::exception& e) {
        qk::logLine(qk::log::ERROR, "Driver caught: ", e.what());
        print_red(e.what());
        return 1;
    }
}
