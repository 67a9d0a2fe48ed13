#include "tools/pam-configurator/DistributionPredicates.h"

#include "core/util/StringUtils.h"

namespace qk::pamconf {

bool is_rhel(const OsRelease& os_release) { return equalsIgnoringCase(os_release.id, "rhel"); }
bool is_centos(const OsRelease& os_release) { return equalsIgnoringCase(os_release.id, "centos"); }
bool is_debian(const OsRelease& os_release) { return equalsIgnoringCase(os_release.id, "debian"); }
bool is_ubuntu(const OsRelease& os_release) { return equalsIgnoringCase(os_release.id, "ubuntu"); }
bool is_amzn(const OsRelease& os_release) { return equalsIgnoringCase(os_release.id, "amzn"); }

std::string distribution_family_name(const OsRelease& os_release) {
    if (is_rhel(os_release) || is_centos(os_release)) return "Red Hat Enterprise Linux";
    if (is_debian(os_release) || is_ubuntu(os_release)) return "Debian";
    if (is_amzn(os_release)) return "Amazon Linux";
    return "Unknown";
}

}  // namespace qk::pamconf
