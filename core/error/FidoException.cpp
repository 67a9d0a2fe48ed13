/*
 * Turns a libfido2 result into a typed exception that holds both the library's code and the
 * program's login code. failFidoCall logs the failing call and passes on to throwFidoException,
 * which logs again, extends the text, maps the code and throws the matching class. The class
 * constructor then makes the base log the finished message, so one failed call can leave two ERROR
 * lines and a DEBUG line.
 */
#include "core/error/FidoException.h"

#include <fido.h>

#include "core/error/ErrorCodes.h"
#include "core/error/LoginCodes.h"
#include "core/log/Log.h"

namespace qk::fido {

// The base receives the program code, so code() and fidoCode() answer with different numbers for
// one failure.
FidoException::FidoException(const std::string& function, int fidoCode, const std::string& message,
                             int code)
    : Exception(code, function, message, exceptionLogLevel), fidoCode_(fidoCode) {}
FidoException::~FidoException() = default;

FidoActTimeoutEx::~FidoActTimeoutEx() = default;
FidoInvalidCredentialEx::~FidoInvalidCredentialEx() = default;
FidoUserActPendingEx::~FidoUserActPendingEx() = default;
FidoKeepaliveCancelEx::~FidoKeepaliveCancelEx() = default;
FidoUNoCredentialsgEx::~FidoUNoCredentialsgEx() = default;
FidoPinInvalidEx::~FidoPinInvalidEx() = default;
FidoCtap2NoServiceException::~FidoCtap2NoServiceException() = default;
FidoCtap2NotConnectedDeviceException::~FidoCtap2NotConnectedDeviceException() = default;

// The case groups here mirror those in throwFidoException; a code added to one switch needs a look
// at the other, or class and login code will disagree.
int programCodeForFidoError(int fidoCode) noexcept {
    switch (fidoCode) {
        case FIDO_ERR_TIMEOUT:
        case FIDO_ERR_USER_ACTION_TIMEOUT:
        case FIDO_ERR_ACTION_TIMEOUT:
            return ZT_LOGIN_TIMED_OUT;
        case FIDO_ERR_INVALID_CREDENTIAL:
            return ZT_FIDO_CREDENTIAL_NOT_VALID;
        case FIDO_ERR_KEEPALIVE_CANCEL:
            return ZT_LOGIN_CANCELLED;
        case FIDO_ERR_PIN_INVALID:
        case FIDO_ERR_PIN_AUTH_BLOCKED:
            return ZT_FIDO_PIN_INVALID;
        default:
            // Pending user action and missing credentials too: the validator tells those apart
            // by class, not by code.
            return ZT_ERRNO_BASE;
    }
}

void throwFidoException(const std::string& function, int fidoCode, const std::string& message) {
    logLine(log::ERROR, "FidoException: ", function, "  ", message);
    // For "Assertion error" and code 46 the text becomes "Assertion error, fido error: (46) " plus
    // the library's words. Code 0 marks a failure of the program's own steps, where the library's
    // text for success would mislead.
    const std::string text =
        fidoCode == 0 ? message : concat(message, ", fido error: (", fidoCode, ") ", fido_strerr(fidoCode));
    const int code = programCodeForFidoError(fidoCode);
    switch (fidoCode) {
        case FIDO_ERR_TIMEOUT:
        case FIDO_ERR_USER_ACTION_TIMEOUT:
        case FIDO_ERR_ACTION_TIMEOUT:
            throw FidoActTimeoutEx(function, fidoCode, text, code);
        case FIDO_ERR_INVALID_CREDENTIAL:
            throw FidoInvalidCredentialEx(function, fidoCode, text, code);
        // Shares program code 1024 with missing credentials and the default case, so a handler has
        // to tell them apart by type.
        case FIDO_ERR_USER_ACTION_PENDING:
            throw FidoUserActPendingEx(function, fidoCode, text, code);
        case FIDO_ERR_KEEPALIVE_CANCEL:
            throw FidoKeepaliveCancelEx(function, fidoCode, text, code);
        case FIDO_ERR_NO_CREDENTIALS:
            throw FidoUNoCredentialsgEx(function, fidoCode, text, code);
        case FIDO_ERR_PIN_INVALID:
        case FIDO_ERR_PIN_AUTH_BLOCKED:
            throw FidoPinInvalidEx(function, fidoCode, text, code);
        // Takes 0, the negative transport codes and each library code without a class of its own.
        default:
            throw FidoException(function, fidoCode, text, code);
    }
}

// Does not return, so a caller needs no statement after it to stop using the failed result.
void failFidoCall(const std::string& function, int fidoCode, const std::string& message) {
    logLine(log::ERROR, "fido error: ", fidoCode, " at: ", function);
    throwFidoException(function, fidoCode, message);
}

namespace webauthn {
WebAuthnException::WebAuthnException(int code, const std::string& component, const std::string& message)
    : Exception(code, component, message, exceptionLogLevel) {}
WebAuthnException::~WebAuthnException() = default;
}  // namespace webauthn

}  // namespace qk::fido
