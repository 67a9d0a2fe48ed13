#include "services/identity/AccountDatabase.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace qk {

namespace {

// A directory may hand back records far larger than a local one (a group with thousands of
// members), so the buffer grows until the record fits; past this size the record is refused.
constexpr std::size_t kMaxRecordBuffer = std::size_t{16} << 20;

std::size_t initialBufferSize(int sysconfName) {
    const long suggested = ::sysconf(sysconfName);
    return suggested > 0 ? static_cast<std::size_t>(suggested) : 1024;
}

// Calls `call(record, buffer, size, &found)` with a growing buffer until it no longer answers
// ERANGE; `take` copies what the caller needs out of the record before the buffer goes away.
template <class Record, class Entry, class Call, class Take>
LookupResult<Entry> lookup(int sysconfName, Call call, Take take) {
    LookupResult<Entry> result;
    std::vector<char> buffer(initialBufferSize(sysconfName));
    for (;;) {
        Record record{};
        Record* found = nullptr;
        errno = 0;
        int rc = call(&record, buffer.data(), buffer.size(), &found);
        // Some sources (nss_wrapper among them) answer -1 and leave the error in errno.
        if (rc < 0) rc = errno != 0 ? errno : EIO;
        if (rc == ERANGE) {
            if (buffer.size() >= kMaxRecordBuffer) {
                result.error = ERANGE;
                return result;
            }
            buffer.resize(buffer.size() * 2);
            continue;
        }
        // "Not found" is a zero return with no record; some sources report it as ENOENT,
        // ESRCH, EBADF or EPERM instead (see getpwnam_r(3)), which is still no such entry.
        if (found != nullptr) {
            result.entry = take(*found);
        } else if (rc != 0 && rc != ENOENT && rc != ESRCH && rc != EBADF && rc != EPERM) {
            result.error = rc;
        }
        return result;
    }
}

AccountEntry takeAccount(const passwd& record) {
    AccountEntry entry;
    entry.name = record.pw_name != nullptr ? record.pw_name : "";
    entry.uid = static_cast<std::uint32_t>(record.pw_uid);
    entry.gid = static_cast<std::uint32_t>(record.pw_gid);
    return entry;
}

}  // namespace

LookupResult<AccountEntry> accountByName(const std::string& name) {
    return lookup<passwd, AccountEntry>(
        _SC_GETPW_R_SIZE_MAX,
        [&name](passwd* record, char* buffer, std::size_t size, passwd** found) {
            return ::getpwnam_r(name.c_str(), record, buffer, size, found);
        },
        takeAccount);
}

LookupResult<AccountEntry> accountById(std::uint32_t uid) {
    return lookup<passwd, AccountEntry>(
        _SC_GETPW_R_SIZE_MAX,
        [uid](passwd* record, char* buffer, std::size_t size, passwd** found) {
            return ::getpwuid_r(static_cast<uid_t>(uid), record, buffer, size, found);
        },
        takeAccount);
}

LookupResult<std::string> groupNameById(std::uint32_t gid) {
    return lookup<group, std::string>(
        _SC_GETGR_R_SIZE_MAX,
        [gid](group* record, char* buffer, std::size_t size, group** found) {
            return ::getgrgid_r(static_cast<gid_t>(gid), record, buffer, size, found);
        },
        [](const group& record) { return std::string(record.gr_name != nullptr ? record.gr_name : ""); });
}

}  // namespace qk
