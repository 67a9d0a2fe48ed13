#pragma once

// The GNOME display manager's password stack (/etc/pam.d/gdm-password), graphical module.

#include <memory>
#include <regex>
#include <string>

#include "tools/pam-configurator/ServiceConfig.h"

namespace qk::pamconf {

class GdmConfig : public ServiceConfig {
public:
    explicit GdmConfig(const OsRelease& os_release);
    ~GdmConfig() override;

    std::string get_post_config_message() const override;
    bool has_extra_config_options() const override;
    void _disable() override;
    void _enable() override;

    // The line after which the module line goes; compiled once per process per class.
    virtual std::regex get_include_regex() const = 0;
};

class GdmRHEL final : public GdmConfig {
public:
    using GdmConfig::GdmConfig;
    std::regex get_include_regex() const override;  // auth\s+substack\s+password-auth
};

class GdmDeb final : public GdmConfig {
public:
    using GdmConfig::GdmConfig;
    std::regex get_include_regex() const override;  // \@include\s+common-auth
};

// Whether anything exists at /etc/pam.d/gdm-password.
bool is_gdm_available();
// Logs "GMD service it's unavailable" (ERROR) and throws "GDM: GDM unavailable" without that
// file; reads /etc/os-release and builds GdmRHEL (rhel, centos) or GdmDeb (debian, ubuntu);
// anything else throws "Get gdm config: Unsupported operative system".
std::shared_ptr<ServiceConfig> get_gdm_config();

}  // namespace qk::pamconf
