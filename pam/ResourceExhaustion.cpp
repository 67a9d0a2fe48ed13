/*
 * Recognises exceptions that mean memory or threads ran out. rethrowResourceExhaustion passes the
 * current exception to the pointer overload, which rethrows it to learn its type and leaves the
 * verdict to the reference overload.
 */
#include "pam/ResourceExhaustion.h"

#include <new>
#include <system_error>

#include "core/error/ErrorCodes.h"
#include "core/error/Exception.h"

namespace qk {

namespace {
// SQLITE_NOMEM (7) as the store wrapper numbers SQLite's codes.
constexpr int kSqliteNoMemory = ZT_SQLITE_BASE + 7;
}  // namespace

bool isResourceExhaustion(const std::exception& e) noexcept {
    if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) return true;
    if (const auto* error = dynamic_cast<const std::system_error*>(&e)) {
        // std::errc values compare as conditions, so an EAGAIN from the system category, as a
        // failed thread start gives, matches too.
        return error->code() == std::errc::resource_unavailable_try_again ||
               error->code() == std::errc::not_enough_memory;
    }
    if (const auto* error = dynamic_cast<const Exception*>(&e)) {
        return error->code() == ZT_ENOMEM || error->code() == kSqliteNoMemory;
    }
    return false;
}

bool isResourceExhaustion(const std::exception_ptr& e) noexcept {
    // Rethrowing a null pointer is undefined, so it is answered first.
    if (!e) return false;
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& caught) {
        return isResourceExhaustion(caught);
    } catch (...) {
        return false;
    }
}

void rethrowResourceExhaustion() {
    const std::exception_ptr current = std::current_exception();
    if (isResourceExhaustion(current)) std::rethrow_exception(current);
}

}  // namespace qk
