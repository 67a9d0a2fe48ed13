/*
 * Keeps two things in step for sshd: the password include line of its PAM stack and the settings
 * of the SSH daemon. Construction reads the OpenSSH version, which later decides the form of the
 * settings. Enabling only inserts the module line; the chosen method then runs through configure,
 * which orders the PAM step and the daemon step. The distribution classes supply the include
 * pattern and the block variant. After the include line is switched, the PAM file is read again
 * and a wrong result throws, so the next step does not start from a false assumption.
 */
#include "tools/pam-configurator/SshdConfig.h"

#include <string_view>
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
    // Major 0 stands for a version that could not be determined. Throwing here stops the
    // construction, so no service object exists without a version.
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

// Counts physical lines, each at most once, which is how the include line checks below judge a
// rewritten file.
std::size_t countLines(const std::string& text, const std::function<bool(std::string_view)>& test) {
    std::size_t count = 0;
    for (const std::string_view line : split_lines(text)) {
        if (test(line)) ++count;
    }
    return count;
}

}  // namespace

// Delegating lets a single version read fill both the major and the minor field.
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
    // The getter is const but the configure methods are not. Casting is allowed because
    // get_sshd_config creates non-const objects. The callbacks keep this plain pointer, so they
    // must not be called after the service is destroyed.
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
    // The password stack has to be active before the module goes, or the stack could be left with
    // neither. If this throws, the module lines and the daemon settings are both still in place.
    enable_system_password_auth();
    insertion_disable();
    // The daemon settings go last, and only once the module is seen to be gone, because an active
    // module still relies on them.
    if (is_enabled()) {
        throw ServiceConfigException(kComponent, concat("The module is still active in ", pam_file_path,
                                                        "; the daemon settings were kept"));
    }
    remove_sshd_settings_files();
}

// With the Debian pattern "@include common-auth" is active and "#@include common-auth" is
// commented. A line that is no include line at all is neither, so both tests answer false for it.
bool SshdConfig::is_active_include_line(std::string_view line) const {
    return !is_commented_line(line) && is_include_line(get_include_regex(), line);
}

bool SshdConfig::is_commented_include_line(std::string_view line) const {
    return is_commented_line(line) && is_include_line(get_include_regex(), line);
}

void SshdConfig::enable_system_password_auth() {
    update_pam_file([this](const std::string& line) {
        if (!is_commented_include_line(line)) return line;
        std::string active = line;
        removeChar(active, '#');
        return active;
    });
    // The file is read back rather than the transform trusted, since callers go on to remove the
    // module or change the daemon on the strength of this result.
    const std::string content = read_whole_file(pam_file_path);
    const std::size_t active = countLines(content, [this](std::string_view l) { return is_active_include_line(l); });
    const std::size_t commented =
        countLines(content, [this](std::string_view l) { return is_commented_include_line(l); });
    // One commented include line gives active 1 and commented 0 after the rewrite and passes. A
    // file without any include line gives active 0 and throws, even though there was nothing to
    // change.
    if (active == 0 || commented != 0) {
        throw ServiceConfigException(kComponent, concat("The system password include line of ", pam_file_path,
                                                        " could not be made active"));
    }
}

void SshdConfig::disable_system_password_auth() {
    // Lines already commented are not active, so running this twice does not pile up marks.
    update_pam_file([this](const std::string& line) { return is_active_include_line(line) ? "#" + line : line; });
    const std::string content = read_whole_file(pam_file_path);
    // Only leftover active lines matter here: a file without any include line passes, unlike in
    // enable_system_password_auth.
    if (countLines(content, [this](std::string_view l) { return is_active_include_line(l); }) != 0) {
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
    // "22.04" gives 22 and "2023" gives 2023. A VERSION_ID without a readable leading number
    // throws, which keeps it apart from a version that is read but has no settings block.
    const VersionNumber number = leading_version_number(os_release.versionId);
    if (number.status != VersionNumber::Status::Read) {
        throw InvalidArgument("Parsing OS Major Version", "Invalid version number", 1024);
    }
    return number.value;
}

void SshdConfig::configure(SshMethod method, std::optional<BlockVariant> variant) {
    std::cout << methodLine(method) << std::endl;
    // A missing variant is carried on as a missing block instead of failing at once, because the
    // two branches below must fail at different points.
    const std::optional<std::string> block =
        variant ? std::optional<std::string>(get_sshd_block(method, *variant)) : std::nullopt;
    const auto noBlock = [] {
        return ServiceConfigException(kComponent, "No SSH daemon settings are known for this system version");
    };
    if (method == SshMethod::PublicKey2fa) {
        // The password stack leaves only once the daemon demands a public key as well.
        if (!block) throw noBlock();
        // If writing the daemon settings throws, the include line has not been touched and the
        // password stack stays active.
        write_sshd_config(*block);
        disable_system_password_auth();
    } else {
        // These methods need the password stack, so it is made active before the daemon changes.
        // If a later step fails, the password is still asked for.
        enable_system_password_auth();
        if (!block) throw noBlock();
        write_sshd_config(*block);
    }
}

std::regex SshdRedHatLayout::get_include_regex() const {
    // Any run of blanks or tabs between the words matches. The expression is compiled once and
    // each call returns a copy.
    static const std::regex kInclude(R"(auth\s+substack\s+password-auth)");
    return kInclude;
}
// The block variant is worked out before configure is entered, so an unreadable system version
// throws before anything is printed or changed. The other two methods, and those of SshdDeb,
// behave the same way.
void SshdRedHatLayout::configure_password_2fa() { configure(SshMethod::Password2fa, block_variant()); }
void SshdRedHatLayout::configure_public_key_2fa() { configure(SshMethod::PublicKey2fa, block_variant()); }
void SshdRedHatLayout::configure_public_key_or_password_2fa() {
    configure(SshMethod::PublicKeyOrPassword2fa, block_variant());
}

std::optional<BlockVariant> SshdRHEL::block_variant() const {
    // "8.6" reads as 8 and gives C. A version not listed, such as 10, gives no variant, and
    // configure then throws.
    const int major = get_os_major_version();
    if (major == 7 || major == 8) return BlockVariant::C;
    if (major == 9) return BlockVariant::CK;
    return std::nullopt;
}

std::optional<BlockVariant> SshdAmzn::block_variant() const {
    const int major = get_os_major_version();
    if (major == 2) return BlockVariant::C;
    if (major == 2023) return BlockVariant::CK;
    return std::nullopt;
}

std::regex SshdDeb::get_include_regex() const {
    // The escaped "@" matches a plain "@".
    static const std::regex kInclude(R"(\@include\s+common-auth)");
    return kInclude;
}
void SshdDeb::configure_password_2fa() { configure(SshMethod::Password2fa, block_variant()); }
void SshdDeb::configure_public_key_2fa() { configure(SshMethod::PublicKey2fa, block_variant()); }
void SshdDeb::configure_public_key_or_password_2fa() {
    configure(SshMethod::PublicKeyOrPassword2fa, block_variant());
}
std::optional<BlockVariant> SshdDeb::block_variant() const {
    // Debian is decided before the version is read, so a Debian system without a numeric
    // VERSION_ID still gets its block.
    if (is_debian(os_release)) return BlockVariant::C;
    const int major = get_os_major_version();
    // "20.04" reads as 20 and "22.04" as 22; the part after the point plays no role.
    if (major == 20) return BlockVariant::C;
    if (major == 22) return BlockVariant::K;
    return std::nullopt;  // Ubuntu 21 and others: an empty block, which writes nothing
}

std::shared_ptr<ServiceConfig> get_sshd_config() {
    // The distribution is settled before any constructor runs, so an unsupported system is refused
    // without the OpenSSH version being read.
    const OsRelease os_release = readOsRelease();
    if (equalsIgnoringCase(os_release.id, "rhel") || equalsIgnoringCase(os_release.id, "centos")) {
        return std::make_shared<SshdRHEL>(os_release);
    }
    if (is_debian(os_release) || is_ubuntu(os_release)) return std::make_shared<SshdDeb>(os_release);
    if (equalsIgnoringCase(os_release.id, "amzn")) return std::make_shared<SshdAmzn>(os_release);
    throw ServiceConfigException("Get sshd config", "Unsupported operative system");
}

}  // namespace qk::pamconf
