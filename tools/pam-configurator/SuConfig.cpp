/*
 * Supplies what the su service adds to ServiceConfig: its names, its messages and, per
 * distribution family, the pattern of the PAM line used as insertion point. Enabling hands that
 * pattern to the base's insertion_enable, and disabling needs no pattern. get_su_config picks the
 * subclass from the os-release data.
 */
#include "tools/pam-configurator/SuConfig.h"

#include "tools/pam-configurator/DistributionPredicates.h"

namespace qk::pamconf {

SuConfig::SuConfig(const OsRelease& os_release) : ServiceConfig("su", "su authentication", "su", os_release) {}

SuConfig::~SuConfig() = default;

std::string SuConfig::get_post_config_message() const { return "Test your configuration by running the 'su' command."; }
bool SuConfig::has_extra_config_options() const { return false; }
void SuConfig::_disable() { insertion_disable(); }
void SuConfig::_enable() { insertion_enable(get_include_regex()); }

std::regex SuRHEL::get_include_regex() const {
    static const std::regex kInclude(R"(auth\s+substack\s+system-auth)");
    return kInclude;
}

std::regex SuDeb::get_include_regex() const {
    // The raw string keeps the backslashes for the regex; \@ matches a plain '@', and \s+ accepts
    // tabs as well as spaces.
    static const std::regex kInclude(R"(\@include\s+common-auth)");
    return kInclude;
}

std::regex SuAmzn::get_include_regex() const {
    static const std::regex kInclude(R"(auth\s+substack\s+system-auth)");
    return kInclude;
}

std::shared_ptr<ServiceConfig> get_su_config() {
    const OsRelease os_release = readOsRelease();
    if (is_rhel(os_release) || is_centos(os_release)) return std::make_shared<SuRHEL>(os_release);
    if (is_debian(os_release) || is_ubuntu(os_release)) return std::make_shared<SuDeb>(os_release);
    if (is_amzn(os_release)) return std::make_shared<SuAmzn>(os_release);
    // Throwing here means a caller that gets a pointer back never has to test it for null.
    throw ServiceConfigException("Get su config", "Unsupported operative system");
}

}  // namespace qk::pamconf
