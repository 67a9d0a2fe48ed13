/*
 * Defines two login exceptions with one shared message. AbortLoginException first reduces its code
 * to those isKeptLoginCode accepts, while FailLoginException passes its code on unchanged.
 */
#include "core/error/ComponentExceptions.h"

#include "core/error/LoginCodes.h"
#include "core/log/Log.h"

namespace qk {

namespace {

const char* const kValidationFailure = "There was an error validating the credential";

// Runs before the base is built, so the standardisation line precedes the exception's own.
int standardizedLoginCode(int code) {
    // A kept code returns without a log line; another is logged with its old value, which the
    // exception no longer carries.
    if (isKeptLoginCode(code)) return code;
    logLine(log::DEBUG, "Error '", code, "' it's standarized to ", ZT_VALIDATION_INTERNAL_ERROR,
            "(ZT_VALIDATION_INTERNAL_ERROR).");
    return ZT_VALIDATION_INTERNAL_ERROR;
}

}  // namespace

AbortLoginException::AbortLoginException(int code, const std::string& reason)
    : Exception(standardizedLoginCode(code), kValidationFailure, reason, exceptionLogLevel) {}
AbortLoginException::~AbortLoginException() = default;

FailLoginException::FailLoginException(int code, const std::string& reason)
    : Exception(code, kValidationFailure, reason, exceptionLogLevel) {}
FailLoginException::~FailLoginException() = default;

}  // namespace qk
