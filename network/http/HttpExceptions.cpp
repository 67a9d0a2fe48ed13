// The HTTPS client's exception family (declared with the other components' exceptions in
// core/error/ComponentExceptions.h).

#include "core/error/ComponentExceptions.h"
#include "core/log/Log.h"

namespace qk::http {

namespace {
// These log themselves at the level the process logs at: a failed exchange is always worth its
// line unless logging is off.
log::Level currentLevel() { return static_cast<log::Level>(log::getLevel()); }
}  // namespace

// The level is read anew for each exception, so a change of log level between two failures applies
// to the second.
Exception::Exception(int code, const std::string& message)
    : qk::Exception(code, "qk::http::Exception", message, currentLevel()) {}
Exception::~Exception() = default;

// The code used when a caller gives none; the derived types go through the overload below with
// their own.
ConnectionException::ConnectionException(const std::string& message)
    : ConnectionException(ZT_HTTP_CANNOT_CONNECT, message) {}
ConnectionException::ConnectionException(int code, const std::string& message) : Exception(code, message) {}
ConnectionException::~ConnectionException() = default;

// Carries the same code as a plain ConnectionException, so a caller who needs the difference must
// look at the type.
CantConnectException::CantConnectException(const std::string& message)
    : ConnectionException(ZT_HTTP_CANNOT_CONNECT, message) {}
CantConnectException::~CantConnectException() = default;

// throwFor picks this when the TCP connection itself is refused.
FailedConnectException::FailedConnectException(const std::string& message)
    : ConnectionException(ZT_HTTP_CONNECTION_FAILED, message) {}
FailedConnectException::~FailedConnectException() = default;

// Shares its code with the send and receive time-outs, but is caught as a ConnectionException,
// which those are not.
TimeoutConnectException::TimeoutConnectException(const std::string& message)
    : ConnectionException(ZT_HTTP_TIMEOUT_ERROR, message) {}
TimeoutConnectException::~TimeoutConnectException() = default;

NameResolutionException::NameResolutionException(const std::string& message)
    : Exception(ZT_HTTP_CANNOT_RESOLVE_NAME, message) {}
NameResolutionException::~NameResolutionException() = default;

// Passes no code of its own: a lookup that timed out reports ZT_HTTP_CANNOT_RESOLVE_NAME, not
// ZT_HTTP_TIMEOUT_ERROR.
NameResolutionTimeoutException::NameResolutionTimeoutException(const std::string& message)
    : NameResolutionException(message) {}
NameResolutionTimeoutException::~NameResolutionTimeoutException() = default;

// Stands for any failure in the handshake phase, not just a rejected certificate.
SecurityException::SecurityException(const std::string& message) : Exception(ZT_HTTP_CERT_ERROR, message) {}
SecurityException::~SecurityException() = default;

TimeoutSendException::TimeoutSendException(const std::string& message)
    : Exception(ZT_HTTP_TIMEOUT_ERROR, message) {}
TimeoutSendException::~TimeoutSendException() = default;

TimeoutRecvException::TimeoutRecvException(const std::string& message)
    : Exception(ZT_HTTP_TIMEOUT_ERROR, message) {}
TimeoutRecvException::~TimeoutRecvException() = default;

// Means that sending failed for a reason other than the deadline. A request with a bad method or
// scheme gives InvalidArgument earlier.
InvalidRequestException::InvalidRequestException(const std::string& message)
    : Exception(ZT_HTTP_INVALID_REQUEST, message) {}
InvalidRequestException::~InvalidRequestException() = default;

// Covers a connection that breaks while the answer is read as well as an answer that cannot be
// parsed.
InvalidResponseException::InvalidResponseException(const std::string& message)
    : Exception(ZT_HTTP_INVALID_RESPONSE, message) {}
InvalidResponseException::~InvalidResponseException() = default;

}  // namespace qk::http
