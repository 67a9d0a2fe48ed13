// The module in the stacks of the machine's own setuid hosts, su (util-linux) and sudo (Debian),
// called by an unprivileged user: the real uid is the caller's, the effective uid 0, and the
// caller chooses the limits, the descriptors and the environment the module runs with.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/MockIdp.h"
#include "tests/support/e2e/Drivers.h"
#include "tests/support/e2e/E2eHost.h"
#include "tests/support/e2e/IdpScript.h"

namespace qk::test::e2e {
namespace {

const std::vector<std::string> kRightCode = {"alice-password", "1", "123456"};
const std::vector<std::string> kWrongCode = {"alice-password", "1", "654321"};
const std::string kFatalNoticeText = "Brannoc LINUX encountered an error, but you can continue with your login.";
const std::string kServiceError = "PAMZTAuthenticator - pam_sm_authenticate result = PAM_SERVICE_ERR";

bool holds(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

struct HostCase {
    const char* name;
    SetuidHost host;
};

std::string PrintToString(const HostCase& c) { return c.name; }

class SetuidHosts : public ::testing::TestWithParam<HostCase> {
protected:
    void SetUp() override {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        // A setuid host drops LD_PRELOAD: the instrumented module cannot load its runtime there.
        GTEST_SKIP() << "setuid hosts cannot preload the sanitizer runtime";
#endif
        if (auto why = unavailableReason(); !why.empty()) GTEST_SKIP() << why;
        if (consoleModule().empty()) GTEST_SKIP() << "this build has no console module";
        for (const char* program : {"/usr/bin/su", "/usr/bin/sudo", "/usr/bin/setpriv", "/usr/bin/prlimit"}) {
            struct stat st {};
            if (::stat(program, &st) != 0) GTEST_SKIP() << program << " is not installed";
        }
    }

    SetuidLogin login(const std::vector<std::string>& answers) const {
        SetuidLogin l;
        l.host = GetParam().host;
        l.answers = answers;
        return l;
    }

    static void onHost(const std::function<void(Host&, MockIdp&)>& body) {
        HostOptions options;
        options.accounts = setuidAccounts();
        const ChildResult child = runOnPrivateHost(
            options,
            [&](Host& host) {
                MockIdp idp;
                provisionMockLogin(idp);
                setuidServices(host, consoleModule());
                sudoers(host);
                body(host, idp);
            },
            std::chrono::seconds(280));
        EXPECT_TRUE(child.ok()) << child.describe();
        // QK_E2E_TRANSCRIPT=1 shows the sweep's outcomes of a passing run too.
        if (child.ok() && std::getenv("QK_E2E_TRANSCRIPT") != nullptr) std::fputs(child.out.c_str(), stdout);
    }
};

TEST_P(SetuidHosts, OnlyTheRightCodeLetsAnUnprivilegedCallerIn) {
    onHost([&](Host& host, MockIdp& idp) {
        scriptSmsLogin(idp, true);
        const SetuidRun right = setuidLogin(login(kRightCode));
        EXPECT_TRUE(right.commandRan) << right.describe();
        EXPECT_TRUE(holds(right.shown(), "Processing authentication.")) << right.describe();

        idp.clear();
        scriptSmsLogin(idp, false);
        const SetuidRun wrong = setuidLogin(login(kWrongCode));
        EXPECT_FALSE(wrong.commandRan) << wrong.describe();
        EXPECT_FALSE(holds(wrong.shown(), kFatalNoticeText)) << wrong.describe();
        EXPECT_THAT(requestPaths(idp), ::testing::Contains("POST /otp/validate"));

        // The provider is gone and no seed is stored: nothing can check a code.
        idp.stop();
        const SetuidRun offline = setuidLogin(login(kWrongCode));
        EXPECT_FALSE(offline.commandRan) << offline.describe();
        EXPECT_TRUE(holds(offline.shown(), "offline login methods are not available")) << offline.describe();
        (void)host.syslog();
    });
}

// The caller's limits: whatever runs out, a wrong code never lets an unprivileged caller in.
// A root caller keeps the fatal path for failures that are not exhaustion; running out of
// descriptors at a store open is exhaustion and refuses the login there too.
TEST_P(SetuidHosts, LimitsNeverLetAWrongCodeIn) {
    onHost([&](Host& host, MockIdp& idp) {
        std::vector<std::string> limits;
        for (const int n : {3, 6, 8, 10, 12, 16, 24, 32, 64}) limits.push_back("--nofile=" + std::to_string(n));
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        for (const long mib : {16, 32, 64, 128, 512}) limits.push_back("--as=" + std::to_string(mib << 20));
#endif
        int serviceErrors = 0;
        int rootDescriptorRefusals = 0;
        // sudo lets only alice in: root would be refused as no sudoer whatever the module said.
        const std::vector<int> callers = GetParam().host == SetuidHost::Su ? std::vector<int>{-1, 0} : std::vector<int>{-1};
        for (const int caller : callers) {
            for (const std::string& limit : limits) {
                SCOPED_TRACE((caller == 0 ? "root, " : "unprivileged, ") + limit);
                idp.clear();
                scriptSmsLogin(idp, false);
                SetuidLogin l = login(kWrongCode);
                l.callerUid = caller;
                l.limits = {limit};
                const std::size_t seen = host.syslog().size();
                const SetuidRun run = setuidLogin(l);
                const std::vector<std::string> all = host.syslog();
                const std::vector<std::string> syslog(all.begin() + static_cast<long>(seen), all.end());
                const bool refused = std::count(syslog.begin(), syslog.end(), kServiceError) > 0;
                serviceErrors += refused ? 1 : 0;
                rootDescriptorRefusals += refused && caller == 0 && holds(limit, "--nofile") ? 1 : 0;
                EXPECT_FALSE(run.process.timedOut) << run.describe();
                // Without a log file (no descriptor for it) the lines are lost, never written to
                // the caller's terminal.
                EXPECT_FALSE(holds(run.process.err, "PAMZTAuthenticator") || holds(run.process.err, "* START *"))
                    << run.describe();
                if (caller != 0) {
                    EXPECT_FALSE(run.commandRan) << run.describe();
                } else if (run.commandRan) {
                    EXPECT_TRUE(holds(run.shown(), kFatalNoticeText)) << run.describe();
                }
                std::string why;
                for (const std::string& line : syslog) {
                    if (holds(line, "Fatal error: ")) why = " " + line.substr(line.find("Fatal error: ") + 13);
                }
                std::printf("%s %s: %s%s%s\n", caller == 0 ? "root" : "caller", limit.c_str(),
                            run.commandRan ? "in" : "refused", refused ? " (PAM_SERVICE_ERR)" : "", why.c_str());
            }
        }
        EXPECT_GT(serviceErrors, 0);
        // A store that cannot be opened for want of descriptors refuses a root caller too.
        if (GetParam().host == SetuidHost::Su) {
            EXPECT_GT(rootDescriptorRefusals, 0);
        }
    });
}

// What the caller sets in the environment changes neither the provider the module talks to, nor
// the trust it puts in the server, nor where it writes.
TEST_P(SetuidHosts, TheCallersEnvironmentChangesNothing) {
    onHost([&](Host& host, MockIdp& idp) {
        const std::string home = host.file("caller-home");
        const std::string tmp = host.file("caller-tmp");
        for (const std::string& dir : {home, tmp}) {
            std::filesystem::create_directories(dir);
            ::chmod(dir.c_str(), 0777);
        }
        const std::string emptyCa = host.file("caller-ca.pem");
        Host::writeFile(emptyCa, "");
        const Environment hostile = {
            {"http_proxy", "http://127.0.0.1:9"},   {"https_proxy", "http://127.0.0.1:9"},
            {"ALL_PROXY", "http://127.0.0.1:9"},    {"NO_PROXY", "nothing.invalid"},
            {"SSL_CERT_FILE", emptyCa},             {"SSL_CERT_DIR", tmp},
            {"OPENSSL_CONF", host.file("missing.cnf")}, {"HOME", home},
            {"TMPDIR", tmp},                        {"LANG", "de_DE.UTF-8"},
            {"LC_ALL", "fr_FR.UTF-8"},              {"TZ", "Pacific/Kiritimati"}};

        const auto pathsOf = [&](const SetuidLogin& l, bool passes) {
            idp.clear();
            scriptSmsLogin(idp, passes);
            const std::size_t before = requestPaths(idp).size();
            const SetuidRun run = setuidLogin(l);
            EXPECT_EQ(run.commandRan, passes) << run.describe();
            (void)host.syslog();
            const std::vector<std::string> all = requestPaths(idp);
            // The login-flow workers ask in parallel: the order is theirs.
            std::vector<std::string> mine(all.begin() + static_cast<long>(before), all.end());
            std::sort(mine.begin(), mine.end());
            return mine;
        };
        for (const bool passes : {false, true}) {
            SCOPED_TRACE(passes ? "right code" : "wrong code");
            const std::vector<std::string> plain = pathsOf(login(passes ? kRightCode : kWrongCode), passes);
            SetuidLogin l = login(passes ? kRightCode : kWrongCode);
            l.env = hostile;
            EXPECT_EQ(pathsOf(l, passes), plain);
            EXPECT_TRUE(refusedRequests(idp).empty());
        }
        EXPECT_TRUE(std::filesystem::is_empty(home));
        EXPECT_TRUE(std::filesystem::is_empty(tmp));
    });
}

INSTANTIATE_TEST_SUITE_P(Hosts, SetuidHosts,
                         ::testing::Values(HostCase{"su", SetuidHost::Su}, HostCase{"sudo", SetuidHost::Sudo}),
                         [](const ::testing::TestParamInfo<HostCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qk::test::e2e
