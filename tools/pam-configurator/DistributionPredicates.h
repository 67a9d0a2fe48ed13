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

// "Red Hat Enterprise Linux" (rhel, centos), "Debian" (debian, ubuntu), "Amazon Linux" (amzn),
// otherwise "Unknown".
std::string distribution_family_name(const OsRelease& os_release);

}  // namespace qk::pamconf
