#pragma once

// Holds off the host's thread cancellation while a PAM service function runs.
//
//   extern "C" int pam_sm_authenticate(...) {
//       const qk::CancellationGuard noCancel;
//       ...
//   }
//
// A cancellation acting inside the module would unwind through its handlers: a catch (...) of a
// noexcept function swallowing the forced unwind aborts the host, and rethrowing it from there
// terminates too. So cancellation is turned off for the call and the host's own state put back
// on return; a cancel that came meanwhile then acts at the host's next cancellation point.

#include <pthread.h>

namespace qk {

class CancellationGuard {
public:
    CancellationGuard() noexcept { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &previous_); }
    ~CancellationGuard() { pthread_setcancelstate(previous_, nullptr); }
    CancellationGuard(const CancellationGuard&) = delete;
    CancellationGuard& operator=(const CancellationGuard&) = delete;

private:
    int previous_ = PTHREAD_CANCEL_ENABLE;
};

}  // namespace qk
