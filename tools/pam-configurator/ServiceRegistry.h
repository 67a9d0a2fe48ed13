#pragma once

// The services the configurator offers, in the order of every list and menu: sshd, sudo, su,
// login, gdm, polkit. A service whose factory refuses (ServiceConfigException: unsupported
// distribution, PAM file missing, no usable OpenSSH) is left out; any other failure passes.

#include <memory>
#include <vector>

#include "tools/pam-configurator/ServiceConfig.h"

namespace qk::pamconf {

using ServiceList = std::vector<std::shared_ptr<ServiceConfig>>;

// Built on the first request and kept for the process; every request answers a copy holding the
// same objects.
ServiceList get_supported_services();
// gdm when /etc/pam.d/gdm-password exists and its factory succeeds, else nothing; kept the same
// way.
ServiceList get_graphical_services();

}  // namespace qk::pamconf
