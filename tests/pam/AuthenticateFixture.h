#pragma once

// One authentication (authenticateUser) inside a real PAM stack, for the console and the
// graphical test programs: the test-only module hands its handle to qk_scenario_authenticate
// below, libpamtest answers the prompts and collects the information texts. The identity
// provider is the gmock client, the datastore and preferences live in the working-directory
// mode inside a private folder, and the login-flow resolution is replaced by a script of
// statuses that records the key it was asked with.
//
// Include it from exactly one source of a test program (it defines the scenario function).

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <security/pam_appl.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error/Exception.h"
#include "core/log/Log.h"
#include "pam/AuthenticateUser.h"
#include "pam/LoginFlowStatusCache.h"
#include "records/Capability.h"
#include "records/Configuration.h"
#include "records/Domain.h"
#include "records/Environment.h"
#include "records/LoginFlowStatus.h"
#include "records/User.h"
#include "services/settings/GracePeriod.h"
#include "tests/core/log/LogLines.h"
#include "tests/support/CaptureStderr.h"
#include "tests/support/MockAuthenticator.h"
#include "tests/support/ScenarioStack.h"
#include "tests/support/TempDir.h"
#include "tests/support/WorkingDirectoryMode.h"

namespace qk::test::authenticate {

// What one resolution was asked.
struct KeySeen {
    bool isOnline = false;
    bool isRemote = false;
    std::string hostIp;
    bool discardAdaptiveBypass = false;
    bool force2fa = false;
    CapabilitiesFunction listCapabilities;  // the listing the resolution was given
};

// The arguments of the next authenticateUser and how the last one ended.
struct Scenario {
    std::shared_ptr<User> user;
    bool isRemote = false;
    bool localSession = true;
    std::string hostIp;
    std::string thrown;  // "fatal: <text>", "std: <text>" or "unknown"; empty when nothing left
};
inline Scenario scenario;

// The statuses the replaced resolution answers, in order (the last one again when they run
// out), and the keys it saw. The resolution runs on its own thread while the PAM thread waits.
inline std::mutex resolverMutex;
inline std::deque<LoginFlow::LoginFlowStatus> statuses;
inline std::vector<KeySeen> keysSeen;

inline LoginFlow::LoginFlowStatus scriptedResolution(const std::shared_ptr<User>&, bool isOnline, bool isRemote,
                                                     const std::string& hostIp, bool, bool discardAdaptiveBypass,
                                                     bool force2fa, CapabilitiesFunction listCapabilities) {
    const std::lock_guard<std::mutex> lock(resolverMutex);
    keysSeen.push_back({isOnline, isRemote, hostIp, discardAdaptiveBypass, force2fa, std::move(listCapabilities)});
    if (statuses.empty()) throw Exception(1137, "no scripted status", static_cast<log::Level>(0));
    LoginFlow::LoginFlowStatus next = statuses.front();
    if (statuses.size() > 1) statuses.pop_front();
    return next;
}

inline LoginFlow::LoginFlowStatus status(int action, std::vector<Capability> capabilities = {},
                                         int decidedBy = LoginFlow::Capabilities, std::string text = "") {
    return LoginFlow::LoginFlowStatus(action, std::move(capabilities), std::move(text), decidedBy, 10);
}

inline std::shared_ptr<User> localUser(const std::string& name = "alice") {
    auto user = std::make_shared<User>();
    user->name = name;
    user->upn = name;
    user->uid = "1001";
    user->domain = Domain(".", "myhost");
    user->domain.isLocal = true;
    return user;
}

inline const Capability kSms("sms-1", "+15551234567", "sms", "", 0);
inline const Capability kPush("push-1", "Phone", "push_accept", "", 0);

const std::string kFrame(80, '-');

// The grace-period notice of the fixture's running grace period, and the self-signed warning.
inline const std::string kGraceText = "You can log in with password-only for 5 days 00:00 hours.";
inline const std::string kSelfSignedText =
    "'allow_self_signed' is enabled. This will cause security vulnerabilities after distributing to users. "
    "Disable this flag in config.json when testing is complete.";

// The console module's framed notice.
inline std::string framed(const std::string& title, const std::string& text) {
    const std::size_t width = std::max(title.size() + 4, (title.size() + 80) / 2);
    return kFrame + "\n" + std::string(width - title.size(), ' ') + title + "\n" + text + "\n" + kFrame;
}

// A fixed wall clock for the grace period: 2026-01-01 00:00 UTC.
inline std::int64_t fixedGraceClock() { return 1767225600LL * 1000000000LL; }

inline long countOf(const std::vector<std::string>& lines, const std::string& line) {
    return std::count(lines.begin(), lines.end(), line);
}

// One notice the identity provider received.
struct Notice {
    int status;
    std::string type;
    bool operator==(const Notice&) const = default;
};
inline std::ostream& operator<<(std::ostream& out, const Notice& n) { return out << n.status << "/" << n.type; }

class AuthenticateTest : public ::testing::Test {
protected:
    void SetUp() override {
        using ::testing::_;
        workingDirectory_.emplace(work_.path());
        idp = std::make_shared<::testing::NiceMock<MockAuthenticator>>();
        ON_CALL(*idp, IsOnline()).WillByDefault(::testing::Return(true));
        ON_CALL(*idp, NotifyAuthenticationStatus(_, _, _))
            .WillByDefault([this](const User&, int status, const std::string& type) {
                notices.push_back({status, type});
                return 0;
            });
        ON_CALL(*idp, ValidateOTP(_, _, _, _))
            .WillByDefault(::testing::DoAll(::testing::SetArgReferee<3>(true), ::testing::Return(0)));
        Configuration configuration;
        configuration.lang_locale = "en_US";
        configuration.version = "v2";
        configuration.store_seeds = true;
        env = installEnvironment(configuration, 3, idp);
        test_hooks::setLoginFlowResolver(&scriptedResolution);
        test_hooks::setGracePeriodClock(&fixedGraceClock);
        scenario = Scenario();
        scenario.user = localUser();
        statuses.clear();
        keysSeen.clear();
    }

    void TearDown() override {
        test_hooks::setLoginFlowResolver(nullptr);
        test_hooks::setGracePeriodClock(nullptr);
        resetEnvironment();
        idp.reset();
        workingDirectory_.reset();
    }

    // One authentication through the stack: the information texts it showed.
    std::vector<std::string> login(std::vector<const char*> echoOff, std::vector<const char*> echoOn, int expected) {
        return runScenario(services_, "qk_scenario_authenticate", std::move(echoOff), std::move(echoOn), expected);
    }

    // A grace period of 5 days that has just started and lets the user in.
    void runningGracePeriod() {
        env->configuration.grace_period = 5;
        grace_period::startGracePeriod(5);
        env->gracePeriodLogin = true;
    }

    std::shared_ptr<::testing::NiceMock<MockAuthenticator>> idp;
    ::qk::Environment* env = nullptr;
    std::vector<Notice> notices;
    TempDir work_;
    TempDir services_;

private:
    std::optional<WorkingDirectoryMode> workingDirectory_;
};

}  // namespace qk::test::authenticate

// The scenario, found by the module with dlsym: authenticateUser with the prepared arguments. An
// exception that leaves it is recorded and answered PAM_ABORT.
extern "C" __attribute__((visibility("default"))) int qk_scenario_authenticate(pam_handle_t* pamh) {
    auto& s = qk::test::authenticate::scenario;
    try {
        return qk::authenticateUser(pamh, s.user, s.isRemote, s.localSession, s.hostIp);
    } catch (const qk::FatalErrorException& e) {
        s.thrown = std::string("fatal: ") + e.what();
    } catch (const std::exception& e) {
        s.thrown = std::string("std: ") + e.what();
    } catch (...) {
        s.thrown = "unknown";
    }
    return PAM_ABORT;
}
