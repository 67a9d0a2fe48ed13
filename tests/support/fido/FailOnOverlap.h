#pragma once

// Makes two overlapping calls on one soft key fail the running test.

#include <gtest/gtest.h>

#include <string>

#include "tests/support/fido/SoftKey.h"

namespace qk::test::fido {

inline void failOnOverlap() {
    setOverlapReporter([](const std::string& path) { ADD_FAILURE() << "two calls overlap on soft key " << path; });
}

}  // namespace qk::test::fido
