/*
 * Decides whether an exception means that memory, descriptors or another temporary resource ran
 * out, by its type first and its code second. The exception_ptr overload unpacks its pointer and
 * asks the reference overload, and rethrowResourceExhaustion applies that to the exception being
 * handled.
 */
#include "core/error/ResourceExhaustion.h"

#include <errno.h>

#include <new>
#include <system_error>

#include "core/error/ErrorCodes.h"
#include "core/error/Exception.h"

namespace qk {

namespace {
// SQLITE_NOMEM (7) as the store wrapper numbers SQLite's codes.
constexpr int kSqliteNoMemory = ZT_SQLITE_BASE + 7;

bool isExhaustedErrno(int code) noexcept {
    return code == ENOMEM || code == EAGAIN || code == EMFILE || code == ENFILE;
}
}  // namespace

bool isResourceExhaustion(const std::exception& e) noexcept {
    if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) return true;
    if (const auto* error = dynamic_cast<const std::system_error*>(&e)) {
        const std::error_code code = error->code();
        // Comparing with std::errc goes through the error category, so system and generic codes
        // both match.
        return code == std::errc::not_enough_memory || code == std::errc::resource_unavailable_try_again ||
               code == std::errc::too_many_files_open || code == std::errc::too_many_files_open_in_system;
    }
    if (const auto* error = dynamic_cast<const Exception*>(&e)) {
        // A system error is numbered 1024 + errno (the store reports a descriptor shortage so).
        const int code = error->code();
        // 1036 gives 12, ENOMEM on Linux, and matches; 1231 is SQLite's 7. The strict bounds keep
        // the general code 1024 out.
        return code == kSqliteNoMemory || (code > ZT_ERRNO_BASE && code < ZT_SQLITE_BASE && isExhaustedErrno(code - ZT_ERRNO_BASE));
    }
    return false;
}

bool isResourceExhaustion(const std::exception_ptr& e) noexcept {
    if (!e) return false;
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& caught) {
        return isResourceExhaustion(caught);
    } catch (...) {
        return false;
    }
}

// Meant for a catch block: with no exception in flight the pointer is null and the call simply
// returns.
void rethrowResourceExhaustion() {
    const std::exception_ptr current = std::current_exception();
    if (isResourceExhaustion(current)) std::rethrow_exception(current);
}

}  // namespace qk
