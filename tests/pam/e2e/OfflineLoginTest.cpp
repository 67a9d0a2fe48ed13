// Scenario 6: logins while the identity provider cannot be reached. The seed that an online OATH
// login stored lets a fresh code pass offline, and the same code again is refused as used; a
// user without stored seeds gets text 334 (339 on a host installed without the provider) and
// PAM_SERVICE_ERR; a bypassed user on a host installed without the provider gets alert 338 and
// the password alone.

#include <ctime>

#include "tests/pam/e2e/ScenarioFixture.h"

namespace qk::test::e2e {
namespace {

using ::testing::ElementsAre;

class OfflineLogin : public E2eScenario {};

const std::string kSeed = "JBSWY3DPEHPK3PXP";

// A TOTP code of the seed for the 30-second step holding `at` (oathtool, as a phone app would).
std::string totp(std::time_t at) {
    char when[64];
    std::tm parts{};
    ::gmtime_r(&at, &parts);
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S UTC", &parts);
    const ProgramResult result = runProgram({"oathtool", "--totp", "-b", "-N", when, kSeed});
    std::string code = result.output;
    while (!code.empty() && code.back() == '\n') code.pop_back();
    return code;
}

TEST_P(OfflineLogin, StoredSeedPassesAFreshCodeOnceThenRefusesItAsUsed) {
    onHost([&](Host& host) {
        Configuration configuration;
        const std::time_t now = std::time(nullptr);
        {
            MockIdp idp;
            idp.add(factorsRule("alice", {oathFactor("oath1", "totp")}));
            idp.add(adaptiveRule("2ndfactor"));
            idp.add(noticeRule());
            // The provider checks the first code and answers the seed (one minute of drift).
            idp.control({{"op", "oath"}, {"user", "alice"}, {"factor_id", "oath1"}, {"seed", kSeed},
                         {"tokentype", "totp"}, {"interval", 30}, {"offset", 1}});
            configuration = scenarioConfiguration(idp);
            configuration.store_seeds = true;
            provisionHost(host, module(), configuration);
            const DriverRun online = pamDriver({driverLogin().answering({"1", totp(now)})});
            ASSERT_EQ(online.logins.size(), 1u) << online.process.describe();
            ASSERT_EQ(online.logins[0].rc, PAM_SUCCESS) << online.process.describe();
            EXPECT_THAT(requestPaths(idp), ::testing::Contains("POST /oath"));
        }
        // The mock is gone: its port refuses, the module is offline.
        const std::string fresh = totp(now + 30);
        const DriverRun offline = pamDriver({driverLogin().answering({"1", fresh}), driverLogin().answering({"1", fresh})});
        ASSERT_EQ(offline.logins.size(), 2u) << offline.process.describe();
        EXPECT_EQ(offline.logins[0].rc, PAM_SUCCESS) << offline.process.describe();
        EXPECT_EQ(offline.logins[0].infos().back(), kProcessing);
        EXPECT_EQ(offline.logins[1].rc, PAM_SERVICE_ERR);
        EXPECT_THAT(offline.logins[1].infos(), ::testing::Contains(notice("Failed", "Passcode was already used.")));
        expectSanitizerClean(offline.process.err);
    });
}

TEST_P(OfflineLogin, NoStoredSeeds) {
    onHost([&](Host& host) {
        Configuration configuration;
        {
            MockIdp idp;  // only for a configuration whose server then refuses
            configuration = scenarioConfiguration(idp);
        }
        provisionHost(host, module(), configuration);
        const std::string offline334 =
            "You are attempting to log in while offline (disconnected from the network), and offline login methods are "
            "not available.";
        const DriverRun run = pamDriver({driverLogin()});
        ASSERT_EQ(run.logins.size(), 1u) << run.process.describe();
        EXPECT_EQ(run.logins[0].rc, PAM_SERVICE_ERR) << run.process.describe();
        EXPECT_THAT(run.logins[0].infos(), ElementsAre(kRetrieving, notice("ERROR", offline334)));

        // Installed without the provider: text 339 instead.
        provision({"without-idp"});
        const DriverRun without = pamDriver({driverLogin()});
        ASSERT_EQ(without.logins.size(), 1u) << without.process.describe();
        EXPECT_EQ(without.logins[0].rc, PAM_SERVICE_ERR);
        EXPECT_THAT(without.logins[0].infos(),
                    ElementsAre(kRetrieving,
                                notice("ERROR",
                                       "You are attempting to log in without a connection to the Identity Platform, "
                                       "which is required before you can proceed.\nContact your administrator for "
                                       "immediate assistance.")));
        expectSanitizerClean(run.process.err + without.process.err);
    });
}

TEST_P(OfflineLogin, BypassedUserOnAHostInstalledWithoutTheProviderGetsAlert338) {
    onHost([&](Host& host) {
        Configuration configuration;
        {
            MockIdp idp;
            configuration = scenarioConfiguration(idp);
        }
        // The local account in the bypass list, in its down-level form.
        configuration.user_bypass = {".\\alice"};
        provisionHost(host, module(), configuration);
        provision({"without-idp"});
        const DriverRun run = pamDriver({driverLogin()});
        ASSERT_EQ(run.logins.size(), 1u) << run.process.describe();
        EXPECT_EQ(run.logins[0].rc, PAM_SUCCESS) << run.process.describe();
        EXPECT_THAT(run.logins[0].infos(),
                    ElementsAre(kRetrieving,
                                notice("Warning!",
                                       "You are attempting to log in without first connecting to the Identity "
                                       "Platform.\nContact your administrator for assistance."),
                                kProcessing));
        EXPECT_TRUE(run.logins[0].prompts().empty());
        expectSanitizerClean(run.process.err);
    });
}

QK_E2E_FLAVOURS(OfflineLogin);

}  // namespace
}  // namespace qk::test::e2e
