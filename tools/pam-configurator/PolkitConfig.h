#pragma once

// The polkit authorization manager (/etc/pam.d/polkit-1), graphical module.

#include <memory>
#include <regex>
#include <string>

#include "tools/pam-configurator/ServiceConfig.h"

namespace qk::pamconf {

class PolkitConfig : public ReplacementServiceConfig {
public:
    explicit PolkitConfig(const OsRelease& os_release);
    ~PolkitConfig() override;

    std::string get_post_config_message() const override;
    bool has_extra_config_options() const override;
};

// auth\s+include\s+system-auth; the Red Hat variant of the replacement operations.
class PolkitRHEL final : public PolkitConfig {
public:
    using PolkitConfig::PolkitConfig;
    std::regex get_include_regex() const override;
    std::string get_enable_lines() const override;
    std::string comment_include_line(const std::string& line) const override;
    std::string restore_include_line(const std::string& line) const override;
};

// \@include\s+common-auth; the Debian variant (only the module line is added).
class PolkitDeb final : public PolkitConfig {
public:
    using PolkitConfig::PolkitConfig;
    std::regex get_include_regex() const override;
    std::string get_enable_lines() const override;
    std::string comment_include_line(const std::string& line) const override;
    std::string restore_include_line(const std::string& line) const override;
};

// Whether anything exists at /etc/pam.d/polkit-1.
bool is_polkit_available();
// Logs "Polkit service it's unavailable" (ERROR) and throws "Polkit: Polkit unavailable" without
// that file; reads /etc/os-release and builds PolkitRHEL (rhel, centos) or PolkitDeb (debian,
// ubuntu); anything else throws "Get polkit config: Unsupported operative system".
std::shared_ptr<ServiceConfig> get_polkit_config();

}  // namespace qk::pamconf
