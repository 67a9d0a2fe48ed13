#pragma once

// The su command (/etc/pam.d/su), console module.

#include <memory>
#include <regex>
#include <string>

#include "tools/pam-configurator/ServiceConfig.h"

namespace qk::pamconf {

class SuConfig : public ServiceConfig {
public:
    explicit SuConfig(const OsRelease& os_release);
    ~SuConfig() override;

    std::string get_post_config_message() const override;
    bool has_extra_config_options() const override;
    void _disable() override;
    void _enable() override;

    // The line after which the module line goes; compiled once per process per class.
    virtual std::regex get_include_regex() const = 0;
};

class SuRHEL final : public SuConfig {
public:
    using SuConfig::SuConfig;
    std::regex get_include_regex() const override;  // auth\s+substack\s+system-auth
};

class SuDeb final : public SuConfig {
public:
    using SuConfig::SuConfig;
    std::regex get_include_regex() const override;  // \@include\s+common-auth
};

class SuAmzn final : public SuConfig {
public:
    using SuConfig::SuConfig;
    std::regex get_include_regex() const override;  // auth\s+substack\s+system-auth
};

// Reads /etc/os-release and builds SuRHEL (rhel, centos), SuDeb (debian, ubuntu) or SuAmzn
// (amzn); anything else throws "Get su config: Unsupported operative system".
std::shared_ptr<ServiceConfig> get_su_config();

}  // namespace qk::pamconf
