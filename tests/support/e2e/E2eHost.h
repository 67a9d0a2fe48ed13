#pragma once

// A private host for end-to-end runs of the PAM modules: inside a forked child, new mount and
// network namespaces (loopback, plus a veth pair qke2e0/qke2e1 leading nowhere, 192.0.2.10/24 on
// qke2e0, no default route: the host has an address and a MAC as a real one has, and nothing
// leaves it) whose system paths are the harness's own:
//
//   /tmp       a tmpfs (so pam_wrapper's copies of service folders never meet another test's,
//              and every temporary file of the scenario dies with it)
//   /opt, /var/opt, /run   tmpfs (the application data and keys, utmp, /run/sshd)
//   /etc/pam.d a folder the scenario fills (writeService)
//   /etc/passwd, /etc/group, /etc/shadow   fixture files (the accounts of HostOptions)
//   /dev       null, zero, full, random, urandom and tty bound in, a new devpts instance at
//              /dev/pts (ptmx beside it), and /dev/log: a datagram socket this object reads, so
//              everything the module writes to the system log is captured
//
// Nothing outside the namespaces is written. The scenario runs as one function:
//
//   if (auto why = qk::test::e2e::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
//   auto child = qk::test::e2e::runOnPrivateHost({}, [](qk::test::e2e::Host& host) {
//       host.writeService("e2e", "auth required pam_unix.so\n");
//       ...                                          // drivers, the mock, EXPECTs
//       EXPECT_THAT(host.syslog(), ...);
//   });
//   EXPECT_TRUE(child.ok()) << child.describe();

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/ForkedChild.h"

namespace qk::test::e2e {

// One account of the fixture files. An empty password gets a locked shadow entry ("!").
struct Account {
    std::string name;
    std::string password;
    int uid = 1000;
    std::string home = "/tmp";
};

struct HostOptions {
    // root (no password, locked) is always there; these come after it.
    std::vector<Account> accounts = {{"alice", "alice-password", 1000, "/tmp"}};
};

// Why this machine cannot run such a scenario (not root, no namespaces), or "" when it can.
// Probes once per process.
std::string unavailableReason();

class Host {
public:
    // Builds the private host in the calling process (a forked child: it unshares its mount and
    // network namespaces). Throws std::runtime_error naming the step that failed.
    explicit Host(const HostOptions& options);
    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // Where the harness keeps its own files (inside the private /tmp).
    const std::string& dir() const { return dir_; }
    // dir() joined with a relative name.
    std::string file(const std::string& name) const { return dir_ + "/" + name; }
    // Writes a file (mode 0644), making its folders.
    static void writeFile(const std::string& path, const std::string& content);
    static std::string readFile(const std::string& path);  // "" when it cannot be read

    // /etc/pam.d/<name>.
    void writeService(const std::string& name, const std::string& content) const;
    // Binds a file of `content` (root's, of `mode`) over /etc/<name>, which must exist.
    void overlayEtcFile(const std::string& name, const std::string& content, unsigned mode) const;
    // The folder bound over /etc/pam.d (for pam_wrapper's PAM_WRAPPER_SERVICE_DIR too).
    std::string serviceDir() const { return file("pam.d"); }

    // The system-log messages received so far (each datagram once, without the "<PRI>" head,
    // the time stamp and the program tag up to ": "), in arrival order. Drains the socket.
    std::vector<std::string> syslog();
    // The raw datagrams received so far, as sent.
    const std::vector<std::string>& syslogRaw();

    // The module's log file: /opt/com.korvane.ztap/pam_login.log ("" while missing).
    static std::string loginLog();

    // Writes /run/utmp with one USER_PROCESS record for `line` (as "pts/0") and `host`.
    static void writeUtmp(const std::string& line, const std::string& host);

private:
    void drain();
    std::string dir_;
    int logFd_ = -1;
    std::vector<std::string> raw_;
};

// Runs `scenario` in a forked child on a private host. A child that cannot build the host
// exits with status 4 and says why on its standard error.
ChildResult runOnPrivateHost(const HostOptions& options, const std::function<void(Host&)>& scenario,
                             std::chrono::milliseconds timeout = std::chrono::seconds(120));

// Mounts a tmpfs over `where` (inside a private mount namespace) that still shows each of
// `trees`: the folder right below `where` that holds one is held open before the mount and bound
// back over the new tmpfs. The host does this with its own source and build trees, so that a
// checkout under /tmp, /opt or /run keeps working.
void mountTmpfsKeeping(const std::string& where, const std::string& mode, const std::vector<std::filesystem::path>& trees);

// The message part of one system-log line as glibc's syslog() sends it:
// "<38>Dec 26 17:00:00 tag[12]: text" gives "text".
std::string syslogMessage(const std::string& datagram);

}  // namespace qk::test::e2e
