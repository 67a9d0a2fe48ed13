/*
 * Checks which login users count as listed in the user_bypass configuration, for entries in
 * down-level, principal-name, local and bare form. Each table test hands its cases to check(),
 * which installs a list in the process Environment and asks isSameUserAsCurrent about a hand-built
 * User. The remaining tests call it directly to cover the trace output, a missing Environment,
 * concurrent callers and a computer without a domain. The Environment is shared by the whole
 * process, so a list must be installed before the comparison that relies on it.
 */
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "core/error/ComponentExceptions.h"
#include "core/error/Exception.h"
#include "core/fs/Files.h"
#include "core/log/Log.h"
#include "records/User.h"
#include "tests/records/user/ComputerFixture.h"
#include "tests/support/CaptureStderr.h"
#include "tests/support/ForkedChild.h"
#include "tests/support/TempDir.h"
#include "tests/support/Rerun.h"

namespace qk {
namespace {

using test::makeUser;

// Login users as the PAM front end builds them on host myhost in corp.example.com.
std::shared_ptr<User> localUser(const std::string& name) {
    // The principal name is just the bare name, without "@", and the flat name "." makes the
    // domain local.
    return makeUser(name, name, ".", "myhost");
}
// The principal name stays empty and the flat name keeps the caller's spelling. CORP and corp both
// get the computer's own DNS domain, while SALES gets SALES.example.com.
std::shared_ptr<User> downLevelUser(const std::string& flatName, const std::string& name) {
    return makeUser(name, "", flatName, flatName == "CORP" || flatName == "corp"
                                            ? "corp.example.com"
                                            : flatName + ".example.com");
}
// The flat name is set as well, so such a user can also match a down-level entry.
std::shared_ptr<User> directoryUser(const std::string& name, const std::string& upn) {
    return makeUser(name, upn, "corp", "corp.example.com");
}

// The login user is built together with the table, inside the test body. That is after SetUp has
// written the host name, which Domain consults to decide whether it is local.
struct BypassCase {
    const char* what;
    std::vector<std::string> bypass;
    std::shared_ptr<User> login;
    bool expected;
};

class BypassListOnDomainComputer : public test::DomainComputerTest {
protected:
    // Each case replaces the list of the one before, so no entry carries over. EXPECT lets the
    // rest of the table run after a mismatch, and the label tells which case failed.
    void check(const std::vector<BypassCase>& cases) {
        for (const BypassCase& c : cases) {
            installBypassList(c.bypass);
            EXPECT_EQ(isSameUserAsCurrent(*c.login), c.expected) << c.what;
        }
    }
};

TEST_F(BypassListOnDomainComputer, DownLevelEntryMatchesFlatNameAndNameInAnyCase) {
    QK_IN_A_FRESH_PROCESS();
    // Both halves must match in full: alice2 fails although it begins with alice, and a local
    // alice fails because her domain is this computer, not CORP.
    check({
        {"same", {"CORP\\alice"}, downLevelUser("CORP", "alice"), true},
        {"other case", {"CORP\\alice"}, downLevelUser("corp", "ALICE"), true},
        {"principal-name login of the same account", {"CORP\\alice"},
         directoryUser("alice", "alice@corp.example.com"), true},
        {"other user", {"CORP\\alice"}, downLevelUser("CORP", "bob"), false},
        {"longer name", {"CORP\\alice"}, downLevelUser("CORP", "alice2"), false},
        {"other domain", {"CORP\\alice"}, downLevelUser("SALES", "alice"), false},
        {"local account of that name", {"CORP\\alice"}, localUser("alice"), false},
    });
}

TEST_F(BypassListOnDomainComputer, PrincipalNameEntryMatchesExactly) {
    QK_IN_A_FRESH_PROCESS();
    // The whole text is compared with case kept, unlike a down-level entry, so a capital in either
    // half is enough to miss. The local user fails because his principal name is plain "alice".
    check({
        {"same upn", {"alice@corp.example.com"}, directoryUser("alice", "alice@corp.example.com"),
         true},
        {"upn in another case", {"alice@corp.example.com"},
         directoryUser("alice", "Alice@corp.example.com"), false},
        {"domain in another case", {"alice@corp.example.com"},
         directoryUser("alice", "alice@CORP.example.com"), false},
        // Without a upn, the login user's principal name comes from its DNS domain name.
        {"down-level login", {"alice@corp.example.com"}, downLevelUser("CORP", "alice"), true},
        {"other user", {"alice@corp.example.com"}, directoryUser("bob", "bob@corp.example.com"),
         false},
        {"local user of that name", {"alice@corp.example.com"}, localUser("alice"), false},
    });
}

// Local account names are case-sensitive: "Alice" is another account, with her own password,
// and must not ride on alice's exemption. The host name itself stays caseless.
TEST_F(BypassListOnDomainComputer, LocalEntryMatchesLocalUsersByTheExactName) {
    QK_IN_A_FRESH_PROCESS();
    check({
        {"dot, same", {".\\alice"}, localUser("alice"), true},
        {"dot, other case", {".\\alice"}, localUser("ALICE"), false},
        {"dot, first letter", {".\\alice"}, localUser("Alice"), false},
        {"entry in another case", {".\\Alice"}, localUser("alice"), false},
        {"host name", {"MyHost\\alice"}, localUser("alice"), true},
        {"host name in another case", {"MYHOST\\alice"}, localUser("alice"), true},
        {"other local user", {".\\alice"}, localUser("bob"), false},
        {"directory user of that name", {".\\alice"}, downLevelUser("CORP", "alice"), false},
    });
}

TEST_F(BypassListOnDomainComputer, BareEntryNamesADirectoryAccount) {
    QK_IN_A_FRESH_PROCESS();
    // On a joined computer a bare entry is read as an account of the computer's own domain and
    // compared without case, so "ALICE" covers CORP\alice but not the local alice.
    check({
        {"bare login in the directory", {"alice"},
         directoryUser("alice", "alice@corp.example.com"), true},
        {"down-level login", {"ALICE"}, downLevelUser("CORP", "alice"), true},
        {"local account", {"alice"}, localUser("alice"), false},
    });
}

TEST_F(BypassListOnDomainComputer, AnyEntryOfTheListMayMatch) {
    QK_IN_A_FRESH_PROCESS();
    // In the second case the first two entries miss and the third decides. In the last one, an
    // empty entry and one with an empty domain must not pass for the local alice.
    check({
        {"empty list", {}, localUser("alice"), false},
        {"later entry", {"CORP\\bob", "alice@corp.example.com", ".\\alice"}, localUser("alice"),
         true},
        {"none", {"CORP\\bob", "", "\\alice"}, localUser("alice"), false},
    });
}

TEST_F(BypassListOnDomainComputer, LogsEachComparisonAtTrace) {
    QK_IN_A_FRESH_PROCESS();
    // None of the three entries matches the local alice, so the search cannot end early and each
    // one leaves its own form of trace line.
    installBypassList({"alice@corp.example.com", ".\\carol", "CORP\\bob"});
    // The level must be raised before the comparison, and the old one is put back afterwards
    // because it is shared by the process.
    const int previous = log::setLevel(log::TRACE);
    test::CaptureStderr capture;
    EXPECT_FALSE(isSameUserAsCurrent(*localUser("alice")));
    const std::string text = capture.release();
    log::setLevel(previous);
    EXPECT_THAT(text, ::testing::HasSubstr(
                          "Provided username is in UPN format, comparing alice@corp.example.com "
                          "with alice\r\n"));
    EXPECT_THAT(text, ::testing::HasSubstr(
                          "Provided user and current user are both local, comparing carol with "
                          "alice\r\n"));
    EXPECT_THAT(text, ::testing::HasSubstr("Comparing CORP\\bob with .\\alice\r\n"));
}

TEST_F(BypassListOnDomainComputer, WithoutEnvironmentItFails) {
    QK_IN_A_FRESH_PROCESS();
    // Without an installed Environment the call builds one from the configuration store, here
    // in the working-directory mode inside a temporary directory that holds none.
    test::resetEnvironment();
    const test::TempDir dir;
    // The working directory and the working-directory mode belong to the whole process, so both
    // are changed in a child only. The child starts without an Environment because the reset came
    // first, and its failures come back through child.ok().
    const test::ChildResult child = test::runInChild([&] {
        ASSERT_EQ(::chdir(dir.path().c_str()), 0);
        setUseWorkingDirectory(true);
        EXPECT_THROW(isSameUserAsCurrent(*localUser("alice")), ConfigurationDBException);
    });
    EXPECT_TRUE(child.ok()) << child.describe();
}

TEST_F(BypassListOnDomainComputer, WorkerThreadsCompareAtOnce) {
    QK_IN_A_FRESH_PROCESS();
    // The fast checks run on worker threads of their own, each holding a copy of the user
    // pointer, and read the shared Environment and computer files at the same time.
    installBypassList({"CORP\\alice", ".\\bob"});
    const auto alice = downLevelUser("CORP", "alice");
    const auto carol = localUser("carol");
    std::atomic<int> matches{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        // Even numbers take alice, who matches the first entry, and odd ones carol, who matches
        // neither, so exactly 4 of the 8 threads count a match.
        std::shared_ptr<User> user = i % 2 == 0 ? alice : carol;
        // The pointer is captured by value, giving each thread its own reference to the user. The
        // counter is captured by reference, which holds because the threads are joined before it
        // goes out of scope.
        threads.emplace_back([user, &matches] {
            if (isSameUserAsCurrent(*user)) ++matches;
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(matches.load(), 4);
}

class BypassListOnStandaloneComputer : public test::StandaloneComputerTest {};

TEST_F(BypassListOnStandaloneComputer, BareEntryNeverMatchesALocalUser) {
    QK_IN_A_FRESH_PROCESS();
    // With no directory domain a bare entry still does not fall back to local accounts; the same
    // user matches only once the entry says ".\".
    installBypassList({"alice"});
    EXPECT_FALSE(isSameUserAsCurrent(*localUser("alice")));
    installBypassList({".\\alice"});
    EXPECT_TRUE(isSameUserAsCurrent(*localUser("alice")));
}

}  // namespace
}  // namespace qk
