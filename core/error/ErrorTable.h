#pragma once

#include <cstddef>
#include <string>

#include "core/error/ErrorCodes.h"
#include "core/error/SystemError.h"

namespace qk {

// One row of the error table: a program code, its ZT_ name and a short English description.
struct ErrorInfo {
    int code;
    const char* name;
    const char* message;
};

// The rows in ascending code order, then a terminating row {0, nullptr, nullptr}. The code 1061
// stands twice (ZT_EALREADY, then ZT_EOVERFLOW); a lookup always finds the first.
inline constexpr std::size_t errorTableSize = 64;
extern const ErrorInfo errorTable[errorTableSize];

// The row of *code, or the terminating row when no row has it (0 included). A null pointer
// yields the first row.
const ErrorInfo* findErrorInfo(const int* code);

// True for the codes that mean the server could not be reached: name not resolved, cannot
// connect, connection failed, operation timed out.
bool isServerUnreachable(int code);

// 0 for 0, else errno + 1024.
int errnoToErrorCode(int errnoValue);
// 0 for 0, else value + 4096.
int fsErrorToErrorCode(int fsError);

// The operating system's text for an errno value, as the standard system error category gives it.
std::string systemErrorMessage(int errorValue);

}  // namespace qk
