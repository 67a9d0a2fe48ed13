/*
 * Gives login-flow tests a private datastore, a mocked identity provider and an Environment built
 * from a configuration. SetUp enters the private directory and creates the mock; a test then
 * stores capabilities or seeds, scripts the provider and calls install(), which hands the mock to
 * the Environment. TearDown first waits for the workers, then clears the process-wide hooks, and
 * leaves the directory last. The free functions build users and capabilities and search captured
 * log lines.
 */
#pragma once

// A fake host for the login-flow tests: the datastore and its key in the working-directory mode
// inside a private directory, a gmock identity-provider client, and a test Environment holding
// the configuration the test gives. Tear-down waits for every login-flow worker before the
// Environment goes, since detached workers read it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>
#include <optional>

#include "core/fs/Files.h"
#include "core/log/Log.h"
#include "pam/LoginFlowResolution.h"
#include "pam/LoginFlowStatusCache.h"
#include "pam/UserCapabilities.h"
#include "records/Capability.h"
#include "records/Configuration.h"
#include "records/Domain.h"
#include "records/Environment.h"
#include "records/User.h"
#include "storage/DataStore.h"
#include "storage/tables/CapabilitiesTable.h"
#include "storage/tables/OATHTable.h"
#include "tests/records/domain/DomainFixture.h"
#include "tests/support/CaptureStderr.h"
#include "tests/support/MockAuthenticator.h"
#include "tests/support/TempDir.h"
#include "tests/support/WorkingDirectoryMode.h"

namespace qk::test {

// Keyed datastore opens seen through the DataStore seam.
inline std::atomic<int> dataStoreOpens{0};
// Neither SetUp nor TearDown sets the counter back, so a test has to compare it with a value it
// took or set itself.
inline void countDataStoreOpen() { ++dataStoreOpens; }

class LoginFlowTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The directory mode comes first, so that whatever the test opens afterwards lands in the
        // private folder.
        workingDirectory_.emplace(work_.path());
        idp = std::make_shared<::testing::NiceMock<MockAuthenticator>>();
        test_hooks::setDataStoreOpenObserver(&countDataStoreOpen);
    }

    void TearDown() override {
        // EXPECT instead of ASSERT: after a timeout the clean-up below still has to run, or the
        // hooks would leak into the next test.
        EXPECT_TRUE(test_hooks::waitForLoginFlowWorkers(std::chrono::seconds(30)))
            << "login-flow workers still running";
        test_hooks::setLoginFlowWorkerGate(nullptr);
        test_hooks::setLoginFlowCollectionObserver(nullptr);
        test_hooks::setLoginFlowResolver(nullptr);
        test_hooks::setFailedResolutionHook(nullptr);
        test_hooks::setKbqShuffleSeed(std::nullopt);
        test_hooks::setDataStoreOpenObserver(nullptr);
        resetEnvironment();
        idp.reset();
        // Left before work_ is destroyed, so the mode does not outlive the folder it points to.
        workingDirectory_.reset();
    }

    static Configuration baseConfiguration() {
        Configuration configuration;
        configuration.lang_locale = "en_US";
        configuration.adaptive_enabled = true;
        configuration.store_seeds = true;
        return configuration;
    }

    // The mock is passed on as it is now, so this must run after SetUp has created idp.
    Environment* install(const Configuration& configuration = baseConfiguration()) {
        return installEnvironment(configuration, 3, idp);
    }

    // Stored capabilities and seeds, as an earlier online login left them.
    static void storeCapabilities(const std::string& userName, const std::vector<Capability>& list) {
        // The store lives for this one call and is closed on return, so a helper holds no
        // connection while the code under test runs.
        DataStore store;
        CapabilitiesTable(store.db, userName).SetCapabilitiesList(list);
    }
    static void storeSeed(const std::string& capabilityId, const std::string& tokenType,
                          std::int64_t counter, const std::string& seed = "JBSWY3DPEHPK3PXP") {
        DataStore store;
        OATHTable(store.db, capabilityId).SetOATHSettings(OATHSettings(seed, counter, 5, 6, capabilityId, tokenType));
    }
    static std::vector<Capability> storedCapabilities(const std::string& userName) {
        DataStore store;
        return CapabilitiesTable(store.db, userName).GetCapabilitiesList("");
    }
    static std::vector<OATHSettings> storedSeeds(const std::string& userName) {
        DataStore store;
        return OATHTable(store.db, "").GetUserOATHSettings(userName);
    }

    // The identity provider answers online with this list.
    void providerLists(const std::vector<Capability>& list, bool cloudError = false) {
        using ::testing::_;
        // These are defaults, not expectations: a test may call this again with another list, and
        // the newest ON_CALL wins. The list is copied into the action.
        ON_CALL(*idp, IsOnline()).WillByDefault(::testing::Return(true));
        ON_CALL(*idp, RetrieveCapabilities(_, _, _))
            .WillByDefault(::testing::DoAll(::testing::SetArgReferee<1>(list),
                                            ::testing::SetArgReferee<2>(cloudError), ::testing::Return(0)));
    }

    std::shared_ptr<::testing::NiceMock<MockAuthenticator>> idp;
    TempDir work_;

private:
    std::optional<WorkingDirectoryMode> workingDirectory_;
};

// A local account of this computer.
inline std::shared_ptr<User> localUser(const std::string& name = "bob", const std::string& uid = "1000") {
    auto user = std::make_shared<User>();
    user->name = name;
    user->upn = name;
    user->uid = uid;
    user->domain = Domain(".", "myhost");
    user->domain.isLocal = true;
    return user;
}

// The counter comes before the token type here but after it in the constructor. capability("a",
// "sms") gets the name "name-a".
inline Capability capability(const std::string& id, const std::string& type, std::int64_t counter = 0,
                             const std::string& tokenType = "") {
    return Capability(id, "name-" + id, type, tokenType, counter);
}

inline std::vector<std::string> idsOf(const std::vector<Capability>& list) {
    std::vector<std::string> ids;
    for (const Capability& c : list) ids.push_back(c.capability_id);
    return ids;
}

inline bool hasLine(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

inline bool hasLineStartingWith(const std::vector<std::string>& lines, const std::string& prefix) {
    // rfind with position 0 can match at the start only, so this is a prefix test that does not
    // search the whole line.
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

}  // namespace qk::test
