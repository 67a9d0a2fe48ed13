#pragma once

#include <string>

#ifdef QK_TEST_HOOKS
#include <functional>
#endif

namespace qk {

// Sends an error notice to the system log: ident "Korvane Brannoc Linux - PAM module",
// facility LOG_LOCAL1, priority LOG_ERR. The log is opened on the first call of the process
// (once, from any thread) and never closed. The text is passed as an argument of "%s", so a
// '%' in it is never read as a format. Never throws.
void writeSyslog(const std::string& text) noexcept;

#ifdef QK_TEST_HOOKS
// While set, writeSyslog hands (priority, text) to the capture instead of the system log (and
// does not open it). An empty function restores the system log.
using SyslogCapture = std::function<void(int priority, const std::string& text)>;
void setSyslogCaptureForTest(SyslogCapture capture);
#endif

}  // namespace qk
