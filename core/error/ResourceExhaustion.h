#pragma once

// Running out of memory, threads or descriptors is not an answer about the user: code that turns failures
// into a result ("no default", "false", "go on") lets these pass, so that a login never succeeds
// because a step could not even run.
//
//   } catch (...) {
//       rethrowResourceExhaustion();   // inside the catch block
//       logLine(log::ERROR, "Error getting last used capability");
//   }

#include <exception>

namespace qk {

// std::bad_alloc; a std::system_error of ENOMEM, EAGAIN, EMFILE or ENFILE; a qk::Exception with
// the code of one of those errnos (1024 + errno: 1036 is ZT_ENOMEM) or 1231 (SQLite out of
// memory). A full disk (ENOSPC, EDQUOT) is not among them: it would fail every login through the
// bookkeeping that lets these pass.
bool isResourceExhaustion(const std::exception& e) noexcept;
bool isResourceExhaustion(const std::exception_ptr& e) noexcept;

// Rethrows the exception being handled when it is resource exhaustion; otherwise returns. Call
// it only inside a catch block.
void rethrowResourceExhaustion();

}  // namespace qk
