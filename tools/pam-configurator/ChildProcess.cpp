/*
 * Runs a program with empty input, collects its output and error text through two pipes, and holds
 * it to one deadline. run_program prepares the pipes and spawn settings, starts the child, closes
 * its own write ends and lets drain read until both pipes end. It then waits for the child to exit
 * within the same deadline. If time runs out or reading fails, reap kills the child's process
 * group and collects its status. Small owning classes release descriptors and spawn settings on
 * every way out, exceptions included.
 */
#include "tools/pam-configurator/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

extern char** environ;

namespace qk::pamconf {

namespace {

// Closes the descriptor when it goes away.
class Fd {
public:
    Fd() = default;
    ~Fd() { reset(); }
    // A copy would close the same descriptor a second time, by then perhaps a different open file.
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Closes what it held before, so it must not be handed the descriptor it already owns.
    void adopt(int fd) {
        reset();
        fd_ = fd;
    }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        // Marks it as empty, so an early reset and the destructor together close only once.
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// The error is a parameter because the posix_spawn functions return it instead of setting errno.
[[noreturn]] void throwErrno(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

void makePipe(Fd* readEnd, Fd* writeEnd) {
    int fds[2];
    // Close-on-exec keeps the original pipe ends out of the started program; only the duplicates
    // made on 1 and 2 stay open there.
    if (::pipe2(fds, O_CLOEXEC) != 0) throwErrno(errno, "Unable to create a pipe");
    readEnd->adopt(fds[0]);
    writeEnd->adopt(fds[1]);
}

class SpawnActions {
public:
    SpawnActions() {
        const int rc = ::posix_spawn_file_actions_init(&actions_);
        if (rc != 0) throwErrno(rc, "posix_spawn_file_actions_init");
    }
    ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions_); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
public:
    SpawnAttributes() {
        const int rc = ::posix_spawnattr_init(&attributes_);
        if (rc != 0) throwErrno(rc, "posix_spawnattr_init");
    }
    ~SpawnAttributes() { ::posix_spawnattr_destroy(&attributes_); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    posix_spawnattr_t* get() { return &attributes_; }

private:
    posix_spawnattr_t attributes_;
};

// Reads both pipes until each reports its end or the deadline passes. False at the deadline.
bool drain(int outFd, int errFd, std::size_t keepBytes, std::chrono::steady_clock::time_point deadline,
           ProgramResult* result) {
    struct pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    std::string* sinks[2] = {&result->out, &result->err};
    int open = 2;
    char buffer[65536];
    // Both pipes are served in one loop. Reading one to its end first could leave the child
    // blocked on the other once that is full.
    while (open > 0) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return false;
        // Capped at a minute so that the value fits an int; a poll that merely times out goes
        // round again.
        const int ready = ::poll(fds, 2, static_cast<int>(std::min<decltype(left)>(left, 60 * 1000)));
        if (ready < 0) {
            if (errno == EINTR) continue;
            throwErrno(errno, "poll");
        }
        for (int i = 0; i < 2; ++i) {
            // Hang-ups and errors count too, not just data: the read that follows then reports the
            // end.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) {
                fds[i].fd = -1;  // poll ignores negative descriptors
                --open;
                continue;
            }
            std::string& sink = *sinks[i];
            // Beyond the limit the bytes are read and dropped, so the child never stalls on a full
            // pipe. With 90 of 100 bytes kept, a read of 50 adds 10.
            if (sink.size() < keepBytes) {
                sink.append(buffer, std::min(static_cast<std::size_t>(n), keepBytes - sink.size()));
            }
        }
    }
    return true;
}

// The child's end. With `kill`, its whole process group is killed first.
int reap(pid_t pid, bool kill) {
    // The child has not been waited for yet, so its pid cannot belong to another process.
    if (kill) {
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) throwErrno(errno, "waitpid");
    }
    return status;
}

}  // namespace

// The exit code means something only after a normal exit, so that is tested first.
bool ProgramResult::succeeded() const { return WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == 0; }

// A failing exit code or a time-out is reported in the result; exceptions are for failures to
// start or supervise the program.
ProgramResult run_program(const std::vector<std::string>& argv, std::size_t keepBytes,
                          std::chrono::milliseconds timeLimit) {
    if (argv.empty()) throwErrno(EINVAL, "No program to run");
    const auto deadline = std::chrono::steady_clock::now() + timeLimit;
    Fd outRead, outWrite, errRead, errWrite;
    makePipe(&outRead, &outWrite);
    makePipe(&errRead, &errWrite);

    SpawnActions actions;
    int rc = ::posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
    if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(actions.get(), outWrite.get(), 1);
    if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(actions.get(), errWrite.get(), 2);
    if (rc != 0) throwErrno(rc, "posix_spawn_file_actions");
    // A group of its own, so that what it starts is killed with it at the time limit.
    SpawnAttributes attributes;
    rc = ::posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETPGROUP);
    // Group 0 means a group numbered like the child's pid, which is what reap relies on when it
    // signals -pid.
    if (rc == 0) rc = ::posix_spawnattr_setpgroup(attributes.get(), 0);
    if (rc != 0) throwErrno(rc, "posix_spawnattr");

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    // The pointers refer into argv, which outlives the spawn call.
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    pid_t pid = -1;
    rc = ::posix_spawnp(&pid, args[0], actions.get(), attributes.get(), args.data(), environ);
    if (rc != 0) throwErrno(rc, "Unable to start " + argv[0]);
    // Only the child may hold the write ends, or the reads below would never see their end.
    outWrite.reset();
    errWrite.reset();

    ProgramResult result;
    bool ended = false;
    try {
        ended = drain(outRead.get(), errRead.get(), keepBytes, deadline, &result);
    } catch (...) {
        // Without this the child would keep running and never be collected.
        reap(pid, true);
        throw;
    }
    // A descendant that still holds a write end keeps drain waiting even after the child has
    // exited, until the deadline.
    if (ended) {
        // Both pipes closed; the child itself still gets until the deadline to exit.
        for (;;) {
            const pid_t done = ::waitpid(pid, &result.waitStatus, WNOHANG);
            if (done == pid) return result;
            if (done < 0 && errno != EINTR) throwErrno(errno, "waitpid");
            // Tested after waitpid, so a child that has already exited counts as finished even at
            // the deadline.
            if (std::chrono::steady_clock::now() >= deadline) break;
            ::usleep(10 * 1000);
        }
    }
    // The output read so far stays in the result.
    result.timedOut = true;
    result.waitStatus = reap(pid, true);
    return result;
}

}  // namespace qk::pamconf
