#include "tools/pam-configurator/SshdConfig.h"

#include <charconv>
#include <functional>
#include <iostream>

#include "core/error/Exception.h"
#include "core/log/Log.h"
#include "core/util/StringUtils.h"
#include "tools/pam-configurator/DistributionPredicates.h"
#include "tools/pam-configurator/FileRewrite.h"
#include "tools/pam-configurator/ModuleLine.h"
#include "tools/pam-configurator/SshdDaemonFiles.h"

namespace qk::pamconf {

namespace {

constexpr const char* kComponent = "SSH";

OpensshVersion availableOpensshVersion() {
    const OpensshVersion version = get_openssh_version();
    if (version.major == 0) {
        logLine(log::ERROR, "SSH service it's unavailable");
        throw ServiceConfigException(kComponent, "SSH unavailable");
    }
    return version;
}

const char* methodLine(SshMethod method) {
    switch (method) {
        case SshMethod::Password2fa:
            return "Configuring ssh connections to use Password + 2FA authentication";
        case SshMethod::PublicKey2fa:
            return "Configuring ssh connections to use Public key + 2FA authentication ";
        case SshMethod::PublicKeyOrPassword2fa:
            return "Configuring ssh connections to use Public key only or password + 2FA authentication";
    }
    return "";
}

std::size_t countLines(const std::string& text, const std::function<bool(const std::string&)>& test) {
    std::size_t count = 0;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        if (test(text.substr(start, end - start))) ++count;
        start = end + 1;
    }
    return count;
}

const std::regex& redHatInclude() {
    static const std::regex kInclude(R"(auth\s+substack\s+password-auth)");
    return kInclude;
}

}  // namespace

SshdConfig::SshdConfig(const OsRelease& os_release) : SshdConfig(os_release, availableOpensshVersion()) {}

SshdConfig::SshdConfig(const OsRelease& os_release, OpensshVersion version)
    : ServiceConfig("sshd", "ssh daemon connections", "sshd", os_release),
      openssh_major(version.major),
      openssh_minor(version.minor) {}

SshdConfig::~SshdConfig() = default;

std::string SshdConfig::get_post_config_message() const {
    return "To apply the changes, restart the SSH service. Use this command: sudo systemctl restart sshd";
}

bool SshdConfig::has_extra_config_options() const { return true; }

std::string SshdConfig::get_extra_config_title() const { return "List of ssh authentication methods"; }

std::string SshdConfig::get_extra_config_prompt() const { return "Select the required ssh authentication method"; }

ExtraConfigOptions SshdConfig::get_extra_config_options() const {
    SshdConfig* self = const_cast<SshdConfig*>(this);
    ExtraConfigOptions options;
    options["Password + 2FA authentication"] = [self] { self->configure_password_2fa(); };
    options["Public key + 2FA authentication"] = [self] { self->configure_public_key_2fa(); };
    options["Public key only or password + 2FA authentication"] = [self] {
        self->configure_public_key_or_password_2fa();
    };
    return options;
}

void SshdConfig::_enable() { insertion_enable(get_include_regex()); }

void SshdConfig::_disable() {
    if (!is_enabled()) return;
    enable_system_password_auth();
    insertion_disable();
    if (is_enabled()) {
        throw ServiceConfigException(kComponent, concat("The module is still active in ", pam_file_path,
                                                        "; the daemon settings were kept"));
    }
    remove_sshd_settings_files();
}

bool SshdConfig::is_active_include_line(const std::string& line) const {
    if (line_too_long_to_test(line)) return false;
    return search_line(get_include_regex(), line.substr(0, line.find('#')));
}

bool SshdConfig::is_commented_include_line(const std::string& line) const {
    if (line_too_long_to_test(line)) return false;
    const std::size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] != '#') return false;
    const std::size_t text = line.find_first_not_of("# \t", first);
    if (text == std::string::npos) return false;
    return search_line(get_include_regex(), line.substr(text, line.find('#', text) - text));
}

void SshdConfig::enable_system_password_auth() {
    update_pam_file([this](const std::string& line) {
        if (!is_commented_include_line(line)) return line;
        std::string active = line;
        removeChar(active, '#');
        return active;
    });
    const std::string content = read_whole_file(pam_file_path);
    const std::size_t active = countLines(content, [this](const std::string& l) { return is_active_include_line(l); });
    const std::size_t commented =
        countLines(content, [this](const std::string& l) { return is_commented_include_line(l); });
    if (active == 0 || commented != 0) {
        throw ServiceConfigException(kComponent, concat("The system password include line of ", pam_file_path,
                                                        " could not be made active"));
    }
}

void SshdConfig::disable_system_password_auth() {
    update_pam_file([this](const std::string& line) { return is_active_include_line(line) ? "#" + line : line; });
    const std::string content = read_whole_file(pam_file_path);
    if (countLines(content, [this](const std::string& l) { return is_active_include_line(l); }) != 0) {
        throw ServiceConfigException(kComponent, concat("The system password include line of ", pam_file_path,
                                                        " could not be commented out"));
    }
}

void SshdConfig::write_sshd_config(const std::string& block) {
    const bool dropIn = uses_sshd_drop_in(openssh_major, openssh_minor);
    if (dropIn) std::cout << "Using sshd include config file system" << std::endl;
    write_sshd_settings(block, dropIn);
}

int SshdConfig::get_os_major_version() const {
    // The first run of digits, read by hand: VERSION_ID is whatever the file says.
    const std::string& version = os_release.versionId;
    const std::size_t begin = version.find_first_of("0123456789");
    int major = 0;
    if (begin != std::string::npos) {
        std::size_t end = version.find_first_not_of("0123456789", begin);
        if (end == std::string::npos) end = version.size();
        const auto [stop, ec] = std::from_chars(version.data() + begin, version.data() + end, major);
        if (ec == std::errc() && stop == version.data() + end) return major;
    }
    throw InvalidArgument("Parsing OS Major Version", "Invalid version number", 1024);
}

void SshdConfig::configure(SshMethod method, std::optional<BlockVariant> variant) {
    std::cout << methodLine(method) << std::endl;
    const std::optional<std::string> block =
        variant ? std::optional<std::string>(get_sshd_block(method, *variant)) : std::nullopt;
    const auto noBlock = [] {
        return ServiceConfigException(kComponent, "No SSH daemon settings are known for this system version");
    };
    if (method == SshMethod::PublicKey2fa) {
        // The password stack leaves only once the daemon demands a public key as well.
        if (!block) throw noBlock();
        write_sshd_config(*block);
        disable_system_password_auth();
    } else {
        enable_system_password_auth();
        if (!block) throw noBlock();
        write_sshd_config(*block);
    }
}

std::regex SshdRHEL::get_include_regex() const { return redHatInclude(); }
void SshdRHEL::configure_password_2fa() { configure(SshMethod::Password2fa, block_variant()); }
void SshdRHEL::configure_public_key_2fa() { configure(SshMethod::PublicKey2fa, block_variant()); }
void SshdRHEL::configure_public_key_or_password_2fa() {
    configure(SshMethod::PublicKeyOrPassword2fa, block_variant());
}
std::optional<BlockVariant> SshdRHEL::block_variant() const {
    const int major = get_os_major_version();
    if (major == 7 || major == 8) return BlockVariant::C;
    if (major == 9) return BlockVariant::CK;
    return std::nullopt;
}

std::regex SshdDeb::get_include_regex() const {
    static const std::regex kInclude(R"(\@include\s+common-auth)");
    return kInclude;
}
void SshdDeb::configure_password_2fa() { configure(SshMethod::Password2fa, block_variant()); }
void SshdDeb::configure_public_key_2fa() { configure(SshMethod::PublicKey2fa, block_variant()); }
void SshdDeb::configure_public_key_or_password_2fa() {
    configure(SshMethod::PublicKeyOrPassword2fa, block_variant());
}
std::optional<BlockVariant> SshdDeb::block_variant() const {
    if (is_debian(os_release)) return BlockVariant::C;
    const int major = get_os_major_version();
    if (major == 20) return BlockVariant::C;
    if (major == 22) return BlockVariant::K;
    return std::nullopt;  // Ubuntu 21 and others: an empty block, which writes nothing
}

std::regex SshdAmzn::get_include_regex() const { return redHatInclude(); }
void SshdAmzn::configure_password_2fa() { configure(SshMethod::Password2fa, block_variant()); }
void SshdAmzn::configure_public_key_2fa() { configure(SshMethod::PublicKey2fa, block_variant()); }
void SshdAmzn::configure_public_key_or_password_2fa() {
    configure(SshMethod::PublicKeyOrPassword2fa, block_variant());
}
std::optional<BlockVariant> SshdAmzn::block_variant() const {
    const int major = get_os_major_version();
    if (major == 2) return BlockVariant::C;
    if (major == 2023) return BlockVariant::CK;
    return std::nullopt;
}

std::shared_ptr<ServiceConfig> get_sshd_config() {
    const OsRelease os_release = readOsRelease();
    if (equalsIgnoringCase(os_release.id, "rhel") || equalsIgnoringCase(os_release.id, "centos")) {
        return std::make_shared<SshdRHEL>(os_release);
    }
    if (is_debian(os_release) || is_ubuntu(os_release)) return std::make_shared<SshdDeb>(os_release);
    if (equalsIgnoringCase(os_release.id, "amzn")) return std::make_shared<SshdAmzn>(os_release);
    throw ServiceConfigException("Get sshd config", "Unsupported operative system");
}

}  // namespace qk::pamconf
