#include "core/system/Utmp.h"

#include <unistd.h>
#include <utmp.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>

#include "core/util/StringUtils.h"

namespace qk {

namespace {

constexpr const char* kUtmpPath = "/var/run/utmp";

// The record layout that the reader relies on (glibc x86-64). The line and host fields are
// fixed-size and only zero-terminated when shorter than the field, so they are always read
// with their bound.
static_assert(sizeof(struct utmp) == 384, "utmp record size");
static_assert(offsetof(struct utmp, ut_line) == 8, "utmp line offset");
static_assert(sizeof(static_cast<struct utmp*>(nullptr)->ut_line) == 32, "utmp line size");
static_assert(offsetof(struct utmp, ut_host) == 76, "utmp host offset");
static_assert(sizeof(static_cast<struct utmp*>(nullptr)->ut_host) == 256, "utmp host size");

std::string boundedText(const char* field, std::size_t size) {
    return std::string(field, strnlen(field, size));
}

}  // namespace

std::string terminalLineOf(const std::string& deviceName) {
    std::string line = deviceName;
    if (line.rfind("/dev", 0) == 0) {
        const std::size_t at = line.find("/dev/");
        if (at != std::string::npos) line.erase(at, 5);
    }
    return line;
}

std::string findUtmpHost(const std::string& utmpPath, const std::string& line) {
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(utmpPath.c_str(), "rbe"), std::fclose);
    if (!file) return std::string();
    struct utmp record;
    while (std::fread(&record, sizeof(record), 1, file.get()) == 1) {
        if (equalsIgnoringCase(boundedText(record.ut_line, sizeof(record.ut_line)), line)) {
            return boundedText(record.ut_host, sizeof(record.ut_host));
        }
    }
    return std::string();
}

std::string getRemoteHostOfTty() {
    char name[256] = {};
    if (ttyname_r(STDIN_FILENO, name, sizeof(name)) != 0) return std::string();
    return findUtmpHost(kUtmpPath, terminalLineOf(name));
}

}  // namespace qk
