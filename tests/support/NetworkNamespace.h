#pragma once

// Runs a piece of a test in a forked child that has a network namespace of its own, holding
// only the loopback interface (brought up): name lookups there fail at once without reaching
// any real server, while 127.0.0.1 still works inside the child. Needs root (unshare -n).
//
//   auto child = qk::test::runInNetworkNamespace([] { ...; EXPECT_THROW(...); });
//   EXPECT_TRUE(child.ok()) << child.describe();

#include <chrono>
#include <functional>

#include "tests/support/ForkedChild.h"

namespace qk::test {

// Whether this process may make a network namespace (tests skip otherwise).
bool networkNamespacesAvailable();

// As runInChild; the child enters its namespace before `body` runs. A child that cannot make
// it fails with exit status 4 and says why on its standard error.
ChildResult runInNetworkNamespace(const std::function<void()>& body,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(60));

}  // namespace qk::test
