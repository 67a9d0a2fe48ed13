/*
 * Starts an sshd of its own under a work folder and runs single ssh logins against it, turning
 * each into an SshOutcome. The server's constructor goes step by step from the namespace check
 * through host key and configuration to a running daemon, and returns once sshd reports that it
 * listens. A login then needs that server still running: its answers are written to a fresh
 * folder, ssh runs with that folder named in its environment, and output, errors and recorded
 * prompts are read back from there.
 */
#include "tests/support/SshDriver.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace qk::test {

namespace {

constexpr const char* kSshd = "/usr/sbin/sshd";
constexpr const char* kSsh = "/usr/bin/ssh";
// Echoed by the remote shell ahead of the login's own command. Finding it first in the output
// shows that a session began, whatever the command then does or returns.
constexpr const char* kSessionMarker = "qk-ssh-session-started";

// A file that cannot be opened gives an empty text and no error, so a login that asked nothing,
// and left no prompts file, reads as zero prompts.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // A failed open leaves the stream bad, so this one test covers both the open and the insertion.
  if (!out) throw std::runtime_error("cannot write " + path);
}

// The link's text, such as "mnt:[4026531840]", identifies the namespace: two processes with equal
// texts share it. An empty answer means that the link could not be read and must not be compared
// as if it were a name.
std::string namespaceOf(const char* link) {
  std::error_code ec;
  const auto target = std::filesystem::read_symlink(link, ec);
  return ec ? std::string() : target.string();
}

// Takes the parent from the "PPid:" line; std::stol skips the tab before the number. A process
// that has gone meanwhile gives 0, which ends the walk in requirePrivateMountNamespace.
pid_t parentOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("PPid:", 0) == 0) return static_cast<pid_t>(std::stol(line.substr(5)));
  }
  return 0;
}

// /run/sshd (sshd's privilege-separation folder) is only ever made in a mount namespace of the
// test's own: one that differs from an ancestor's (pid 1's may be unreadable in a container).
void requirePrivateMountNamespace() {
  const std::string own = namespaceOf("/proc/self/ns/mnt");
  pid_t ancestor = ::getppid();
  // With the own namespace unreadable the loop is never entered and the throw below follows: what
  // cannot be shown to be private is refused. The depth limit bounds the walk.
  for (int depth = 0; !own.empty() && ancestor > 0 && depth < 64; ++depth) {
    const std::string theirs = namespaceOf(("/proc/" + std::to_string(ancestor) + "/ns/mnt").c_str());
    // One readable ancestor in another namespace is proof enough. An unreadable one proves nothing
    // either way, so the walk goes on to its parent.
    if (!theirs.empty() && theirs != own) return;
    if (ancestor == 1) break;
    ancestor = parentOf(ancestor);
  }
  throw std::runtime_error("the sshd driver runs only in a private mount namespace");
}

void makeRunSshd() {
  // A folder made by an earlier server in the same namespace is accepted. The chmod after it is
  // needed because the umask narrows mkdir's mode: with 077, 0755 would become 0700.
  if (::mkdir("/run/sshd", 0755) != 0 && errno != EEXIST) {
    throw std::runtime_error(std::string("mkdir /run/sshd: ") + std::strerror(errno));
  }
  ::chmod("/run/sshd", 0755);
}

std::string freshFolder(const std::string& parent, const std::string& prefix) {
  // mkdtemp replaces the six X's in place, so after the call this same string is the path of the
  // new folder, which only its owner can enter.
  std::string pattern = parent + "/" + prefix + "-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed under " + parent);
  return pattern;
}

// Runs a program with standard input from /dev/null and its output into two files, in a session
// of its own (no controlling terminal: ssh asks through askpass only). Answers the raw status,
// or -1 when it was killed at the time-out.
int runToFiles(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env,
               const std::string& outPath, const std::string& errPath, std::chrono::milliseconds timeout,
               bool& timedOut) {
  // An inherited variable that `env` also names is dropped, so the child gets one value for it and
  // not two. The preload list and the agent socket go as well, which keeps the caller's settings
  // out of the client; `env` is added afterwards and could still set them.
  std::vector<std::string> envText;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const std::string name = text.substr(0, text.find('='));
    bool dropped = name == "LD_PRELOAD" || name == "SSH_AUTH_SOCK";
    for (const auto& variable : env) dropped = dropped || name == variable.first;
    if (!dropped) envText.push_back(text);
  }
  for (const auto& [name, value] : env) envText.push_back(name + "=" + value);
  // execve wants null-ended arrays of writable strings. The pointers aim into argText and envText,
  // so both must be complete before the loops below and must not grow after them, or a
  // reallocation would leave the pointers dangling.
  std::vector<std::string> argText = argv;
  std::vector<char*> args;
  std::vector<char*> envp;
  for (auto& a : argText) args.push_back(a.data());
  args.push_back(nullptr);
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);

  // Opened before the fork, so that a failure can be thrown here. O_CLOEXEC closes these
  // descriptors at execve, while the copies that dup2 puts on 0, 1 and 2 do not carry the flag and
  // stay open.
  const int outFd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int errFd = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int inFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (outFd < 0 || errFd < 0 || inFd < 0) throw std::runtime_error("cannot open the output files of " + argv[0]);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  // Up to execve the child makes plain system calls only: a lock that another thread held at the
  // fork would stay locked here for good. _exit leaves out the exit handlers and stream buffers
  // copied from the parent, and 127 is the shell's number for a command that could not be run.
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal covers only a parent that dies after prctl. If it died before, the child
    // already has another parent, and this comparison ends it.
    if (::getppid() != parent) ::_exit(127);
    ::setsid();
    ::dup2(inFd, STDIN_FILENO);
    ::dup2(outFd, STDOUT_FILENO);
    ::dup2(errFd, STDERR_FILENO);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(outFd);
  ::close(errFd);
  ::close(inFd);
  // The wait polls, because a blocking waitpid could not watch the deadline.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) throw std::runtime_error("waitpid failed");
    // Looked at only after waitpid found the child still running, so a program that ended just in
    // time keeps its real status.
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      // The killed child must still be reaped, or it would stay as a zombie. A signal that
      // interrupts the wait only repeats it.
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      timedOut = true;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // This is the wait status and not the exit code: exit code 3 arrives as 768, so the caller has
  // to use WIFEXITED and WEXITSTATUS.
  return status;
}

}  // namespace

// Answers the first obstacle found. AT_EACCESS checks with the effective user, the one that execve
// goes by, where plain access would take the real one.
std::string sshUnavailableReason() {
  if (::geteuid() != 0) return "needs root: sshd authenticates through PAM as root";
  if (::faccessat(AT_FDCWD, kSshd, X_OK, AT_EACCESS) != 0) return std::string(kSshd) + " is not installed (openssh-server)";
  if (::faccessat(AT_FDCWD, kSsh, X_OK, AT_EACCESS) != 0) return std::string(kSsh) + " is not installed (openssh-client)";
  return "";
}

SshServer::SshServer(const std::string& workDir, SshServerOptions options)
    : workDir_(workDir), address_(options.address) {
  // Comes first, so that nothing has been made on disk when it throws.
  requirePrivateMountNamespace();
  makeRunSshd();
  std::filesystem::create_directories(workDir_);
  // The name becomes a file name inside the work folder, and a slash would place the link
  // somewhere else.
  if (options.pamService.empty() || options.pamService.find('/') != std::string::npos) {
    throw std::runtime_error("the PAM service must be a plain name");
  }
  if (address_ != "127.0.0.1" && address_ != "::1") throw std::runtime_error("sshd listens on loopback only");
  // The number must be fixed before the start, since both the configuration and the awaited log
  // line contain it.
  port_ = options.port != 0 ? options.port : freeLoopbackPort();

  const std::string hostKey = workDir_ + "/ssh_host_ed25519_key";
  // A key left in the folder by an earlier server is used again.
  if (::faccessat(AT_FDCWD, hostKey.c_str(), R_OK, AT_EACCESS) != 0) {
    const ProgramResult keygen = runProgram({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "qk-test-host",
                                             "-f", hostKey});
    if (keygen.exitCode != 0) throw std::runtime_error("ssh-keygen failed: " + keygen.output);
  }

  // Keyboard-interactive is the one method left on, so a login cannot succeed by key or password
  // without the PAM conversation under test.
  std::ostringstream config;
  config << "Port " << port_ << "\n"
         << "ListenAddress " << address_ << "\n"
         << "AddressFamily " << (address_ == "::1" ? "inet6" : "inet") << "\n"
         << "HostKey " << hostKey << "\n"
         << "PidFile " << workDir_ << "/sshd.pid\n"
         << "UsePAM yes\n"
         << "KbdInteractiveAuthentication yes\n"
         << "PasswordAuthentication no\n"
         << "PubkeyAuthentication no\n"
         << "HostbasedAuthentication no\n"
         << "AuthorizedKeysFile none\n"
         << "PermitRootLogin no\n"
         << "UseDNS no\n"
         << "PrintMotd no\n"
         << "PrintLastLog no\n"
         << "StrictModes no\n"
         << "X11Forwarding no\n"
         << "AllowTcpForwarding no\n"
         << "MaxStartups 64\n"
         << "LoginGraceTime 120\n"
         << "LogLevel VERBOSE\n";
  for (const auto& line : options.extraConfig) config << line << "\n";
  const std::string configPath = workDir_ + "/sshd_config";
  writeFile(configPath, config.str());

  // sshd names its PAM service after the name it was started by, and re-executes that path for
  // every connection: a link of the service's name.
  const std::string program = workDir_ + "/" + options.pamService;
  std::error_code ec;
  // create_symlink throws when the name exists, so a link from an earlier server goes first. The
  // removal's own error can be ignored: whatever still stands in the way makes the next line
  // throw.
  std::filesystem::remove(program, ec);
  std::filesystem::create_symlink(kSshd, program);

  // With -t sshd only checks configuration and keys, so a bad extra line is reported in sshd's own
  // words before a daemon is started.
  const ProgramResult check = runProgram({program, "-t", "-f", configPath}, std::chrono::seconds(20));
  if (check.exitCode != 0) throw std::runtime_error("sshd -t refused the configuration: " + check.output);

  // -D keeps sshd in the foreground. Without it the started process would fork and exit, and
  // process_ would no longer hold the daemon.
  process_ = ServerProcess({program, "-D", "-e", "-f", configPath}, options.environment);
  const std::string ready = "Server listening on " + address_ + " port " + std::to_string(port_);
  const auto deadline = std::chrono::steady_clock::now() + options.startTimeout;
  while (process_.errorOutput().find(ready) == std::string::npos) {
    // An sshd that has died ends the wait at once, with its log in the message, instead of using
    // up the start time-out.
    if (!process_.running()) throw std::runtime_error("sshd ended at its start: " + process_.errorOutput());
    if (std::chrono::steady_clock::now() >= deadline) {
      throw std::runtime_error("sshd did not listen in time: " + process_.errorOutput());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

SshServer::~SshServer() { process_.stop(); }

// Gives a failed assertion the whole story in one text. After a time-out no exit status is
// printed, since exitCode then still holds its initial -1.
std::string SshOutcome::describe() const {
  std::ostringstream text;
  text << "ssh " << (timedOut ? std::string("timed out") : "exit status " + std::to_string(exitCode))
       << (commandRan ? ", remote command ran" : ", remote command did not run") << ", " << prompts.size()
       << " prompt(s):";
  for (const auto& prompt : prompts) text << "\n  [" << prompt << "]";
  text << "\nstdout:\n" << out << "\nstderr:\n" << err;
  return text.str();
}

SshOutcome runSshLogin(const SshServer& server, const SshLogin& login) {
  // A folder for each login keeps known hosts, answers and prompts of several logins to one server
  // apart.
  const std::string folder = freshFolder(server.workDir(), "ssh-client");
  std::string answers;
  for (const auto& answer : login.answers) {
    // The answers file holds one answer per line, so an inner line end would turn one answer into
    // two and shift all that follow.
    if (answer.find('\n') != std::string::npos) throw std::runtime_error("an askpass answer holds a line end");
    answers += answer + "\n";
  }
  writeFile(folder + "/answers", answers);

  // The client is cut off from outside settings: -F /dev/null skips the configuration files, and
  // the Control options rule out a shared connection, which would need no authentication. The
  // fresh known-hosts file with checking off accepts the host key without a question that would
  // use up an answer. As the marker's echo comes first, the remote exit status is that of
  // login.command.
  const std::vector<std::string> argv = {kSsh,
                                         "-F", "/dev/null",
                                         "-T",
                                         "-p", std::to_string(server.port()),
                                         "-o", "StrictHostKeyChecking=no",
                                         "-o", "UserKnownHostsFile=" + folder + "/known_hosts",
                                         "-o", "GlobalKnownHostsFile=/dev/null",
                                         "-o", "PreferredAuthentications=keyboard-interactive",
                                         "-o", "KbdInteractiveAuthentication=yes",
                                         "-o", "PasswordAuthentication=no",
                                         "-o", "PubkeyAuthentication=no",
                                         "-o", "BatchMode=no",
                                         "-o", "NumberOfPasswordPrompts=" + std::to_string(login.attempts),
                                         "-o", "ConnectTimeout=20",
                                         "-o", "ControlMaster=no",
                                         "-o", "ControlPath=none",
                                         "-l", login.user,
                                         server.address(),
                                         std::string("echo ") + kSessionMarker + "; " + login.command};
  // "force" makes ssh use the askpass program whether or not there is a terminal; DISPLAY serves
  // the older rule, by which ssh calls it only when a display is set.
  const std::vector<std::pair<std::string, std::string>> env = {
      {"SSH_ASKPASS", QK_TEST_SUPPORT_DIR "/ssh_askpass.py"},
      {"SSH_ASKPASS_REQUIRE", "force"},
      {"DISPLAY", ":0"},
      {"QK_ASKPASS_DIR", folder},
      {"HOME", folder},
  };
  SshOutcome outcome;
  const auto start = std::chrono::steady_clock::now();
  const int status = runToFiles(argv, env, folder + "/stdout", folder + "/stderr", login.timeout, outcome.timedOut);
  outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // After a time-out, or when a signal ended ssh, exitCode stays -1 and authenticated() is false.
  if (!outcome.timedOut && WIFEXITED(status)) outcome.exitCode = WEXITSTATUS(status);
  outcome.out = readFile(folder + "/stdout");
  outcome.err = readFile(folder + "/stderr");
  const std::string marker = std::string(kSessionMarker) + "\n";
  // Counts only at the very start of the output and is then cut off:
  // "qk-ssh-session-started\nhi\n" leaves "hi\n" in `out`.
  if (outcome.out.compare(0, marker.size(), marker) == 0) {
    outcome.commandRan = true;
    outcome.out.erase(0, marker.size());
  }
  // Prompts are ended by NUL, as one prompt may span several lines. For "User:\0Code:\0" the ends
  // are found at 5 and 11, giving "User:" and "Code:"; text without a closing NUL is left out.
  const std::string asked = readFile(folder + "/prompts");
  size_t begin = 0;
  for (size_t end = asked.find('\0'); end != std::string::npos; end = asked.find('\0', begin)) {
    outcome.prompts.push_back(asked.substr(begin, end - begin));
    begin = end + 1;
  }
  return outcome;
}

}  // namespace qk::test
