#pragma once

// The supported distributions, recognised by the ID of /etc/os-release without regard to case
// (the whole ID: "rhel-like" is none of them).

#include <string>

#include "core/system/OsRelease.h"

namespace qk::pamconf {

bool is_rhel(const OsRelease& os_release);
bool is_centos(const OsRelease& os_release);
bool is_debian(const OsRelease& os_release);
bool is_ubuntu(const OsRelease& os_release);
bool is_amzn(const OsRelease& os_release);

// The leading number of a VERSION_ID value: its first run of decimal digits (20 for "20.04").
struct VersionNumber {
    enum class Status { Read, NoDigits, OutOfRange };  // OutOfRange: beyond a signed 32-bit number
    Status status = Status::NoDigits;
    int value = 0;  // set when Read
};
VersionNumber leading_version_number(const std::string& versionId);

// "Red Hat Enterprise Linux" (rhel, centos), "Debian" (debian, ubuntu), "Amazon Linux" (amzn),
// otherwise "Unknown".
std::string distribution_family_name(const OsRelease& os_release);

}  // namespace qk::pamconf
