#pragma once

// Test-only observation of what a query wipes. Not in release builds.

#include <cstddef>

namespace qk::http::impl::test_hooks {

#ifdef QK_TEST_HOOKS
// Called when a query lets go of its request message, with the body's whole buffer (its
// capacity) right after it was overwritten; nullptr removes the observer. Runs on the thread
// that runs the client's I/O context.
using RequestBodyWipeObserver = void (*)(const char* data, std::size_t size);
void setRequestBodyWipeObserver(RequestBodyWipeObserver observer);
#endif

}  // namespace qk::http::impl::test_hooks
