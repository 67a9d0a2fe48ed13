#include "records/ComputerDomain.h"

#include <atomic>
#include <cstddef>
#include <fstream>
#include <mutex>
#include <vector>

#include "core/error/ErrorCodes.h"
#include "core/error/Exception.h"
#include "core/log/Log.h"
#include "core/log/TraceScope.h"
#include "core/util/StringUtils.h"
#include "records/SettingLine.h"
#include "records/SystemFiles.h"

namespace qk {

namespace {

// The value of the first line of `in` that sets `key` (records/SettingLine.h).
std::optional<std::string> firstSetting(std::istream& in, std::string_view key, SettingValue value) {
    std::string line;
    while (std::getline(in, line)) {
        if (std::optional<std::string> found = matchSettingLine(line, key, value)) return found;
    }
    return std::nullopt;
}

// The computer domain, lower-cased, once a lookup has found one. The login flow's workers ask
// for it at the same time, so both the check and the first fill happen under the mutex.
struct DomainCache {
    std::mutex mutex;
    std::string domain;
};

// Never destroyed: an abandoned lookup task may still read it while the process exits.
DomainCache& domainCache() {
    static DomainCache& cache = *new DomainCache;
    return cache;
}

// One SSSD setting, or no value when the file has no matching line or cannot be opened.
std::optional<std::string> readSssdSetting(std::string_view key, SettingValue value) {
    std::ifstream in(systemFilePath(sysfile::kSssdConf));
    if (!in.is_open()) {
        // Built only for its DEBUG line, which comes before the ERROR line.
        (void)Exception(ZT_ENOTFOUND, "SSSD config file not found", log::DEBUG);
        logLine(log::ERROR, "Unable to open OS configuration file in order to know SSSD configuration");
        return std::nullopt;
    }
    return firstSetting(in, key, value);
}

}  // namespace

bool GetLocalComputerName(std::string& name) {
    TraceScope scope(log::DEBUG, "GetLocalComputerName");
    name.clear();

    const std::string path = systemFilePath(sysfile::kHostname);
    std::string content;
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) {
        logLine(log::ERROR, "Failed to open '", path, "' file for reading");
    } else {
        // istream::read turns a failing read (a directory, an I/O error) into a stream state;
        // reading through the buffer directly would throw out of here.
        char chunk[512];
        while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
            content.append(chunk, static_cast<std::size_t>(in.gcount()));
        }
    }

    static constexpr const char* kStrip = " \t\r\n";
    const std::size_t first = content.find_first_not_of(kStrip);
    if (first == std::string::npos) {
        logLine(log::ERROR, "Hostname not found");
        return false;
    }
    const std::size_t last = content.find_last_not_of(kStrip);
    name = content.substr(first, last - first + 1);
    logLine(log::DEBUG, "GetLocalComputerName: '", name, "'");
    return true;
}

bool isLocalAccount(const std::string& loginName) {
    std::ifstream in;
    try {
        in.open(systemFilePath(sysfile::kPasswd));
    } catch (const std::exception&) {
        logLine(log::ERROR, "Unable to open OS configuration file PASSWD in order to know the computer users");
        return false;
    }

    const std::string wanted = upperCased(loginName);
    std::string line;
    while (std::getline(in, line)) {
        const std::size_t colon = line.find(':');
        if (line.empty() || colon == std::string::npos) continue;
        if (upperCased(line.substr(0, colon)) == wanted) return true;
    }
    return false;
}

bool isLocalDomain(const std::string& domain) {
    if (domain.empty()) return false;
    if (domain == ".") return true;
    if (domain == "AzureAD") return false;

    std::string hostName;
    if (!GetLocalComputerName(hostName)) return false;
    return lowerCased(domain) == lowerCased(hostName);
}

std::string getComputerDomain() {
    TraceScope scope(log::TRACE, "getComputerDomain");
    DomainCache& cache = domainCache();
    std::lock_guard<std::mutex> lock(cache.mutex);
    if (!cache.domain.empty()) return cache.domain;

    // smb.conf is only the fallback for a missing sssd.conf: an sssd.conf without the key is
    // the answer, not a reason to look further.
    std::string key = "ad_domain";
    std::ifstream in(systemFilePath(sysfile::kSssdConf));
    if (!in.is_open()) {
        key = "realm";
        in.clear();
        in.open(systemFilePath(sysfile::kSambaConf));
    }
    if (!in.is_open()) {
        // Built only for its DEBUG line, which comes before the ERROR line.
        (void)Exception(ZT_ENOTFOUND, "OS config files not found", log::DEBUG);
        logLine(log::ERROR, "Unable to open OS configuration files in order to know the computer domain name");
        return std::string();
    }

    const std::optional<std::string> value = firstSetting(in, key, SettingValue::Name);
    if (!value) {
        logLine(log::ERROR, "GetComputerDomain: ad_domain declaration not found");
        return std::string();
    }
    logLine(log::DEBUG, "Computer domain: '", *value, "'");
    cache.domain = lowerCased(*value);
    return cache.domain;
}

std::string getComputerFlatName() {
    const std::string domain = getComputerDomain();
    return domain.substr(0, domain.find('.'));
}

std::string getComputerDnsName() {
    std::string domain = getComputerDomain();
    if (domain.find('.') == std::string::npos) {
        logLine(log::WARN, "Unable to get computer dns name, using flatname: ", domain);
    }
    return domain;
}

std::string dnsNameToFlatName(const std::string& dnsName) {
    if (equalsIgnoringCase(dnsName, getComputerDnsName())) return getComputerFlatName();
    return std::string();
}

std::string flatNameToDnsName(const std::string& flatName) {
    if (equalsIgnoringCase(flatName, getComputerFlatName())) return getComputerDnsName();

    const std::string dnsName = getComputerDnsName();
    std::vector<std::string> labels;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = dnsName.find('.', start);
        labels.push_back(dnsName.substr(start, dot - start));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    if (labels.size() < 2) return std::string();

    std::string result = flatName;
    for (std::size_t i = 1; i < labels.size(); ++i) result += "." + labels[i];
    return result;
}

bool IsComputerDomainJoined() {
    TraceScope scope(log::DEBUG, "IsComputerDomainJoined");
    return !getComputerDomain().empty();
}

bool isComputerAzureADJoined() { return false; }

#ifdef QK_TEST_HOOKS
namespace {
// -1: no override.
std::atomic<int> joinTypeOverride{-1};
}  // namespace

namespace test {
void setDomainJoinTypeOverride(std::optional<DomainJoinType> type) { joinTypeOverride.store(type ? *type : -1); }
}  // namespace test
#endif

DomainJoinType getDomainJoinType() {
#ifdef QK_TEST_HOOKS
    if (const int forced = joinTypeOverride.load(); forced >= 0) return static_cast<DomainJoinType>(forced);
#endif
    static const DomainJoinType type = [] {
        if (isComputerAzureADJoined()) return IsComputerDomainJoined() ? Hybrid : Azure;
        return IsComputerDomainJoined() ? ActiveDirectory : NotJoined;
    }();
    return type;
}

std::string domainJoinTypeName(int type) {
    switch (type) {
        case Azure: return "Azure";
        case ActiveDirectory: return "Active Directory";
        case Hybrid: return "Hybrid";
        case NotJoined: return "Not Joined";
        default: break;
    }
    throw Exception(ZT_ERRNO_BASE, "Domain", "Invalid domain join type ", log::DEBUG);
}

std::optional<std::string> getSssdDefaultDomainSuffix() {
    std::optional<std::string> value = readSssdSetting("default_domain_suffix", SettingValue::Text);
    if (!value) return std::nullopt;
    logLine(log::DEBUG, "default_domain_suffix = '", *value, "'");
    if (value->empty()) return std::nullopt;
    return value;
}

bool getSssdUseFullyQualifiedNames() {
    const std::optional<std::string> value = readSssdSetting("use_fully_qualified_names", SettingValue::Boolean);
    if (!value) return false;
    logLine(log::DEBUG, "use_fully_qualified_names = '", *value, "'");
    return equalsIgnoringCase(*value, "true");
}

std::string getUpnFromAccountName(const std::string& /*accountName*/) { return std::string(); }

}  // namespace qk
