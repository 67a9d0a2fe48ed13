#pragma once

// The configurator's screens: the main menu and its four actions, the enable and disable steps
// of one service with their messages, and the removal run of --remove.

#include <memory>

#include "tools/pam-configurator/ServiceConfig.h"
#include "tools/pam-configurator/ServiceRegistry.h"

namespace qk::pamconf {

// The banner, the welcome and family lines, then the main menu until "Exit".
void start_config();

void list_supported_services(const ServiceList& services);
void list_enabled_services(const ServiceList& services);
void configure_svcs_menu(const ServiceList& services);
void disable_svcs_menu(const ServiceList& services);

// Enable (then, for sshd, the method menu) or disable one service and say how it went: green
// lines on success; on a ServiceConfigException a log line, the red "Cannot enable service: " /
// "Cannot disable service: " line and the manual-steps text, and nothing green after it.
void enable_selected_service(const std::shared_ptr<ServiceConfig>& service);
void disable_selected_service(const std::shared_ptr<ServiceConfig>& service);

// _enable / _disable, then is_enabled must show the wanted state; any failure is logged and
// thrown as ServiceConfigException ("Service Enable" / "Service Disable").
void enable_service(ServiceConfig& service);
void disable_service(ServiceConfig& service);

// Disables every enabled service without asking, going on after a failure: 0 when all went
// well (or none was enabled), 1 when one failed.
int remove_all_configurations();

}  // namespace qk::pamconf
