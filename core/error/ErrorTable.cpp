/*
 * Finds error-table rows by a linear scan and shifts raw errno and file-system values into program
 * codes, leaving 0 as success.
 */
#include "core/error/ErrorTable.h"

#include <system_error>

namespace qk {

const ErrorInfo* findErrorInfo(const int* code) {
    if (code == nullptr || *code == errorTable[0].code) return &errorTable[0];
    // The first row was compared above. The closing row's code 0 ends the scan, so an unlisted
    // 9999 stops there.
    const ErrorInfo* row = &errorTable[1];
    while (row->code != 0 && row->code != *code) ++row;
    return row;
}

bool isServerUnreachable(int code) {
    switch (code) {
        case ZT_HTTP_CANNOT_RESOLVE_NAME:
        case ZT_HTTP_CANNOT_CONNECT:
        case ZT_HTTP_CONNECTION_FAILED:
        case ZT_HTTP_TIMEOUT_ERROR:
            return true;
        default:
            return false;
    }
}

int errnoToErrorCode(int errnoValue) { return errnoValue == 0 ? 0 : errnoValue + ZT_ERRNO_BASE; }

int fsErrorToErrorCode(int fsError) { return fsError == 0 ? 0 : fsError + ZT_FS_BASE; }

std::string systemErrorMessage(int errorValue) { return std::system_category().message(errorValue); }

}  // namespace qk
