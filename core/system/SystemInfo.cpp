/*
 * Gathers host facts from the C library, the C++ locale and Boost.Asio, and writes them to the log
 * as one banner. The product name is the state kept here, in a single string that the setter and
 * getter reach through productName. The other values are read from the system on each call.
 */
#include "core/system/SystemInfo.h"

#include <time.h>

#include <boost/asio/ip/host_name.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <locale>

#include "core/log/Log.h"

namespace qk {

namespace {

std::string& productName() {
    // Never destroyed: every request's User-Agent reads it, from workers that may outlive main.
    static std::string& name = *new std::string;
    return name;
}

constexpr const char* kBannerRule =
    "*********************************************************************";

}  // namespace

void setProductName(const std::string& name) { productName() = name; }

std::string getProductName() { return productName(); }

std::string getTimeZoneText() {
    // Sets the global timezone from TZ or the system default; localtime_r is not required to do so
    // and comes too late for the offset.
    tzset();
    // Seconds west of UTC for standard time: positive west, so the sign is inverted for display.
    const long long westSeconds = static_cast<long long>(timezone);
    // India has timezone -19800, so -19800 / 60 = -330 and the absolute value is 330: 330 / 60
    // gives 05, 330 % 60 gives 30, and the sign is '+'.
    const long long minutes = std::llabs(westSeconds / 60);
    char text[2048] = {};
    int used = std::snprintf(text, sizeof(text), "(UTC%c%02lld:%02lld)", westSeconds <= 0 ? '+' : '-',
                             minutes / 60, minutes % 60);
    if (used < 0) return std::string();
    // snprintf returns the length it needed, so this covers a cut text as well as a full buffer,
    // and keeps the size passed to strftime from wrapping below zero.
    if (static_cast<std::size_t>(used) >= sizeof(text) - 1) return std::string(text);

    const time_t now = time(nullptr);
    struct tm local {};
    if (localtime_r(&now, &local) != nullptr) {
        // One byte stays zero at the end, so the text is terminated even when strftime fails.
        strftime(text + used, sizeof(text) - 1 - static_cast<std::size_t>(used), " %Z", &local);
    }
    return std::string(text);
}

std::int64_t getMonotonicSeconds() {
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec < 0) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(now.tv_sec);
}

std::string getCurrentLocaleName() {
    try {
        return std::locale("").name();
    } catch (const std::exception&) {
        return "en_US";
    }
}

std::string getHostName() { return boost::asio::ip::host_name(); }

void logSystemInformation() {
    // Gathering everything before the first line means that a throwing host-name call leaves no
    // half-written banner.
    const std::string hostName = getHostName();
    const std::string osDescription = getOsDescription();
    const std::int64_t uptime = getMonotonicSeconds();
    const std::string localeName = getCurrentLocaleName();
    const std::string timeZone = getTimeZoneText();
    const std::string product = getProductName();

    logLine(log::INFO, kBannerRule);
    logLine(log::INFO, "***  LocalComputerName: '", hostName, "'");
    logLine(log::INFO, "***  OSVersion: '", osDescription, "'");
    logLine(log::INFO, "***  Uptime: '", uptime, "'");
    logLine(log::INFO, "***  LocalLanguageName: '", localeName, "'");
    logLine(log::INFO, "***  TimeZone: '", timeZone, "'");
    logLine(log::INFO, "***  ProductName: '", product, "'");
    logLine(log::INFO, kBannerRule);
}

}  // namespace qk
