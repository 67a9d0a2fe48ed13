/*
 * Sorts systems into families by their ID and takes the leading number out of a version text. It
 * works only on the values passed in and reads no file itself. An unknown ID or an unusable
 * version is reported in the result, not thrown.
 */
#include "tools/pam-configurator/DistributionPredicates.h"

#include <charconv>

#include "core/util/StringUtils.h"

namespace qk::pamconf {

bool is_rhel(const OsRelease& os_release) { return equalsIgnoringCase(os_release.id, "rhel"); }
bool is_centos(const OsRelease& os_release) { return equalsIgnoringCase(os_release.id, "centos"); }
bool is_debian(const OsRelease& os_release) { return equalsIgnoringCase(os_release.id, "debian"); }
bool is_ubuntu(const OsRelease& os_release) { return equalsIgnoringCase(os_release.id, "ubuntu"); }
bool is_amzn(const OsRelease& os_release) { return equalsIgnoringCase(os_release.id, "amzn"); }

VersionNumber leading_version_number(const std::string& versionId) {
    // By hand: VERSION_ID is whatever the file says.
    VersionNumber number;
    const std::size_t begin = versionId.find_first_of("0123456789");
    // Text such as "rolling", or an empty one, returns here with the default status NoDigits.
    if (begin == std::string::npos) return number;
    std::size_t end = versionId.find_first_not_of("0123456789", begin);
    if (end == std::string::npos) end = versionId.size();
    // For "20.04" the range holds just "20". For "2147483648" from_chars reports an error and
    // leaves value at 0, so check the status before using it.
    const auto [stop, ec] = std::from_chars(versionId.data() + begin, versionId.data() + end, number.value);
    number.status = ec == std::errc() && stop == versionId.data() + end ? VersionNumber::Status::Read
                                                                        : VersionNumber::Status::OutOfRange;
    return number;
}

std::string distribution_family_name(const OsRelease& os_release) {
    if (is_rhel(os_release) || is_centos(os_release)) return "Red Hat Enterprise Linux";
    if (is_debian(os_release) || is_ubuntu(os_release)) return "Debian";
    if (is_amzn(os_release)) return "Amazon Linux";
    return "Unknown";
}

}  // namespace qk::pamconf
