#pragma once

// Running out of memory or threads is not an answer about the user: code that turns failures
// into a result ("no default", "false", "go on") lets these pass, so that a login never succeeds
// because a step could not even run.
//
//   } catch (...) {
//       rethrowResourceExhaustion();   // inside the catch block
//       logLine(log::ERROR, "Error getting last used capability");
//   }

#include <exception>

namespace qk {

// std::bad_alloc; std::system_error equal to std::errc::resource_unavailable_try_again or
// std::errc::not_enough_memory; a qk::Exception with code 1036 (ZT_ENOMEM) or 1231 (SQLite out
// of memory).
bool isResourceExhaustion(const std::exception& e) noexcept;
bool isResourceExhaustion(const std::exception_ptr& e) noexcept;

// Rethrows the exception being handled when it is resource exhaustion; otherwise returns. Call
// it only inside a catch block.
void rethrowResourceExhaustion();

}  // namespace qk
