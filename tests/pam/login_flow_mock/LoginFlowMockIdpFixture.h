#pragma once

// The login-flow fixture with the real identity-provider client in place of the gmock one: the
// client talks TLS over loopback to the mock identity provider (tests/support/qk_idp_mock.py),
// and the datastore is the fixture's real one in its private working directory.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "network/idp/Authenticator.h"
#include "network/idp/AuthenticatorImpl.h"
#include "pam/LoginFlowResolution.h"
#include "records/Configuration.h"
#include "records/Environment.h"
#include "tests/pam/LoginFlowFixture.h"
#include "tests/support/MockIdp.h"

namespace qk::test {

// Generous: the suite runs in parallel under the sanitizers, and every answer here is expected.
inline constexpr int kMockRequestTimeout = 20;

class LoginFlowMockIdpTest : public LoginFlowTest {
protected:
    // Installs the Environment with a new client over the mock (its online state not yet known).
    Environment* installOverMock(Configuration configuration = baseConfiguration()) {
        const Configuration client = mockConfiguration({mock.api()}, "v2", kMockRequestTimeout);
        configuration.version = client.version;
        configuration.apis = client.apis;
        configuration.request_timeout = client.request_timeout;
        configuration.ssl_certificate_path = client.ssl_certificate_path;
        EXPECT_TRUE(test_hooks::waitForLoginFlowWorkers(std::chrono::seconds(30)));
        authenticator = createAuthenticator(configuration);
        return installEnvironment(configuration, 3, authenticator);
    }

    // One factor of the provider's answer; its display value sorts like its id.
    static nlohmann::json factor(const std::string& id, const std::string& type, std::int64_t counter = 0,
                                 const std::string& tokenType = "") {
        nlohmann::json f = {{"id", id}, {"value", "name-" + id}, {"type", type}, {"counter", counter}};
        if (!tokenType.empty()) f["tokentype"] = tokenType;
        return f;
    }

    // The provider answers the listing of bob's factors with `answer` (HTTP `status`); `extra`
    // members (delay, hold) go into the rule.
    void factorsAnswer(const nlohmann::json& answer, int status = 200, const nlohmann::json& extra = {}) const {
        nlohmann::json rule = {{"method", "GET"}, {"path", "/users/bob/factors"}, {"status", status}, {"json", answer}};
        if (extra.is_object()) rule.update(extra);
        mock.add(rule);
    }
    void factorsListed(const std::vector<nlohmann::json>& factors, bool cloudError = false) const {
        nlohmann::json answer = {{"status", "success"}, {"factors", factors}};
        if (cloudError) answer["cloud_component_error"] = true;
        factorsAnswer(answer);
    }

    // The adaptive engine suggests `action` (a null json: no "suggested_action" member).
    void adaptiveAnswer(const nlohmann::json& action, const nlohmann::json& extra = {}) const {
        nlohmann::json answer = {{"status", "Continue"}, {"message", "adaptive"},
                                 {"redirect_url", "https://idp.example/form"}};
        if (!action.is_null()) answer["suggested_action"] = action;
        nlohmann::json rule = {{"method", "POST"}, {"path", "/adaptauth"}, {"json", answer}};
        if (extra.is_object()) rule.update(extra);
        mock.add(rule);
    }

    // What the client finds when the host has lost the provider: its probes fail.
    bool goOffline() const {
        mock.setProbeStatus(503);
        authenticator->InvalidateIsOnlineCache();
        return authenticator->IsOnline();
    }

    // The requests the mock saw for one method and operation path, from the `from`th on (a
    // count of requests() taken earlier).
    std::vector<nlohmann::json> seen(const std::string& method, const std::string& path, std::size_t from = 0) const {
        const std::vector<nlohmann::json> all = mock.requests();
        std::vector<nlohmann::json> out;
        for (std::size_t i = from; i < all.size(); ++i) {
            if (all[i]["method"] == method && all[i]["path"] == path) out.push_back(all[i]);
        }
        return out;
    }

    // Waits until the mock has recorded such a request; false after a minute.
    bool awaitSeen(const std::string& method, const std::string& path) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (seen(method, path).empty()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    // One login of bob through the PAM module's capability filters.
    LoginFlow::LoginFlowStatus resolve(bool online, bool remote = false) {
        return ResolveLoginFlow(user, online, remote, "10.1.2.3", false, false, false,
                                remote ? &GetPAMRemoteCapabilities : &GetPAMCapabilities);
    }

    MockIdp mock;
    std::shared_ptr<Authenticator> authenticator;
    std::shared_ptr<User> user = localUser();
};

}  // namespace qk::test
