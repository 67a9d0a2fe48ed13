/*
 * Starts the programs of a login scenario and turns what they print into result structs. Each run
 * goes through runWithInput(), which forks, sets up standard input and environment in the child
 * and executes the program under a time limit. The login functions differ in how they read the
 * outcome: pamtester() searches text, pamDriver() sends a JSON script and parses JSON back,
 * setuidLogin() looks for a mark that the command prints. The service, account and sudoers helpers
 * write what those logins need and must run before them; the provisioning helpers run a separate
 * tool and throw when it fails.
 */
#include "tests/support/e2e/Drivers.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "services/settings/ConfigurationWriter.h"
#include "tests/support/e2e/E2eHost.h"

namespace qk::test::e2e {

namespace {

#ifndef QK_E2E_CONSOLE_MODULE
// Fallbacks for paths that the build may leave undefined. QK_E2E_PROVISION, QK_E2E_PAM_DRIVER and
// the other macros used below without a fallback must be defined for this file to compile.
#define QK_E2E_CONSOLE_MODULE ""
#endif
#ifndef QK_E2E_SETUP_HELPER
#define QK_E2E_SETUP_HELPER ""
#endif
#ifndef QK_E2E_GRAPHICAL_MODULE
#define QK_E2E_GRAPHICAL_MODULE ""
#endif
#ifndef QK_LIBASAN
#define QK_LIBASAN ""
#endif
#ifndef QK_LIBCRYPT
#define QK_LIBCRYPT ""
#endif
#ifndef QK_LIBSTDCXX
#define QK_LIBSTDCXX ""
#endif

// Under the ASan build the uninstrumented host programs get the runtime first; the module's
// own leaks are looked for in Driver B, whose program is built with the sanitizers too.
Environment sanitizerVariables(bool hostInstrumented) {
    if (sanitizerRuntime().empty()) return {};
    const char* preset = std::getenv("ASAN_OPTIONS");
    // The child inherits a preset ASAN_OPTIONS, and runWithInput() overwrites variables, so
    // returning an entry here would replace the options chosen by whoever started the tests.
    if (preset != nullptr && *preset != '\0') return {};
    return {{"ASAN_OPTIONS", std::string("verify_asan_link_order=0:detect_leaks=") + (hostInstrumented ? "1" : "0")}};
}

// ASan resolves the real functions behind its interceptors when it starts: crypt() (libcrypt,
// which pam_unix brings in by dlopen) and __cxa_throw (libstdc++, which only the module brings
// into pamtester, a C program) would be left without one, and a call through them jumps to 0 or
// fails ASan's CHECK. Preloaded right after the runtime, both are there at its start.
std::vector<std::string> sanitizerPreloads() {
    if (sanitizerRuntime().empty()) return {};
    return {sanitizerRuntime(), QK_LIBSTDCXX, QK_LIBCRYPT};
}

// Joins paths with colons, as LD_PRELOAD expects, and drops empty ones: {"a.so", "", "b.so"} gives
// "a.so:b.so". Callers can therefore pass an optional library without testing it first.
std::string preloadList(const std::vector<std::string>& libraries) {
    std::string list;
    for (const std::string& library : libraries) {
        if (library.empty()) continue;
        if (!list.empty()) list += ":";
        list += library;
    }
    return list;
}

// Cuts the text at its first line end, or returns it whole when there is none. It yields the last
// line only because pamtester() passes the text that starts at the last "pamtester: ".
std::string lastLine(const std::string& text) {
    return text.substr(0, text.find('\n'));
}

}  // namespace

std::string consoleModule() { return QK_E2E_CONSOLE_MODULE; }
std::string graphicalModule() { return QK_E2E_GRAPHICAL_MODULE; }
std::string provisionTool() { return QK_E2E_PROVISION; }
std::string setupHelperProgram() { return QK_E2E_SETUP_HELPER; }
std::string pamDriverProgram() { return QK_E2E_PAM_DRIVER; }
std::string pamSetItemsModule() { return QK_PAM_SET_ITEMS_MODULE; }
std::string pamWrapperLibrary() { return QK_PAM_WRAPPER_LIBRARY; }
std::string sanitizerRuntime() { return QK_LIBASAN; }
std::string softKeyPreload() { return QK_SOFTFIDO_PRELOAD; }

ChildResult runWithInput(const std::vector<std::string>& argv, const std::string& input, const Environment& env,
                         std::chrono::milliseconds timeout, int stdinTty) {
    if (argv.empty()) throw std::invalid_argument("runWithInput: no program");
    // The child writes all the input before the program that reads it is started. More than the
    // pipe can hold (65536 bytes by default on Linux) would block that write until the time limit.
    if (stdinTty < 0 && input.size() > 60000) throw std::invalid_argument("runWithInput: input larger than a pipe");
    return runInChild(
        [&] {
            // From here on the code runs in the forked child, so errors leave through _exit, which
            // skips the exit handlers and buffers inherited from the test process. 126 means the
            // set-up failed, 127 that the program could not be executed.
            int in = stdinTty;
            if (in < 0) {
                int fds[2];
                if (::pipe(fds) != 0) ::_exit(126);
                // A short write counts as a failure too. The write end is closed straight after,
                // since a program reading past the last answer would otherwise wait instead of
                // seeing end of file.
                if (!input.empty() && ::write(fds[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
                    ::_exit(126);
                }
                ::close(fds[1]);
                in = fds[0];
            }
            // The copy that dup2 makes has no close-on-exec flag, so a Terminal's slave, opened
            // with O_CLOEXEC, still reaches the program as descriptor 0.
            if (::dup2(in, STDIN_FILENO) < 0) ::_exit(126);
            if (in != STDIN_FILENO) ::close(in);
            // For a name that occurs twice the later entry wins; pamtester() and pamDriver()
            // append the caller's entries after their own for that reason.
            for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
            std::vector<char*> args;
            // execvp wants pointers to writable characters, while argv is const. The copies are
            // complete before any pointer is taken, so none is left dangling by a reallocation.
            std::vector<std::string> copies = argv;
            for (std::string& item : copies) args.push_back(item.data());
            args.push_back(nullptr);
            ::execvp(args[0], args.data());
            // Reached only when execvp failed, since a successful call does not return. The flush
            // is explicit because _exit writes out no stdio buffers.
            std::fprintf(stderr, "exec %s failed: %s\n", args[0], std::strerror(errno));
            std::fflush(stderr);
            ::_exit(127);
        },
        timeout);
}

std::string PamtesterRun::describe() const {
    return "pamtester exit " + std::to_string(exitCode) + (timedOut ? " (timed out)" : "") + "\n--- stdout ---\n" +
           out + "\n--- stderr ---\n" + err;
}

PamtesterRun pamtester(const std::string& service, const std::string& user, const std::vector<std::string>& answers,
                       const std::vector<std::string>& items, const Environment& env,
                       std::chrono::milliseconds timeout, int authentications) {
    std::vector<std::string> argv = {"pamtester", "-v"};
    for (const std::string& item : items) {
        argv.push_back("-I");
        argv.push_back(item);
    }
    argv.insert(argv.end(), {service, user});
    for (int i = 0; i < authentications; ++i) argv.push_back("authenticate");
    std::string input;
    for (const std::string& answer : answers) input += answer + "\n";
    Environment all = sanitizerVariables(false);
    if (!sanitizerRuntime().empty()) all.emplace_back("LD_PRELOAD", preloadList(sanitizerPreloads()));
    // An LD_PRELOAD in `env` replaces the sanitizer list set just before; unlike pamDriver(), this
    // function does not merge the two.
    all.insert(all.end(), env.begin(), env.end());
    const ChildResult child = runWithInput(argv, input, all, timeout);
    PamtesterRun run;
    // A child that did not exit by itself, for instance one ended by a signal, has no exit code
    // and is reported as -1.
    run.exitCode = child.exited ? child.exitCode : -1;
    run.timedOut = child.timedOut;
    run.out = child.out;
    run.err = child.err;
    // pamtester reports success on standard output, a failure on standard error (after a
    // prompt that the missing answer's line end did not end).
    const std::string success = "pamtester: successfully authenticated";
    int succeeded = 0;
    // Counts the success lines, since one process may authenticate several times and print one for
    // each.
    for (std::size_t at = child.out.find(success); at != std::string::npos; at = child.out.find(success, at + 1)) {
        ++succeeded;
    }
    // Success needs as many lines as authentications asked for: with two asked and one line found,
    // the failure text from standard error is used. 11 is the length of "pamtester: ", so
    // "Password: pamtester: Authentication failure" gives "Authentication failure". If neither is
    // found, the result stays empty.
    if (succeeded >= authentications) {
        run.result = success.substr(11);
    } else if (const std::size_t at = child.err.rfind("pamtester: "); at != std::string::npos) {
        run.result = lastLine(child.err.substr(at + 11));
    }
    return run;
}

// Texts are printed as JSON strings, so line ends, quotes and control characters show up as
// escapes on one line.
void PrintTo(const Message& message, std::ostream* out) {
    *out << "{style " << message.style << ", " << nlohmann::json(message.text).dump() << ", "
         << (message.answer ? nlohmann::json(*message.answer).dump() : std::string("no answer")) << "}";
}

std::vector<std::string> LoginResult::texts(int style) const {
    std::vector<std::string> out;
    for (const Message& message : conversation) {
        if (message.style == style) out.push_back(message.text);
    }
    return out;
}

std::vector<std::string> LoginResult::prompts() const {
    std::vector<std::string> out;
    // One pass over both styles keeps the prompts in the order they were shown; joining texts(1)
    // and texts(2) would group them by style.
    for (const Message& message : conversation) {
        if (message.style == 1 || message.style == 2) out.push_back(message.text);
    }
    return out;
}

DriverRun pamDriver(const std::vector<Login>& logins, const Environment& env, std::chrono::milliseconds timeout,
                    int stdinTty) {
    nlohmann::json script = {{"logins", nlohmann::json::array()}};
    for (const Login& login : logins) {
        nlohmann::json entry = {{"service", login.service}, {"user", login.user}, {"answers", login.answers}};
        // An unset optional leaves its key out of the script, while one set to an empty string is
        // written as such.
        if (login.authtok) entry["authtok"] = *login.authtok;
        if (login.rhost) entry["rhost"] = *login.rhost;
        script["logins"].push_back(entry);
    }
    // The process id separates processes that share this /tmp, the counter the calls within one
    // process: the first call in process 4242 writes driver-4242-1.json.
    static int runs = 0;
    const std::string scriptPath = "/tmp/qk-e2e/driver-" + std::to_string(::getpid()) + "-" + std::to_string(++runs) + ".json";
    Host::writeFile(scriptPath, script.dump());
    // pam_wrapper reads the host's own /etc/pam.d (private) and copies it below the private /tmp.
    Environment all = sanitizerVariables(true);
    // The caller's preloads (the soft FIDO2 keys) come after pam_wrapper's.
    std::string extraPreload;
    Environment rest;
    // LD_PRELOAD is taken out of the caller's variables because, appended below with the rest, it
    // would overwrite the whole list and pam_wrapper would not be loaded.
    for (const auto& [name, value] : env) {
        if (name == "LD_PRELOAD") {
            extraPreload = value;
        } else {
            rest.emplace_back(name, value);
        }
    }
    // The driver carries the ASan runtime and libstdc++ itself; libcrypt is preloaded for the
    // reason above.
    std::vector<std::string> preloads = {pamWrapperLibrary(), extraPreload};
    // Under the sanitizers the order becomes libcrypt, pam_wrapper, then the caller's library.
    if (!sanitizerRuntime().empty()) preloads.insert(preloads.begin(), QK_LIBCRYPT);
    all.emplace_back("LD_PRELOAD", preloadList(preloads));
    all.emplace_back("PAM_WRAPPER", "1");
    all.emplace_back("PAM_WRAPPER_SERVICE_DIR", "/etc/pam.d");
    // The sanitizers refuse RTLD_DEEPBIND, which pam_wrapper uses unless told otherwise.
    all.emplace_back("UID_WRAPPER_DISABLE_DEEPBIND", "1");
    all.insert(all.end(), rest.begin(), rest.end());
    DriverRun run;
    run.process = runWithInput({pamDriverProgram(), scriptPath}, "", all, timeout, stdinTty);
    ::unlink(scriptPath.c_str());
    try {
        // The driver's standard output must be one JSON array and nothing else. A missing key or a
        // wrong type throws just as bad syntax does.
        const nlohmann::json results = nlohmann::json::parse(run.process.out);
        for (const auto& item : results) {
            LoginResult result;
            result.rc = item.at("rc");
            result.name = item.at("name");
            result.unanswered = item.at("unanswered");
            for (const auto& message : item.at("conversation")) {
                Message m;
                m.style = message.at("style");
                m.text = message.at("text");
                // A JSON null means that the message got no answer and leaves the optional unset,
                // which differs from an empty answer.
                if (!message.at("answer").is_null()) m.answer = message.at("answer").get<std::string>();
                result.conversation.push_back(m);
            }
            run.logins.push_back(result);
        }
    } catch (const std::exception&) {
        // Logins read before the error are dropped too, so a caller never takes a partial list for
        // a full one; `process` still holds the raw output.
        run.logins.clear();
    }
    return run;
}

std::string driverService(const std::string& module, const std::string& arguments) {
    return "auth required " + pamSetItemsModule() + "\nauth required " + module +
           (arguments.empty() ? "" : " " + arguments) + "\naccount required pam_permit.so\n";
}

std::string pamtesterService(const std::string& module, const std::string& arguments) {
    // With requisite, a wrong password ends the stack at once and the module is not called;
    // nodelay spares the pause that pam_unix asks for after a failure.
    return "auth requisite pam_unix.so nodelay\nauth required " + module + (arguments.empty() ? "" : " " + arguments) +
           "\naccount required pam_permit.so\n";
}

SetuidRun setuidLogin(const SetuidLogin& login, std::chrono::milliseconds timeout) {
    const bool su = login.host == SetuidHost::Su;
    // Only a negative callerUid selects the usual caller, so an explicit 0 is kept and means root.
    const int caller = login.callerUid >= 0 ? login.callerUid : su ? 1001 : 1000;
    std::vector<std::string> argv;
    // Each tool executes the rest of the line, so the limits are set before setpriv gives up root
    // and are inherited from there. Su with "--nofile=16" becomes "prlimit --nofile=16 setpriv
    // --reuid=1001 --regid=1001 --clear-groups su alice -c ...".
    if (!login.limits.empty()) {
        argv.push_back("prlimit");
        argv.insert(argv.end(), login.limits.begin(), login.limits.end());
    }
    if (caller != 0) {
        // The fixture's accounts have a group of their own number.
        argv.insert(argv.end(), {"setpriv", "--reuid=" + std::to_string(caller), "--regid=" + std::to_string(caller),
                                 "--clear-groups"});
    }
    const std::string command = std::string("echo ") + kSetuidCommandMark;
    if (su) {
        argv.insert(argv.end(), {"su", "alice", "-c", command});
    } else {
        // -k: no cached credentials; -S: the answers come from standard input.
        argv.insert(argv.end(), {"sudo", "-k", "-S", "sh", "-c", command});
    }
    std::string input;
    for (const std::string& answer : login.answers) input += answer + "\n";
    SetuidRun run;
    // No sanitizer variables or preloads are added here: the dynamic linker ignores preload paths
    // in a setuid program started by another user.
    run.process = runWithInput(argv, input, login.env, timeout);
    run.commandRan = run.process.out.find(kSetuidCommandMark) != std::string::npos;
    return run;
}

std::vector<Account> setuidAccounts() {
    // The uids must agree with the default callers in setuidLogin(): 1000 runs sudo as alice, 1001
    // runs su as bob.
    return {{"alice", "alice-password", 1000, "/tmp"}, {"bob", "bob-password", 1001, "/tmp"}};
}

void setuidServices(const Host& host, const std::string& module) {
    const std::string stack = "auth requisite pam_unix.so nodelay\nauth required " + module +
                              " try_first_pass\naccount required pam_permit.so\nsession required pam_permit.so\n";
    host.writeService("su", stack);
    host.writeService("sudo", stack);
}

void sudoers(const Host& host) {
    // passwd_tries=1 makes sudo give up after one refused authentication, so a second try does not
    // consume the answers that remain.
    host.overlayEtcFile("sudoers",
                        "Defaults !fqdn, !lecture, !use_pty, passwd_tries=1\n"
                        "alice ALL=(ALL:ALL) ALL\n",
                        0440);
}

void provision(const std::vector<std::string>& steps) {
    std::vector<std::string> argv = {provisionTool()};
    argv.insert(argv.end(), steps.begin(), steps.end());
    const ChildResult result = runWithInput(argv, "", {}, std::chrono::seconds(60));
    if (!result.ok()) throw std::runtime_error("qk_e2e_provision failed: " + result.describe());
}

void provisionConfiguration(Configuration configuration) {
    // The parameter is a copy, so forcing the version and filling in the locale do not change the
    // caller's object.
    configuration.conf_version = 11;
    if (configuration.lang_locale.empty()) configuration.lang_locale = "en_US";
    // The path is the same for each call, so two calls on one host must not overlap. writeFile()
    // leaves the file at 0644, hence the narrower mode set before the tool runs.
    const std::string path = "/tmp/qk-e2e/config.json";
    Host::writeFile(path, jsonSerializeConfiguration(configuration));
    ::chmod(path.c_str(), 0600);
    try {
        provision({"config", path});
    } catch (...) {
        ::unlink(path.c_str());
        throw;
    }
    ::unlink(path.c_str());
}

Terminal::Terminal() {
    // The slave can be opened only after grantpt and unlockpt. O_NOCTTY keeps the terminal from
    // becoming this process's controlling terminal.
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
        throw std::runtime_error(std::string("pseudo-terminal: ") + std::strerror(errno));
    }
    char name[128];
    if (::ptsname_r(master_, name, sizeof name) != 0) throw std::runtime_error("ptsname");
    slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0) throw std::runtime_error(std::string("open ") + name + ": " + std::strerror(errno));
    line_ = std::string(name).substr(5);  // without "/dev/"
}

Terminal::~Terminal() {
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
}

}  // namespace qk::test::e2e
