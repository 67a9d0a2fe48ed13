#pragma once

// An exception of class `Base` that also carries the ServiceFailure mark: thrown where a store
// stays busy past the login's wait or the module's files were found tampered with, and caught
// as `Base` everywhere else.
//
//   throw ServiceFailureOf<DataStoreException>(code, "Unable to open the db file '...'");

#include <utility>

#include "core/error/ServiceFailure.h"

namespace qk {

template <class Base>
class ServiceFailureOf final : public Base, public ServiceFailure {
public:
    template <class... Args>
    explicit ServiceFailureOf(Args&&... args) : Base(std::forward<Args>(args)...) {}
    ~ServiceFailureOf() override = default;
};

}  // namespace qk
