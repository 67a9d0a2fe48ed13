#pragma once

#include <string>

#include "core/error/Exception.h"

namespace qk::pamconf {

// The configurator's one exception: code 1024, text "<component>: <message>". It is built with
// log level OFF, so building it writes no log line; whoever catches it decides what to log.
class ServiceConfigException : public qk::Exception {
public:
    ServiceConfigException(const std::string& component, const std::string& message);
    ~ServiceConfigException() override;
};

}  // namespace qk::pamconf
