#pragma once

#include <exception>
#include <string>

#include <boost/type_index.hpp>

#include "core/util/Concat.h"

namespace qk {

namespace log {
// The log level type of core/log/Log.h, declared here without its enumerators so that this
// header stays independent of the logger (which throws these exceptions itself). Include
// core/log/Log.h for the named levels.
enum Level : int;
}  // namespace log

struct ErrorInfo;

// The level at which the shared exceptions below log themselves when built (DEBUG). It is a
// process-wide constant: nothing changes it, so it is read from any thread without a lock.
inline constexpr log::Level exceptionLogLevel = static_cast<log::Level>(4);

// Base of every exception of the program: an error code and a composed message. An exception
// logs itself once, when it is built ("Exception: <message>, error: <code>" at the given level),
// so a catch site never logs the failure again; it only logs its own decision. Level 0 (OFF) and
// any level above 6 log nothing.
class Exception : public std::exception {
public:
    // The message is stored unchanged.
    Exception(int code, const std::string& message, log::Level level);
    // The message is stored as "<component>: <message>".
    Exception(int code, const std::string& component, const std::string& message, log::Level level);
    ~Exception() override;

    Exception(const Exception&) = default;
    Exception& operator=(const Exception&) = default;
    Exception(Exception&&) noexcept = default;
    Exception& operator=(Exception&&) noexcept = default;

    const char* what() const noexcept override;
    virtual int code() const noexcept;

private:
    void logOnce(log::Level level) const;

    std::string message_;
    int code_ = 0;
};

// A bad argument of any operation. An argument text holding a blank, tab, line feed or carriage
// return is taken as a complete sentence; anything else (the empty text included) is the
// argument's name and reads: Invalid or incorrect argument "<name>" used
class InvalidArgument : public Exception {
public:
    InvalidArgument(const std::string& component, const std::string& argument, int code);
    ~InvalidArgument() override;
};

// An item that a lookup did not find: "<text>: Item not found", code 1024.
class NotFound : public Exception {
public:
    explicit NotFound(const std::string& text);
    ~NotFound() override;
};

// The PAM front end's fatal error, made from any failure of the start of an authentication.
class FatalErrorException : public Exception {
public:
    FatalErrorException(int code, const std::string& message);
    ~FatalErrorException() override;
};

// A failure of the configuration JSON reader: "JSON Validation: <text>", code 1175.
class JsonException : public Exception {
public:
    explicit JsonException(const std::string& text);
    ~JsonException() override;
};

// An error-table row reported by any component. Pass the row that findErrorInfo gives for the
// failing code (it may be null or the terminating row): the message is the row's name, ": " and
// the text (the row's message when the text is empty, "???" when there is neither); without a
// row name the prefix is "Original error code: <failing code>". The code is the row's code, or
// 1134 (ZT_ENOTIMPL) when there is no row or its code is 0.
class WrappedException : public Exception {
public:
    WrappedException(const ErrorInfo* row, int failingCode, const std::string& text);
    ~WrappedException() override;
};

// An object of type T could not be built: "Object of type: <T> cannot be created: <text>",
// code 1024, always logged at TRACE. A failure to demangle T's name throws Boost's
// std::runtime_error in place of this exception.
template <class T>
class CreationException : public Exception {
public:
    explicit CreationException(const std::string& text)
        : Exception(1024, concat("Object of type: ", boost::typeindex::type_id<T>().pretty_name(), " cannot be created"),
                    text, static_cast<log::Level>(5)) {}
    ~CreationException() override = default;
};

}  // namespace qk

// Errors of the PAM front end: "PAMServiceException: <message>", code 3 unless given.
class PAMServiceException : public qk::Exception {
public:
    explicit PAMServiceException(const std::string& message);
    PAMServiceException(int code, const std::string& message);
    ~PAMServiceException() override;
};
