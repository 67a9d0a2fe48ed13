/*
 * Finds out the type of the exception in flight by throwing it again inside a nested try.
 */
#include "core/error/CaughtException.h"

#include <exception>

#include "core/error/ErrorCodes.h"
#include "core/error/Exception.h"
#include "core/log/Log.h"

namespace qk {

int logCurrentException() noexcept {
    try {
        try {
            // With no exception being handled, a bare throw calls std::terminate, which the outer
            // catch cannot stop.
            throw;
        } catch (const Exception& e) {
            logLine(log::ERROR, "Exception caught: (", e.code(), ") ", e.what());
            return e.code();
        } catch (const std::exception& e) {
            logLine(log::ERROR, "std::exception caught: ", e.what());
        } catch (...) {
            logLine(log::ERROR, "Unknown exception caught");
        }
    } catch (...) {
        // The log line itself failed (memory): the code is still answered.
    }
    return ZT_EFAIL;
}

}  // namespace qk
