#pragma once

// One configurable PAM service of the configurator: which file under /etc/pam.d it edits, which
// module file its lines name, whether the module is active there, and the rewrite that turns it
// on or off. Each service family derives from ServiceConfig; its factory picks the distribution
// class from /etc/os-release and hands the object out through std::shared_ptr<ServiceConfig>.

#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <string>

#include "core/system/OsRelease.h"
#include "tools/pam-configurator/FileRewrite.h"
#include "tools/pam-configurator/ServiceConfigException.h"

namespace qk::pamconf {

inline constexpr const char* kPamDirectory = "/etc/pam.d";
inline constexpr const char* kModuleDirectory = "/usr/local/lib/pam/";
inline constexpr const char* kConsoleModuleFile = "pam_zt_authenticator.so";
inline constexpr const char* kGraphicalModuleFile = "pam_zt_authenticator_gnome.so";
// Four blanks between the words.
inline constexpr const char* kSubstackLine = "auth    substack    system-auth";
inline constexpr const char* kModuleComponent = "Module";

// Joins two path parts with exactly one "/" between them (none added when the left part ends
// with one or the right part begins with one).
std::string join_path(const std::string& left, const std::string& right);

using ExtraConfigOptions = std::map<std::string, std::function<void()>>;

class ServiceConfig {
public:
    ServiceConfig(const std::string& name, const std::string& description, const std::string& pam_file_name,
                  const OsRelease& os_release);
    virtual ~ServiceConfig();

    ServiceConfig(const ServiceConfig&) = delete;
    ServiceConfig& operator=(const ServiceConfig&) = delete;

    // Shown after the service was enabled or disabled.
    virtual std::string get_post_config_message() const;
    // A menu of extra settings offered after enabling (sshd only).
    virtual bool has_extra_config_options() const;
    virtual std::string get_extra_config_title() const;
    virtual std::string get_extra_config_prompt() const;
    virtual ExtraConfigOptions get_extra_config_options() const;
    // Remove / insert the module. Each leaves the file untouched when the service is already in
    // the wanted state; a failing rewrite throws ServiceConfigException (see FileRewrite.h).
    virtual void _disable() = 0;
    virtual void _enable() = 0;

    // Whether the PAM file holds a (logical) line that loads module_path (ModuleLine.h). A missing or
    // unreadable file answers false; never throws for the file.
    bool is_enabled() const;
    // "auth    required    <module_path> try_first_pass".
    std::string get_module_line() const;
    // The expression text of the module line (ModuleLine.h), which is tested by hand.
    std::string get_module_line_regex() const;
    // Rewrites the PAM file line by line with the transform (rewrite_file_lines).
    void update_pam_file(const LineTransform& transform) const;

    const std::string name;
    const std::string description;
    const std::string pam_file_name;
    const std::string module_path;
    const std::string pam_file_path;
    const OsRelease os_release;

protected:
    // Throws ServiceConfigException (kModuleComponent) unless module_path names a regular file
    // (links followed). Checked before a file is made to name the module.
    void require_module_installed() const;
    // Rewrites the PAM file without every physical line of its module lines, every other line
    // passed through `other` (transform_lines rules).
    void remove_module_lines(const LineTransform& other) const;

    // For the gdm and polkit families, which name the graphical module.
    ServiceConfig(const std::string& name, const std::string& description, const std::string& pam_file_name,
                  const OsRelease& os_release, const std::string& module_file);

    // The insertion scheme (gdm, login, su): the module line goes after every include line;
    // disabling removes every module line.
    void insertion_enable(const std::regex& include);
    void insertion_disable();
};

// The replacement scheme (polkit, sudo): the include line is replaced by
// comment_include_line(line), then get_enable_lines() and an empty line; disabling removes the
// module lines and passes every other line through restore_include_line.
class ReplacementServiceConfig : public ServiceConfig {
public:
    using ServiceConfig::ServiceConfig;

    void _disable() override;
    void _enable() override;

    virtual std::regex get_include_regex() const = 0;
    virtual std::string get_enable_lines() const = 0;
    virtual std::string comment_include_line(const std::string& line) const = 0;
    // An empty result removes the line.
    virtual std::string restore_include_line(const std::string& line) const = 0;

protected:
    // The two variants of the three operations.
    std::string redhat_enable_lines() const;  // substack line, line feed, module line
    static std::string redhat_comment_include_line(const std::string& line);
    std::string redhat_restore_include_line(const std::string& line) const;
};

}  // namespace qk::pamconf
