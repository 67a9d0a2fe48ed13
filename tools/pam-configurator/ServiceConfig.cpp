/*
 * Switches the module on or off in one service's PAM file by rewriting that file line by line.
 * Enabling and disabling both ask is_enabled first, so a repeated call leaves the file alone, and
 * enabling then checks the module file before any line names it. The insertion scheme adds lines
 * beside the include lines, while the replacement scheme comments the include lines out and later
 * restores them through its virtual hooks. Both schemes share one removal routine, which works on
 * whole logical lines. An object keeps no enabled flag: the file itself is the state and is read
 * afresh on each question.
 */
#include "tools/pam-configurator/ServiceConfig.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <boost/format.hpp>

#include "core/util/Concat.h"
#include "core/util/StringUtils.h"
#include "tools/pam-configurator/ModuleLine.h"

namespace qk::pamconf {

// An empty part adds no slash, so the other part comes back unchanged. "/etc/pam.d" and "sshd"
// give "/etc/pam.d/sshd", while "/usr/local/lib/pam/" already ends with a slash and is simply
// followed by the file name.
std::string join_path(const std::string& left, const std::string& right) {
    if (left.empty() || right.empty() || left.back() == '/' || right.front() == '/') return left + right;
    return left + "/" + right;
}

ServiceConfig::ServiceConfig(const std::string& name, const std::string& description,
                             const std::string& pam_file_name, const OsRelease& os_release)
    : ServiceConfig(name, description, pam_file_name, os_release, kConsoleModuleFile) {}

// Inside the initialisers the names mean the parameters, not the members, so both paths are built
// from the arguments and do not depend on the order in which the members are declared.
ServiceConfig::ServiceConfig(const std::string& name, const std::string& description,
                             const std::string& pam_file_name, const OsRelease& os_release,
                             const std::string& module_file)
    : name(name),
      description(description),
      pam_file_name(pam_file_name),
      module_path(join_path(kModuleDirectory, module_file)),
      pam_file_path(join_path(kPamDirectory, pam_file_name)),
      os_release(os_release) {}

ServiceConfig::~ServiceConfig() = default;

std::string ServiceConfig::get_post_config_message() const { return ""; }
bool ServiceConfig::has_extra_config_options() const { return false; }
std::string ServiceConfig::get_extra_config_title() const { return ""; }
std::string ServiceConfig::get_extra_config_prompt() const { return ""; }
ExtraConfigOptions ServiceConfig::get_extra_config_options() const { return {}; }

bool ServiceConfig::is_enabled() const {
    std::string content;
    try {
        content = read_whole_file(pam_file_path);
    } catch (const ServiceConfigException&) {
        // An unreadable file counts as not enabled, so disabling returns early, while enabling
        // goes on to the module check and the rewrite.
        return false;
    }
    // Logical lines are tested, so a module line broken over several physical lines is still
    // found.
    for (const LogicalLine& logical : logical_lines(split_lines(content))) {
        if (pamconf::is_module_line(logical.text, module_path)) return true;
    }
    return false;
}

std::string ServiceConfig::get_module_line() const {
    static const std::string kFormat = "auth    required    %s try_first_pass";
    // For the console module this gives "auth    required
    // /usr/local/lib/pam/pam_zt_authenticator.so try_first_pass".
    return (boost::format(kFormat) % module_path).str();
}

std::string ServiceConfig::get_module_line_regex() const { return module_line_regex_text(module_path); }

void ServiceConfig::update_pam_file(const LineTransform& transform) const {
    rewrite_file_lines(pam_file_path, transform);
}

void ServiceConfig::require_module_installed() const {
    // The module file the new lines name must be there, or Linux-PAM refuses every login
    // through the service ("Module is unknown").
    struct stat status {};
    // stat follows links, so a link passes when its target is a regular file, and a dangling one
    // fails here.
    if (::stat(module_path.c_str(), &status) != 0) {
        throw ServiceConfigException(kModuleComponent,
                                     concat("Unable to use ", module_path, ": ", std::strerror(errno)));
    }
    if (!S_ISREG(status.st_mode)) {
        throw ServiceConfigException(kModuleComponent, concat("Unable to use ", module_path, ": not a regular file"));
    }
}

void ServiceConfig::remove_module_lines(const LineTransform& other) const {
    // The marks are worked out from the very content being rewritten, not from an earlier read, so
    // their indexes fit the lines that are transformed.
    rewrite_file(pam_file_path, [&](const std::string& content) {
        // Every physical line of a module line goes: a continued half left behind would join
        // the line after it.
        const std::vector<bool> module = module_line_parts(split_lines(content), module_path);
        return transform_numbered_lines(content, [&](std::size_t number, const std::string& line) {
            // The empty string drops the line; `other` never sees any part of a module line.
            return module[number] ? std::string() : other(line);
        });
    });
}

void ServiceConfig::insertion_enable(const std::regex& include) {
    // Without this check a second run would add another module line after each include line.
    if (is_enabled()) return;
    require_module_installed();
    const std::string moduleLine = get_module_line();
    update_pam_file([&](const std::string& line) {
        // One line becomes two through the embedded line feed. None is put at the end, since the
        // rewrite ends the line itself.
        return is_include_line(include, line) ? line + "\n" + moduleLine : line;
    });
}

void ServiceConfig::insertion_disable() {
    if (!is_enabled()) return;
    // The identity transform is enough here, because inserting never altered the include lines.
    remove_module_lines([](const std::string& line) { return line; });
}

void ReplacementServiceConfig::_enable() {
    if (is_enabled()) return;
    // This must come before the rewrite: once the file names a module that is not there, logins
    // through the service fail.
    require_module_installed();
    const std::regex include = get_include_regex();
    const std::string enableLines = get_enable_lines();
    // The block ends with a line feed of its own, so an empty line follows it until the next
    // rewrite drops it.
    update_pam_file([&](const std::string& line) {
        // With the redhat_ helpers an active include line L becomes "#L", the substack line, the
        // module line and an empty line.
        return is_include_line(include, line) ? comment_include_line(line) + "\n" + enableLines + "\n" : line;
    });
}

void ReplacementServiceConfig::_disable() {
    if (!is_enabled()) return;
    // Module lines are dropped first, so the restoring hook gets only the remaining lines, among
    // them the commented include line and whatever else the enable block added.
    remove_module_lines([this](const std::string& line) { return restore_include_line(line); });
}

std::string ReplacementServiceConfig::redhat_enable_lines() const {
    return std::string(kSubstackLine) + "\n" + get_module_line();
}

std::string ReplacementServiceConfig::redhat_comment_include_line(const std::string& line) {
    // A line that already starts with "#" is kept, so no second mark is stacked on it.
    return !line.empty() && line.front() == '#' ? line : "#" + line;
}

std::string ReplacementServiceConfig::redhat_restore_include_line(const std::string& line) const {
    // Only the exact text written on enabling is dropped; a substack line with other spacing is
    // kept.
    if (line == kSubstackLine) return "";
    // Both tests are needed: ordinary comments stay comments, and an include line that is already
    // active passes through unchanged.
    if (!line.empty() && line.front() == '#' && is_include_line(get_include_regex(), line)) {
        std::string restored = line;
        removeChar(restored, '#');
        return restored;
    }
    return line;
}

}  // namespace qk::pamconf
