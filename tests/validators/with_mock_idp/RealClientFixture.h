#pragma once

// The validators over the real identity-provider client, talking to the mock identity provider
// on loopback: an Environment whose client is built from the mock's server entry, the datastore
// in the working-directory mode, pauses recorded instead of slept, keyed datastore opens counted.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "network/idp/Authenticator.h"
#include "records/Environment.h"
#include "records/OATHGenerator.h"
#include "storage/DataStore.h"
#include "tests/support/MockIdp.h"
#include "tests/validators/ValidatorFixture.h"

namespace qk::test {

inline std::atomic<int> storeOpens{0};
inline void countStoreOpen() { ++storeOpens; }

class RealClientTest : public ValidatorTest {
protected:
    void SetUp() override {
        ValidatorTest::SetUp();
        mock.emplace();
        useClient(mock->api());
        storeOpens = 0;
        test_hooks::setDataStoreOpenObserver(&countStoreOpen);
    }
    void TearDown() override {
        test_hooks::setDataStoreOpenObserver(nullptr);
        ValidatorTest::TearDown();
        client.reset();
        mock.reset();
    }

    // The process environment with a real client over this server entry (10 s per request: the
    // suite runs in parallel under the sanitizers).
    void useClient(const Api& api, bool storeSeeds = false) {
        client = createAuthenticator(mockConfiguration({api}, "v2", 10));
        Configuration configuration;
        configuration.lang_locale = "en_US";
        configuration.store_seeds = storeSeeds;
        installEnvironment(configuration, 3, client);
    }

    // The API requests the mock recorded (probes left out), each checked as the provider would.
    std::vector<nlohmann::json> apiRequests() const {
        std::vector<nlohmann::json> out;
        for (const nlohmann::json& r : mock->requests()) {
            if (r["method"] == "HEAD") continue;
            EXPECT_EQ(r["check"], "") << r.dump();
            out.push_back(r);
        }
        return out;
    }
    nlohmann::json body(const nlohmann::json& request) const {
        return nlohmann::json::parse(request["body"].get<std::string>());
    }

    std::optional<MockIdp> mock;
    std::shared_ptr<Authenticator> client;
};

// The code of a Base32 seed at one counter.
inline std::string oathCode(const std::string& seed, uint64_t counter, int64_t digits = 6) {
    SecureBuffer out;
    EXPECT_EQ(generateOATHCode(seed, digits, counter, out), 0);
    return std::string(out.view());
}

}  // namespace qk::test
