#pragma once

// Facts about the host that the module logs, shows or sends to the identity provider, the
// process-wide product name and the start-up banner. Including this header gives every host
// service of core/system: os-release, interfaces, the terminal's remote host, the system log,
// the system password check and the load-time constants.

#include <cstdint>
#include <string>

#include "core/system/LoginResultNames.h"
#include "core/system/NetworkInterfaces.h"
#include "core/system/OsRelease.h"
#include "core/system/SystemFiles.h"
#include "core/system/SystemPassword.h"
#include "core/system/Syslog.h"
#include "core/system/Utmp.h"

namespace qk {

// The process-wide product name ("<title> <version>"), empty until first set. It is written by
// the entry point on the authenticating thread before any worker thread starts and only read
// afterwards, so it has no lock.
void setProductName(const std::string& name);
std::string getProductName();

// Writes the eight-line banner at INFO (host name, OS, uptime, locale, time zone, product
// name between two lines of asterisks). The values are gathered first, whatever the level; a
// failing host-name call propagates its boost::system::system_error.
void logSystemInformation();

// "(UTC+05:30) IST": the standard offset of the local zone (without daylight saving) and the
// abbreviation of the zone in effect now (which does follow daylight saving).
std::string getTimeZoneText();

// Whole seconds of CLOCK_MONOTONIC (time since boot); INT64_MAX for a negative reading.
std::int64_t getMonotonicSeconds();

// The name of the locale selected by LANG and the LC_ variables; "en_US" when that locale
// cannot be built.
std::string getCurrentLocaleName();

// The host name as gethostname gives it. Throws boost::system::system_error on failure.
std::string getHostName();

}  // namespace qk
