#pragma once

// The C library's account and group databases, read with the re-entrant calls into storage of
// the caller's own, so that several lookups may run at once on different threads and a lookup
// left behind after a time-out shares nothing with a later one.
//
// None of these functions logs or throws a qk::Exception: they are meant to run as the bodies
// of abandoned-able lookup tasks (services/identity/TaskTimeout.h). Only memory exhaustion escapes
// them, as std::bad_alloc.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qk {

// The parts of an account record that the login needs, copied out of the C library's record.
struct AccountEntry {
    std::string name;
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;  // primary group
};

// What one lookup found: an entry, no entry (error 0), or a failure of the database (error is
// the errno value the call reported).
template <class T>
struct LookupResult {
    std::optional<T> entry;
    int error = 0;
};

// getpwnam_r of the name.
LookupResult<AccountEntry> accountByName(const std::string& name);

// getpwuid_r of the user id.
LookupResult<AccountEntry> accountById(std::uint32_t uid);

// The name of the group id, through getgrgid_r.
LookupResult<std::string> groupNameById(std::uint32_t gid);

}  // namespace qk
