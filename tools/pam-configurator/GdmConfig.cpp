/*
 * Keeps the graphical login's PAM file edited through insertion_enable and insertion_disable,
 * adding the module line next to a distribution-specific include line. The two final classes
 * supply only the expression for that line, and the factory picks one of them after checking that
 * the service file exists.
 */
#include "tools/pam-configurator/GdmConfig.h"

#include <sys/stat.h>

#include "core/log/Log.h"
#include "tools/pam-configurator/DistributionPredicates.h"

namespace qk::pamconf {

GdmConfig::GdmConfig(const OsRelease& os_release)
    : ServiceConfig("gdm", "Graphic login authentication on Gnome Desktop Environment", "gdm-password", os_release,
                    kGraphicalModuleFile) {}

GdmConfig::~GdmConfig() = default;

std::string GdmConfig::get_post_config_message() const { return "To apply the changes, restart the gdm service."; }
bool GdmConfig::has_extra_config_options() const { return false; }
void GdmConfig::_disable() { insertion_disable(); }
void GdmConfig::_enable() { insertion_enable(get_include_regex()); }

std::regex GdmRHEL::get_include_regex() const {
    static const std::regex kInclude(R"(auth\s+substack\s+password-auth)");
    return kInclude;
}

std::regex GdmDeb::get_include_regex() const {
    // In ECMAScript syntax the escaped "@" is a plain "@", so this matches "@include common-auth"
    // with any run of white space between the words.
    static const std::regex kInclude(R"(\@include\s+common-auth)");
    return kInclude;
}

bool is_gdm_available() {
    struct stat status {};
    // stat follows symbolic links, so a dangling link counts as unavailable, as does a path that
    // cannot be reached.
    return ::stat(join_path(kPamDirectory, "gdm-password").c_str(), &status) == 0;
}

std::shared_ptr<ServiceConfig> get_gdm_config() {
    if (!is_gdm_available()) {
        logLine(log::ERROR, "GMD service it's unavailable");
        throw ServiceConfigException("GDM", "GDM unavailable");
    }
    const OsRelease os_release = readOsRelease();
    if (is_rhel(os_release) || is_centos(os_release)) return std::make_shared<GdmRHEL>(os_release);
    if (is_debian(os_release) || is_ubuntu(os_release)) return std::make_shared<GdmDeb>(os_release);
    throw ServiceConfigException("Get gdm config", "Unsupported operative system");
}

}  // namespace qk::pamconf
