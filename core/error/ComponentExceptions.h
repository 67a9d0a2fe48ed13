#pragma once

// The exception classes of the components, by name and base. Each one only distinguishes its
// failures by type for catch clauses: it adds no field and no virtual operation, and takes the
// base's constructors until its component gives it its own codes and texts. The datastore's
// exceptions live with the datastore (storage/).

#include <string>

#include "core/error/ErrorCodes.h"
#include "core/error/Exception.h"

namespace qk {

// A text that the URL parser of the HTTPS client (network/http/Url.h) does not accept: component
// "Url", code 1325, and a fixed two-line message naming the accepted form and the characters
// that may not appear.
class InvalidUrl : public InvalidArgument {
public:
    InvalidUrl();
    ~InvalidUrl() override;
};

// Outcomes of a validation. Both read "There was an error validating the credential: <reason>"
// and log themselves at DEBUG when built.
//
// The login ends with an error. Only the login codes of isKeptLoginCode (core/error/LoginCodes.h)
// are kept; any other code, 1425 itself included, becomes 1425 (ZT_VALIDATION_INTERNAL_ERROR)
// after a DEBUG line naming the code given, so the exception's own line names 1425.
class AbortLoginException : public Exception {
public:
    AbortLoginException(int code, const std::string& reason);
    ~AbortLoginException() override;
};

// The credential was rejected; the code is kept as given.
class FailLoginException : public Exception {
public:
    FailLoginException(int code, const std::string& reason);
    ~FailLoginException() override;
};

// Settings stores (services/settings/KeyValueDB.h). Each reads "<class name>: <message>" and logs
// itself at DEBUG when built; none derives from another, so a catch names the store that failed.
class KeyValueDBException : public Exception {
public:
    KeyValueDBException(int code, const std::string& message)
        : Exception(code, "KeyValueDBException", message, exceptionLogLevel) {}
    ~KeyValueDBException() override = default;
};

class ConfigurationDBException : public Exception {
public:
    ConfigurationDBException(int code, const std::string& message)
        : Exception(code, "ConfigurationDBException", message, exceptionLogLevel) {}
    ~ConfigurationDBException() override = default;
};

class PreferencesException : public Exception {
public:
    PreferencesException(int code, const std::string& message)
        : Exception(code, "PreferencesException", message, exceptionLogLevel) {}
    ~PreferencesException() override = default;
};

namespace grace_period {
// A grace-period question that cannot be answered (services/settings/GracePeriod.h): code ZT_EFAIL,
// the message alone ("Grace period needs to be enable.", "Unexpected timestamp from db '<text>'"),
// logged at DEBUG.
class GracePeriodException : public Exception {
public:
    explicit GracePeriodException(const std::string& message)
        : Exception(ZT_EFAIL, message, exceptionLogLevel) {}
    ~GracePeriodException() override = default;
};
}  // namespace grace_period

// An account or group lookup that ran out of time (services/identity/TaskTimeout.h): code 1046,
// "TaskTimeOut: Time out trying to get a result from task", logged at TRACE.
class TaskTimeOut : public Exception {
public:
    TaskTimeOut()
        : Exception(1046, "TaskTimeOut", "Time out trying to get a result from task",
                    static_cast<log::Level>(5)) {}
    ~TaskTimeOut() override = default;
};

// The login user could not be built (services/identity/LinuxUser.h). The message is kept as given;
// logged at DEBUG.
class UserCreationException : public Exception {
public:
    using Exception::Exception;
    UserCreationException(int code, const std::string& message)
        : Exception(code, message, exceptionLogLevel) {}
    ~UserCreationException() override = default;
};

namespace domain {
// A computer-domain fact that is needed but missing: "Domain: <message>", logged at DEBUG.
class DomainException : public Exception {
public:
    DomainException(int code, const std::string& message)
        : Exception(code, "Domain", message, exceptionLogLevel) {}
    ~DomainException() override = default;
};
}  // namespace domain

namespace user_ou_mfa_policy {
// An organizational-unit policy check that cannot be carried out: code ZT_EFAIL, the message
// alone, logged at DEBUG.
class UserOuMfaPolicyException : public Exception {
public:
    explicit UserOuMfaPolicyException(const std::string& message)
        : Exception(ZT_EFAIL, message, exceptionLogLevel) {}
    ~UserOuMfaPolicyException() override = default;
};

// A distinguished name that the organizational-unit policy cannot parse: code ZT_EINVAL, the
// message alone ("invalid format: ..."), logged at DEBUG.
class UserOuMfaPolicyFormatException : public Exception {
public:
    explicit UserOuMfaPolicyFormatException(const std::string& message)
        : Exception(ZT_EINVAL, message, exceptionLogLevel) {}
    ~UserOuMfaPolicyFormatException() override = default;
};
}  // namespace user_ou_mfa_policy

namespace http {

// Marker mixed into every time-out of the HTTPS client, so that a time-out of any phase of a
// query is caught as one type. No base, no virtual operation.
class TimeoutException {};

// The HTTPS client's failures (network/http/Client.h). Every one reads "qk::http::Exception:
// <message>", where SendRequest's message is "<phase>: <the networking library's text>", and logs
// itself once when built. Thrown as itself (code 1137) for a failure before the connection starts.
class Exception : public qk::Exception {
public:
    Exception(int code, const std::string& message);
    ~Exception() override;
};

// No connection to the server: code 1327 unless a subclass says otherwise.
class ConnectionException : public Exception {
public:
    explicit ConnectionException(const std::string& message);
    ConnectionException(int code, const std::string& message);
    ~ConnectionException() override;
};

// 1327: the connection failed for another reason than a refusal, or the proxy tunnel failed.
class CantConnectException : public ConnectionException {
public:
    explicit CantConnectException(const std::string& message);
    ~CantConnectException() override;
};

// 1328: the server refused the connection.
class FailedConnectException : public ConnectionException {
public:
    explicit FailedConnectException(const std::string& message);
    ~FailedConnectException() override;
};

// 1337: the deadline passed while connecting.
class TimeoutConnectException : public ConnectionException, public TimeoutException {
public:
    explicit TimeoutConnectException(const std::string& message);
    ~TimeoutConnectException() override;
};

// 1326: the server's name did not resolve.
class NameResolutionException : public Exception {
public:
    explicit NameResolutionException(const std::string& message);
    ~NameResolutionException() override;
};

// 1326: the deadline passed while the name was being resolved.
class NameResolutionTimeoutException : public NameResolutionException, public TimeoutException {
public:
    explicit NameResolutionTimeoutException(const std::string& message);
    ~NameResolutionTimeoutException() override;
};

// 1336: the TLS handshake failed, a refused server certificate or its time-out included.
class SecurityException : public Exception {
public:
    explicit SecurityException(const std::string& message);
    ~SecurityException() override;
};

// 1337: the deadline passed while the request was being written.
class TimeoutSendException : public Exception, public TimeoutException {
public:
    explicit TimeoutSendException(const std::string& message);
    ~TimeoutSendException() override;
};

// 1337: the deadline passed while the response was being read.
class TimeoutRecvException : public Exception, public TimeoutException {
public:
    explicit TimeoutRecvException(const std::string& message);
    ~TimeoutRecvException() override;
};

// 1329: the request could not be written.
class InvalidRequestException : public Exception {
public:
    explicit InvalidRequestException(const std::string& message);
    ~InvalidRequestException() override;
};

// 1330: the response could not be read: closed early, over a limit or malformed.
class InvalidResponseException : public Exception {
public:
    explicit InvalidResponseException(const std::string& message);
    ~InvalidResponseException() override;
};

}  // namespace http

// The FIDO2 family (fido::FidoException and its subclasses, webauthn::WebAuthnException)
// lives in core/error/FidoException.h, included at the end of this header.


}  // namespace qk

// The setup helper program.
class IHException : public qk::Exception {
public:
    using qk::Exception::Exception;
    ~IHException() override = default;
};

// The PAM configuration tool.
class ServiceConfigException : public qk::Exception {
public:
    using qk::Exception::Exception;
    ~ServiceConfigException() override = default;
};

#include "core/error/FidoException.h"
