/*
 * Gives a test scenario a machine of its own: a forked child enters new mount and network
 * namespaces, covers the system folders with empty or generated ones and then runs the scenario.
 * The Host constructor does this in a fixed order, because later mounts use files made on the
 * private /tmp and the private /dev is built from the real one. Nothing is unmounted by hand; the
 * mounts go away with the last process in the namespace. System-log lines arrive at a socket
 * behind /dev/log and are collected in raw_ whenever a test asks for them.
 */
#include "tests/support/e2e/E2eHost.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <utmpx.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

#include "tests/support/NetworkNamespace.h"
#include "tests/support/PrivateHost.h"
#include "tests/support/Process.h"

namespace qk::test::e2e {

namespace {

namespace fs = std::filesystem;

// Fits calls that return 0 on success and set errno, such as mount and unshare.
void check(int rc, const std::string& step) {
    if (rc != 0) throw std::runtime_error(step + ": " + std::strerror(errno));
}

void mountTmpfs(const std::string& where, const std::string& mode = "0755") {
    check(::mount("tmpfs", where.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, ("mode=" + mode).c_str()),
          "tmpfs on " + where);
}

// A bind mount needs an existing target of the same kind, a file for a file and a folder for a
// folder; callers create it first where needed.
void bindOver(const std::string& source, const std::string& target) {
    check(::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr), "bind " + source + " over " + target);
}

void mountTmpfsKeepingTrees(const std::string& where, const std::string& mode = "0755") {
    mountTmpfsKeeping(where, mode, checkoutTrees());
}

}  // namespace

void mountTmpfsKeeping(const std::string& where, const std::string& mode, const std::vector<fs::path>& trees) {
    // The mount is passed as a callback, so mountKeepingTrees() decides when it happens relative
    // to its handling of the trees.
    mountKeepingTrees(where, trees, [&] { mountTmpfs(where, mode); });
}

namespace {

// A SHA-512 crypt hash of `password`, made by the openssl tool (no secret of the machine).
std::string passwordHash(const std::string& password) {
    const ProgramResult result = runProgram({"openssl", "passwd", "-6", "-salt", "qke2esalt", password});
    if (result.exitCode != 0) throw std::runtime_error("openssl passwd: " + result.output);
    // The tool's output ends with a line end, which would break the shadow entry into two lines if
    // it stayed.
    std::string hash = result.output;
    while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
    return hash;
}

void writeAccounts(const std::string& etc, const HostOptions& options) {
    std::string passwd = "root:x:0:0:root:/root:/bin/sh\n";
    std::string group = "root:x:0:\ntty:x:5:\n";
    std::string shadow = "root:!:19000:0:99999:7:::\n";
    // Each account's group has the number of its uid, which setuidLogin() relies on for --regid.
    // Alice with uid 1000 and home /tmp becomes "alice:x:1000:1000::/tmp:/bin/sh". An empty
    // password yields "!", an account that no password opens, not one that needs none.
    for (const Account& account : options.accounts) {
        const std::string id = std::to_string(account.uid);
        passwd += account.name + ":x:" + id + ":" + id + "::" + account.home + ":/bin/sh\n";
        group += account.name + ":x:" + id + ":\n";
        shadow += account.name + ":" + (account.password.empty() ? "!" : passwordHash(account.password)) +
                  ":19000:0:99999:7:::\n";
    }
    Host::writeFile(etc + "/passwd", passwd);
    Host::writeFile(etc + "/group", group);
    Host::writeFile(etc + "/shadow", shadow);
    ::chmod((etc + "/shadow").c_str(), 0640);
}

// /dev: the character devices a login needs, bound from the machine's own before the private
// one covers it; a devpts instance of its own; the system-log socket.
int buildDev(const std::string& dev) {
    fs::create_directories(dev);
    // The nodes are bound rather than created, because this folder lies on a tmpfs mounted with
    // MS_NODEV, where a device made by mknod could not be opened. A bind mount keeps the flags of
    // its source. The empty file is there only as a mount target.
    for (const char* node : {"null", "zero", "full", "random", "urandom", "tty"}) {
        const std::string target = dev + "/" + node;
        Host::writeFile(target, "");
        bindOver(std::string("/dev/") + node, target);
    }
    fs::create_directories(dev + "/pts");
    // The new instance numbers its terminals from 0, apart from the machine's. ptmxmode is needed
    // because the instance's own ptmx otherwise has no permissions, and gid 5 is the tty group
    // from writeAccounts().
    check(::mount("devpts", (dev + "/pts").c_str(), "devpts", MS_NOSUID | MS_NOEXEC,
                  "newinstance,ptmxmode=0666,mode=0620,gid=5"),
          "devpts");
    // The link is relative, so it leads to the private instance both here and once this folder is
    // mounted on /dev.
    fs::create_symlink("pts/ptmx", dev + "/ptmx");
    fs::create_directories(dev + "/shm");
    fs::create_symlink("/proc/self/fd", dev + "/fd");
    fs::create_symlink("/proc/self/fd/0", dev + "/stdin");
    fs::create_symlink("/proc/self/fd/1", dev + "/stdout");
    fs::create_symlink("/proc/self/fd/2", dev + "/stderr");

    // Non-blocking, because drain() reads until nothing is waiting and would otherwise hang on an
    // empty queue.
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) throw std::runtime_error("system-log socket");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = dev + "/log";
    // A path as long as the field is refused too, since strcpy also writes the terminating zero.
    if (path.size() >= sizeof address.sun_path) throw std::runtime_error("system-log socket path too long");
    std::strcpy(address.sun_path, path.c_str());
    check(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), "bind " + path);
    ::chmod(path.c_str(), 0666);
    // Room for a scenario's worth of lines without reading in between.
    const int size = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    return fd;
}

}  // namespace

std::string unavailableReason() {
    // Worked out on the first call and kept for the life of the process; an empty string means
    // that private hosts can be used.
    static const std::string reason = [] {
#if defined(__SANITIZE_THREAD__)
        // The modules of a ThreadSanitizer build need its runtime loaded at start-up, which
        // pamtester, the drivers and sshd cannot get by preloading.
        return std::string("the harness's drivers preload no ThreadSanitizer runtime");
#endif
        if (::geteuid() != 0) return std::string("needs root: private mount and network namespaces");
        if (!networkNamespacesAvailable()) return std::string("cannot make a network namespace here (unshare -n)");
        // Tried in a child, so the calling process stays in its own mount namespace.
        const ChildResult probe = runInChild([] {
            if (::unshare(CLONE_NEWNS) != 0) ::_exit(4);
        }, std::chrono::seconds(10));
        if (!probe.ok()) return std::string("cannot make a mount namespace here (unshare -m)");
        for (const char* path : {"/opt", "/var/opt", "/run", "/etc/pam.d"}) {
            if (!fs::is_directory(path)) return std::string("this machine has no ") + path + " to mount over";
        }
        return std::string();
    }();
    return reason;
}

Host::Host(const HostOptions& options) {
    // This moves the calling process itself, with no way back in this class, so a Host belongs in
    // a process that ends with the scenario, as in runOnPrivateHost().
    check(::unshare(CLONE_NEWNS | CLONE_NEWNET), "unshare(CLONE_NEWNS | CLONE_NEWNET)");
    // Must come before the first mount: where / is shared, as systemd sets it up, the mounts below
    // would also appear on the real machine.
    check(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), "private /");
    // Loopback up, as in NetworkNamespace (the new namespace has it down).
    // Besides loopback, one interface with an address and a hardware address, as every real host
    // has (the identity-provider client names them in its User-Agent): a veth pair that leads
    // nowhere, with a documentation address and no route beyond its own /24.
    const std::vector<std::vector<std::string>> steps = {
        {"ip", "link", "set", "lo", "up"},
        {"ip", "link", "add", "qke2e0", "type", "veth", "peer", "name", "qke2e1"},
        {"ip", "addr", "add", "192.0.2.10/24", "dev", "qke2e0"},
        {"ip", "link", "set", "qke2e0", "up"},
        {"ip", "link", "set", "qke2e1", "up"},
    };
    for (const auto& step : steps) {
        const ProgramResult done = runProgram(step, std::chrono::seconds(10));
        if (done.exitCode != 0) throw std::runtime_error(step[1] + " " + step[2] + ": " + done.output);
    }

    // Comes first among the mounts because dir_, and with it the service files, accounts and
    // private /dev, is created on it.
    mountTmpfsKeepingTrees("/tmp", "1777");
    dir_ = "/tmp/qk-e2e";
    fs::create_directories(dir_);
    ::setenv("TMPDIR", "/tmp", 1);
    // The Python servers run from the source tree: no byte-code is written beside them.
    ::setenv("PYTHONDONTWRITEBYTECODE", "1", 1);

    mountTmpfsKeepingTrees("/opt");
    mountTmpfsKeepingTrees("/var/opt");
    mountTmpfsKeepingTrees("/run");
    fs::create_directories("/run/sshd");
    ::chmod("/run/sshd", 0755);
    // Debian's /var/run is a link to /run; a machine with a real folder there gets it covered too.
    if (!fs::is_symlink("/var/run") && fs::is_directory("/var/run")) mountTmpfsKeepingTrees("/var/run");

    fs::create_directories(serviceDir());
    // The folder itself is bound, so services written later through writeService() appear in
    // /etc/pam.d at once.
    bindOver(serviceDir(), "/etc/pam.d");
    // Linux-PAM (and pam_wrapper) want a fallback service.
    writeService("other", "auth required pam_deny.so\naccount required pam_deny.so\n");
    writeAccounts(file("etc"), options);
    // These binds hold on to the files, not their names: rewriting one in place shows through,
    // while replacing it by a rename would not.
    for (const char* name : {"passwd", "group", "shadow"}) bindOver(file(std::string("etc/") + name), std::string("/etc/") + name);

    logFd_ = buildDev(file("dev"));
    // buildDev() has to finish first, as it binds nodes from the real /dev that this mount hides.
    // MS_REC carries along the mounts made inside the folder; without it the nodes would be empty
    // files and pts an empty folder.
    check(::mount(file("dev").c_str(), "/dev", nullptr, MS_BIND | MS_REC, nullptr), "bind the private /dev");
}

// /etc must already have a file of this name to mount over. The mode is set after writeFile(),
// which resets it to 0644, and shows through the bind.
void Host::overlayEtcFile(const std::string& name, const std::string& content, unsigned mode) const {
    const std::string source = file("etc/" + name);
    writeFile(source, content);
    check(::chmod(source.c_str(), mode), "chmod " + source);
    bindOver(source, "/etc/" + name);
}

Host::~Host() {
    if (logFd_ >= 0) ::close(logFd_);
}

void Host::writeFile(const std::string& path, const std::string& content) {
    const fs::path parent = fs::path(path).parent_path();
    if (!parent.empty()) fs::create_directories(parent);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    // Also catches a failed open, because the stream is then already in its error state.
    if (!out.flush()) throw std::runtime_error("cannot write " + path);
    ::chmod(path.c_str(), 0644);
}

// A file that is missing or unreadable gives an empty string, not an exception, so loginLog() can
// be called before anything was logged.
std::string Host::readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void Host::writeService(const std::string& name, const std::string& content) const {
    writeFile(serviceDir() + "/" + name, content);
}

void Host::drain() {
    char buffer[65536];
    for (;;) {
        // Each recv takes one whole datagram, so one element of raw_ is one log message. An
        // interrupted call is repeated; any other error, normally an empty queue, ends the loop.
        const ssize_t n = ::recv(logFd_, buffer, sizeof buffer, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        raw_.emplace_back(buffer, static_cast<std::size_t>(n));
    }
}

// Returns everything since the host was built, not only what is new. The reference follows later
// reads, and these may move the strings.
const std::vector<std::string>& Host::syslogRaw() {
    drain();
    return raw_;
}

std::vector<std::string> Host::syslog() {
    drain();
    std::vector<std::string> messages;
    for (const std::string& datagram : raw_) messages.push_back(syslogMessage(datagram));
    return messages;
}

std::string Host::loginLog() { return readFile("/opt/com.korvane.ztap/pam_login.log"); }

void Host::writeUtmp(const std::string& line, const std::string& host) {
    utmpx record{};
    record.ut_type = USER_PROCESS;
    record.ut_pid = ::getpid();
    // strncpy leaves no terminating zero when the text fills the field, which the utmp format
    // allows.
    std::strncpy(record.ut_line, line.c_str(), sizeof record.ut_line);
    // ut_id holds four bytes, so the end of the line is used: "pts/0" gives "ts/0", whereas its
    // start would be "pts/" for every terminal.
    std::strncpy(record.ut_id, line.size() > 4 ? line.c_str() + line.size() - 4 : line.c_str(), sizeof record.ut_id);
    std::strncpy(record.ut_user, "alice", sizeof record.ut_user);
    std::strncpy(record.ut_host, host.c_str(), sizeof record.ut_host);
    record.ut_tv.tv_sec = static_cast<int32_t>(std::time(nullptr));
    const std::string bytes(reinterpret_cast<const char*>(&record), sizeof record);
    // Replaces the whole file, so it holds just the record of the latest call.
    writeFile("/run/utmp", bytes);
}

ChildResult runOnPrivateHost(const HostOptions& options, const std::function<void(Host&)>& scenario,
                             std::chrono::milliseconds timeout) {
    return runInChild(
        [&] {
            std::unique_ptr<Host> host;
            try {
                // Only the set-up is inside the try block, so exit code 4 stands for a host that
                // could not be built and not for an exception from the scenario.
                host = std::make_unique<Host>(options);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "no private host: %s\n", e.what());
                std::fflush(stderr);
                ::_exit(4);
            }
            scenario(*host);
        },
        timeout);
}

// Strips priority, time stamp and program tag. In "<86>Jan  5 10:00:00 pamtester[12]: text" the
// priority ends at 4, the time stamp moves that to 20, and the next ": " leaves "text". A part
// that is absent is skipped over.
std::string syslogMessage(const std::string& datagram) {
    std::size_t at = 0;
    if (!datagram.empty() && datagram[0] == '<') {
        const std::size_t close = datagram.find('>');
        if (close != std::string::npos) at = close + 1;
    }
    // "Mmm dd hh:mm:ss " is 16 bytes.
    if (datagram.size() >= at + 16 && datagram[at + 3] == ' ' && datagram[at + 15] == ' ') at += 16;
    const std::size_t colon = datagram.find(": ", at);
    if (colon != std::string::npos) at = colon + 2;
    std::string message = datagram.substr(at);
    if (!message.empty() && message.back() == '\n') message.pop_back();
    return message;
}

}  // namespace qk::test::e2e
