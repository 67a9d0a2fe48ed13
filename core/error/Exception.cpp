/*
 * Builds the program's exceptions: each constructor composes the final text and code, hands them
 * to the base, and the base stores and logs them. Subclasses do their choosing in free helper
 * functions, because those run while the base's arguments are evaluated, before any part of the
 * object exists. The level passed along affects logging alone and is not stored.
 */
#include "core/error/Exception.h"

#include "core/error/ErrorCodes.h"
#include "core/error/ErrorTable.h"
#include "core/log/Log.h"

namespace qk {

Exception::Exception(int code, const std::string& message, log::Level level)
    : message_(message), code_(code) {
    // Runs in the body, after message_ and code_ are initialized, since the log line reads both.
    logOnce(level);
}

Exception::Exception(int code, const std::string& component, const std::string& message, log::Level level)
    : message_(concat(component, ": ", message)), code_(code) {
    logOnce(level);
}

Exception::~Exception() = default;

// The pointer belongs to message_, so it stays valid until this exception is destroyed or assigned
// to.
const char* Exception::what() const noexcept { return message_.c_str(); }

int Exception::code() const noexcept { return code_; }

void Exception::logOnce(log::Level level) const {
    // OFF and values past the last level write nothing; logLine drops what the current level
    // does not show.
    if (level < log::ERROR || level > log::XTRCE) return;
    // Reads code_ directly: during construction a virtual code() would not reach a subclass's
    // override anyway.
    logLine(level, "Exception: ", message_, ", error: ", code_);
}

namespace {

// Whitespace decides: "port" is quoted as a name, while "port is missing" passes through
// unchanged.
std::string argumentSentence(const std::string& argument) {
    if (argument.find_first_of(" \t\n\r") != std::string::npos) return argument;
    return concat("Invalid or incorrect argument \"", argument, "\" used");
}

std::string wrappedPrefix(const ErrorInfo* row, int failingCode) {
    if (row != nullptr && row->name != nullptr) return row->name;
    return concat("Original error code: ", failingCode);
}

std::string wrappedReason(const ErrorInfo* row, const std::string& text) {
    if (!text.empty()) return text;
    if (row != nullptr && row->message != nullptr) return row->message;
    return "???";
}

// A WrappedException does not carry code 0, which would read as success to a caller testing
// code().
int wrappedCode(const ErrorInfo* row) {
    if (row != nullptr && row->code != 0) return row->code;
    return ZT_ENOTIMPL;
}

}  // namespace

InvalidArgument::InvalidArgument(const std::string& component, const std::string& argument, int code)
    : Exception(code, component, argumentSentence(argument), exceptionLogLevel) {}
InvalidArgument::~InvalidArgument() = default;

// The text goes into the component slot, which puts it before the fixed words.
NotFound::NotFound(const std::string& text) : Exception(ZT_ERRNO_BASE, text, "Item not found", exceptionLogLevel) {}
NotFound::~NotFound() = default;

FatalErrorException::FatalErrorException(int code, const std::string& message)
    : Exception(code, "FatalErrorException", message, exceptionLogLevel) {}
FatalErrorException::~FatalErrorException() = default;

JsonException::JsonException(const std::string& text)
    : Exception(ZT_JSON_PARSE, "JSON Validation", text, exceptionLogLevel) {}
JsonException::~JsonException() = default;

WrappedException::WrappedException(const ErrorInfo* row, int failingCode, const std::string& text)
    : Exception(wrappedCode(row), wrappedPrefix(row, failingCode), wrappedReason(row, text), exceptionLogLevel) {}
WrappedException::~WrappedException() = default;

}  // namespace qk

PAMServiceException::PAMServiceException(const std::string& message) : PAMServiceException(3, message) {}

PAMServiceException::PAMServiceException(int code, const std::string& message)
    : qk::Exception(code, "PAMServiceException", message, qk::exceptionLogLevel) {}

PAMServiceException::~PAMServiceException() = default;
