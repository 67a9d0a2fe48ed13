/*
 * Describes the polkit service to the replacement scheme of its base class, which asks the
 * subclass what to add and how to rewrite the include line. On Red Hat systems these answers come
 * from the shared redhat_ helpers, while the Debian answers add the module line and leave the
 * include line untouched. The factory requires the service file before it chooses a subclass.
 */
#include "tools/pam-configurator/PolkitConfig.h"

#include <sys/stat.h>

#include "core/log/Log.h"
#include "tools/pam-configurator/DistributionPredicates.h"

namespace qk::pamconf {

PolkitConfig::PolkitConfig(const OsRelease& os_release)
    : ReplacementServiceConfig("polkit", "polkit - Authorization Manager", "polkit-1", os_release,
                               kGraphicalModuleFile) {}

PolkitConfig::~PolkitConfig() = default;

std::string PolkitConfig::get_post_config_message() const {
    return "Test your configuration by running any privileged command.";
}
bool PolkitConfig::has_extra_config_options() const { return false; }

std::regex PolkitRHEL::get_include_regex() const {
    // The control word here is "include", not the "substack" of the login and gdm stacks, so their
    // expressions would find nothing in such a line.
    static const std::regex kInclude(R"(auth\s+include\s+system-auth)");
    return kInclude;
}
std::string PolkitRHEL::get_enable_lines() const { return redhat_enable_lines(); }
std::string PolkitRHEL::comment_include_line(const std::string& line) const {
    return redhat_comment_include_line(line);
}
std::string PolkitRHEL::restore_include_line(const std::string& line) const {
    return redhat_restore_include_line(line);
}

std::regex PolkitDeb::get_include_regex() const {
    static const std::regex kInclude(R"(\@include\s+common-auth)");
    return kInclude;
}
std::string PolkitDeb::get_enable_lines() const { return get_module_line(); }
// Commenting and restoring both hand the line back unchanged, and they must stay a pair: if only
// one altered it, disabling would not undo enabling.
std::string PolkitDeb::comment_include_line(const std::string& line) const { return line; }
std::string PolkitDeb::restore_include_line(const std::string& line) const { return line; }

bool is_polkit_available() {
    struct stat status {};
    // A failed stat for whatever reason reads as unavailable, and get_polkit_config then throws.
    return ::stat(join_path(kPamDirectory, "polkit-1").c_str(), &status) == 0;
}

std::shared_ptr<ServiceConfig> get_polkit_config() {
    if (!is_polkit_available()) {
        logLine(log::ERROR, "Polkit service it's unavailable");
        throw ServiceConfigException("Polkit", "Polkit unavailable");
    }
    const OsRelease os_release = readOsRelease();
    if (is_rhel(os_release) || is_centos(os_release)) return std::make_shared<PolkitRHEL>(os_release);
    if (is_debian(os_release) || is_ubuntu(os_release)) return std::make_shared<PolkitDeb>(os_release);
    throw ServiceConfigException("Get polkit config", "Unsupported operative system");
}

}  // namespace qk::pamconf
