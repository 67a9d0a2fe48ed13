#pragma once

// Local console logins (/etc/pam.d/login), console module.

#include <memory>
#include <regex>
#include <string>

#include "tools/pam-configurator/ServiceConfig.h"

namespace qk::pamconf {

class LoginConfig : public ServiceConfig {
public:
    explicit LoginConfig(const OsRelease& os_release);
    ~LoginConfig() override;

    std::string get_post_config_message() const override;
    bool has_extra_config_options() const override;
    void _disable() override;
    void _enable() override;

    // The line after which the module line goes; compiled once per process per class.
    virtual std::regex get_include_regex() const = 0;
};

class LoginRHEL final : public LoginConfig {
public:
    using LoginConfig::LoginConfig;
    std::regex get_include_regex() const override;  // auth\s+substack\s+system-auth
};

class LoginDeb final : public LoginConfig {
public:
    using LoginConfig::LoginConfig;
    std::regex get_include_regex() const override;  // \@include\s+common-auth
};

// Reads /etc/os-release and builds LoginRHEL (rhel, centos) or LoginDeb (debian, ubuntu);
// anything else throws "Get login config: Unsupported operative system".
std::shared_ptr<ServiceConfig> get_login_config();

}  // namespace qk::pamconf
