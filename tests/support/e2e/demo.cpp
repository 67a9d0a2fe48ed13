// qk_e2e_demo: one online SMS login through the console module on a private host, printed as a
// transcript. scripts/demo runs it (as root, inside namespaces of its own); the host it builds
// (E2eHost.h) holds everything the login writes.

#include <unistd.h>

#include <cstdio>
#include <exception>
#include <iostream>

#include "tests/support/MockIdp.h"
#include "tests/support/e2e/Drivers.h"
#include "tests/support/e2e/E2eHost.h"
#include "tests/support/e2e/IdpScript.h"

namespace e2e = qk::test::e2e;

namespace {

void section(const std::string& title) { std::cout << "\n=== " << title << " ===\n"; }

}  // namespace

int main() {
    // Checked before anything is built, so a build without the module leaves with status 2 and no
    // namespaces are entered.
    if (e2e::consoleModule().empty()) {
        std::cerr << "qk_e2e_demo: this build has no console module\n";
        return 2;
    }
    try {
        // The calling process itself enters the private namespaces here, without a fork, so the
        // host has to exist before the mock is started and the stores are written. Being declared
        // first, it is also destroyed last, after the mock.
        e2e::Host host({});
        qk::test::MockIdp idp;
        idp.add(e2e::factorsRule("alice", {e2e::smsFactor()}));
        idp.add(e2e::adaptiveRule("2ndfactor"));
        idp.add(e2e::invokeRule());
        // The rule carries a verdict and no passcode, so the 123456 typed below is only a sample
        // value.
        idp.add(e2e::otpValidateRule(true));
        idp.add(e2e::noticeRule());
        // The configuration holds the mock's address, so the mock must be up first, and the stores
        // must be written before the login reads them.
        qk::Configuration configuration = qk::test::mockConfiguration({idp.api()}, "v2", 5);
        e2e::provisionConfiguration(configuration);
        e2e::provision({"loglevel", "4"});
        const std::string service = e2e::pamtesterService(e2e::consoleModule());
        host.writeService("e2e", service);

        section("private host");
        std::cout << "mock identity provider: " << idp.host() << " (pid " << idp.pid() << ")\n";
        std::cout << "/etc/pam.d/e2e:\n" << service;
        section("pamtester -v e2e alice authenticate   (answers: alice-password, 1, 123456)");
        const e2e::PamtesterRun run = e2e::pamtester("e2e", "alice", {"alice-password", "1", "123456"});
        std::cout << "--- standard output ---\n" << run.out << "--- standard error ---\n" << run.err;
        std::cout << "--- exit status " << run.exitCode << ": " << run.result << "\n";
        section("requests the mock identity provider received");
        for (const std::string& path : e2e::requestPaths(idp)) std::cout << path << "\n";
        for (const e2e::Notice& notice : e2e::notices(idp)) {
            std::cout << "login-result notice: " << notice.authenticated << " " << notice.method << "\n";
        }
        section("system log");
        for (const std::string& line : host.syslog()) std::cout << line << "\n";
        section("pam_login.log (INFO and above)");
        std::string log = e2e::Host::loginLog();
        std::size_t at = 0;
        // Splits the log by hand so that a last line without a newline is shown too: for "a\nb"
        // the positions go 0, 2, 4, and 4 is past the size of 3.
        while (at < log.size()) {
            std::size_t end = log.find('\n', at);
            if (end == std::string::npos) end = log.size();
            const std::string line = log.substr(at, end - at);
            // The stored level lets DEBUG lines into the file, so they are dropped here, as are
            // lines that are empty or hold only carriage returns.
            if (line.find(" DEBUG ") == std::string::npos && line.find(" TRACE ") == std::string::npos &&
                line.find_first_not_of("\r") != std::string::npos) {
                std::cout << line << "\n";
            }
            at = end + 1;
        }
        // The login's own outcome becomes the program's exit status, so a calling script sees a
        // refused login as a failure.
        return run.exitCode;
    } catch (const std::exception& e) {
        std::cerr << "qk_e2e_demo: " << e.what() << "\n";
        return 3;
    }
}
