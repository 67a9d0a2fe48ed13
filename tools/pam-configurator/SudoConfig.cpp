/*
 * Supplies what the sudo service adds to ReplacementServiceConfig: the include line to look for,
 * the lines to add on enabling, and how that include line is commented out and restored. The Red
 * Hat layout passes the last three to shared redhat_ helpers, while the Debian one adds the module
 * line and leaves the include line alone. get_sudo_config picks the class from the os-release
 * data.
 */
#include "tools/pam-configurator/SudoConfig.h"

#include "tools/pam-configurator/DistributionPredicates.h"

namespace qk::pamconf {

SudoConfig::SudoConfig(const OsRelease& os_release)
    : ReplacementServiceConfig("sudo", "sudo authentication", "sudo", os_release) {}

SudoConfig::~SudoConfig() = default;

std::string SudoConfig::get_post_config_message() const {
    return "Test your configuration by running any command with sudo.";
}
bool SudoConfig::has_extra_config_options() const { return false; }

std::regex SudoRedHatLayout::get_include_regex() const {
    // The control word here is "include", so a line reading "auth substack system-auth", the form
    // su looks for, does not match.
    static const std::regex kInclude(R"(auth\s+include\s+system-auth)");
    return kInclude;
}
std::string SudoRedHatLayout::get_enable_lines() const { return redhat_enable_lines(); }
std::string SudoRedHatLayout::comment_include_line(const std::string& line) const { return redhat_comment_include_line(line); }
std::string SudoRedHatLayout::restore_include_line(const std::string& line) const { return redhat_restore_include_line(line); }

std::regex SudoDeb::get_include_regex() const {
    static const std::regex kInclude(R"(\@include\s+common-auth)");
    return kInclude;
}
std::string SudoDeb::get_enable_lines() const { return get_module_line(); }
// Handing the line back unchanged keeps common-auth active beside the module line.
// restore_include_line must then be an identity as well, since there is nothing to undo.
std::string SudoDeb::comment_include_line(const std::string& line) const { return line; }
std::string SudoDeb::restore_include_line(const std::string& line) const { return line; }

std::shared_ptr<ServiceConfig> get_sudo_config() {
    const OsRelease os_release = readOsRelease();
    if (is_rhel(os_release) || is_centos(os_release)) return std::make_shared<SudoRHEL>(os_release);
    if (is_debian(os_release) || is_ubuntu(os_release)) return std::make_shared<SudoDeb>(os_release);
    if (is_amzn(os_release)) return std::make_shared<SudoAmzn>(os_release);
    throw ServiceConfigException("Get sudo config", "Unsupported operative system");
}

}  // namespace qk::pamconf
