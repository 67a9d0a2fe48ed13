#pragma once

// The drivers of the end-to-end harness, used inside a private host (E2eHost.h):
//
//   Driver A, pamtester: the real Linux-PAM of the machine reading /etc/pam.d (the host's),
//   answers on standard input, information texts on standard output, prompts and the result
//   line on standard error.
//     auto run = pamtester("e2e", "alice", {"alice-password", "1", "123456"});
//     EXPECT_EQ(run.exitCode, 0); EXPECT_EQ(run.result, "successfully authenticated");
//
//   Driver B, qk_e2e_pam_driver: libpamtest under pam_wrapper, several logins in one process,
//   every message byte for byte with its style, the PAM code of each (the texts travel as JSON:
//   a byte sequence that is not UTF-8 would come back as U+FFFD).
//     auto run = pamDriver({Login().password("alice-password").answering({"1", "123456"})});
//     EXPECT_EQ(run.logins[0].rc, PAM_SUCCESS); EXPECT_EQ(run.logins[0].infos(), ...);
//   Its service files name pam_wrapper's pam_set_items first: use driverService().
//
// Under the ASan build, libasan is preloaded first into both (pamtester is not instrumented).
// Provisioning of the stores: provision() runs qk_e2e_provision (tests/support/e2e/provision.cpp).

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "records/Configuration.h"
#include "tests/support/e2e/E2eHost.h"
#include "tests/support/ForkedChild.h"
#include "tests/support/Rerun.h"

namespace qk::test::e2e {

// The module files as built ("" when this build has none), the PAM modules of the harness's own
// checks, and the tools.
std::string consoleModule();
std::string graphicalModule();
std::string provisionTool();
// The built setup helper (empty when this build has none), run as the installer runs it.
std::string setupHelperProgram();
std::string pamDriverProgram();
std::string pamSetItemsModule();
std::string pamWrapperLibrary();
// The soft FIDO2 keys' preload library (tests/support/fido): give it as LD_PRELOAD in a driver's
// `env`, with QK_SOFTFIDO_CONFIG naming its key file.
std::string softKeyPreload();
// libasan's path in the ASan build, "" otherwise.
std::string sanitizerRuntime();

// Runs argv[0] (a path, or a name looked up in PATH) with `input` on its standard input and
// `env` added to the environment, standard output and standard error captured apart. `stdinTty`
// >= 0 makes that descriptor (a terminal) the standard input instead; `input` is then ignored.
ChildResult runWithInput(const std::vector<std::string>& argv, const std::string& input, const Environment& env = {},
                         std::chrono::milliseconds timeout = std::chrono::seconds(60), int stdinTty = -1);

struct PamtesterRun {
    int exitCode = -1;
    bool timedOut = false;
    std::string out;     // standard output: the information texts, each followed by "\n"
    std::string err;     // standard error: prompts, error texts and pamtester's own line
    std::string result;  // pamtester's last line without "pamtester: ": "successfully
                         // authenticated" or pam_strerror's text
    std::string describe() const;
};

// Driver A. `items` are pamtester's -I values ("rhost=203.0.113.7"). `authentications` > 1 runs
// that many authentications in the one pamtester process ("authenticate authenticate"), which
// stops at the first that fails; `result` is then that of the last one run.
PamtesterRun pamtester(const std::string& service, const std::string& user, const std::vector<std::string>& answers,
                       const std::vector<std::string>& items = {}, const Environment& env = {},
                       std::chrono::milliseconds timeout = std::chrono::seconds(60), int authentications = 1);

struct Message {
    int style = 0;                      // PAM_PROMPT_ECHO_OFF 1, ECHO_ON 2, ERROR_MSG 3, TEXT_INFO 4
    std::string text;
    std::optional<std::string> answer;  // for prompts
    bool operator==(const Message&) const = default;
};
// For gtest's failure messages.
void PrintTo(const Message& message, std::ostream* out);

struct Login {
    std::string service = "e2e";
    std::string user = "alice";
    std::optional<std::string> authtok;
    std::optional<std::string> rhost;
    std::vector<std::string> answers;

    // Chained setters: Login().password("pw").from("203.0.113.7").answering({"1", "123456"}).
    Login password(std::string value) const { Login l = *this; l.authtok = std::move(value); return l; }
    Login from(std::string value) const { Login l = *this; l.rhost = std::move(value); return l; }
    Login answering(std::vector<std::string> value) const { Login l = *this; l.answers = std::move(value); return l; }
    Login as(std::string value) const { Login l = *this; l.user = std::move(value); return l; }
    Login through(std::string value) const { Login l = *this; l.service = std::move(value); return l; }
};

struct LoginResult {
    int rc = -1;
    std::string name;    // pam_strerror
    int unanswered = 0;  // prompts that found no answer left
    std::vector<Message> conversation;
    // The texts of one style, in order.
    std::vector<std::string> texts(int style) const;
    std::vector<std::string> infos() const { return texts(4); }
    std::vector<std::string> prompts() const;  // both echo styles
};

struct DriverRun {
    ChildResult process;
    std::vector<LoginResult> logins;  // empty when the driver's output could not be read
};

// Driver B: the logins in one process. `stdinTty` as for runWithInput. An LD_PRELOAD in `env` is
// added after pam_wrapper's.
DriverRun pamDriver(const std::vector<Login>& logins, const Environment& env = {},
                    std::chrono::milliseconds timeout = std::chrono::seconds(90), int stdinTty = -1);

// A Driver B service: pam_set_items, then `module` with `arguments`.
std::string driverService(const std::string& module, const std::string& arguments = "");
// A Driver A service: pam_unix, then `module` with `arguments` (try_first_pass by default, as
// the configurator writes it).
std::string pamtesterService(const std::string& module, const std::string& arguments = "try_first_pass");

// Driver C: the machine's own setuid hosts, su (util-linux) and sudo (Debian), started by a
// caller through setpriv: real uid and gid the caller's, effective uid 0 once the host runs, the
// caller's limits and environment, as a user at a terminal would have them. A callerUid of 0
// starts the host as root, without setpriv. The answers go to standard input (su's misc_conv,
// sudo -S); the command only prints kSetuidCommandMark, so commandRan tells that the host let the
// caller in. Both hosts use the services written by setuidServices(); sudo needs sudoers().
//   auto run = setuidLogin({.host = SetuidHost::Su, .answers = {"alice-password", "1", "123456"}});
//   EXPECT_TRUE(run.commandRan) << run.describe();
enum class SetuidHost { Su, Sudo };
inline constexpr const char kSetuidCommandMark[] = "QK_SETUID_COMMAND_RAN";

struct SetuidLogin {
    SetuidHost host = SetuidHost::Su;
    // su: the caller (bob of setuidAccounts()) becomes alice; sudo: alice runs the command as root.
    int callerUid = -1;  // -1: the host's usual caller (1001 for su, 1000 for sudo)
    std::vector<std::string> answers;
    std::vector<std::string> limits;  // prlimit's options ("--nofile=16", "--as=268435456")
    Environment env;                  // added to the caller's environment
};

struct SetuidRun {
    ChildResult process;
    bool commandRan = false;
    std::string shown() const { return process.out + process.err; }  // everything the caller saw
    std::string describe() const { return process.describe(); }
};

SetuidRun setuidLogin(const SetuidLogin& login, std::chrono::milliseconds timeout = std::chrono::seconds(60));

// The accounts of a setuid scenario: alice ("alice-password", uid 1000) and bob (uid 1001, who
// calls su).
std::vector<Account> setuidAccounts();
// Writes the services "su" and "sudo": pam_unix, then `module`, then account and session
// pam_permit (the hosts open a session).
void setuidServices(const Host& host, const std::string& module);
// /etc/sudoers of the private host: alice may run any command after authentication.
void sudoers(const Host& host);

// Runs qk_e2e_provision with the steps; a failure is an exception with its output.
void provision(const std::vector<std::string>& steps);
// Stores `configuration` in the current layout (conf_version 11, lang_locale en_US when empty)
// through write_config; the file it went through is removed afterwards.
void provisionConfiguration(Configuration configuration);

// A pseudo-terminal of the private host's devpts: the slave stays open in this process (give its
// descriptor as stdinTty) and line() is its utmp line ("pts/0").
class Terminal {
public:
    Terminal();
    ~Terminal();
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;
    int slave() const { return slave_; }
    const std::string& line() const { return line_; }

private:
    int master_ = -1;
    int slave_ = -1;
    std::string line_;
};

}  // namespace qk::test::e2e
