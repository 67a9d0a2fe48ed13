#pragma once

#include <exception>
#include <string>

#include "core/error/ComponentExceptions.h"
#include "core/error/ErrorCodes.h"
#include "core/log/Log.h"

namespace setup_helper {

// Runs `body`; any exception leaves as IHException(ZT_EINVAL, prefix + ": " + what()) for a
// standard exception (an IHException raised inside included), or the prefix alone for any
// other. A null what() adds nothing after the colon.
template <class Body>
auto wrapFailures(const std::string& prefix, Body&& body) -> decltype(body()) {
    try {
        return body();
    } catch (const std::exception& e) {
        const char* text = e.what();
        throw IHException(qk::ZT_EINVAL, prefix + ": " + (text != nullptr ? text : ""), qk::log::DEBUG);
    } catch (...) {
        throw IHException(qk::ZT_EINVAL, prefix, qk::log::DEBUG);
    }
}

}  // namespace setup_helper
