/*
 * Checks the process-wide environment through its test entry points: installEnvironment puts one
 * in place, Environment::instance hands out that same object, and resetEnvironment takes it away.
 * The cases cover the state without an environment, the default and the given parts, ownership of
 * the copied configuration and the shared pointers, replacement, and reading from several threads.
 * Since the environment is shared by the whole process, each case ends with a reset.
 */
#include "core/env/Environment.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/error/ErrorCodes.h"
#include "core/error/Exception.h"
#include "settings/MemoryPrefs.h"

namespace qk {
namespace {

class EnvironmentTest : public testing::Test {
protected:
    // Runs after failed cases too, so an environment left installed cannot reach the next case,
    // which may expect none.
    void TearDown() override { test::resetEnvironment(); }

    static Configuration configuration(int gracePeriod = 0) {
        Configuration c;
        c.conf_version = 11;
        c.lang_locale = "en_US";
        c.apis = {Api{"app", "00ff", "https://idp.example.test/realm"}};
        c.grace_period = gracePeriod;
        c.user_bypass = {"alice"};
        return c;
    }
};

// Passes when instance() throws ZT_ENOTIMPL with a message that begins with "Environment: ". The
// rfind call with position 0 can match at the start of the text and nowhere else, which makes it a
// prefix test.
void expectNotBuildable() {
    try {
        Environment::instance();
        ADD_FAILURE() << "instance() answered without an environment";
    } catch (const Exception& e) {
        EXPECT_EQ(e.code(), ZT_ENOTIMPL);
        EXPECT_EQ(std::string(e.what()).rfind("Environment: ", 0), 0U) << e.what();
    }
}

TEST_F(EnvironmentTest, WithoutAnInstalledEnvironmentInstanceThrows) {
    expectNotBuildable();
    expectNotBuildable();  // nothing is kept from a failed attempt
    // Without an environment the question throws; it does not answer false.
    EXPECT_THROW(isGracePeriodConfigured(), Exception);
}

TEST_F(EnvironmentTest, InstalledEnvironmentHoldsWhatTheTestGave) {
    const Configuration given = configuration(5);
    Environment* env = test::installEnvironment(given);
    ASSERT_NE(env, nullptr);
    EXPECT_EQ(Environment::instance(), env);

    EXPECT_EQ(env->configuration, given);
    // The join type was left out of the call, so 3 is the default of installEnvironment.
    EXPECT_EQ(env->domainJoinType, 3);
    EXPECT_FALSE(env->gracePeriodLogin);
    EXPECT_FALSE(env->gracePeriodCancelled);
    EXPECT_FALSE(env->redirectAllowed);
    EXPECT_EQ(env->authenticator, nullptr);
    // A new, empty set of in-memory preferences, as the real construction gives.
    ASSERT_NE(env->memoryPrefs, nullptr);
    EXPECT_TRUE(env->memoryPrefs->values().empty());
    ASSERT_NE(env->messageCatalog, nullptr);
    EXPECT_EQ(env->messageCatalog, getMessageCatalog(given.lang_locale));
}

TEST_F(EnvironmentTest, InstalledEnvironmentKeepsTheSharedParts) {
    // Stand-ins: the pointers are only carried, never used.
    auto holder = std::make_shared<int>(7);
    // This shared_ptr constructor shares the count of holder while pointing at another type. That
    // makes the ownership of both parts visible in holder.use_count() without building a real
    // object of either type.
    const std::shared_ptr<Authenticator> authenticator(
        holder, reinterpret_cast<Authenticator*>(holder.get()));
    const std::shared_ptr<MemoryPrefs> prefs(holder, reinterpret_cast<MemoryPrefs*>(holder.get()));

    Environment* env = test::installEnvironment(configuration(), 1, authenticator, prefs);
    EXPECT_EQ(env->domainJoinType, 1);
    EXPECT_EQ(env->authenticator, authenticator);
    EXPECT_EQ(env->memoryPrefs, prefs);
    EXPECT_EQ(holder.use_count(), 5);  // holder, two stand-ins, two fields

    test::resetEnvironment();
    // The three left are holder and the two local pointers; the count of 5 fell by the two fields.
    // From here on env no longer points to a live environment.
    EXPECT_EQ(holder.use_count(), 3);  // the environment let go of its shares
}

TEST_F(EnvironmentTest, TheInstalledCopyIsTheEnvironmentsOwn) {
    Configuration given = configuration();
    Environment* env = test::installEnvironment(given);
    given.user_bypass.push_back("bob");
    // The name added to given after the installation must not show up, which proves that the
    // configuration was copied.
    EXPECT_EQ(env->configuration.user_bypass, std::vector<std::string>{"alice"});

    env->configuration.grace_period = 2;  // tests may adjust the installed copy
    env->gracePeriodLogin = true;
    EXPECT_EQ(Environment::instance()->configuration.grace_period, 2);
    EXPECT_TRUE(Environment::instance()->gracePeriodLogin);
}

TEST_F(EnvironmentTest, ResetAndReinstall) {
    test::installEnvironment(configuration(1));
    test::resetEnvironment();
    expectNotBuildable();

    test::installEnvironment(configuration(1), 1);
    // Installing over an existing environment needs no reset in between. The new values 9 and 3
    // must replace 1 and 1 completely.
    Environment* second = test::installEnvironment(configuration(9), 3);
    EXPECT_EQ(Environment::instance(), second);
    EXPECT_EQ(Environment::instance()->configuration.grace_period, 9);
    EXPECT_EQ(Environment::instance()->domainJoinType, 3);

    test::resetEnvironment();
    test::resetEnvironment();  // resetting nothing is harmless
    expectNotBuildable();
}

TEST_F(EnvironmentTest, GracePeriodConfiguredOnlyAboveZero) {
    const struct {
        int days;
        bool configured;
    } cases[] = {{0, false}, {-1, false}, {1, true}, {30, true}};
    for (const auto& c : cases) {
        // Each round replaces the environment of the round before, so the answer has to follow the
        // current configuration and not an earlier result.
        test::installEnvironment(configuration(c.days));
        EXPECT_EQ(isGracePeriodConfigured(), c.configured) << "grace_period " << c.days;
    }
}

TEST_F(EnvironmentTest, ConcurrentReadersSeeTheOneEnvironment) {
    Environment* env = test::installEnvironment(configuration());
    // The vector has its full size before the threads start and each thread writes just its own
    // element, so the writes need no lock. The results are compared after the joins.
    std::vector<Environment*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&seen, i] {
            for (int n = 0; n < 1000; ++n) seen[i] = Environment::instance();
        });
    }
    for (auto& t : threads) t.join();
    for (Environment* e : seen) EXPECT_EQ(e, env);
}

}  // namespace
}  // namespace qk
