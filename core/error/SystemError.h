#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace qk::err {

// An error value: a code and its message; code 0 is success. Printed by format() as
//   error:  1046 (0x416) - 'bad'
class SystemError {
public:
    SystemError() = default;
    SystemError(std::string message, std::int64_t code) : message_(std::move(message)), code_(code) {}

    virtual std::string format() const;
    virtual bool succeeded() const { return code_ == 0; }

    const std::string& message() const { return message_; }
    std::int64_t code() const { return code_; }

private:
    std::string message_;
    std::int64_t code_ = 0;
};

}  // namespace qk::err
