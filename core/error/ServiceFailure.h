#pragma once

// Failures after which a login must be refused instead of being let through the fatal path:
// the module's own files were found tampered with (a link where it writes, a key file of
// another owner), or a store stayed busy longer than a login waits for it. The exceptions that
// report them derive from this mark as well as from their qk::Exception class, so that the
// front end's one classifier can tell them apart without knowing where they were thrown.
//
//   class TamperedFileException : public FileException, public ServiceFailure { ... };

#include <exception>

namespace qk {

class ServiceFailure {
public:
    virtual ~ServiceFailure() = default;
};

inline bool isServiceFailure(const std::exception& e) noexcept {
    return dynamic_cast<const ServiceFailure*>(&e) != nullptr;
}

}  // namespace qk
