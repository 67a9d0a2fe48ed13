#include "tools/pam-configurator/ServiceConfig.h"

#include <boost/format.hpp>

#include "core/util/StringUtils.h"
#include "tools/pam-configurator/ModuleLine.h"

namespace qk::pamconf {

std::string join_path(const std::string& left, const std::string& right) {
    if (left.empty() || right.empty() || left.back() == '/' || right.front() == '/') return left + right;
    return left + "/" + right;
}

ServiceConfig::ServiceConfig(const std::string& name, const std::string& description,
                             const std::string& pam_file_name, const OsRelease& os_release)
    : ServiceConfig(name, description, pam_file_name, os_release, kConsoleModuleFile) {}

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
        return false;
    }
    std::size_t start = 0;
    while (start < content.size()) {
        std::size_t end = content.find('\n', start);
        if (end == std::string::npos) end = content.size();
        if (is_module_line(content.substr(start, end - start))) return true;
        start = end + 1;
    }
    return false;
}

std::string ServiceConfig::get_module_line() const {
    static const std::string kFormat = "auth    required    %s try_first_pass";
    return (boost::format(kFormat) % module_path).str();
}

std::string ServiceConfig::get_module_line_regex() const { return module_line_regex_text(module_path); }

bool ServiceConfig::is_module_line(const std::string& line) const {
    return pamconf::is_module_line(line, module_path);
}

void ServiceConfig::update_pam_file(const LineTransform& transform) const {
    rewrite_file_lines(pam_file_path, transform);
}

void ServiceConfig::insertion_enable(const std::regex& include) {
    if (is_enabled()) return;
    const std::string moduleLine = get_module_line();
    update_pam_file([&](const std::string& line) {
        return search_line(include, line) ? line + "\n" + moduleLine : line;
    });
}

void ServiceConfig::insertion_disable() {
    if (!is_enabled()) return;
    update_pam_file([this](const std::string& line) { return is_module_line(line) ? std::string() : line; });
}

void ReplacementServiceConfig::_enable() {
    if (is_enabled()) return;
    const std::regex include = get_include_regex();
    const std::string enableLines = get_enable_lines();
    // The block ends with a line feed of its own, so an empty line follows it until the next
    // rewrite drops it.
    update_pam_file([&](const std::string& line) {
        return search_line(include, line) ? comment_include_line(line) + "\n" + enableLines + "\n" : line;
    });
}

void ReplacementServiceConfig::_disable() {
    if (!is_enabled()) return;
    update_pam_file([this](const std::string& line) {
        return is_module_line(line) ? std::string() : restore_include_line(line);
    });
}

std::string ReplacementServiceConfig::redhat_enable_lines() const {
    return std::string(kSubstackLine) + "\n" + get_module_line();
}

std::string ReplacementServiceConfig::redhat_comment_include_line(const std::string& line) {
    return !line.empty() && line.front() == '#' ? line : "#" + line;
}

std::string ReplacementServiceConfig::redhat_restore_include_line(const std::string& line) const {
    if (line == kSubstackLine) return "";
    if (!line.empty() && line.front() == '#' && search_line(get_include_regex(), line)) {
        std::string restored = line;
        removeChar(restored, '#');
        return restored;
    }
    return line;
}

}  // namespace qk::pamconf
