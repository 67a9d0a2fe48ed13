#include "core/system/Syslog.h"

#include <syslog.h>

#ifdef QK_TEST_HOOKS
#include <mutex>
#endif

namespace qk {

namespace {

// openlog keeps this pointer, so it must stay valid for the process.
constexpr const char* kSyslogIdent = "Korvane Brannoc Linux - PAM module";

void openSyslogOnce() {
    static const bool opened = [] {
        openlog(kSyslogIdent, LOG_PID | LOG_CONS | LOG_NDELAY, LOG_LOCAL1);
        return true;
    }();
    (void)opened;
}

#ifdef QK_TEST_HOOKS
std::mutex& captureMutex() {
    static std::mutex mutex;
    return mutex;
}

SyslogCapture& syslogCapture() {
    static SyslogCapture capture;
    return capture;
}
#endif

}  // namespace

void writeSyslog(const std::string& text) noexcept {
#ifdef QK_TEST_HOOKS
    try {
        SyslogCapture capture;
        {
            std::lock_guard<std::mutex> lock(captureMutex());
            capture = syslogCapture();
        }
        if (capture) {
            capture(LOG_ERR, text);
            return;
        }
    } catch (...) {
        return;
    }
#endif
    openSyslogOnce();
    syslog(LOG_ERR, "%s", text.c_str());
}

#ifdef QK_TEST_HOOKS
void setSyslogCaptureForTest(SyslogCapture capture) {
    std::lock_guard<std::mutex> lock(captureMutex());
    syslogCapture() = std::move(capture);
}
#endif

}  // namespace qk
