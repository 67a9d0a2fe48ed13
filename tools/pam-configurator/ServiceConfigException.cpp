/*
 * Passes the component and message on to the base exception, whose what() gives catchers the text
 * to log.
 */
#include "tools/pam-configurator/ServiceConfigException.h"

#include "core/log/Log.h"

namespace qk::pamconf {

ServiceConfigException::ServiceConfigException(const std::string& component, const std::string& message)
    : qk::Exception(1024, component, message, log::OFF) {}

ServiceConfigException::~ServiceConfigException() = default;

}  // namespace qk::pamconf
