/*
 * Exercises the listing of a user's second factors against a mocked identity provider and a local
 * datastore. A test installs a configuration, seeds stored capabilities and OATH seeds, scripts
 * the provider's answer, then calls a listing function and compares ids, stored rows and captured
 * log lines. Configuration comes first, and the provider answer must be in place before the
 * listing call. Stored state is shared between calls in one test, so a later expectation often
 * depends on what an earlier listing saved or removed.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/error/ErrorCodes.h"
#include "core/error/Exception.h"
#include "pam/UserCapabilities.h"
#include "tests/pam/LoginFlowFixture.h"

namespace qk::test {
namespace {

using ::testing::_;
using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::Return;

class UserCapabilitiesTest : public LoginFlowTest {};

// The listing caps knowledge-base questions at two. The ids k1, k2 and k3 ascend in list order,
// which lets plain string comparison check order later on.
TEST_F(UserCapabilitiesTest, AtMostTwoKnowledgeBaseQuestionsChosenByTheShuffleInTheirOrder) {
    Configuration configuration = baseConfiguration();
    // With the seed cache off, the rule that steers users to OATH methods cannot influence which
    // ids come back.
    configuration.store_seeds = false;
    install(configuration);
    providerLists({capability("k1", "kbq"), capability("p", "push"), capability("k2", "kbq"),
                   capability("s", "sms"), capability("k3", "kbq")});
    std::set<std::vector<std::string>> seen;
    // The seeds are fixed, so the set of pairs seen is the same on each run.
    for (std::uint64_t seed = 1; seed <= 40; ++seed) {
        test_hooks::setKbqShuffleSeed(seed * 53629811u);  // spread like clock ticks
        const std::vector<std::string> ids = idsOf(GetPAMCapabilities(*localUser()));
        // Five capabilities are listed and one of the three kbq entries is dropped, leaving p, s
        // and two questions.
        ASSERT_EQ(ids.size(), 4u);
        // Non-kbq capabilities keep their places; the two kbq kept keep their relative order.
        EXPECT_EQ(std::count(ids.begin(), ids.end(), "p") + std::count(ids.begin(), ids.end(), "s"), 2);
        std::vector<std::string> kept;
        for (const std::string& id : ids) if (id[0] == 'k') kept.push_back(id);
        // An assertion that stops the test, because the next line indexes both elements.
        ASSERT_EQ(kept.size(), 2u);
        EXPECT_LT(kept[0], kept[1]);
        seen.insert(kept);
    }
    // Choosing two of three gives {k1,k2}, {k1,k3} and {k2,k3}. A smaller set would mean the
    // shuffle can never offer some question pair.
    EXPECT_EQ(seen.size(), 3u) << "every pair of the three is possible";

    // The generator counts a seed of 0 as 1.
    test_hooks::setKbqShuffleSeed(0);
    const auto zero = idsOf(GetPAMCapabilities(*localUser()));
    test_hooks::setKbqShuffleSeed(1);
    EXPECT_EQ(zero, idsOf(GetPAMCapabilities(*localUser())));

    // A single question is below the cap, so nothing is removed and it stays behind p as the
    // provider listed it.
    providerLists({capability("p", "push"), capability("k1", "kbq")});
    EXPECT_THAT(idsOf(GetPAMCapabilities(*localUser())), ElementsAre("p", "k1"));
}

// All four filters see the same five capabilities. The type "unknown" is dropped everywhere, while
// fido2 survives for local PAM and Windows but not for remote PAM or macOS.
TEST_F(UserCapabilitiesTest, FiltersByPlatformAndKindOfLogin) {
    Configuration configuration = baseConfiguration();
    configuration.store_seeds = false;
    install(configuration);
    providerLists({capability("f", "fido2"), capability("p", "push"), capability("x", "unknown"),
                   capability("y", "yubikey"), capability("h", "help_desk")});
    struct Case {
        const char* name;
        // A plain function pointer, so a filter added to the table must take a const User& and
        // return the list by value.
        std::vector<Capability> (*filter)(const User&);
        std::vector<std::string> ids;
    };
    const Case cases[] = {
        {"local PAM", &GetPAMCapabilities, {"f", "p", "y", "h"}},
        {"remote PAM", &GetPAMRemoteCapabilities, {"p", "y", "h"}},
        {"macOS", &GetMacCapabilities, {"p", "y", "h"}},
        {"Windows", &GetWindowsCapabilities, {"f", "p", "y", "h"}},
    };
    for (const Case& c : cases) EXPECT_EQ(idsOf(c.filter(*localUser())), c.ids) << c.name;
    EXPECT_EQ(baseCapabilityTypes().size(), 13u);
    // Type matching is case-sensitive: a filter built for "sms" rejects a capability of type
    // "SMS".
    EXPECT_FALSE(createFilter({"sms"})(capability("a", "SMS")));
}

// A complete provider answer is authoritative: it overwrites the stored list, and seeds do not
// outlive an answer that lists nothing.
TEST_F(UserCapabilitiesTest, AcceptedAnswerReplacesTheStoredListAndAnEmptyOneRemovesTheSeeds) {
    install();
    storeCapabilities("bob", {capability("o1", "oath", 0, "totp"), capability("old", "sms")});
    storeSeed("o1", "totp", 30);
    providerLists({capability("o1", "oath", 0, "totp"), capability("p", "push")});
    // "old" is stored but not in the answer, so it disappears; "p" is new and gets stored.
    EXPECT_THAT(idsOf(GetAllCapabilities(*localUser())), ElementsAre("o1", "p"));
    EXPECT_THAT(idsOf(storedCapabilities("bob")), ElementsAre("o1", "p"));
    // The seed of o1 survives the replacement because o1 is still listed.
    EXPECT_EQ(storedSeeds("bob").size(), 1u);

    // A token revoked at the identity provider must stop working offline.
    providerLists({});
    EXPECT_TRUE(GetAllCapabilities(*localUser()).empty());
    EXPECT_TRUE(storedCapabilities("bob").empty());
    EXPECT_TRUE(storedSeeds("bob").empty());
    ON_CALL(*idp, IsOnline()).WillByDefault(Return(false));
    // Going offline must not bring o1 back, since both its stored entry and its seed are gone.
    EXPECT_TRUE(GetAllCapabilities(*localUser()).empty());
}

// When the provider answers but flags a cloud component error, its list may be incomplete. The
// result is then the provider's entries followed by stored OATH capabilities that have a seed and
// are not already listed.
TEST_F(UserCapabilitiesTest, CloudComponentErrorKeepsTheStoredListAndAddsSeededOathCapabilities) {
    install();
    storeCapabilities("bob", {capability("o1", "oath", 0, "totp"), capability("o2", "oath", 0, "totp"),
                              capability("o3", "oath", 0, "totp"), capability("s", "sms")});
    storeSeed("o1", "totp", 30);
    storeSeed("o2", "totp", 30);
    // The trailing true marks the answer as carrying the cloud component error.
    providerLists({capability("p", "push"), capability("o1", "oath", 0, "totp")}, true);
    CaptureStderr capture;
    const std::vector<Capability> list = GetAllCapabilities(*localUser());
    const auto lines = levelAndText(capture.release());
    // o1 is listed already, o3 has no seed, sms is not an OATH method.
    EXPECT_THAT(idsOf(list), ElementsAre("p", "o1", "o2"));
    // All four stored entries remain; saving the partial answer would have lost o2, o3 and s.
    EXPECT_THAT(idsOf(storedCapabilities("bob")), ElementsAre("o1", "o2", "o3", "s"));
    EXPECT_TRUE(hasLine(lines, "WARN There was an error on the cloud components of IDP when getting the list of "
                               "second factorsuser can still login with other factors if they are available"));
    EXPECT_TRUE(hasLine(lines, "DEBUG Cloud component error on IDP, including offline capabilities"));
    EXPECT_TRUE(hasLine(lines, "DEBUG There are 3 capabilities available"));
}

TEST_F(UserCapabilitiesTest, ServiceUnavailableIsAnOfflineRequestAndOtherFailuresAreWrapped) {
    install();
    storeCapabilities("bob", {capability("o1", "oath", 0, "totp"), capability("o2", "oath", 0, "totp"),
                              capability("p", "push")});
    storeSeed("o2", "totp", 30);
    // The online check succeeds, so the fallback below is triggered by the retrieval status alone.
    ON_CALL(*idp, IsOnline()).WillByDefault(Return(true));
    // Two chained actions mean exactly two retrievals: the first listing gets the unavailable
    // status, the second gets 1327.
    EXPECT_CALL(*idp, RetrieveCapabilities(_, _, _))
        .WillOnce(Return(ZT_AUTH_STATUS_SERVICE_UNAVAILABLE))
        .WillOnce(Return(1327));
    CaptureStderr capture;
    // o1 has no seed and p is not an OATH method, which leaves o2.
    EXPECT_THAT(idsOf(GetAllCapabilities(*localUser())), ElementsAre("o2"));
    EXPECT_TRUE(hasLine(levelAndText(capture.release()), "WARN IDP services unavailable considering offline login..."));
    EXPECT_THAT(idsOf(storedCapabilities("bob")), ElementsAre("o1", "o2", "p")) << "nothing saved";
    try {
        GetAllCapabilities(*localUser());
        ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
        // The provider's status is kept as the exception code, so callers can still tell failures
        // apart.
        EXPECT_EQ(e.code(), 1327);
        EXPECT_NE(std::string(e.what()).find("Could not retrieve user capabilities."), std::string::npos) << e.what();
    }
}

// With seed caching on, no cached seed and an OATH method listed, other methods are withheld so
// that the user logs in with OATH. In the first case p, o1 and s shrink to o1; the other three
// cases leave the list whole, each for a different reason.
TEST_F(UserCapabilitiesTest, SeedCacheRuleSteersToOathUntilASeedIsCached) {
    struct Case {
        const char* name;
        bool storeSeeds;
        bool seedCached;
        std::vector<Capability> listed;
        std::vector<std::string> offered;
        std::string line;
    };
    const Case cases[] = {
        {"no seed, oath and push", true, false,
         {capability("p", "push"), capability("o1", "oath", 0, "totp"), capability("s", "sms")}, {"o1"},
         "DEBUG No OATH seeds cached and user has OATH-based methods available, user bob must use one of them"},
        {"seed cached", true, true, {capability("p", "push"), capability("o1", "oath", 0, "totp")}, {"p", "o1"},
         "DEBUG User bob has cached seeds."},
        {"no oath method", true, false, {capability("p", "push")}, {"p"},
         "DEBUG User bob does not have any cached seed but none of the second factors registered are "
         "OATH-based. User can use any available second factor method."},
        {"seed cache off", false, false, {capability("p", "push"), capability("o1", "oath", 0, "totp")}, {"p", "o1"},
         "WARN Seeds cache is disabled by configuration. User can use any available second factor method."},
    };
    for (const Case& c : cases) {
        // Seeds stored for the "seed cached" case must not reach the cases after it, which assume
        // an empty cache.
        DataStore::DropDatabase();
        Configuration configuration = baseConfiguration();
        configuration.store_seeds = c.storeSeeds;
        install(configuration);
        if (c.seedCached) {
            storeCapabilities("bob", {capability("o1", "oath", 0, "totp")});
            storeSeed("o1", "totp", 30);
        }
        providerLists(c.listed);
        CaptureStderr capture;
        // Called directly instead of through GetAllCapabilities, to check the online step by
        // itself.
        const OnlineCapabilities online = GetOnlineCapabilities(*localUser());
        EXPECT_EQ(idsOf(online.capabilities), c.offered) << c.name;
        // The log line tells apart cases with equal results: "seed cached" and "seed cache off"
        // both offer p and o1.
        EXPECT_TRUE(hasLine(levelAndText(capture.release()), c.line)) << c.name;
    }
}

TEST_F(UserCapabilitiesTest, OfflineOffersOnlyStoredOathCapabilitiesWithCachedSeeds) {
    install();
    ON_CALL(*idp, IsOnline()).WillByDefault(Return(false));
    storeCapabilities("bob", {capability("o1", "oath", 0, "totp"), capability("o2", "oath", 0, "hotp"),
                              capability("p", "push")});
    // Two OATH capabilities are stored, but without a seed neither can be verified offline.
    EXPECT_TRUE(GetAllCapabilities(*localUser()).empty());
    storeSeed("o2", "hotp", 3);
    storeSeed("p", "totp", 30);  // a seed row for a non-OATH capability offers nothing
    EXPECT_THAT(idsOf(GetOfflineCapabilities(*localUser())), ElementsAre("o2"));
    // "BOB" is another local account than bob, with no capability of his own; a directory
    // account's name matches in any case.
    EXPECT_TRUE(GetAllCapabilities(*localUser("BOB")).empty()) << "bob's seed offered to BOB";
    EXPECT_TRUE(GetAllCapabilities(*localUser("Bob")).empty());
    // Same spelling as the local "BOB" above, so the differing result comes from the domain alone.
    const auto directory = localUser("BOB");
    directory->domain = Domain("CORP", "corp.example.com");
    // Must follow the assignment of the domain, which would otherwise overwrite the flag.
    directory->domain.isLocal = false;
    EXPECT_THAT(idsOf(GetAllCapabilities(*directory)), ElementsAre("o2"));
}

// The higher HOTP counter wins on both sides: a local lead is sent to the provider, a provider
// lead is written to the local seed, and equal values cause no sync.
TEST_F(UserCapabilitiesTest, HotpCountersAreReconciledBothWaysAndAFailureIsOnlyLogged) {
    install();
    storeCapabilities("bob", {capability("h1", "oath", 0, "hotp"), capability("h2", "oath", 0, "hotp"),
                              capability("h3", "oath", 0, "hotp")});
    storeSeed("h1", "hotp", 12);  // local ahead of the provider's 10
    storeSeed("h2", "hotp", 12);  // provider ahead with 15
    storeSeed("h3", "hotp", 7);   // equal
    providerLists({capability("h1", "oath", 10, "hotp"), capability("h2", "oath", 15, "hotp"),
                   capability("h3", "oath", 7, "hotp")});
    // Restricting the expectation to h1 also makes a sync call for h2 or h3 fail the test as
    // unexpected.
    EXPECT_CALL(*idp, SyncHOTPCounter(_, Field(&OATHSettings::capability_id, "h1")))
        .WillOnce([](const User&, const OATHSettings& settings) {
            EXPECT_EQ(settings.interval_counter, 12);
            return 0;
        });
    GetAllCapabilities(*localUser());
    std::map<std::string, std::int64_t> counters;
    for (const OATHSettings& s : storedSeeds("bob")) counters[s.capability_id] = s.interval_counter;
    // h1 keeps 12, h2 rises from 12 to 15, and h3 stays at 7.
    EXPECT_EQ(counters, (std::map<std::string, std::int64_t>{{"h1", 12}, {"h2", 15}, {"h3", 7}}));

    // The provider refuses the local counter: the listing still stands.
    EXPECT_CALL(*idp, SyncHOTPCounter(_, _)).WillOnce(Return(1327));
    CaptureStderr capture;
    EXPECT_EQ(GetAllCapabilities(*localUser()).size(), 3u);
    EXPECT_TRUE(hasLineStartingWith(levelAndText(capture.release()), "ERROR Couldn't sync HOTP counters: "));
}

TEST_F(UserCapabilitiesTest, OneDatastoreOpenPerListingAndNoSeedInTheLog) {
    install();
    const std::string canary = "XTRCECANARYSEEDAAAAAAAAAAAAAAAAA";
    storeCapabilities("bob", {capability("h1", "oath", 0, "hotp"), capability("o2", "oath", 0, "totp")});
    storeSeed("h1", "hotp", 12, canary);
    storeSeed("o2", "totp", 30, canary);
    // h1 at 15 against the stored 12 forces a counter update, and the error flag forces a read of
    // the stored list, so one listing covers both kinds of datastore access.
    providerLists({capability("h1", "oath", 15, "hotp"), capability("p", "push")}, true);
    const int previous = log::setLevel(log::XTRCE);
    CaptureStderr capture;
    // Zeroed after the setup, so that opens made while storing the test data are not counted.
    dataStoreOpens = 0;
    EXPECT_THAT(idsOf(GetAllCapabilities(*localUser())), ElementsAre("h1", "p", "o2"));
    EXPECT_EQ(dataStoreOpens.load(), 1) << "counter update, seed reads and stored list share one connection";
    ON_CALL(*idp, IsOnline()).WillByDefault(Return(false));
    dataStoreOpens = 0;
    // Offline, h1 and o2 both have seeds; p was never stored because the flagged answer is not
    // saved.
    EXPECT_EQ(GetAllCapabilities(*localUser()).size(), 2u);
    EXPECT_EQ(dataStoreOpens.load(), 1);
    const std::string log = capture.release();
    // The level is process-wide state, so it is put back for later tests before the final checks.
    log::setLevel(previous);
    EXPECT_EQ(log.find(canary), std::string::npos);
    // The shorter prefix also catches a seed that was logged in truncated form.
    EXPECT_EQ(log.find("XTRCECANARY"), std::string::npos);
}

}  // namespace
}  // namespace qk::test
