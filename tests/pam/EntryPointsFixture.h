#pragma once

// The module's entry points (pam/module/PamEntryPoints.cpp, compiled into the test program)
// inside a real PAM stack: the scenario function below sets the PAM items a test chose and calls
// pam_sm_authenticate on libpamtest's handle. The fixture runs in the working-directory mode in a
// private folder, so the log file "pam_login.log" lands there; it installs a test Environment,
// captures the system log, and replaces authenticateUser by a recorder answering `result`.

#include <gtest/gtest.h>
#include <security/pam_appl.h>
#include <security/pam_modules.h>

#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/fs/Files.h"
#include "core/log/Log.h"
#include "core/system/Syslog.h"
#include "pam/module/PamEntryPoints.h"
#include "records/Configuration.h"
#include "records/Environment.h"
#include "records/User.h"
#include "tests/support/ScenarioStack.h"
#include "tests/support/TempDir.h"
#include "tests/support/WorkingDirectoryMode.h"

namespace qk::test {

// What the scenario function puts on the handle before pam_sm_authenticate. A user of nullopt
// keeps libpamtest's "alice"; clearUser removes PAM_USER, so that pam_get_user has to ask.
struct EntryScenario {
    std::optional<std::string> rhost;
    std::optional<std::string> user;
    bool clearUser = false;
};
inline EntryScenario entryScenario;

// What authenticateUser was called with.
struct AuthenticateCall {
    std::string userName;
    bool isRemote = false;
    bool localSession = false;
    std::string hostIp;
};

}  // namespace qk::test

// Defined here: each program includes this header from one source only.
extern "C" __attribute__((visibility("default"), used)) int qk_scenario_entry(pam_handle_t* pamh) {
    const qk::test::EntryScenario& s = qk::test::entryScenario;
    if (s.rhost) pam_set_item(pamh, PAM_RHOST, s.rhost->c_str());
    if (s.user) pam_set_item(pamh, PAM_USER, s.user->c_str());
    if (s.clearUser) pam_set_item(pamh, PAM_USER, nullptr);
    return pam_sm_authenticate(pamh, 0, 0, nullptr);
}

namespace qk::test {

inline const std::string kFrame(80, '-');
inline const std::string kRetrieving = "\nRetrieving user's authentication info...\n";
inline const std::string kProcessing = "\nProcessing authentication. Please wait for system response\n";
inline const std::string kFatalText =
    "Brannoc LINUX encountered an error, but you can continue with your login.\nNotify your administrator about "
    "this error, and to check the system log or the login.log file for details.";

class EntryPointsTest : public ::testing::Test {
protected:
    void SetUp() override {
        workingDirectory_.emplace(work_.path());
        std::string directory;
        ASSERT_EQ(ensureApplicationDataDirectory(&directory), 0);
        entryScenario = {};
        Configuration c;
        c.lang_locale = "en_US";
        c.custom_error_message = " Call 555. ";
        installEnvironment(c);
        setSyslogCaptureForTest([this](int, const std::string& text) { syslog_.push_back(text); });
        test_hooks::setAuthenticateUser([this](pam_handle_t*, const std::shared_ptr<User>& user, bool isRemote,
                                               bool localSession, const std::string& hostIp) {
            calls_.push_back({user->getName(), isRemote, localSession, hostIp});
            return result_;
        });
    }
    void TearDown() override {
        test_hooks::setAuthenticateUser(nullptr);
        test_hooks::setEntryPointFault(nullptr);
        setSyslogCaptureForTest(nullptr);
        log::setLogFilePath("");
        resetEnvironment();
        workingDirectory_.reset();
    }

    // One pam_authenticate through the stack; the information texts the application received.
    std::vector<std::string> login(int expected, std::vector<const char*> echoOn = {}) {
        return runScenario(services_, "qk_scenario_entry", {}, std::move(echoOn), expected);
    }
    // Throws `fault` at `step` of pam_sm_authenticate.
    static void throwAt(test_hooks::EntryPointStep step, std::function<void()> fault) {
        test_hooks::setEntryPointFault([step, fault](test_hooks::EntryPointStep at) {
            if (at == step) fault();
        });
    }

    std::string logPath() const { return work_.file(std::string(applicationFolderName) + "/pam_login.log"); }
    std::string logText() const {
        std::ifstream in(logPath());
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // The log lines holding `part`, from `part` to the line end.
    std::vector<std::string> logLinesWith(const std::string& part) const {
        std::vector<std::string> lines;
        std::istringstream in(logText());
        std::string line;
        while (std::getline(in, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            const std::size_t at = line.find(part);
            if (at != std::string::npos) lines.push_back(line.substr(at));
        }
        return lines;
    }

    TempDir services_;
    TempDir work_;
    std::optional<WorkingDirectoryMode> workingDirectory_;
    std::vector<std::string> syslog_;
    std::vector<AuthenticateCall> calls_;
    int result_ = PAM_SUCCESS;
};

}  // namespace qk::test
