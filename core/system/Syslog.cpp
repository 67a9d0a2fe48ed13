#include "core/system/Syslog.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#ifdef QK_TEST_HOOKS
#include <mutex>
#endif

namespace qk {

namespace {

constexpr const char* kSyslogIdent = "Korvane Brannoc Linux - PAM module";
constexpr int kPriority = LOG_LOCAL1 | LOG_ERR;
constexpr const char* kSyslogPath = "/dev/log";
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// openlog(3) would change the host's own system-log state: its later lines (sshd's, su's, other
// modules' pam_syslog) would carry our ident and facility, and the ident pointer would dangle
// once PAM unloads the module. So each line goes on a socket of its own, in the form syslog(3)
// gives it: "<139>Mmm dd hh:mm:ss ident[pid]: text".
bool sendLine(int type, const char* line, std::size_t length) {
    const int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, kSyslogPath, sizeof(address.sun_path) - 1);
    bool sent = false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
        // A stream reader separates lines by their terminating NUL; never wait on a full log.
        const std::size_t size = type == SOCK_STREAM ? length + 1 : length;
        ssize_t n;
        do {
            n = ::send(fd, line, size, MSG_DONTWAIT | MSG_NOSIGNAL);
        } while (n < 0 && errno == EINTR);
        sent = n == static_cast<ssize_t>(size);
    } else if (type == SOCK_DGRAM && errno == EPROTOTYPE) {
        ::close(fd);
        return sendLine(SOCK_STREAM, line, length);
    }
    ::close(fd);
    return sent;
}

// Where the log cannot take the line, the console does (as LOG_CONS did): the text alone.
void writeConsole(const char* text, std::size_t length) {
    const int fd = ::open("/dev/console", O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    ssize_t ignored = ::write(fd, text, length);
    ignored = ::write(fd, "\r\n", 2);
    (void)ignored;
    ::close(fd);
}

void sendSyslog(const std::string& text) noexcept {
    // Bounded like syslog(3)'s own buffer use, without allocating.
    char line[2048];
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (localtime_r(&now, &local) == nullptr) local = std::tm{};
    const int month = local.tm_mon >= 0 && local.tm_mon < 12 ? local.tm_mon : 0;
    const int header = std::snprintf(line, sizeof(line), "<%d>%s %2d %02d:%02d:%02d %s[%d]: ", kPriority,
                                     kMonths[month], local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                                     kSyslogIdent, static_cast<int>(::getpid()));
    if (header < 0 || static_cast<std::size_t>(header) >= sizeof(line)) return;
    const std::size_t room = sizeof(line) - 1 - static_cast<std::size_t>(header);
    const std::size_t textLength = std::min(text.size(), room);
    std::memcpy(line + header, text.data(), textLength);
    const std::size_t length = static_cast<std::size_t>(header) + textLength;
    line[length] = '\0';
    if (!sendLine(SOCK_DGRAM, line, length)) writeConsole(line + header, textLength);
}

#ifdef QK_TEST_HOOKS
std::mutex& captureMutex() {
    static std::mutex& mutex = *new std::mutex;
    return mutex;
}

SyslogCapture& syslogCapture() {
    static SyslogCapture& capture = *new SyslogCapture;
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
    sendSyslog(text);
}

#ifdef QK_TEST_HOOKS
void setSyslogCaptureForTest(SyslogCapture capture) {
    std::lock_guard<std::mutex> lock(captureMutex());
    syslogCapture() = std::move(capture);
}
#endif

}  // namespace qk
