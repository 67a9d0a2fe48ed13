#pragma once

#include <string>

#ifdef QK_TEST_HOOKS
#include <functional>
#endif

namespace qk {

// Sends an error notice to the system log: ident "Korvane Brannoc Linux - PAM module",
// facility LOG_LOCAL1, priority LOG_ERR, on a /dev/log socket of its own, so the host's syslog
// state (openlog's ident, facility and socket) is left as the host set it. The text is sent as
// data, never read as a format, and never waits on a full log. Never throws.
void writeSyslog(const std::string& text) noexcept;

#ifdef QK_TEST_HOOKS
// While set, writeSyslog hands (priority, text) to the capture instead of the system log (and
// does not open it). An empty function restores the system log.
using SyslogCapture = std::function<void(int priority, const std::string& text)>;
void setSyslogCaptureForTest(SyslogCapture capture);
#endif

}  // namespace qk
