#pragma once

// The sudo command (/etc/pam.d/sudo), console module.

#include <memory>
#include <regex>
#include <string>

#include "tools/pam-configurator/ServiceConfig.h"

namespace qk::pamconf {

class SudoConfig : public ReplacementServiceConfig {
public:
    explicit SudoConfig(const OsRelease& os_release);
    ~SudoConfig() override;

    std::string get_post_config_message() const override;
    bool has_extra_config_options() const override;
};

// auth\s+include\s+system-auth; the Red Hat variant of the replacement operations, shared by the
// Red Hat family (SudoRHEL) and Amazon Linux (SudoAmzn).
class SudoRedHatLayout : public SudoConfig {
public:
    using SudoConfig::SudoConfig;
    std::regex get_include_regex() const override;
    std::string get_enable_lines() const override;
    std::string comment_include_line(const std::string& line) const override;
    std::string restore_include_line(const std::string& line) const override;
};

class SudoRHEL final : public SudoRedHatLayout {
public:
    using SudoRedHatLayout::SudoRedHatLayout;
};

// \@include\s+common-auth; the Debian variant (only the module line is added).
class SudoDeb final : public SudoConfig {
public:
    using SudoConfig::SudoConfig;
    std::regex get_include_regex() const override;
    std::string get_enable_lines() const override;
    std::string comment_include_line(const std::string& line) const override;
    std::string restore_include_line(const std::string& line) const override;
};

class SudoAmzn final : public SudoRedHatLayout {
public:
    using SudoRedHatLayout::SudoRedHatLayout;
};

// Reads /etc/os-release and builds SudoRHEL (rhel, centos), SudoDeb (debian, ubuntu) or
// SudoAmzn (amzn); anything else throws "Get sudo config: Unsupported operative system".
std::shared_ptr<ServiceConfig> get_sudo_config();

}  // namespace qk::pamconf
