/*
 * Edits the PAM file for local console logins by inserting or removing the module line, with one
 * subclass per distribution family naming the include line to insert after. The factory goes
 * straight to the distribution check, with no test for the service file beforehand.
 */
#include "tools/pam-configurator/LoginConfig.h"

#include "tools/pam-configurator/DistributionPredicates.h"

namespace qk::pamconf {

LoginConfig::LoginConfig(const OsRelease& os_release)
    : ServiceConfig("login", "local console login authentication", "login", os_release) {}

LoginConfig::~LoginConfig() = default;

std::string LoginConfig::get_post_config_message() const {
    return "Test your configuration by performing a local console login.";
}
bool LoginConfig::has_extra_config_options() const { return false; }
void LoginConfig::_disable() { insertion_disable(); }
// Enabling needs the subclass's expression to find its place in the file; disabling passes none,
// because insertion_disable takes no position.
void LoginConfig::_enable() { insertion_enable(get_include_regex()); }

std::regex LoginRHEL::get_include_regex() const {
    static const std::regex kInclude(R"(auth\s+substack\s+system-auth)");
    return kInclude;
}

std::regex LoginDeb::get_include_regex() const {
    static const std::regex kInclude(R"(\@include\s+common-auth)");
    return kInclude;
}

std::shared_ptr<ServiceConfig> get_login_config() {
    const OsRelease os_release = readOsRelease();
    if (is_rhel(os_release) || is_centos(os_release)) return std::make_shared<LoginRHEL>(os_release);
    if (is_debian(os_release) || is_ubuntu(os_release)) return std::make_shared<LoginDeb>(os_release);
    throw ServiceConfigException("Get login config", "Unsupported operative system");
}

}  // namespace qk::pamconf
