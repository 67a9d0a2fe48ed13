#pragma once

// The sshd service: the module in /etc/pam.d/sshd, plus the three SSH authentication methods
// that set the daemon's settings (SshdDaemonFiles.h) and the system password include line of the
// PAM stack.
//
// The include line pulls the distribution's password stack into the sshd stack. A line is an
// include line as ModuleLine.h says (a comment that only mentions one is none); it is a
// commented one when its first non-blank character is "#", an active one otherwise.
//
// Every step is ordered so that no state between steps, and no failure, leaves a weaker stack:
// alone in the stack the module lets password-only outcomes pass, so the include line is made
// active before anything that relies on it, and commented out only once the daemon demands a
// public key.

#include <cstdint>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>

#include "tools/pam-configurator/OpensshVersion.h"
#include "tools/pam-configurator/ServiceConfig.h"
#include "tools/pam-configurator/SshdDaemonSettings.h"

namespace qk::pamconf {

class SshdConfig : public ServiceConfig {
public:
    // Reads the OpenSSH version. Unknown: logs "SSH service it's unavailable" and throws
    // ServiceConfigException ("SSH", "SSH unavailable"). A client that cannot be started throws
    // std::system_error.
    explicit SshdConfig(const OsRelease& os_release);
    ~SshdConfig() override;

    std::string get_post_config_message() const override;
    bool has_extra_config_options() const override;
    std::string get_extra_config_title() const override;
    std::string get_extra_config_prompt() const override;
    // The three methods by label (in byte order of the labels).
    ExtraConfigOptions get_extra_config_options() const override;
    // Not enabled: nothing is touched. Otherwise the include line is made active, the module
    // lines are removed, and only when none is left are the daemon settings removed.
    void _disable() override;
    // The module line after every include line.
    void _enable() override;

    virtual std::regex get_include_regex() const = 0;
    virtual void configure_password_2fa() = 0;
    virtual void configure_public_key_2fa() = 0;
    virtual void configure_public_key_or_password_2fa() = 0;

    // Every commented include line made active (every "#" removed); then at least one active
    // and none commented, or ServiceConfigException.
    void enable_system_password_auth();
    // Every active include line commented out ("#" put first); then none active, or
    // ServiceConfigException.
    void disable_system_password_auth();

    // The block in the form the OpenSSH version chooses.
    void write_sshd_config(const std::string& block);
    // The leading number of VERSION_ID; throws qk::InvalidArgument without one.
    int get_os_major_version() const;

    bool is_active_include_line(std::string_view line) const;
    bool is_commented_include_line(std::string_view line) const;

    const std::uint64_t openssh_major;
    const std::uint64_t openssh_minor;

protected:
    // Runs one method: prints its line, then the PAM step and the daemon settings in the safe
    // order. No variant: no block for this system, a failure after the PAM step of methods 9 and
    // 11 (which only makes the stack stronger), before anything for method 10.
    void configure(SshMethod method, std::optional<BlockVariant> variant);

private:
    SshdConfig(const OsRelease& os_release, OpensshVersion version);
};

// The Red Hat layout, shared by the Red Hat family and Amazon Linux; only the block variant of
// the system version differs.
class SshdRedHatLayout : public SshdConfig {
public:
    using SshdConfig::SshdConfig;
    std::regex get_include_regex() const override;  // auth\s+substack\s+password-auth
    void configure_password_2fa() override;
    void configure_public_key_2fa() override;
    void configure_public_key_or_password_2fa() override;

protected:
    virtual std::optional<BlockVariant> block_variant() const = 0;
};

class SshdRHEL final : public SshdRedHatLayout {
public:
    using SshdRedHatLayout::SshdRedHatLayout;

private:
    std::optional<BlockVariant> block_variant() const override;  // 7, 8: C; 9: CK
};

class SshdDeb final : public SshdConfig {
public:
    using SshdConfig::SshdConfig;
    std::regex get_include_regex() const override;  // \@include\s+common-auth
    void configure_password_2fa() override;
    void configure_public_key_2fa() override;
    void configure_public_key_or_password_2fa() override;

private:
    std::optional<BlockVariant> block_variant() const;  // Debian: C; Ubuntu 20: C, 22: K
};

class SshdAmzn final : public SshdRedHatLayout {
public:
    using SshdRedHatLayout::SshdRedHatLayout;

private:
    std::optional<BlockVariant> block_variant() const override;  // 2: C; 2023: CK
};

// The class for the ID of /etc/os-release (any case): rhel and centos, debian and ubuntu, amzn.
// Another ID throws ServiceConfigException ("Get sshd config", "Unsupported operative system");
// the constructor's failures pass.
std::shared_ptr<ServiceConfig> get_sshd_config();

}  // namespace qk::pamconf
