#pragma once

// A real OpenSSH login on 127.0.0.1 (or ::1): an sshd of the test's own (its own host key and
// configuration, keyboard-interactive through PAM only) and an ssh client that answers every
// prompt through an askpass program recording what it was asked. Only inside a private mount
// and network namespace (the e2e harness, or a test's own `unshare -mn` child): sshd needs
// /run/sshd, which is made there and nowhere else.
//
//   qk::test::SshServer server(work.path(), {.pamService = "qk-sshd"});
//   const qk::test::SshOutcome login = qk::test::runSshLogin(server, {.user = "alice",
//                                                                   .answers = {"secret"}});
//   EXPECT_TRUE(login.commandRan) << login.describe();
//
// sshd relays PAM's information texts together with the next prompt (in front of its text), so
// a notice shows in `prompts` only when another prompt follows it; those after the last prompt
// of a successful login reach the client's standard error (`err`).

#include <sys/types.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/Process.h"

namespace qk::test {

// Why this process cannot run a real sshd here (no sshd or ssh installed, not root), or "".
std::string sshUnavailableReason();

struct SshServerOptions {
  // The PAM service sshd opens: sshd takes it from the name it was started by, so it is started
  // through a link of that name.
  std::string pamService = "sshd";
  // The loopback address sshd listens on and the client connects to: "127.0.0.1" or "::1".
  std::string address = "127.0.0.1";
  // 0: a free port on 127.0.0.1.
  int port = 0;
  // Extra sshd_config lines, after the driver's own (sshd takes the first value of a keyword,
  // so these can only add keywords).
  std::vector<std::string> extraConfig;
  // Extra variables for sshd (and so for the PAM stack it runs), e.g. LD_PRELOAD.
  std::vector<std::pair<std::string, std::string>> environment;
  std::chrono::milliseconds startTimeout = std::chrono::seconds(20);
};

class SshServer {
 public:
  // Makes the host key and the configuration under `workDir` (made when missing), checks them with `sshd -t`, then
  // starts `sshd -D -e` and waits until it accepts connections. Throws std::runtime_error (with
  // sshd's own words) when a step fails or when this is not a private mount namespace.
  SshServer(const std::string& workDir, SshServerOptions options = {});
  ~SshServer();
  SshServer(const SshServer&) = delete;
  SshServer& operator=(const SshServer&) = delete;

  int port() const { return port_; }
  const std::string& address() const { return address_; }
  const std::string& workDir() const { return workDir_; }
  pid_t pid() const { return process_.pid(); }
  bool running() { return process_.running(); }
  // What sshd logged so far (-e: its log goes to standard error).
  std::string log() const { return process_.errorOutput(); }
  void stop() { process_.stop(); }

 private:
  std::string workDir_;
  std::string address_;
  int port_ = 0;
  ServerProcess process_;
};

struct SshLogin {
  std::string user;
  // One answer per prompt, in order; a prompt past the last answer is cancelled (askpass fails).
  std::vector<std::string> answers;
  // Run by the user's shell after a successful login.
  std::string command = "echo qk-remote-command-ran";
  // ssh's own NumberOfPasswordPrompts: how many keyboard-interactive rounds it tries.
  int attempts = 1;
  std::chrono::milliseconds timeout = std::chrono::seconds(60);
};

struct SshOutcome {
  int exitCode = -1;      // ssh's exit status (255: ssh itself failed, e.g. permission denied)
  bool timedOut = false;  // killed at the time-out
  bool commandRan = false;
  std::vector<std::string> prompts;  // every prompt the askpass program got, in order
  std::string out;                   // ssh's standard output (the remote command's)
  std::string err;                   // ssh's standard error
  double seconds = 0;                // from the start of ssh to its end

  bool authenticated() const { return exitCode == 0 && commandRan; }
  std::string describe() const;
};

// Runs one ssh login against `server`; the client's files (known hosts, askpass records) go to a
// fresh folder under the server's work folder. Throws std::runtime_error when ssh cannot start.
SshOutcome runSshLogin(const SshServer& server, const SshLogin& login);

}  // namespace qk::test
