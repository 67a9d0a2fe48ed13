#pragma once

// A mock identity provider and an authenticator over it, for the operations' tests.

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "network/idp/AuthenticatorImpl.h"
#include "records/User.h"
#include "tests/support/MockIdp.h"

namespace qk::test {

inline std::unique_ptr<User> userNamed(const std::string& name) {
    auto user = std::make_unique<User>();
    user->name = name;
    return user;
}

struct Operations {
    explicit Operations(const std::string& version = "v2")
        : authenticator(std::static_pointer_cast<AuthenticatorImpl>(
              createAuthenticator(mockConfiguration({idp.api()}, version)))) {}

    // The API requests the mock saw (the probes left out).
    std::vector<nlohmann::json> apiRequests() const {
        std::vector<nlohmann::json> out;
        for (const nlohmann::json& request : idp.requests()) {
            if (request["method"] != "HEAD") out.push_back(request);
        }
        return out;
    }
    // The body of the last API request.
    nlohmann::json lastBody() const {
        const auto seen = apiRequests();
        return seen.empty() ? nlohmann::json() : nlohmann::json::parse(seen.back()["body"].get<std::string>());
    }
    // Answers every request of that method and path with the JSON.
    void answer(const std::string& method, const std::string& path, const nlohmann::json& json, int status = 200) {
        idp.clear();
        idp.add({{"method", method}, {"path", path}, {"status", status}, {"json", json}});
    }

    MockIdp idp;
    std::shared_ptr<AuthenticatorImpl> authenticator;
    std::unique_ptr<User> alice = userNamed("alice");
    std::unique_ptr<User> nobody = userNamed("");
};

}  // namespace qk::test
